/*
 * Sends requests straight into handler() with a fake writer and checks status, body and headers,
 * without a socket. The fixture points the process-wide settings() at a scratch package tree and
 * puts the saved copy back afterwards. Tests shape the tree with put() or change the URL prefixes
 * first, then use call(), which builds the request and returns the writer with everything the
 * router answered. One test bypasses the router and calls servePkg() directly.
 */
#include "router.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_writer.h"
#include "hashes.h"
#include "settings.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    char tmpl[] = "/tmp/router_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Both packages hold a file of the same name but different content, so the body shows which
    // package directory was served.
    put("pkg/pkg-1.0.tar.gz", "release");
    put("x/pkg-1.0.tar.gz", "other");
    // Every test starts from default settings, so the root has to be set after this line.
    settings() = Settings{};
    settings().root = root_;
  }
  void TearDown() override {
    settings() = saved_;
    fs::remove_all(root_);
  }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root_ / rel).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the content is on file
    // before a handler reads it. An existing file is overwritten.
    std::ofstream(root_ / rel) << content;
  }

  test::FakeWriter call(const std::string& method, const std::string& path, const Headers& headers = {}) {
    test::FakeWriter w;
    test::StringBody body("");
    Request r;
    r.headers = headers;
    r.method = method;
    // Nothing is percent-decoded here: a test passes the path in the form the router is to see.
    r.path = r.target = path;
    r.remoteAddr = "192.0.2.1:1";
    r.body = &body;
    handler(w, r);
    return w;
  }

  Settings saved_;
  fs::path root_;
};

// A wrong method or an unknown prefix gives "unknown action"; a known prefix followed by three
// components, as in /simple/a/b/c, gives "invalid path".
TEST_F(RouterTest, RefusalsCarryTheServerHeader) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"OPTIONS", "/simple/foo/", "unknown action\n"}, {"PUT", "/simple/foo/", "unknown action\n"},
      {"DELETE", "/norefresh/", "unknown action\n"},   {"GET", "/elsewhere/foo/", "unknown action\n"},
      {"GET", "/simple/a/b/c", "invalid path\n"},      {"GET", "/norefresh/a/b/c/", "invalid path\n"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.path);
    EXPECT_EQ(w.status(), 400) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.headers.get("Server"), "Tarnwick/6.2.0");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, TwoComponentsServeTheFile) {
  // The second path ends in a slash, which must not count as a third component.
  for (const char* path : {"/simple/pkg/pkg-1.0.tar.gz", "/norefresh/pkg/pkg-1.0.tar.gz/"}) {
    auto w = call("GET", path);
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.body, "release") << path;
    EXPECT_EQ(w.headers.get("Server"), "Tarnwick/6.2.0");
  }
}

TEST_F(RouterTest, ReleaseFilesAreCacheableByDigest) {
  // The side files hold 32 raw digest bytes; the ETag is their hex form, 64 digits, in double
  // quotes.
  const std::string sha(32, '\x5a'), blake(32, '\x7b');
  put("pkg/pkg-1.0.tar.gz.blake2b_256", blake);
  auto w = call("GET", "/simple/pkg/pkg-1.0.tar.gz");
  EXPECT_EQ(w.headers.get("ETag"), "\"" + hexEncode(blake) + "\"");
  EXPECT_EQ(w.headers.get("Cache-Control"), "max-age=86400");
  // sha256 wins over blake2b_256.
  put("pkg/pkg-1.0.tar.gz.sha256", sha);
  w = call("GET", "/simple/pkg/pkg-1.0.tar.gz");
  const std::string tag = "\"" + hexEncode(sha) + "\"";
  EXPECT_EQ(w.headers.get("ETag"), tag);
  Headers cond;
  cond.set("If-None-Match", tag);
  // The tag was obtained under the other prefix and must match here too, since both serve the same
  // file.
  w = call("GET", "/norefresh/pkg/pkg-1.0.tar.gz", cond);
  EXPECT_EQ(w.status(), 304);
  EXPECT_EQ(w.headers.get("ETag"), tag);
  // A file without side files has no ETag.
  w = call("GET", "/simple/x/pkg-1.0.tar.gz");
  EXPECT_FALSE(w.headers.has("ETag"));
}

TEST_F(RouterTest, CoreMetadataIsServedFromDisk) {
  put("pkg/pkg-1.0-py3-none-any.whl.metadata", "Metadata-Version: 2.1\n");
  put("pkg/.internal", "");  // private: a missing file is not asked of upstream
  for (const char* prefix : {"/simple/", "/norefresh/"}) {
    auto w = call("GET", std::string(prefix) + "pkg/pkg-1.0-py3-none-any.whl.metadata");
    EXPECT_EQ(w.status(), 200) << prefix;
    EXPECT_EQ(w.body, "Metadata-Version: 2.1\n");
    w = call("GET", std::string(prefix) + "pkg/pkg-2.0-py3-none-any.whl.metadata");
    EXPECT_EQ(w.status(), 404) << prefix;
    EXPECT_FALSE(w.headers.has("Cache-Control")) << "an absence is never cached";
  }
}

TEST_F(RouterTest, NonRefreshingPrefixIsTestedFirst) {
  // Both prefixes match the request path below, so the order in which they are tried decides the
  // outcome.
  settings().opts.norefresh = "/s/";
  settings().opts.refresh = "/s/pkg/";
  // As the refreshing prefix this would be one component (a listing); the
  // non-refreshing one makes it package "pkg", file "pkg-1.0.tar.gz".
  auto w = call("GET", "/s/pkg/pkg-1.0.tar.gz");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "release");
}

TEST_F(RouterTest, ServePkgKeepsToThePackageDirectory) {
  // Joined to the package directory, ".." would name the root, while "." and the empty name would
  // mean the directory itself. Each must end in 404.
  for (const char* file : {"..", ".", ""}) {
    test::FakeWriter w;
    test::StringBody body("");
    Request r;
    r.method = "GET";
    r.body = &body;
    PkgName pkg("pkg");
    servePkg(w, r, pkg, file);
    EXPECT_EQ(w.status(), 404) << file;
  }
}

}  // namespace
}  // namespace tw
