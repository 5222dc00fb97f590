// Reads many small files of one directory in few system calls. On Linux the
// opens, reads and closes go through a per-thread io_uring with its own file
// table, so request threads neither pay a system call per file nor contend
// on the process's descriptor table; elsewhere, or when io_uring is not
// available, plain calls do the same work.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tw {

struct FileJob {
  enum Kind : uint8_t {
    Read,         // the whole content
    ReadAndStat,  // the whole content and the file's status
    Stat,         // only the status (stat, following symlinks)
  };
  const char* name = nullptr;  // relative to the directory, NUL-terminated
  Kind kind = Read;

  // Results.
  std::string data;
  int64_t mtimeSec = 0;
  int64_t size = 0;
  int err = 0;                  // errno of the failed step, 0 on success
  const char* errOp = nullptr;  // "open", "read" or "stat"
};

// Runs every job against the directory dfd; each job records its own error.
void runFileJobs(int dfd, std::span<FileJob> jobs);

}  // namespace tw
