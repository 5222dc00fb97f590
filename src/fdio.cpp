/*
 * Loops over write and read until a whole buffer is out or the end of the file is reached,
 * starting again after EINTR. Failures come back as values: writeAllTo gives the raw errno beside
 * the count written, and the other functions turn theirs into an error naming the operation and
 * its subject.
 */
#include "fdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "unique_fd.h"

namespace tw {
namespace {

// Times before 1970 round towards the past, as the system calls expect.
timespec toTimespec(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  constexpr long long billion = 1000000000;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / billion);
  ts.tv_nsec = static_cast<long>(ns % billion);
  // Division truncates towards zero, so -1.5 s comes out as -1 s and -500000000 ns; the borrow
  // makes it -2 s and 500000000 ns, as tv_nsec must not be negative.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += billion;
    ts.tv_sec -= 1;
  }
  return ts;
}

}  // namespace

WriteAllResult writeAllTo(int fd, std::string_view data) {
  WriteAllResult r;
  while (r.written < data.size()) {
    ssize_t n = ::write(fd, data.data() + r.written, data.size() - r.written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it; going round again could loop
      // for ever.
      r.err = n < 0 ? errno : EIO;
      return r;
    }
    r.written += static_cast<size_t>(n);
  }
  return r;
}

Status writeAll(int fd, std::string_view data, std::string_view what) {
  WriteAllResult r = writeAllTo(fd, data);
  if (r.err != 0) return sysError("write", what, r.err);
  return {};
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", path);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return sysError("open", path);
  return readAll(f.get(), path);
}

Status setFileTimes(const std::string& path, std::chrono::system_clock::time_point t) {
  timespec ts = toTimespec(t);
  const timespec times[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return sysError("chtimes", path);
  return {};
}

}  // namespace tw
