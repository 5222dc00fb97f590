/*
 * Turns bytes into digests and converts between bytes and text. A factory hands out a hasher
 * behind one interface, the caller feeds it through update as often as needed, and a single digest
 * call ends it and returns raw bytes. OpenSSL hashers own a heap context, while the libsodium one
 * keeps its state inside the object. The one-shot helpers run that same sequence over data already
 * in memory. The hex and base64 functions stand apart from the hashers and keep no state between
 * calls.
 */
#include "hashes.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>

#include "text.h"

namespace tw {
namespace {

class EVPHasher final : public Hasher {
 public:
  explicit EVPHasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()), size_(EVP_MD_get_size(md)) {
    EVP_DigestInit_ex(ctx_, md, nullptr);
  }
  ~EVPHasher() override { EVP_MD_CTX_free(ctx_); }
  // The destructor frees ctx_, so a copy would free the same context twice.
  EVPHasher(const EVPHasher&) = delete;
  EVPHasher& operator=(const EVPHasher&) = delete;

  void update(std::string_view data) override { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string digest() override {
    // OpenSSL writes straight into this buffer, so it must hold the full digest beforehand; len
    // then gives the length to keep.
    std::string out(size_, '\0');
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len);
    out.resize(len);
    return out;
  }
  size_t size() const override { return size_; }

 private:
  EVP_MD_CTX* ctx_;
  size_t size_;
};

class Blake2b256Hasher final : public Hasher {
 public:
  // Null and 0 mean no key. The 32 must agree with the length given to final, because BLAKE2b
  // mixes the output length into its starting state.
  Blake2b256Hasher() { crypto_generichash_init(&st_, nullptr, 0, 32); }
  void update(std::string_view data) override {
    crypto_generichash_update(&st_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  std::string digest() override {
    std::string out(32, '\0');
    crypto_generichash_final(&st_, reinterpret_cast<unsigned char*>(out.data()), 32);
    return out;
  }
  size_t size() const override { return 32; }

 private:
  crypto_generichash_state st_{};
};

}  // namespace

std::unique_ptr<Hasher> blake2b256New() { return std::make_unique<Blake2b256Hasher>(); }
std::unique_ptr<Hasher> sha256New() { return std::make_unique<EVPHasher>(EVP_sha256()); }
std::unique_ptr<Hasher> sha512New() { return std::make_unique<EVPHasher>(EVP_sha512()); }
std::unique_ptr<Hasher> md5New() { return std::make_unique<EVPHasher>(EVP_md5()); }

std::unique_ptr<Hasher> hasherByName(std::string_view algo) {
  if (algo == "blake2b_256") return blake2b256New();
  if (algo == "sha256") return sha256New();
  if (algo == "sha512") return sha512New();
  if (algo == "md5") return md5New();
  // Matching is exact, so "SHA256" ends here too; callers must test for null before using the
  // result.
  return nullptr;
}

std::string blake2b256(std::string_view data) {
  auto h = blake2b256New();
  h->update(data);
  return h->digest();
}

std::string sha256(std::string_view data) {
  auto h = sha256New();
  h->update(data);
  return h->digest();
}

std::string hexEncode(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(raw.size() * 2, '\0');
  size_t at = 0;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. The high half goes
  // first: 0xA7 gives "a7".
  for (unsigned char c : raw) {
    out[at++] = digits[c >> 4];
    out[at++] = digits[c & 15];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  // Digits are checked before the length, so "abg" is reported for its 'g' and not for being odd.
  // The decoding loop below can then rely on every value being 0 to 15.
  for (unsigned char c : hex)
    if (hexDigitValue(static_cast<char>(c)) < 0) {
      char buf[48];
      if (c >= 0x20 && c < 0x7F)
        std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", c, c);
      else
        std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", c);
      return makeError(buf);
    }
  if (hex.size() % 2 != 0) return makeError("odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(hexDigitValue(hex[i]) << 4 | hexDigitValue(hex[i + 1]));
  return out;
}

static int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> base64DecodeUnpadded(std::string_view s) {
  // One leftover symbol carries 6 bits, too few for a byte; two leftover symbols give one byte and
  // three give two.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    // "TWE" has values 19, 22, 4. After two symbols acc is 1238 with 12 bits, so 1238 >> 4 yields
    // 77, 'M', and 4 bits wait; the third makes 10 bits and yields 'a'. The mask drops bits long
    // since written out.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

}  // namespace tw
