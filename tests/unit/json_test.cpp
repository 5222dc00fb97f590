/*
 * Compares JSON output with exact text, first from the string, object and release writers alone,
 * then from the HTTP handler serving a package on disk. The writers append to a string owned by
 * the caller. The fixture creates package foo with fixed modification times, because upload times
 * and last_serial come from them, and get() sends one request to the handler and returns the
 * recorded reply. Expected documents are put together from rel1() and rel2(), so a release must
 * look the same under "releases" and "urls".
 */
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
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // truncated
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
  // An omitted member must not leave a comma behind either, so "n" follows "b" directly in the
  // result.
  o.strOmitEmpty("skip", "");
  o.integer("n", -5);
  o.boolean("t", true);
  o.close();
  EXPECT_EQ(out, R"({"b":"1","n":-5,"t":true})");
}

TEST(JSONReleaseInfo, AllKeysInFieldOrder) {
  PkgReleaseInfo r;
  // Given with sha256 first, yet written with blake2b_256 first: the output follows key order, not
  // insertion order.
  r.Digests = {{"sha256", "ab"}, {"blake2b_256", "cd"}};
  r.Filename = "foo-1.0.tar.gz";
  r.Version = "1.0";
  r.UploadTimeISO8601 = "2023-11-14T22:13:20Z";
  r.Size = 1234;
  std::string out;
  jsonReleaseInfo(out, r, "http://h/simple/foo/");
  EXPECT_EQ(out, R"({"digests":{"blake2b_256":"cd","sha256":"ab"},"filename":"foo-1.0.tar.gz",)"
                 R"("version":"1.0","upload_time_iso_8601":"2023-11-14T22:13:20Z",)"
                 R"("requires_python":"","size":1234,"has_sig":false,"packagetype":"sdist",)"
                 R"("url":"http://h/simple/foo/foo-1.0.tar.gz","yanked":false,"yanked_reason":null})");
}

TEST(JSONReleaseInfo, TypeURLAndYank) {
  // The package type follows the file extension. An empty reason is written as null even for a
  // yanked file. In the URL a space becomes %20 and "+" becomes %2B, while "@" and "~" stay.
  struct Case {
    const char* filename;
    bool yanked;
    const char* reason;
    const char* tail;
  } cases[] = {
      {"a-1.0-py3-none-any.whl", true, "broken <x>",
       R"("packagetype":"bdist_wheel","url":"B/a-1.0-py3-none-any.whl","yanked":true,)"
       R"("yanked_reason":"broken \u003cx\u003e"})"},
      {"a-1.0.zip", true, "",
       R"("packagetype":"sdist","url":"B/a-1.0.zip","yanked":true,"yanked_reason":null})"},
      {"a b+c@1~.egg", false, "",
       R"("packagetype":"bdist_egg","url":"B/a%20b%2Bc@1~.egg","yanked":false,"yanked_reason":null})"},
  };
  for (const auto& c : cases) {
    PkgReleaseInfo r;
    r.Filename = c.filename;
    r.Yanked = c.yanked;
    r.YankedReason = c.reason;
    std::string out;
    jsonReleaseInfo(out, r, "B/");
    EXPECT_TRUE(out.ends_with(c.tail)) << out;
  }
}

}  // namespace
}  // namespace tw

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_writer.h"
#include "settings.h"
#include "temp_root.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// A package "foo" with releases 1.0 (file and two digests) and 2.0 (digest only).
class JSONAPI : public test::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    fs::create_directory(root + "/foo");
    put("foo-1.0.tar.gz", "12345");
    // The two digests of 1.0 have different times. The expected upload time, 2020-09-13T12:26:40Z,
    // is 1600000000, the time of the blake2b_256 file below.
    put("foo-1.0.tar.gz.sha256", std::string(32, '\x11'), 1700000000);
    put("foo-1.0.tar.gz.blake2b_256", std::string(32, '\x22'), 1600000000);
    put("foo-1.0.tar.gz.reqpy", ">=3.8");
    put("foo-2.0.tar.gz.sha256", std::string(32, '\x33'), 1700000001);
    // Must come last, because adding files to a directory changes its modification time. The value
    // returns as last_serial 100.
    setMtime(root + "/foo", 100);
  }
  void put(const std::string& name, std::string_view content, int64_t mtime = 0) {
    putAt("foo/" + name, content, mtime);
  }
  test::FakeWriter get(const std::string& path) {
    test::FakeWriter w;
    Request r;
    r.method = "GET";
    r.path = path;
    r.remoteAddr = "127.0.0.1:9";
    // Release URLs in the reply are absolute and begin with this host and port.
    r.headers.set("Host", "example.test:8080");
    serveJSON(w, r);
    return w;
  }
};

std::string hex(char byte, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // The cast matters where char is signed: shifting a negative value would give a negative
    // index. A byte 0x22 gives "22".
    s += d[static_cast<unsigned char>(byte) >> 4];
    s += d[byte & 15];
  }
  return s;
}

