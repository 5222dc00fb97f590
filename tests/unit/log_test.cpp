/*
 * Exercises the logger at two levels. logFormat is called directly to pin the text of one line,
 * and TW_LOG runs with stdout or stderr captured to pin what reaches the descriptor. The settings
 * made by logConfigure outlast the call, so each test sets them before it logs.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "fd_capture.h"
#include "pkgname.h"

namespace tw {
namespace {

TEST(Log, FormatWithAndWithoutTimestamp) {
  logConfigure(true, false);
  ::tw::SourceLoc here = TW_HERE;
  std::string line = logFormat(here, "msg");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} log_test\.cpp:\d+: msg\n$)")))
      << line;

  logConfigure(false, false);
  // The line number is taken from the location object, so moving the test within the file does not
  // break the comparison.
  EXPECT_EQ(logFormat(here, "a b"), "log_test.cpp:" + std::to_string(here.line()) + ": a b\n");
}

// Whatever an operand holds, an event stays one line.
TEST(Log, ControlBytesOfOperandsAreEscaped) {
  logConfigure(false, false);
  ::tw::SourceLoc here = TW_HERE;
  const std::string at = "log_test.cpp:" + std::to_string(here.line()) + ": ";
  // The second input holds a NUL, so it is built with its length of 10. Bytes of a UTF-8 letter
  // and a backslash already in the text pass unchanged.
  struct {
    std::string in, out;
  } cases[] = {
      {"get a\nlog_test.cpp:1: forged", "get a\\x0alog_test.cpp:1: forged"},
      {std::string("n\r\t\x1b[2J\x7f\0z", 10), "n\\x0d\\x09\\x1b[2J\\x7f\\x00z"},
      {"caf\xc3\xa9 \\x41 kept", "caf\xc3\xa9 \\x41 kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(logFormat(here, c.in), at + c.out + "\n");
}

TEST(Log, OperandsJoinedBySpacesOnTheConfiguredStream) {
  struct Case {
    bool toStdout;
    int fd;
    int other;
  } cases[] = {{true, STDOUT_FILENO, STDERR_FILENO}, {false, STDERR_FILENO, STDOUT_FILENO}};
  for (const auto& c : cases) {
    logConfigure(false, c.toStdout);
    testing::FdCapture got(c.fd), elsewhere(c.other);
    // TW_LOG must start on the very next line, because __LINE__ + 1 is the number expected in the
    // output.
    int line = __LINE__ + 1;
    TW_LOG("error", std::string("192.0.2.1:5"), "mkdir", PkgName("foo"), makeError("mkdir x: denied"), 7,
           false, "");
    // The empty last operand still gets its separator, hence the space after "false".
    EXPECT_EQ(got.text(), "log_test.cpp:" + std::to_string(line) +
                              ": error 192.0.2.1:5 mkdir {foo } mkdir x: denied 7 false \n");
    EXPECT_EQ(elsewhere.text(), "");
  }
  logConfigure(false, false);
}

TEST(Log, ConcurrentLinesNeverMix) {
  logConfigure(false, false);
  testing::FdCapture err(STDERR_FILENO);
  constexpr int kThreads = 8, kLines = 200;
  {
    // jthread joins when destroyed, so leaving this block ensures that every writer is done before
    // the capture is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        std::string payload(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) TW_LOG(t, payload);
      });
  }
  std::istringstream in(err.text());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // "log_test.cpp:N: T " and then the payload of thread T, whole.
    size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line.substr(0, 80);
    ASSERT_TRUE(line.starts_with("log_test.cpp:")) << line.substr(0, 80);
    std::string rest = line.substr(colon + 2);
    // One thread digit, one space, then the 3000 payload bytes.
    ASSERT_EQ(rest.size(), 2u + 3000u) << line.substr(0, 80);
    int t = rest[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads && rest[1] == ' ') << line.substr(0, 80);
    EXPECT_EQ(rest.substr(2), std::string(3000, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace tw
