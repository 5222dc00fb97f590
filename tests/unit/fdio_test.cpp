/*
 * Drives the descriptor helpers against real kernel objects: pipes for whole writes and reads, a
 * missing path and a directory for failures, and a temporary file whose stamps are read back with
 * stat. Failures are compared as full message text, which pins operation, name and reason
 * together. The tests share no state, and the one that ignores SIGPIPE puts the previous action
 * back at its end.
 */
#include "fdio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "unique_fd.h"

namespace tw {
namespace {

using std::chrono::system_clock;

// Resetting one end early is how a test brings about end of file or a broken pipe.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
  UniqueFd r, w;
};

// More than a pipe buffer holds, so the writer needs several calls.
TEST(FdIO, WholeWriteAndReadThroughAPipe) {
  const std::string data(1 << 20, 'x');
  Pipe p;
  std::string got;
  // Writer and reader must run at the same time: in a single thread the write would block for good
  // once the pipe was full.
  pid_t child = ::fork();
  if (child == 0) {
    p.r.reset();
    _exit(writeAll(p.w.get(), data, "pipe") ? 0 : 1);
  }
  // The parent's copy of the write end must be closed first, or the read would wait for an end of
  // file that cannot come.
  p.w.reset();
  auto read = readAll(p.r.get(), "pipe");
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->size(), data.size());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(FdIO, FailedWriteSaysHowFarItGot) {
  struct sigaction ign {
  }, old{};
  // Under the default action SIGPIPE would kill the test process before write could return EPIPE.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  Pipe p;
  p.r.reset();
  WriteAllResult r = writeAllTo(p.w.get(), "abc");
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.err, EPIPE);
  Status s = writeAll(p.w.get(), "abc", "spool");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "write spool: broken pipe");
  EXPECT_EQ(writeAllTo(-1, "").err, 0);  // nothing to write never touches the descriptor
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(FdIO, ReadFileErrorsNameThePath) {
  auto missing = readFile("/nonexistent/f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open /nonexistent/f: no such file or directory");
  EXPECT_EQ(missing.error().code, ENOENT);
  auto dir = readFile("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "read /: is a directory");
}

TEST(FdIO, FileTimesKeepNanosecondsAndRoundTimesBefore1970Down) {
  char tmpl[] = "/tmp/tw-fdio-XXXXXX";
  UniqueFd f(::mkstemp(tmpl));
  ASSERT_TRUE(f);
  const std::string path = tmpl;
  // The nanosecond part cannot be negative, so -1500000000 ns becomes second -2 plus 500000000 ns,
  // not -1 and a negative rest.
  struct Case {
    long long ns;
    time_t sec;
    long nsec;
  } cases[] = {
      {1600000000123456789LL, 1600000000, 123456789},
      {-1, -1, 999999999},
      {-1000000000LL, -1, 0},
      {-1500000000LL, -2, 500000000},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(setFileTimes(path, system_clock::time_point(std::chrono::nanoseconds(c.ns))));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec) << c.ns;
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec) << c.ns;
    EXPECT_EQ(st.st_atim.tv_sec, c.sec) << c.ns;
  }
  EXPECT_EQ(setFileTimes("/nonexistent/f", system_clock::now()).error().text(),
            "chtimes /nonexistent/f: no such file or directory");
  ::unlink(tmpl);
}

}  // namespace
}  // namespace tw
