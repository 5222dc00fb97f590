// A file that a download is still writing, as its senders see it: how much of
// it may go out now, whether it ended well, and a wake when that changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tw {

class GrowingFile {
 public:
  enum class State {
    Growing,   // bytes are still landing; the last of them are held back
    Complete,  // verified and stored: every byte may go out
    Failed,    // nothing more goes out; the response must end short
  };
  struct Extent {
    uint64_t sendable = 0;  // bytes from offset 0 that may be sent
    State state = State::Growing;
  };

  virtual ~GrowingFile() = default;
  // A read descriptor of the file, valid as long as this object.
  virtual int fd() const = 0;
  virtual Extent extent() const = 0;
  // Blocks until more than sent bytes may go out or the file ended, at most
  // until `until`.
  virtual void waitPast(uint64_t sent, std::chrono::steady_clock::time_point until) = 0;
  // Calls wake once, on the writing thread, when more than sent bytes may go
  // out or the file ended; returns 0 without calling it when that is already
  // so. cancel(id) revokes it; once cancel returns, wake is not running.
  virtual uint64_t notifyPast(uint64_t sent, std::function<void()> wake) = 0;
  virtual void cancel(uint64_t id) = 0;
};

// Bytes held back while a file grows: the end that verification must vouch
// for before a client may have it.
inline constexpr uint64_t kHeldBackTail = 64 * 1024;

// What may be sent of `landed` bytes in that state.
constexpr uint64_t sendableOf(uint64_t landed, GrowingFile::State state) {
  switch (state) {
    case GrowingFile::State::Growing:
      return landed > kHeldBackTail ? landed - kHeldBackTail : 0;
    case GrowingFile::State::Complete:
      return landed;
    case GrowingFile::State::Failed:
      break;
  }
  return 0;
}

}  // namespace tw
