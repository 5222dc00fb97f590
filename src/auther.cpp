#include "auther.h"

#include <cstdio>

#include "auth_argon2i.h"
#include "auth_sha256.h"

namespace tw {

StrToAutherResult strToAuther(std::string_view text) {
  size_t first = text.find('$');
  size_t second = first == std::string_view::npos ? first : text.find('$', first + 1);
  if (first != 0 || second == std::string_view::npos) return {plainAutherError("invalid verifier structure")};
  std::string_view algo = text.substr(1, second - 1);
  std::string_view params = text.substr(second + 1);
  if (algo == "sha256") return {parseSHA256(params), std::string(algo)};
  if (algo == "argon2i") return {parseArgon2i(params), std::string(algo)};
  return {plainAutherError("unknown hashing algorithm"), std::string(algo)};
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  unsigned min;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (at(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // C1 control characters are not printable: let the caller escape them.
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return n;
}

}  // namespace

std::string quoteParams(std::string_view params) {
  std::string out = "\"";
  for (size_t i = 0; i < params.size();) {
    unsigned char c = static_cast<unsigned char>(params[i]);
    if (c >= 0x80) {
      if (size_t n = utf8SequenceLength(params, i)) {
        out.append(params.substr(i, n));
        i += n;
        continue;
      }
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

AutherError paramsFormatError(std::string_view algo, std::string_view params) {
  std::string head = std::string(algo) + " parameters ";
  std::string tail = " have wrong format";
  return AutherError{head + quoteParams(params) + tail,
                     head + "(" + std::to_string(params.size()) + " bytes)" + tail};
}

AutherError plainAutherError(std::string msg) {
  AutherError e{msg, msg};
  return e;
}

}  // namespace tw
