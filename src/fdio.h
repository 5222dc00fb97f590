// Descriptor I/O: whole writes and reads that retry short transfers and
// EINTR, and file times.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

namespace tw {

// How far a whole write got: all of the data when err is 0, else the bytes
// written before errno err (EIO for a write that wrote nothing).
struct WriteAllResult {
  size_t written = 0;
  int err = 0;
};

// Writes all of data to fd, however many calls it takes.
WriteAllResult writeAllTo(int fd, std::string_view data);

// As writeAllTo, a failure as "write WHAT: reason".
Status writeAll(int fd, std::string_view data, std::string_view what);

// Everything left to read from fd; a failure as "read PATH: reason".
Result<std::string> readAll(int fd, const std::string& path);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Sets path's access and modification time to t (nanoseconds kept); a failure
// as "chtimes PATH: reason".
Status setFileTimes(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace tw
