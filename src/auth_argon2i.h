// The Argon2i verifier form (PHC string "$argon2i$v=19$m=M,t=T,p=P$salt$tag")
// and Argon2i itself (RFC 9106, version 0x13).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auther.h"

namespace tw {

struct Argon2iAuthData final : Auther {
  std::string salt;
  std::string password;  // the stored tag; its length is the output length
  uint32_t memory = 0;   // KiB
  uint32_t time = 0;     // passes
  int version = 19;
  uint8_t threads = 0;  // lanes

  bool Auth(std::string_view password) const override;
  uint64_t workingMemory() const override;
};

// Parses the text after "$argon2i$".
AutherResult<Argon2iAuthData> parseArgon2i(std::string_view params);

// Inputs of Argon2i besides the password. Unlike RFC 9106 (and libargon2)
// salts shorter than 8 bytes and tags of 1 to 3 bytes are computed too, since
// the verifier form allows them; memory below 8 KiB per lane is raised to that.
struct Argon2iParams {
  std::string_view salt;
  std::string_view secret;  // K
  std::string_view ad;      // associated data X
  uint32_t memory = 0;      // m, KiB
  uint32_t passes = 0;      // t
  uint32_t lanes = 0;       // p, 1 to 2^24-1
  uint32_t tagLen = 0;      // T
};

// The Argon2i tag, or nothing when the parameters cannot be evaluated
// (t, p or T zero, p too large, inputs longer than 2^32-1 bytes) or the
// memory cannot be had.
std::optional<std::string> argon2i(std::string_view password, const Argon2iParams& params);

}  // namespace tw
