/*
 * One mutex orders request start, request end and shutdown, so beginRequest refuses once closing_
 * is set.
 */
#include "conn_state.h"

namespace tw {

bool ConnState::beginRequest() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  active_ = true;
  return true;
}

bool ConnState::endRequest() {
  std::lock_guard lock(mu_);
  active_ = false;
  return !closing_;
}

bool ConnState::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

bool ConnState::closeWhenIdle() {
  std::lock_guard lock(mu_);
  closing_ = true;
  // A connection in mid-request is not interrupted; its endRequest then returns false.
  if (active_) return false;
  stream_.interrupt();
  return true;
}

}  // namespace tw
