// Writes to the repository tree: package directories, and files replaced
// durably through a temporary file, with the no-sync switch that skips the
// flushes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkgname.h"
#include "result.h"

namespace tw {

// Creates path and its missing parents, mode 0777 before the umask; existing
// directories are fine, as when two requests create one package at once.
Status mkdirAll(const std::string& path);

// What mkdirForPkg did. On failure, failedStep names the step for the log
// ("mkdir" or "save name") and error says why; a package directory whose
// name file could not be written is removed again.
struct PkgDirStatus {
  bool created = false;  // the directory was missing and has been made
  std::string_view failedStep;
  Error error;
  bool ok() const { return failedStep.empty(); }
};

// Makes sure the package directory dir exists, writing its name file when it
// makes it.
PkgDirStatus mkdirForPkg(const std::string& dir, const PkgName& pkg);

// The no-sync switch: on exactly when TARNWICK_NO_SYNC is "1". The variable is
// read when the program starts, before main; noSyncInit reads it again.
void noSyncInit();
bool noSync();

// Flushes to stable storage (files and directories) issued so far; tests count them.
uint64_t syncCount();

// An open temporary file made by TempFile. The destructor closes it but never
// removes it: the failure paths that call for removal say so with remove().
class TempFileHandle {
 public:
  TempFileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFileHandle();
  TempFileHandle(TempFileHandle&& o) noexcept;
  TempFileHandle& operator=(TempFileHandle&& o) noexcept;
  TempFileHandle(const TempFileHandle&) = delete;
  TempFileHandle& operator=(const TempFileHandle&) = delete;

  int fd() const { return fd_; }  // -1 once closed
  const std::string& path() const { return path_; }

  Status write(std::string_view data);                       // all of data, however many calls it takes
  Status sync();                                             // flush to stable storage, unless no-sync
  Status close();                                            // the close's error; a second close is a no-op
  Status remove();                                           // unlinks path(); the descriptor stays open
  Status setTimes(std::chrono::system_clock::time_point t);  // access and modification time
  Status rename(const std::string& to);                      // on success path() is `to`

 private:
  int fd_ = -1;
  std::string path_;
};

// A new empty file "tarnwick<random>" in dir, read-write, mode 0666 & ~mask
// (mask: the process's file-creation mask, read once at start-up).
Result<TempFileHandle> TempFile(const std::string& dir, mode_t mask);

// Writes data to a new temporary file in dir, flushed (unless no-sync),
// closed and given the access and modification time t: ready to be renamed
// into place. A failure before the times are set removes the file.
Result<TempFileHandle> StageFile(const std::string& dir, std::string_view data,
                                 std::chrono::system_clock::time_point t, mode_t mask);

// Replaces path (inside dir) with data through a temporary file of mode
// 0666 & ~mask, giving it the access and modification time t; durable unless
// no-sync.
Status WriteFileSync(const std::string& dir, const std::string& path, std::string_view data,
                     std::chrono::system_clock::time_point t, mode_t mask);

// Flushes dir's entries to stable storage; succeeds at once under no-sync.
Status DirSync(const std::string& dir);

// Flushes the data of the file at path, which may have been closed since it
// was written; succeeds at once under no-sync.
Status FileSync(const std::string& path);

}  // namespace tw
