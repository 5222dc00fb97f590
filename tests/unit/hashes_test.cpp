/*
 * Pins hashers looked up by name to published digests of empty input, and hex conversion to exact
 * output and exact error messages.
 */
#include "hashes.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Hashes, KnownDigestsOfEmptyInput) {
  struct Case {
    const char* algo;
    const char* hex;
  } cases[] = {
      {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"md5", "d41d8cd98f00b204e9800998ecf8427e"},
      {"blake2b_256", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
  };
  for (const auto& c : cases) {
    // Asking for the digest without feeding any data gives the hash of zero bytes.
    auto h = hasherByName(c.algo);
    ASSERT_NE(h, nullptr) << c.algo;
    EXPECT_EQ(hexEncode(h->digest()), c.hex) << c.algo;
  }
  // A name without a hasher yields null, so callers must test the pointer before use.
  EXPECT_EQ(hasherByName("sha1"), nullptr);
}

TEST(Hashes, HexRoundTripAndRejects) {
  // Upper and lower case digits are both accepted, but encoding produces lower case.
  auto raw = hexDecode("00ffAb");
  ASSERT_TRUE(raw);
  EXPECT_EQ(hexEncode(*raw), "00ffab");
  // Printable characters are quoted after their code point; a line break shows the code point
  // alone.
  struct Case {
    const char* hex;
    const char* error;
  } bad[] = {
      {"abc", "odd length hex string"},
      {"0g", "invalid byte: U+0067 'g'"},
      {"abz", "invalid byte: U+007A 'z'"},  // the bad byte wins over the odd length
      {"0\n", "invalid byte: U+000A"},
  };
  for (const auto& c : bad) {
    auto r = hexDecode(c.hex);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().msg, c.error) << c.hex;
  }
}

}  // namespace
}  // namespace tw
