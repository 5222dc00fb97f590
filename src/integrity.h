// The offline integrity check (-fsck): every stored release file against its
// recorded BLAKE2b-256 and SHA-256 digests, in parallel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "result.h"

namespace tw {

// Bounded FIFO of file paths: one producer, many consumers.
class PathQueue {
 public:
  explicit PathQueue(size_t capacity) : cap_(capacity) {}

  // Waits while the queue is full; false once the queue was closed.
  bool push(std::string path);
  // Waits for a path; nullopt when the queue is closed and empty.
  std::optional<std::string> pop();
  // No more pushes; consumers drain what is left.
  void close();
  // Close and drop every queued path (the fatal path: nobody waits for them).
  void abandon();

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::string> items_;
  size_t cap_;
  bool closed_ = false;
};

inline constexpr size_t kFsckQueueCapacity = 1024;

// Worker: verifies every path it takes from the queue, writing one GOOD, BAD or
// ERR line per check, and clears `good` on any failure. Returns when the queue
// is closed and empty.
void checker(PathQueue& queue, std::atomic<bool>& good);

// Checks every release file of the packages under root (listPkgs in the mode
// of settings().hashedNames). The value is true when no check failed; an error
// is one of the fatal conditions (package walk, or a package directory that
// cannot be read).
Result<bool> goodIntegrity(const std::string& root);

// -fsck: runs goodIntegrity and returns the exit status (0 all good, 1
// otherwise); a fatal condition is logged.
int runFsck(const std::string& root);

}  // namespace tw
