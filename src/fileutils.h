// Package names, package directories and durable writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "layout.h"
#include "result.h"

namespace tw {

// PEP 503: runs of "-", "_", "." become one "-", then lower case (Unicode
// simple lower-case mapping; bytes that are not valid UTF-8 pass unchanged).
std::string normalizeName(std::string_view name);

// BLAKE2b-256 of the name in lower-case hex, cut "aa/bb/c...c" (66 characters).
std::string hashedName(std::string_view name);

// A package name with its directory relative to the root (hashed-names mode only).
class PkgName {
 public:
  PkgName() = default;
  explicit PkgName(std::string n, std::string fs = {}) : n(std::move(n)), fs(std::move(fs)) {}

  const std::string& String() const { return n; }
  // The directory: fs when set, else n (flat) or hashedName(n), remembered (hashed).
  const std::string& FS();

  std::string n;
  std::string fs;
};

// Log form: "{n fs}".
void logAppend(std::string& s, const PkgName& p);

struct PkgNameByName {
  bool operator()(const PkgName& a, const PkgName& b) const { return a.n < b.n; }
};

// Makes sure the package directory exists; on failure it has answered 500 and
// logged, and returns false.
bool mkdirForPkg(ResponseWriter& w, const Request& r, PkgName& pkg);

// Calls f for every entry of the open directory dfd but "." and "..", from
// large batched reads; a symbolic link is not a directory. f must not call
// this again on the same thread (the batch buffer is shared).
Status forEachDirEntry(int dfd, const std::string& dir,
                       const std::function<void(std::string_view name, bool isDir)>& f);

// Appends every package found below dir, recursively, in walk order.
Status listPkgs(std::vector<PkgName>& out, const std::string& dir);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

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

// A new empty file "tarnwick<random>" in dir, read-write, mode 0666 & ~umask.
Result<TempFileHandle> TempFile(const std::string& dir);

// Replaces path (inside dir) with data through a temporary file, giving it
// the access and modification time t; durable unless no-sync.
Status WriteFileSync(const std::string& dir, const std::string& path, std::string_view data,
                     std::chrono::system_clock::time_point t);

// Flushes dir's entries to stable storage; succeeds at once under no-sync.
Status DirSync(const std::string& dir);

}  // namespace tw
