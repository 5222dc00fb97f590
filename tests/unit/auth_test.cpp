#include <gtest/gtest.h>

#include "auth_argon2i.h"
#include "hashes.h"

namespace tw {
namespace {
TEST(Argon2i, RFC9106Vector) {
  std::string pw(32, '\x01'), salt(16, '\x02'), secret(8, '\x03'), ad(12, '\x04');
  Argon2iParams p;
  p.salt = salt; p.secret = secret; p.ad = ad; p.memory = 32; p.passes = 3; p.lanes = 4; p.tagLen = 32;
  auto tag = argon2i(pw, p);
  ASSERT_TRUE(tag);
  EXPECT_EQ(hexEncode(*tag), "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8");
}
}
}
