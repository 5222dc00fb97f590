/*
 * Trims and percent-encodes strings and reads environment variables, keeping no state between
 * calls.
 */
#include "text.h"

#include <cstdlib>

namespace tw {

std::string_view trimChars(std::string_view s, std::string_view front, std::string_view back) {
  while (!s.empty() && front.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && back.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  // Still a view into the caller's characters, empty when everything was trimmed.
  return s;
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string urlQuote(std::string_view s, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that byte 0xE9 gives the indexes 14 and 9 and becomes %E9; a negative char
    // would index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    // A NUL byte becomes %00 even if safe contains one.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '-' || c == '~' || (c != 0 && safe.find(ch) != std::string_view::npos);
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tw
