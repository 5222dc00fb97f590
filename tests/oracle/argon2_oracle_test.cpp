// Our Argon2i against libargon2's reference implementation, also for the
// inputs libargon2 refuses (salts under 8 bytes, tags under 4 bytes, memory
// under 8 KiB per lane): this executable replaces libargon2's input check by
// one that accepts everything (linked with --allow-multiple-definition).
#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

#include "auth_argon2i.h"
#include "hashes.h"

extern "C" int validate_inputs(const argon2_context*) { return ARGON2_OK; }

namespace tw {
namespace {

struct Inputs {
  std::string password, salt, secret, ad;
  uint32_t m, t, p, tagLen;
};

std::string reference(const Inputs& in) {
  std::string out(in.tagLen, '\0');
  auto u8 = [](const std::string& s) { return reinterpret_cast<uint8_t*>(const_cast<char*>(s.data())); };
  argon2_context ctx{};
  ctx.out = u8(out);
  ctx.outlen = in.tagLen;
  ctx.pwd = u8(in.password);
  ctx.pwdlen = static_cast<uint32_t>(in.password.size());
  ctx.salt = in.salt.empty() ? nullptr : u8(in.salt);
  ctx.saltlen = static_cast<uint32_t>(in.salt.size());
  ctx.secret = in.secret.empty() ? nullptr : u8(in.secret);
  ctx.secretlen = static_cast<uint32_t>(in.secret.size());
  ctx.ad = in.ad.empty() ? nullptr : u8(in.ad);
  ctx.adlen = static_cast<uint32_t>(in.ad.size());
  ctx.t_cost = in.t;
  ctx.m_cost = in.m;
  ctx.lanes = in.p;
  ctx.threads = in.p;
  ctx.version = ARGON2_VERSION_13;
  int rc = argon2_ctx(&ctx, Argon2_i);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return out;
}

std::string ours(const Inputs& in) {
  Argon2iParams p;
  p.salt = in.salt;
  p.secret = in.secret;
  p.ad = in.ad;
  p.memory = in.m;
  p.passes = in.t;
  p.lanes = in.p;
  p.tagLen = in.tagLen;
  auto tag = argon2i(in.password, p);
  return tag ? *tag : "(none)";
}

void expectSame(const Inputs& in) {
  EXPECT_EQ(hexEncode(ours(in)), hexEncode(reference(in)))
      << "salt " << in.salt.size() << " tag " << in.tagLen << " m " << in.m << " t " << in.t << " p " << in.p;
}

TEST(Argon2iOracle, ShortSaltsAndTags) {
  for (size_t saltLen = 0; saltLen <= 8; ++saltLen)
    for (uint32_t tagLen : {1u, 2u, 3u, 4u, 32u})
      expectSame({"password", std::string(saltLen, 's'), "", "", 16, 1, 1, tagLen});
}

TEST(Argon2iOracle, MemoryRoundingAndLanes) {
  // m below 8 KiB per lane, m not a multiple of 4p, one and several lanes,
  // segments longer than one address block (128 blocks).
  struct {
    uint32_t m, t, p;
  } cases[] = {{0, 1, 1}, {1, 1, 1},   {7, 2, 1},    {8, 1, 1},    {9, 3, 1},      {37, 2, 3},  {16, 1, 4},
               {5, 1, 4}, {100, 2, 7}, {1024, 1, 1}, {2048, 2, 2}, {1000, 1, 255}, {3000, 3, 5}};
  for (const auto& c : cases) expectSame({"pw", "saltsalt", "", "", c.m, c.t, c.p, 32});
}

TEST(Argon2iOracle, LongTagsSecretAndAssociatedData) {
  for (uint32_t tagLen : {63u, 64u, 65u, 96u, 97u, 128u, 1024u, 1025u})
    expectSame({"correct horse", "NaCl", "", "", 32, 2, 2, tagLen});
  expectSame({"", "", "", "", 8, 1, 1, 16});
  expectSame({"pw", "salt", "key", "data", 64, 2, 2, 32});
  expectSame({std::string(300, 'x'), std::string(200, 'y'), std::string(70, 'k'), std::string(90, 'a'), 40, 1,
              3, 40});
}

}  // namespace
}  // namespace tw
