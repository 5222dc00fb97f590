// Streaming digests (SHA-256, SHA-512, MD5 through OpenSSL; BLAKE2b-256
// through libsodium, since OpenSSL cannot make a 32-byte BLAKE2b).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tw {

class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void update(std::string_view data) = 0;
  virtual std::string digest() = 0;  // raw bytes; the hasher is spent afterwards
  virtual size_t size() const = 0;
};

// Unkeyed BLAKE2b with a 32-byte digest; cannot fail for these parameters.
std::unique_ptr<Hasher> blake2b256New();
std::unique_ptr<Hasher> sha256New();
std::unique_ptr<Hasher> sha512New();
std::unique_ptr<Hasher> md5New();
// By digest algorithm name ("blake2b_256", "sha256", "sha512", "md5"); null otherwise.
std::unique_ptr<Hasher> hasherByName(std::string_view algo);

std::string blake2b256(std::string_view data);
std::string sha256(std::string_view data);

std::string hexEncode(std::string_view raw);  // lower case
// Either case. The error names the first byte that is not a hex digit
// ("invalid byte: U+0067 'g'"), else says "odd length hex string".
Result<std::string> hexDecode(std::string_view hex);

// Standard alphabet without "=" padding; nullopt on any other byte or a
// length that no encoding has.
std::optional<std::string> base64DecodeUnpadded(std::string_view s);

}  // namespace tw
