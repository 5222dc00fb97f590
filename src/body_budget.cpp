#include "body_budget.h"

namespace tw {
namespace {

uint64_t wholeSteps(uint64_t bytes) { return (bytes + kBudgetStep - 1) / kBudgetStep * kBudgetStep; }

}  // namespace

bool BodyBudget::take(uint64_t bytes) {
  std::unique_lock lock(mu_);
  auto fits = [&] { return inUse_ + bytes <= limit_; };
  if (!freed_.wait_for(lock, wait_, fits)) return false;
  inUse_ += bytes;
  return true;
}

void BodyBudget::give(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    inUse_ -= bytes;
  }
  freed_.notify_all();
}

uint64_t BodyBudget::inUse() {
  std::lock_guard lock(mu_);
  return inUse_;
}

BodyBudget& bodyBudget() {
  static BodyBudget* b = new BodyBudget(uint64_t{1} << 30, std::chrono::seconds(5));
  return *b;
}

Status BodyLease::growTo(uint64_t bytes) {
  // One step at a time: a share that grows only as far as the budget allows
  // lets the other refreshes finish and free theirs.
  while (held_ < bytes) {
    if (!budget_.take(kBudgetStep)) return makeError(kOverBudget);
    held_ += kBudgetStep;
  }
  return {};
}

void BodyLease::shrinkTo(uint64_t bytes) {
  uint64_t keep = wholeSteps(bytes);
  if (keep >= held_) return;
  budget_.give(held_ - keep);
  held_ = keep;
}

}  // namespace tw
