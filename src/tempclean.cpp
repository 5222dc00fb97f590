/*
 * Walks a tree and unlinks files whose names match the temporary pattern and whose modification
 * time lies before a cutoff. startTempCleaner puts the cutoff kTempSafeAge before now and runs the
 * walk on a detached thread.
 */
#include "tempclean.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "layout.h"
#include "log.h"
#include "paths.h"
#include "treewalk.h"

namespace tw {

bool olderThanSafeAge(std::chrono::system_clock::time_point mtime,
                      std::chrono::system_clock::time_point now) {
  // The comparison is strict: with now at 10000 s the limit is 6400 s, so a file from 6399 is old
  // enough and one from 6400 is not.
  return mtime < now - kTempSafeAge;
}

std::optional<std::chrono::system_clock::time_point> modTimeAt(int dfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

size_t removeTempFilesBefore(const std::string& root, std::chrono::system_clock::time_point cutoff) {
  size_t removed = 0;
  auto visit = [&](const TreeDir& d) {
    for (const auto& [name, isDir] : d.entries) {
      if (isDir || !isTempName(name)) continue;
      auto mtime = modTimeAt(d.fd, name);
      // A file renamed or removed since the listing has no time to read and is skipped.
      if (!mtime || *mtime >= cutoff) continue;
      if (::unlinkat(d.fd, name.c_str(), 0) == 0) {
        TW_LOG("removed stale temporary file", joinPath(d.path, name));
        removed++;
      }
    }
  };
  // An unreadable corner of the tree keeps its leftovers; the rest is cleaned.
  (void)forEachTreeDir(root, visit, [](const std::string&, const Error&) { return true; });
  return removed;
}

void startTempCleaner(const std::string& root) {
  // The lambda copies root, because the detached thread outlives this call.
  std::thread([root] {
    (void)removeTempFilesBefore(root, std::chrono::system_clock::now() - kTempSafeAge);
  }).detach();
}

}  // namespace tw
