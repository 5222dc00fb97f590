// Many small files of one directory replaced durably together: each is
// written to a temporary file at once, unflushed; a commit flushes all of
// them in parallel, renames each into place and flushes the directory once.
// The refresh writes thousands of side files this way, where one flush round
// trip per file in sequence would cost it seconds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "durable.h"
#include "result.h"

namespace tw {

// The files a commit or an add holds at most before it commits.
constexpr size_t kRenameBatchLimit = 256;

// What failed, and the file it failed for: the final path of the file
// (writing, flushing, renaming it) or the directory (flushing it).
struct BatchFailure {
  std::string path;
  Error error;
};

// A step's outcome: nothing when it succeeded.
using BatchFailed = std::optional<BatchFailure>;

class RenameBatch {
 public:
  explicit RenameBatch(size_t limit = kRenameBatchLimit) : limit_(limit) {}
  // Removes the temporary files of the files never committed.
  ~RenameBatch();
  RenameBatch(const RenameBatch&) = delete;
  RenameBatch& operator=(const RenameBatch&) = delete;

  // Writes data to a new temporary file in dir of mode 0666 & ~mask, with the
  // access and modification time t, to replace path (inside dir) at the next
  // commit. A
  // file of another directory commits the pending ones first, and a batch at
  // its limit commits itself.
  BatchFailed add(const std::string& dir, const std::string& path, std::string_view data,
                  std::chrono::system_clock::time_point t, mode_t mask);

  // Flushes the pending files (unless no-sync), renames them into place and
  // flushes the directory. Readers never see a file before its data is on
  // stable storage. On failure no temporary file is left; files renamed
  // before the failing one stay in place.
  BatchFailed commit();

  size_t pending() const { return files_.size(); }

 private:
  struct Pending {
    TempFileHandle tmp;  // closed; its path until renamed
    std::string to;
  };
  void discardFrom(size_t first);

  size_t limit_;
  std::string dir_;
  std::vector<Pending> files_;
};

}  // namespace tw
