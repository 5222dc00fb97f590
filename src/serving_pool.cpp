#include "serving_pool.h"

#include <pthread.h>

#include <system_error>

#include "log.h"

namespace tw {

ServingPool::ServingPool(int maxThreads, std::optional<sigset_t> blockedSignals)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), blockedSignals_(blockedSignals) {}

ServingPool::~ServingPool() {
  stop();
  for (auto& t : threads_) t.join();
}

bool ServingPool::submit(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(work));
  if (idle_ >= static_cast<int>(queue_.size()) || static_cast<int>(threads_.size()) >= maxThreads_) {
    cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { run(); });
  } catch (const std::system_error& e) {
    TW_LOG("error", "serving thread:", e.what());
    if (threads_.empty()) {
      queue_.pop_back();
      return false;
    }
    cv_.notify_one();  // it waits for a thread that is already running
  }
  return true;
}

void ServingPool::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

void ServingPool::run() {
  if (blockedSignals_) pthread_sigmask(SIG_BLOCK, &*blockedSignals_, nullptr);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace tw
