/*
 * Admits checks while their summed cost fits a limit and queues the others by number. enter adds a
 * check's cost under the mutex and hands out a ticket, whose destructor calls leave to subtract it
 * and wake the waiters. A moved-from ticket has a null budget, so each cost is given back once.
 */
#include "auth_budget.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tw {

VerifierBudget::Ticket::Ticket(Ticket&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), cost_(other.cost_) {}

VerifierBudget::Ticket::~Ticket() {
  if (budget_) budget_->leave(cost_);
}

std::optional<VerifierBudget::Ticket> VerifierBudget::enter(uint64_t cost) {
  if (cost == 0) return Ticket(nullptr, 0);
  std::unique_lock lock(mu_);
  bool queueEmpty = nextNumber_ == nowServing_;
  // A newcomer may not overtake: with limit 100, 60 in use and a check of 50 waiting, one of 30
  // would fit but still queues.
  if (!queueEmpty || !fits(cost)) {
    if (nextNumber_ - nowServing_ >= maxWaiting_) return std::nullopt;
    uint64_t number = nextNumber_++;
    turn_.wait(lock, [&] { return number == nowServing_ && fits(cost); });
    ++nowServing_;
    // The next in line may fit beside this one.
    turn_.notify_all();
  }
  inUse_ += cost;
  ++running_;
  return Ticket(this, cost);
}

void VerifierBudget::leave(uint64_t cost) {
  {
    std::lock_guard lock(mu_);
    inUse_ -= cost;
    --running_;
  }
  // Wakes every waiter, because only the one at the front can proceed and notify_one might pick
  // another.
  turn_.notify_all();
}

size_t VerifierBudget::waiting() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(nextNumber_ - nowServing_);
}

void VerifierBudget::setLimit(uint64_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
}

uint64_t defaultVerifierBudget() {
  constexpr uint64_t kGiB = 1ull << 30;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kGiB;
  return std::min(kGiB, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4);
}

VerifierBudget& verifierBudget() {
  // Never destroyed: request threads may still hold tickets at exit.
  static VerifierBudget* budget = new VerifierBudget(defaultVerifierBudget(), kMaxWaitingChecks);
  return *budget;
}

}  // namespace tw
