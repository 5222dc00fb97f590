#include "auth_sha256.h"

#include <sodium.h>

#include <cstdio>

#include "hashes.h"

namespace tw {

bool SHA256AuthData::Auth(std::string_view password) const {
  if (digest.size() != 32) return false;
  std::string got = sha256(password);
  // Constant time, so the answer's timing says nothing about how much matched.
  return sodium_memcmp(got.data(), digest.data(), 32) == 0;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoder names the offending byte; the log form only its offset, since
// the byte belongs to the parameters.
AutherError invalidHexByte(unsigned char c, size_t offset) {
  char buf[32];
  if (c >= 0x20 && c < 0x7F)
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", c, c);
  else
    std::snprintf(buf, sizeof buf, "U+%04X", c);
  return AutherError{std::string("invalid byte: ") + buf,
                     "invalid byte at offset " + std::to_string(offset)};
}

}  // namespace

AutherResult<SHA256AuthData> parseSHA256(std::string_view params) {
  if (params.size() != 64) return paramsFormatError("sha256", params);
  std::string digest(32, '\0');
  for (size_t i = 0; i < 64; ++i) {
    int v = hexDigit(params[i]);
    if (v < 0) return invalidHexByte(static_cast<unsigned char>(params[i]), i);
    digest[i / 2] = static_cast<char>(i % 2 == 0 ? v << 4 : (digest[i / 2] | v));
  }
  return std::make_shared<const SHA256AuthData>(std::move(digest));
}

}  // namespace tw
