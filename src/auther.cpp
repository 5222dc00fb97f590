/*
 * Splits a verifier text into algorithm and parameters, hands the parameters to the matching
 * parser, and builds the error texts those parsers return. Parameter errors come in two forms, one
 * quoting the parameters with escapes and one giving only their length, so callers must log logMsg
 * and not msg.
 */
#include "auther.h"

#include <cstdio>

#include "auth_argon2i.h"
#include "auth_sha256.h"
#include "utf8.h"

namespace tw {

bool DecoyAuther::Auth(std::string_view password) const {
  model_->Auth(password);  // for its cost only
  return false;
}

StrToAutherResult strToAuther(std::string_view text) {
  size_t first = text.find('$');
  // A missing first '$' carries npos over to second, so one test below rejects both cases. For
  // "$sha256$ab" the positions are 0 and 7, which gives algo "sha256" and params "ab".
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
  char32_t cp = 0;
  size_t n = decodeUTF8(s, i, cp);
  // C1 control characters are not printable: let the caller escape them.
  if (n == 0 || (cp >= 0x80 && cp <= 0x9F)) return 0;
  return n;
}

// The C escape of an ASCII character that may not stand as itself, else null.
const char* cEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// c is unsigned so that a byte such as 0xff prints as \xff and is not sign-extended to more
// digits.
void appendQuotedByte(std::string& out, unsigned char c) {
  if (const char* esc = cEscape(c)) {
    out += esc;
  } else if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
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
    // Only one byte is consumed here, so after a broken sequence decoding is tried again at the
    // very next byte. A C1 character takes this path too: U+0085, bytes c2 85, comes out as
    // \xc2\x85.
    ++i;
    appendQuotedByte(out, c);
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
