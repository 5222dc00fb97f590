/*
 * Builds each log line as one string and hands it to a single write call. logFormat chooses the
 * prefix from process-wide atomics that logConfigure sets, escapes the message and ends the line;
 * logWrite sends the result to the chosen descriptor.
 */
#include "log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "fdio.h"

namespace tw {
namespace {

std::atomic<bool> configured{false};
std::atomic<bool> withTimestamp{false};
std::atomic<int> outFd{STDERR_FILENO};

// The result is a view into path, so it lives no longer than path does: "src/main.cpp" gives
// "main.cpp", and a path without a slash comes back whole.
std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void appendTime(std::string& s, bool micro) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  s.append(buf, static_cast<size_t>(n));
  if (micro) {
    // Zero padding keeps the fraction right: 42 microseconds give ".000042".
    n = std::snprintf(buf, sizeof buf, ".%06ld", static_cast<long>(tv.tv_usec));
    s.append(buf, static_cast<size_t>(n));
  }
  s += ' ';
}

// Operands come from clients and upstream: a control byte in one of them must
// not start a line of its own or rewrite the terminal.
void appendEscaped(std::string& line, std::string_view message) {
  for (char c : message) {
    // Where char is signed, UTF-8 bytes would compare below 0x20 and be escaped; unsigned, they
    // pass unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      line += c;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", u);
    line += buf;
  }
}

}  // namespace

void logConfigure(bool timestamped, bool toStdout) {
  withTimestamp = timestamped;
  outFd = toStdout ? STDOUT_FILENO : STDERR_FILENO;
  // Set last, so a thread that sees it true also sees the two settings above.
  configured = true;
}

std::string logFormat(const SourceLoc& loc, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 64);
  if (!configured) {
    appendTime(line, false);
  } else {
    if (withTimestamp) appendTime(line, true);
    line.append(baseName(loc.file_name()));
    line += ':';
    line.append(std::to_string(loc.line()));
    line.append(": ");
  }
  appendEscaped(line, message);
  // Added after escaping, which would turn it into "\x0a".
  line += '\n';
  return line;
}

void logWrite(const SourceLoc& loc, std::string_view message) {
  (void)writeAllTo(outFd, logFormat(loc, message));  // nowhere left to report a failing log
}

}  // namespace tw
