// The memory budget of password verifiers: an Argon2i check takes the memory
// its verifier names, so unbounded concurrent checks let a few clients with
// wrong passwords exhaust the machine. Checks beyond the budget wait their
// turn in a bounded queue; beyond the queue they are refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tw {

class VerifierBudget {
 public:
  // The right to run one check; gives its memory back when destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class VerifierBudget;
    Ticket(VerifierBudget* budget, uint64_t cost) : budget_(budget), cost_(cost) {}
    VerifierBudget* budget_;
    uint64_t cost_;
  };

  VerifierBudget(uint64_t limit, size_t maxWaiting) : limit_(limit), maxWaiting_(maxWaiting) {}

  // Waits, first come first served, until a check costing `cost` bytes fits
  // (one check always runs, however large); nothing when maxWaiting checks
  // already wait. A check that costs nothing never waits.
  std::optional<Ticket> enter(uint64_t cost);

  // Checks waiting for their turn now.
  size_t waiting();

  // Start-up only, before any check runs.
  void setLimit(uint64_t limit);

 private:
  bool fits(uint64_t cost) const { return running_ == 0 || inUse_ + cost <= limit_; }
  void leave(uint64_t cost);

  std::mutex mu_;
  std::condition_variable turn_;
  uint64_t limit_;
  size_t maxWaiting_;
  uint64_t inUse_ = 0;
  size_t running_ = 0;
  uint64_t nextNumber_ = 0;  // handed to each check that has to wait
  uint64_t nowServing_ = 0;  // the waiting check whose turn it is
};

// The smaller of 1 GiB and a quarter of physical memory.
uint64_t defaultVerifierBudget();

// Checks allowed to wait beyond the budget.
inline constexpr size_t kMaxWaitingChecks = 64;

// The one budget of the process, set from -auth-memory at start-up.
VerifierBudget& verifierBudget();

}  // namespace tw
