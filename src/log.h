// The shared logger: one line per event, operands joined by single spaces,
// each line handed to the kernel in a single write so concurrent lines never mix.
//
//   TW_LOG(remoteAddr, "get", filename);
//
// Operands are strings, numbers, bools, Errors, or any type with an ADL-visible
// logAppend(std::string&, const T&) (PkgName has one).
#pragma once

#include <concepts>
#include <source_location>
#include <string>
#include <string_view>

#include "result.h"

namespace tw {

// Before the log is configured (directory commands, start-up errors) lines go
// to standard error as "YYYY/MM/DD HH:MM:SS message" without source location.
// logConfigure switches to the serving format: optional
// "YYYY/MM/DD HH:MM:SS.uuuuuu " prefix, then "file.cpp:LINE: message".
void logConfigure(bool timestamped, bool toStdout);

// Writes one complete line (a newline is appended).
void logWrite(const std::source_location& loc, std::string_view message);

// Formats the line the logger would write, without writing it (for tests).
std::string logFormat(const std::source_location& loc, std::string_view message);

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
void logAt(const std::source_location& loc, const A&... operands) {
  logWrite(loc, logJoin(operands...));
}

}  // namespace tw

#define TW_LOG(...) ::tw::logAt(std::source_location::current(), __VA_ARGS__)
