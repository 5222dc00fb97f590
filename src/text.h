// Small text helpers shared by the parsers.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// s without leading characters of front and trailing characters of back.
std::string_view trimChars(std::string_view s, std::string_view front, std::string_view back);

// Without the optional whitespace of HTTP (spaces and tabs) either side.
inline std::string_view trimOWS(std::string_view s) { return trimChars(s, " \t", " \t"); }

// Percent-encodes s as Python's urllib.parse.quote does: letters, digits,
// "_.-~" and the bytes of safe stay, every other byte becomes %XX (upper
// case). Installers build file URLs this way, and ours must equal theirs.
std::string urlQuote(std::string_view s, std::string_view safe);

// The value of one hexadecimal digit (either letter case), -1 for any other byte.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of an environment variable, empty when it is unset.
std::string envOrEmpty(const char* name);

}  // namespace tw
