/*
 * Checks password verifiers from their text form down to the hash. strToAuther splits off the
 * algorithm name, the parser for that algorithm turns the rest into an auther, and Auth tests a
 * password against it. Argon2i results are held against a fixed vector and against the argon2
 * command, which run starts through a shell and which must be installed. The parse tests compare
 * the reported algorithm name and two error texts, of which msg may quote the parameters and
 * logMsg may not.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_argon2i.h"
#include "auth_sha256.h"
#include "auther.h"
#include "hashes.h"

namespace tw {
namespace {

// SHA-256 of "password".
constexpr const char* kPasswordSHA256 = "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7";

// Covers secret and ad as well, which the other tests in this file leave empty. The memory of 32
// KiB is 8 KiB for each of the 4 lanes.
TEST(Argon2i, RFC9106Vector) {
  std::string pw(32, '\x01'), salt(16, '\x02'), secret(8, '\x03'), ad(12, '\x04');
  Argon2iParams p;
  p.salt = salt;
  p.secret = secret;
  p.ad = ad;
  p.memory = 32;
  p.passes = 3;
  p.lanes = 4;
  p.tagLen = 32;
  auto tag = argon2i(pw, p);
  ASSERT_TRUE(tag);
  EXPECT_EQ(hexEncode(*tag), "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8");
}

TEST(Argon2i, ParametersThatCannotBeEvaluated) {
  Argon2iParams base;
  base.salt = "saltsalt";
  base.memory = 8;
  base.passes = 1;
  base.lanes = 1;
  base.tagLen = 32;
  ASSERT_TRUE(argon2i("pw", base));
  // Evaluates a copy of base with one field changed, so a refusal can be put down to that field;
  // base itself has just been shown to give a tag.
  auto with = [&](auto change) {
    Argon2iParams p = base;
    change(p);
    return argon2i("pw", p);
  };
  EXPECT_FALSE(with([](Argon2iParams& p) { p.passes = 0; }));
  EXPECT_FALSE(with([](Argon2iParams& p) { p.lanes = 0; }));
  EXPECT_FALSE(with([](Argon2iParams& p) { p.tagLen = 0; }));
}

// Returns the standard output of a shell command without its trailing line ends. A command that
// cannot be started gives an empty string and the exit status is dropped, so callers have to check
// the text itself.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 512> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Verifiers made by Debian's argon2 tool (an independent implementation).
TEST(Argon2i, AcceptsVerifiersOfTheArgon2Tool) {
  // The cases mix lanes, memory and tag lengths. For example, 37 KiB is not a multiple of 4 × 3
  // lanes = 12, and tags of 4, 16 and 70 bytes stand beside the tool's default length.
  struct {
    const char* args;
  } cases[] = {
      {"-t 1 -k 8 -p 1"},          {"-t 2 -k 64 -p 4"},       {"-t 3 -k 37 -p 3 -l 16"},
      {"-t 1 -k 1024 -p 2 -l 70"}, {"-t 2 -k 256 -p 1 -l 4"},
  };
  for (const auto& c : cases) {
    std::string verifier = run(std::string("printf %s 'Secret pw' | argon2 saltsalt1 -i -e ") + c.args);
    // Searching backwards from position 0 tests for the prefix alone. Without the tool the output
    // is empty, and the test stops here with that output in the message instead of failing later
    // in the parser.
    ASSERT_EQ(verifier.rfind("$argon2i$v=19$", 0), 0u) << "argon2 tool output: " << verifier;
    auto r = strToAuther(verifier);
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.algo, "argon2i");
    EXPECT_TRUE(r.auther->Auth("Secret pw")) << verifier;
    EXPECT_FALSE(r.auther->Auth("secret pw")) << verifier;
    EXPECT_FALSE(r.auther->Auth("Secret pw ")) << verifier;
  }
}

TEST(Argon2i, SameAnswerEveryTimeAndFromManyThreads) {
  std::string verifier = run("printf %s pw | argon2 saltsalt -i -e -t 1 -k 512 -p 2");
  auto r = strToAuther(verifier);
  ASSERT_TRUE(r.ok()) << verifier;
  std::atomic<int> right{0}, wrong{0};
  std::vector<std::thread> threads;
  // Four threads share one auther and each makes three rounds of one right and one wrong check.
  // Auth's bool adds 0 or 1, so right must reach 4 × 3 = 12 and wrong must stay 0; unguarded
  // working state inside the auther could upset either count.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        right += r.auther->Auth("pw");
        wrong += r.auther->Auth("PW");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 12);
  EXPECT_EQ(wrong, 0);
}

TEST(Argon2i, UnusableParametersNeverAuthenticate) {
  // Accepted when parsed (so a login can be switched to one of them), but no
  // password matches: t = 0, p = 0, empty tag.
  for (const char* v : {"$argon2i$v=19$m=8,t=0,p=1$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
                        "$argon2i$v=19$m=8,t=1,p=0$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
                        "$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$"}) {
    auto r = strToAuther(v);
    ASSERT_TRUE(r.ok()) << v << ": " << r.err.msg;
    // The third verifier stores an empty tag, so an uncomputable hash must count as a mismatch and
    // not as an empty result that equals the stored one.
    EXPECT_FALSE(r.auther->Auth("")) << v;
    EXPECT_FALSE(r.auther->Auth("password")) << v;
  }
}

// Makes a tag with the salt left empty and checks it through a hand-filled Argon2iAuthData,
// bypassing the parser. Its memory, time and threads have to repeat the 8, 1 and 1 used for the
// tag, or the recomputed tag would differ for a reason other than the salt.
TEST(Argon2i, EmptySaltIsUsedAsEmptySalt) {
  Argon2iParams p;
  p.memory = 8;
  p.passes = 1;
  p.lanes = 1;
  p.tagLen = 8;
  auto tag = argon2i("pw", p);
  ASSERT_TRUE(tag);
  Argon2iAuthData v;
  v.password = *tag;
  v.memory = 8;
  v.time = 1;
  v.threads = 1;
  EXPECT_TRUE(v.Auth("pw"));
  v.salt = std::string(1, '\0');  // a salt of one zero byte is another salt
  EXPECT_FALSE(v.Auth("pw"));
}

TEST(SHA256, Auth) {
  auto r = strToAuther(std::string("$sha256$") + kPasswordSHA256);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.algo, "sha256");
  EXPECT_TRUE(r.auther->Auth("password"));
  // The repeated call shows that an earlier check does not change the answer.
  EXPECT_TRUE(r.auther->Auth("password"));
  EXPECT_FALSE(r.auther->Auth("Password"));
  EXPECT_FALSE(r.auther->Auth(""));
  // A stored value of another length never matches.
  std::string digest = sha256("password");
  // The 31-byte value is a true prefix of the digest and the 33-byte one holds all of it plus a
  // zero byte, so a comparison over the shorter length would accept both.
  EXPECT_FALSE(SHA256AuthData(digest.substr(0, 31)).Auth("password"));
  EXPECT_FALSE(SHA256AuthData(digest + '\0').Auth("password"));
}

struct ParseCase {
  std::string text;
  std::string algo;    // expected algorithm name
  std::string msg;     // expected error; empty when the text parses
  std::string logMsg;  // expected log form when it differs from msg

  // Leaving out the last argument makes logMsg empty, which checkParse takes to mean that the log
  // text equals msg.
  ParseCase(std::string t, std::string a, std::string m, std::string l = {})
      : text(std::move(t)), algo(std::move(a)), msg(std::move(m)), logMsg(std::move(l)) {}
};

// Runs one case through strToAuther. The algorithm name is compared for failures too, because it
// is reported even when it is unknown, as with "SHA256" in upper case.
void checkParse(const ParseCase& c) {
  auto r = strToAuther(c.text);
  SCOPED_TRACE(c.text);
  EXPECT_EQ(r.algo, c.algo);
  if (c.msg.empty()) {
    EXPECT_TRUE(r.ok()) << r.err.msg;
    return;
  }
  // A failed ASSERT leaves this function alone, so the caller's loop still goes on to the next
  // case.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.auther, nullptr);
  EXPECT_EQ(r.err.msg, c.msg);
  EXPECT_EQ(r.err.logMsg, c.logMsg.empty() ? c.msg : c.logMsg);
}

TEST(StrToAuther, Structure) {
  std::string hex = kPasswordSHA256;
  ParseCase cases[] = {
      {"", "", "invalid verifier structure"},
      {"sha256", "", "invalid verifier structure"},
      {"$sha256", "", "invalid verifier structure"},
      {"x$sha256$" + hex, "", "invalid verifier structure"},
      {"$SHA256$" + hex, "SHA256", "unknown hashing algorithm"},
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdA$dGFn", "argon2id", "unknown hashing algorithm"},
      {"$$" + hex, "", "unknown hashing algorithm"},
      {"$sha256$" + hex, "sha256", ""},
      // Only the first two "$" split: the rest goes to the Argon2i parser whole.
      {"$argon2i$v=19$m=8,t=1,p=1$c2FsdA$dGFn", "argon2i", ""},
      {"$argon2i$v=16$m=8,t=1,p=1$c2FsdA$dGFn", "argon2i", "unsupported argon2i version"},
  };
  for (const auto& c : cases) checkParse(c);
}

TEST(StrToAuther, SHA256Parameters) {
  std::string hex = kPasswordSHA256;
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string with_g = hex;
  // Both altered texts keep their 64 characters, so they pass the length check and reach the check
  // of single digits. That is why they expect an offset, 10 and 0, and not the wrong-format
  // message.
  with_g[10] = 'g';
  std::string with_nul = hex;
  with_nul[0] = '\0';
  ParseCase cases[] = {
      {"$sha256$" + upper, "sha256", ""},
      {"$sha256$" + hex.substr(0, 63), "sha256",
       "sha256 parameters \"" + hex.substr(0, 63) + "\" have wrong format",
       "sha256 parameters (63 bytes) have wrong format"},
      {"$sha256$" + hex + "0", "sha256", "sha256 parameters \"" + hex + "0\" have wrong format",
       "sha256 parameters (65 bytes) have wrong format"},
      {"$sha256$", "sha256", "sha256 parameters \"\" have wrong format",
       "sha256 parameters (0 bytes) have wrong format"},
      {"$sha256$" + with_g, "sha256", "invalid byte: U+0067 'g'", "invalid byte at offset 10"},
      {"$sha256$" + with_nul, "sha256", "invalid byte: U+0000", "invalid byte at offset 0"},
  };
  for (const auto& c : cases) checkParse(c);
  // Calling the parser directly gives access to the digest field and shows that upper-case digits
  // decode to the same bytes.
  auto r = parseSHA256(upper);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.auther->digest, sha256("password"));
}

TEST(StrToAuther, Argon2iParameters) {
  // Builds a case whose msg quotes the parameters and whose log text gives just their size. The
  // quotes are added without escaping, so params must not contain characters that quoteParams
  // would escape.
  auto wrong = [](const std::string& params) {
    return ParseCase{"$argon2i$" + params, "argon2i",
                     "argon2i parameters \"" + params + "\" have wrong format",
                     "argon2i parameters (" + std::to_string(params.size()) + " bytes) have wrong format"};
  };
  // Builds a case whose message does not depend on the input, so msg and log text are the same.
  auto bad = [](const std::string& params, const char* msg) {
    return ParseCase{"$argon2i$" + params, "argon2i", msg};
  };
  // Limits are tried from both sides: p=256 and m=4294967296 are one too large for 8 and 32 bits
  // and have the wrong format, while the last case accepts 255 and 4294967295. A version that can
  // be read but is not 19, such as 16 or -19, gets a message of its own.
  ParseCase cases[] = {
      wrong("v=19$m=8,t=1,p=256$c2FsdA$dGFn"),
      wrong("v=19$m=4294967296,t=1,p=1$c2FsdA$dGFn"),
      wrong("v=19$m=8,t=4294967296,p=1$c2FsdA$dGFn"),
      wrong("v=19$m=-1,t=1,p=1$c2FsdA$dGFn"),
      wrong("v=19$m=8,t=+1,p=1$c2FsdA$dGFn"),
      wrong("v=99999999999999999999$m=8,t=1,p=1$c2FsdA$dGFn"),
      wrong("v=x$m=8,t=1,p=1$c2FsdA$dGFn"),
      wrong("v=19$m=8,t=1$c2FsdA$dGFn"),
      wrong("v=19$m=8;t=1,p=1$c2FsdA$dGFn"),
      wrong("v=19$m=8,t=1,p=1$"),
      wrong("v=19$m=8,t=1,p=1"),
      wrong(" v=19$m=8,t=1,p=1$c2FsdA$dGFn"),
      wrong(""),
      bad("v=16$m=8,t=1,p=1$c2FsdA$dGFn", "unsupported argon2i version"),
      bad("v=-19$m=8,t=1,p=1$c2FsdA$dGFn", "unsupported argon2i version"),
      bad("v=19$m=8,t=1,p=1$c2FsdA==$dGFn", "invalid salt format"),
      bad("v=19$m=8,t=1,p=1$c2F-dA$dGFn", "invalid salt format"),
      bad("v=19$m=8,t=1,p=1$c$dGFn", "invalid salt format"),
      bad("v=19$m=8,t=1,p=1$c2FsdA$dGFn=", "invalid password format"),
      bad("v=19$m=8,t=1,p=1$c2FsdA$dG_n", "invalid password format"),
      bad("v=19$m=8,t=1,p=1$c2FsdA", "invalid password format"),  // no tag at all
      {"$argon2i$v=19$m=4294967295,t=4294967295,p=255$c2FsdA$dGFn", "argon2i", ""},
  };
  for (const auto& c : cases) checkParse(c);
}

TEST(StrToAuther, Argon2iFields) {
  // An empty salt between two "$" is valid here, although parameters that end right after the
  // third field's "$" have the wrong format above. The last case shows that the version may carry
  // a plus sign, which t may not, and that 007 is read as 7.
  struct {
    const char* params;
    std::string salt, tag;
    uint32_t m, t;
    uint8_t p;
  } cases[] = {
      {"v=19$m=65536,t=2,p=4$c29tZXNhbHQ$dGFn", "somesalt", "tag", 65536, 2, 4},
      {"v=19$m=8,t=1,p=1$$dGFn", "", "tag", 8, 1, 1},                          // empty salt
      {"v=19$m=8,t=1,p=1$c2FsdA$dGFn$more$parts", "salt", "tag", 8, 1, 1},     // parts after the tag ignored
      {"v=19$m=8,t=1,p=1$c2FsdA$dGFn trailing$text", "salt", "tag", 8, 1, 1},  // after white space ignored
      {"v=+19$m=007,t=1,p=255$YQ$YWI", "a", "ab", 7, 1, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = parseArgon2i(c.params);
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.auther->salt, c.salt);
    EXPECT_EQ(r.auther->password, c.tag);
    EXPECT_EQ(r.auther->memory, c.m);
    EXPECT_EQ(r.auther->time, c.t);
    EXPECT_EQ(r.auther->version, 19);
    EXPECT_EQ(r.auther->threads, c.p);
  }
}

TEST(StrToAuther, LogFormNeverQuotesTheParameters) {
  const std::string secret = "hunter2-my-real-password";
  for (std::string text : {"$sha256$" + secret, "$argon2i$" + secret}) {
    auto r = strToAuther(text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err.msg.find(secret), std::string::npos) << r.err.msg;
    // Searches for the first part alone, so a log text that quotes a shortened piece of the
    // parameters fails as well.
    EXPECT_EQ(r.err.logMsg.find("hunter2"), std::string::npos) << r.err.logMsg;
  }
}

TEST(QuoteParams, EscapesQuotesBackslashesAndUnprintables) {
  // The explicit length 5 keeps the zero byte in the third input, which would otherwise end before
  // it. In the last input \xc3 has no continuation byte, so it is escaped, unlike the same byte in
  // the pair above it.
  struct {
    std::string in, out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\t\n\r\0\x7f", 5), "\"\\t\\n\\r\\x00\\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},    // printable UTF-8 stays
      {"\xff\xc3", "\"\\xff\\xc3\""},  // invalid UTF-8 is escaped byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(quoteParams(c.in), c.out);
}

}  // namespace
}  // namespace tw
