#include "upstreamjson.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tw {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  fs::path p = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "shared" /
               "fixtures" / "pypi" / "json" / name;
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(UpstreamJSON, DecodesRealDocuments) {
  // Real documents carry "project_url" (and often "platform") as strings where
  // the full shape declares lists, so they all come through the stripped shape.
  for (const char* name :
       {"luigi", "celery", "pendulum", "psycopg2", "django-split-settings", "requests", "hbmqtt"}) {
    std::string body = fixture(std::string(name) + ".json");
    if (body.empty()) GTEST_SKIP() << "fixtures not beside the clone";
    EXPECT_FALSE(decodePkgMeta(body)) << name;
    auto m = decodeUpstreamMeta(body);
    ASSERT_TRUE(m) << name << ": " << m.error().msg;
    EXPECT_TRUE(m->stripped) << name;
    EXPECT_FALSE(m->releases().empty()) << name;
    EXPECT_NE(m->record().find(std::string("Name: ") + name + "\n"), std::string::npos) << name;
  }
  auto luigi = decodePkgMetaStripped(fixture("luigi.json"));
  ASSERT_TRUE(luigi);
  const auto& files = luigi->Releases.at("2.8.11");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0]->Digests.at("blake2b_256").size(), 64u);
  EXPECT_FALSE(files[0]->UploadTimeISO8601.empty());
  EXPECT_FALSE(luigi->Info.Classifier.empty());
}

TEST(UpstreamJSON, NullIsAbsentAndWrongTypesFallBack) {
  struct Case {
    const char* what;
    const char* json;
    bool ok;
    bool stripped;
  } cases[] = {
      {"nulls everywhere", R"({"info":{"name":null,"platform":null,"classifiers":null},
        "releases":{"1.0":[null,{"filename":null,"digests":null,"size":null,"has_sig":null}]},
        "urls":null,"last_serial":null})",
       true, false},
      {"null document", "null", true, false},
      {"list where a string is declared", R"({"info":{"summary":["x"]}})", false, false},
      {"string where a list is declared", R"({"info":{"platform":"any","name":"p"}})", true, true},
      {"classifier in the full shape", R"({"info":{"classifier":"x"}})", true, true},
      {"bad last_serial", R"({"last_serial":"7","info":{"name":"p"}})", true, true},
      {"float size", R"({"releases":{"1":[{"size":1.5}]}})", false, false},
      {"digest not a string", R"({"releases":{"1":[{"digests":{"md5":1}}]}})", false, false},
      {"malformed after the used members", R"({"info":{"name":"p"},"other":[1,})", false, false},
      {"not an object", "[1,2]", false, false},
      {"unknown members ignored", R"({"vulnerabilities":[{"x":1}],"info":{"yanked":true}})", true, false},
  };
  for (const auto& c : cases) {
    auto m = decodeUpstreamMeta(c.json);
    EXPECT_EQ(m.ok(), c.ok) << c.what << (m ? "" : ": " + m.error().msg);
    if (m) {
      EXPECT_EQ(m->stripped, c.stripped) << c.what;
    }
  }
}

TEST(UpstreamJSON, RecordTakesTheDecodedForm) {
  auto m = decodeUpstreamMeta(
      R"({"info":{"name":"p","version":"1","platform":"any","classifiers":["A","B"],
        "description":"one\ntwo","requires_dist":["x"]}})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->stripped);
  EXPECT_EQ(m->record(),
            "Name: p\nVersion: 1\nClassifier: A\nClassifier: B\nRequiresDist: x\n"
            "Description: one\n+ two\n");
  auto empty = decodeUpstreamMeta(R"({"info":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->record(), "");
}

// Ill-formed text in a string becomes U+FFFD; well-formed text, escapes that
// only look like surrogates and malformed documents are left as they are.
TEST(UpstreamJSON, IllFormedStringsBecomeReplacementCharacters) {
  struct Case {
    std::string summary;  // the JSON text between the quotes
    std::string decoded;
  } cases[] = {
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xc3", "\uFFFD"},
      {"\xc3\xa9 \xe2\x82", "\u00e9 \uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"x\\ud800y", "x\uFFFDy"},
      {"\\udc00", "\uFFFD"},
      {"\\ud800\\u0041", "\uFFFDA"},
      {"\\ud83d\\ude00", "\U0001F600"},
      {"\\\\ud800", "\\ud800"},  // an escaped backslash, then text
      {"q\\\"\xff", "q\"\uFFFD"},
  };
  for (const auto& c : cases) {
    auto m = decodeUpstreamMeta(R"({"info":{"name":"p","summary":")" + c.summary + R"("}})");
    ASSERT_TRUE(m) << c.summary << ": " << m.error().msg;
    EXPECT_EQ(m->record(), "Name: p\nSummary: " + c.decoded + "\n") << c.summary;
  }
  EXPECT_FALSE(decodeUpstreamMeta("{\"info\":\xff{}}"));
  EXPECT_FALSE(decodeUpstreamMeta(R"({"info":{"name":"\ud800)"));
}

TEST(UpstreamJSON, ParsesRFC3339) {
  struct Case {
    const char* in;
    int64_t want;  // -1: must fail
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2020-02-29T12:00:05.123456Z", 1582977605},
      {"2020-02-29T12:00:05.999999999Z", 1582977605},
      {"2020-02-29T13:00:05+01:00", 1582977605},
      {"2020-02-29T11:30:05-00:30", 1582977605},
      {"2020-02-29T12:00:05", -1},
      {"2021-02-29T12:00:05Z", -1},
      {"2020-13-01T00:00:00Z", -1},
      {"2020-01-01 00:00:00Z", -1},
      {"2020-01-01T24:00:00Z", -1},
      {"2020-01-01T00:00:00.Z", -1},
      {"2020-01-01T00:00:00.1234567890Z", -1},
      {"2020-01-01T00:00:00Zx", -1},
      {"2262-01-01T00:00:00Z", 9214646400},
      {"9999-12-31T23:59:59Z", -1},  // past what a file time can hold
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    if (c.want < 0) {
      EXPECT_FALSE(t) << c.in;
    } else {
      ASSERT_TRUE(t) << c.in << ": " << t.error().msg;
      EXPECT_EQ(*t, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace tw
