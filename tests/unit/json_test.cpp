#include "json.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

std::string js(std::string_view s) {
  std::string out;
  jsonString(out, s);
  return out;
}

TEST(JSONString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},            // truncated
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"end\xc3", R"("end\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(c.in), c.want) << c.in;
}

TEST(JSONObject, EmptyAndOrdered) {
  std::string out;
  JSONObject(out).close();
  EXPECT_EQ(out, "{}");
  out.clear();
  JSONObject o(out);
  o.str("b", "1");
  o.strOmitEmpty("skip", "");
  o.integer("n", -5);
  o.boolean("t", true);
  o.close();
  EXPECT_EQ(out, R"({"b":"1","n":-5,"t":true})");
}

TEST(JSONReleaseInfo, AllKeysInFieldOrder) {
  PkgReleaseInfo r;
  r.Digests = {{"sha256", "ab"}, {"blake2b_256", "cd"}};
  r.Filename = "foo-1.0.tar.gz";
  r.Version = "1.0";
  r.UploadTimeISO8601 = "2023-11-14T22:13:20Z";
  r.Size = 1234;
  std::string out;
  jsonReleaseInfo(out, r);
  EXPECT_EQ(out,
            R"({"digests":{"blake2b_256":"cd","sha256":"ab"},"filename":"foo-1.0.tar.gz",)"
            R"("version":"1.0","upload_time_iso_8601":"2023-11-14T22:13:20Z",)"
            R"("requires_python":"","size":1234,"has_sig":false})");
}

}  // namespace
}  // namespace tw
