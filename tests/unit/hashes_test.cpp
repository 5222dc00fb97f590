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
    auto h = hasherByName(c.algo);
    ASSERT_NE(h, nullptr) << c.algo;
    EXPECT_EQ(hexEncode(h->digest()), c.hex) << c.algo;
  }
  EXPECT_EQ(hasherByName("sha1"), nullptr);
}

TEST(Hashes, HexRoundTripAndRejects) {
  std::string raw;
  ASSERT_TRUE(hexDecode("00ffAb", raw));
  EXPECT_EQ(hexEncode(raw), "00ffab");
  EXPECT_FALSE(hexDecode("abc", raw));
  EXPECT_FALSE(hexDecode("zz", raw));
}

}  // namespace
}  // namespace tw
