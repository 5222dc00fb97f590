// The SHA-256 verifier form: "$sha256$" and the password's digest in hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "auther.h"

namespace tw {

struct SHA256AuthData final : Auther {
  std::string digest;  // SHA-256 of the password, 32 bytes

  explicit SHA256AuthData(std::string d) : digest(std::move(d)) {}
  bool Auth(std::string_view password) const override;
};

// Parses the 64 hexadecimal digits after "$sha256$".
AutherResult<SHA256AuthData> parseSHA256(std::string_view params);

}  // namespace tw
