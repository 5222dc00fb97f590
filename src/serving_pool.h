// Threads for work handed over by the event loop (serving requests, copying
// responses out): at most a fixed number at once, started as work arrives and
// kept for the next; work beyond them waits in order.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tw {

class ServingPool {
 public:
  // The threads block the signals of blockedSignals, when given.
  ServingPool(int maxThreads, std::optional<sigset_t> blockedSignals);
  ~ServingPool();  // finishes the queued work, then joins
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // False when no thread can be started to run it.
  bool submit(std::function<void()> work);
  // Lets the threads go once the queue is empty; returns without joining
  // the ones still busy when they do not end by the destructor.
  void stop();

 private:
  void run();

  const int maxThreads_;
  const std::optional<sigset_t> blockedSignals_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tw
