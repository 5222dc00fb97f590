// The shared logger: one line per event, operands joined by single spaces,
// each line handed to the kernel in a single write so concurrent lines never mix.
//
//   TW_LOG(remoteAddr, "get", filename);
//
// Operands are strings, numbers, bools, Errors, or any type with an ADL-visible
// logAppend(std::string&, const T&) (PkgName has one).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "result.h"

namespace tw {

// Where a line was logged. A plain pair rather than std::source_location so
// that clang 14's tools, whose library support lacks it, can read the code.
struct SourceLoc {
  const char* file;
  unsigned lineNo;
  const char* file_name() const { return file; }
  unsigned line() const { return lineNo; }
};

// Before the log is configured (directory commands, start-up errors) lines go
// to standard error as "YYYY/MM/DD HH:MM:SS message" without source location.
// logConfigure switches to the serving format: optional
// "YYYY/MM/DD HH:MM:SS.uuuuuu " prefix, then "file.cpp:LINE: message".
void logConfigure(bool timestamped, bool toStdout);

// Writes one complete line (a newline is appended).
void logWrite(const SourceLoc& loc, std::string_view message);

// Formats the line the logger would write, without writing it (for tests).
std::string logFormat(const SourceLoc& loc, std::string_view message);

inline void logAppend(std::string& s, std::string_view v) { s.append(v); }
inline void logAppend(std::string& s, const char* v) { s.append(v); }
inline void logAppend(std::string& s, const std::string& v) { s.append(v); }
inline void logAppend(std::string& s, const Error& e) { s.append(e.msg); }
inline void logAppend(std::string& s, bool b) { s.append(b ? "true" : "false"); }
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) void logAppend(std::string& s, I v) {
  s.append(std::to_string(v));
}

// The operands as one line's message, the way logAt joins them.
template <class... A>
std::string logJoin(const A&... operands) {
  std::string msg;
  bool first = true;
  auto one = [&](const auto& op) {
    if (!first) msg += ' ';
    first = false;
    logAppend(msg, op);
  };
  (one(operands), ...);
  return msg;
}

template <class... A>
void logAt(const SourceLoc& loc, const A&... operands) {
  logWrite(loc, logJoin(operands...));
}

}  // namespace tw

// The call site, for lines logged later than where their cause was found.
#define TW_HERE (::tw::SourceLoc{__FILE__, __LINE__})
#define TW_LOG(...) ::tw::logAt(TW_HERE, __VA_ARGS__)
