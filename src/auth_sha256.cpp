#include "auth_sha256.h"

#include <sodium.h>

#include "hashes.h"

namespace tw {

bool SHA256AuthData::Auth(std::string_view password) const {
  if (digest.size() != 32) return false;
  std::string got = sha256(password);
  // Constant time, so the answer's timing says nothing about how much matched.
  return sodium_memcmp(got.data(), digest.data(), 32) == 0;
}

AutherResult<SHA256AuthData> parseSHA256(std::string_view params) {
  if (params.size() != 64) return paramsFormatError("sha256", params);
  auto digest = hexDecode(params);
  // The decoder names the offending byte; the log form only its offset, since
  // the byte belongs to the parameters.
  if (!digest)
    return AutherError{
        digest.error().msg,
        "invalid byte at offset " + std::to_string(params.find_first_not_of("0123456789abcdefABCDEF"))};
  return std::make_shared<const SHA256AuthData>(std::move(*digest));
}

}  // namespace tw
