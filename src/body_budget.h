// The memory budget of decoded upstream bodies held whole (pages and JSON
// documents): without it, concurrent refreshes of pages that decompress to
// gigabytes exhaust the machine. Each refresh holds a lease that grows in
// 1 MiB steps as its body is decoded; a step that cannot be had within the
// budget's wait fails, so refreshes never wait on each other for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "result.h"

namespace tw {

inline constexpr const char* kOverBudget = "upstream body over budget";
inline constexpr uint64_t kBudgetStep = 1 << 20;

class BodyBudget {
 public:
  BodyBudget(uint64_t limit, std::chrono::milliseconds wait) : limit_(limit), wait_(wait) {}

  // Waits up to the budget's wait for `bytes` more; false when they never fit.
  bool take(uint64_t bytes);
  void give(uint64_t bytes);
  uint64_t inUse();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  uint64_t limit_;
  uint64_t inUse_ = 0;
  std::chrono::milliseconds wait_;
};

// The process-wide budget: 1 GiB, 5 s for each step.
BodyBudget& bodyBudget();

// One refresh's share of a budget, given back when it is destroyed.
class BodyLease {
 public:
  explicit BodyLease(BodyBudget& budget = bodyBudget()) : budget_(budget) {}
  ~BodyLease() { release(); }
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;

  // Makes the share at least `bytes`, rounded up to whole steps; fails with
  // kOverBudget, keeping the steps it had, so that the caller can free the
  // memory they cover before it releases them.
  Status growTo(uint64_t bytes);
  // Down to `bytes` (rounded up to whole steps), giving back the rest.
  void shrinkTo(uint64_t bytes);
  void release() { shrinkTo(0); }
  uint64_t held() const { return held_; }

 private:
  BodyBudget& budget_;
  uint64_t held_ = 0;
};

}  // namespace tw
