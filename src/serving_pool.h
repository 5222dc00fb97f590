// Threads for work handed over by the event loop (serving requests, copying
// responses out): at most a fixed number at once, started as work arrives and
// kept for the next; work beyond them waits in order. Beyond a few, threads
// left idle for a while end, and with them what they hold per thread (the
// directory-read ring, a malloc arena's share), so a burst leaves nothing.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace tw {

class ServingPool {
 public:
  // The threads block the signals of blockedSignals, when given. Of the
  // threads idle for idleEnd, all but keepIdle end.
  ServingPool(int maxThreads, std::optional<sigset_t> blockedSignals,
              std::chrono::milliseconds idleEnd = std::chrono::seconds(60), int keepIdle = 4);
  ~ServingPool();  // finishes the queued work, then joins
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // False when no thread can be started to run it.
  bool submit(std::function<void()> work);
  // Lets the threads go once the queue is empty; returns without joining
  // the ones still busy when they do not end by the destructor.
  void stop();
  int threadCount();
  // Whether work waits for a thread; a thread that could keep serving its
  // own connection gives way instead. Safe without the lock, and may lag.
  bool hasQueuedWork() const { return queued_.load(std::memory_order_relaxed) > 0; }
  // Readable (for poll) while work waits for a thread, so that a thread
  // waiting on a socket of its own can give way at once; -1 when none could
  // be made.
  int wantedFd() const { return wanted_.get(); }

 private:
  void run();
  bool mayEnd() const;      // with mu_ held
  void endSelf();           // with mu_ held
  void setWanted(bool on);  // with mu_ held

  const int maxThreads_;
  const std::optional<sigset_t> blockedSignals_;
  const std::chrono::milliseconds idleEnd_;
  const int keepIdle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  std::atomic<size_t> queued_{0};  // queue_.size(), for readers without the lock
  UniqueFd wanted_;
  bool wantedSet_ = false;
  bool stopping_ = false;
};

}  // namespace tw