std::string rel1() {
  return R"({"digests":{"blake2b_256":")" + hex('\x22', 32) + R"(","sha256":")" + hex('\x11', 32) +
         R"("},"filename":"foo-1.0.tar.gz","version":"1.0","upload_time_iso_8601":"2020-09-13T12:26:40Z",)"
         R"("requires_python":"\u003e=3.8","size":5,"has_sig":false,"packagetype":"sdist",)"
         R"("url":"http://example.test:8080/simple/foo/foo-1.0.tar.gz","yanked":false,"yanked_reason":null})";
}
// Only a digest exists for 2.0, so its size is 0 and its upload time is that of the digest file.
std::string rel2() {
  return R"({"digests":{"sha256":")" + hex('\x33', 32) +
         R"("},"filename":"foo-2.0.tar.gz","version":"2.0","upload_time_iso_8601":"2023-11-14T22:13:21Z",)"
         R"("requires_python":"","size":0,"has_sig":false,"packagetype":"sdist",)"
         R"("url":"http://example.test:8080/simple/foo/foo-2.0.tar.gz","yanked":false,"yanked_reason":null})";
}

TEST_F(JSONAPI, WholeDocumentBytes) {
  auto w = get("/pypi/foo/json");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"info":{"name":"foo","version":"2.0"},"releases":{"1.0":[)" + rel1() +
                        R"(],"2.0":[)" + rel2() + R"(]},"urls":[)" + rel2() + R"(],"last_serial":100})");
  // A trailing slash changes nothing, and a path with two segments before "json" selects no
  // version, so both give the whole document.
  EXPECT_EQ(get("/pypi/foo/json/").body, w.body);
  EXPECT_EQ(get("/pypi/foo/a/b/json").body, w.body);
}

TEST_F(JSONAPI, VersionSelectsURLs) {
  auto w = get("/pypi/foo/1.0/json");
  // The version in the path changes "urls" only. "info" still names 2.0, and all releases remain
  // listed.
  EXPECT_EQ(w.body, R"({"info":{"name":"foo","version":"2.0"},"releases":{"1.0":[)" + rel1() +
                        R"(],"2.0":[)" + rel2() + R"(]},"urls":[)" + rel1() + R"(],"last_serial":100})");
  // An unknown version is no error: the reply is 200 with null, not an empty array.
  w = get("/pypi/foo/9.9/json");
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body.find(R"("urls":null,"last_serial":100})"), std::string::npos) << w.body;
}

TEST_F(JSONAPI, BadPathsAndMissingPackage) {
  for (const char* p : {"/pypi/foo", "/pypi/foo/", "/pypi/json", "/pypi/foo/JSON", "/pypi/"}) {
    auto w = get(p);
    EXPECT_EQ(w.status(), 400) << p;
    EXPECT_EQ(w.body, "invalid JSON API action\n") << p;
  }
  auto w = get("/pypi/missing/json");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST_F(JSONAPI, MetadataRecordFillsInfo) {
  // The first Version wins, repeated Classifier lines form an array, and "+" lines continue the
  // description, an empty one adding a blank line. The package's own name replaces the recorded
  // one, and unknown keys are dropped.
  put(".metadata.rec",
      "Name: ignored\nVersion: 1.0\nVersion: 9\nSummary: a <b> & c\nClassifier: x\nClassifier: y\n"
      "Classifier: z\nDescription: one\n+\n+ two\nMetadataVersion: 2.1\nUnknownKey: v\n");
  setMtime(root + "/foo/.metadata.rec", 50);
  // Writing the record touched the directory, so its time is set again. The expected serial is the
  // sum of both times, 100 + 50 = 150.
  setMtime(root + "/foo", 100);
  auto w = get("/pypi/foo/json");
  ASSERT_EQ(w.status(), 200);
  const std::string want = R"({"info":{"name":"foo","version":"1.0","summary":"a \u003cb\u003e \u0026 c",)"
                           R"("description":"one\n\ntwo","classifier":["x","y","z"]},"releases":)";
  EXPECT_EQ(w.body.substr(0, want.size()), want);
  // URLs follow the listing's default version, not the record's.
  EXPECT_NE(w.body.find(R"("urls":[)" + rel2() + R"(],"last_serial":150})"), std::string::npos);
}

TEST_F(JSONAPI, BrokenRecordsAnswer500) {
  struct Case {
    const char *content, *body;
  } cases[] = {
      {"# only a comment\n\n", "EOF\n"},
      {"Home-page: x\n", "invalid field format\n"},
  };
  for (const auto& c : cases) {
    // Overwrites the previous record. The parser's error text becomes the body of the reply.
    put(".metadata.rec", c.content);
    auto w = get("/pypi/foo/json");
    EXPECT_EQ(w.status(), 500) << c.content;
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_F(JSONAPI, EmptyPackageHasEmptyReleases) {
  // A bare directory is enough to be a package. Its time alone gives last_serial 7.
  fs::create_directory(root + "/empty");
  setMtime(root + "/empty", 7);
  auto w = get("/pypi/empty/json");
  EXPECT_EQ(w.body, R"({"info":{"name":"empty","version":""},"releases":{},"urls":null,"last_serial":7})");
}

TEST_F(JSONAPI, GetMDSharesReleaseRecords) {
  PkgName p("foo");
  auto md = getMD(p, "");
  ASSERT_TRUE(md.ok());
  ASSERT_EQ(md->releases.size(), 2u);
  ASSERT_EQ(md->meta->URLs.size(), 1u);
  // Compares addresses, not contents: the URL list, the version map and the flat list must share
  // one record for 2.0.
  EXPECT_EQ(md->meta->URLs[0].get(), md->meta->Releases.at("2.0")[0].get());
  EXPECT_EQ(md->meta->URLs[0].get(), md->releases[1].get());
}

}  // namespace
}  // namespace tw
