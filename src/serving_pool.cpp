#include "serving_pool.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "log.h"

namespace tw {

ServingPool::ServingPool(int maxThreads, std::optional<sigset_t> blockedSignals,
                         std::chrono::milliseconds idleEnd, int keepIdle)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads),
      blockedSignals_(blockedSignals),
      idleEnd_(idleEnd),
      keepIdle_(keepIdle < 0 ? 0 : keepIdle),
      wanted_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServingPool::~ServingPool() {
  stop();
  // No thread ends itself once stopping, so the list stays as it is.
  for (auto& t : threads_) t.join();
}

bool ServingPool::submit(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(work));
  queued_ = queue_.size();
  if (idle_ >= static_cast<int>(queue_.size())) {
    cv_.notify_one();
    return true;
  }
  if (static_cast<int>(threads_.size()) >= maxThreads_) {
    setWanted(true);  // every thread is busy: the work waits for one
    cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { run(); });
  } catch (const std::system_error& e) {
    TW_LOG("error", "serving thread:", e.what());
    if (threads_.empty()) {
      queue_.pop_back();
      queued_ = queue_.size();
      return false;
    }
    setWanted(true);
    cv_.notify_one();  // it waits for a thread that is already running
  }
  return true;
}

void ServingPool::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

int ServingPool::threadCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

bool ServingPool::mayEnd() const {
  return !stopping_ && queue_.empty() && static_cast<int>(threads_.size()) > keepIdle_;
}

void ServingPool::endSelf() {
  auto self = std::find_if(threads_.begin(), threads_.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  // Detached, so that its stack goes as it ends; after giving up the lock it
  // touches nothing of the pool.
  self->detach();
  threads_.erase(self);
}

void ServingPool::setWanted(bool on) {
  if (!wanted_ || on == wantedSet_) return;
  wantedSet_ = on;
  uint64_t v = 1;
  if (on)
    (void)!::write(wanted_.get(), &v, sizeof v);
  else
    (void)!::read(wanted_.get(), &v, sizeof v);
}

void ServingPool::run() {
  if (blockedSignals_) pthread_sigmask(SIG_BLOCK, &*blockedSignals_, nullptr);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lock, idleEnd_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken) {
      if (!mayEnd()) continue;
      endSelf();
      return;
    }
    if (queue_.empty()) return;  // stopping
    auto work = std::move(queue_.front());
    queue_.pop_front();
    queued_ = queue_.size();
    if (queue_.empty()) setWanted(false);
    lock.unlock();
    work();
    work = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace tw
