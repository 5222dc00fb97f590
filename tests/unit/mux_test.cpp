/*
 * Tests the request router and two path helpers. Most handlers registered here write a fixed text,
 * in the fixture their own pattern, so the response body tells which route was taken. Requests are
 * built by hand and passed to serve together with a writer that records status, headers and body,
 * so no server is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_writer.h"
#include "http.h"

namespace tw {
namespace {

using RecordingWriter = test::FakeWriter;

Request get(std::string path, std::string query = {}) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  // The question mark is added only when there is a query.
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

TEST(PathsRelativeToRoot, OnlyWholePathsUnderTheRoot) {
  // The root is cut only where a path starts with it and an element ends after it, so "pkgs" stays
  // in "/x/pkgs/y" and in "apkgs/z". The root by itself becomes ".", and an empty root changes
  // nothing.
  struct {
    std::string_view root, in, out;
  } cases[] = {
      {"/srv/pkgs", "open /srv/pkgs/foo/f.whl: permission denied", "open foo/f.whl: permission denied"},
      {"/srv/pkgs/", "rename /srv/pkgs/a/.t1 /srv/pkgs/a/b: busy", "rename a/.t1 a/b: busy"},
      {"/srv/pkgs", "stat /srv/pkgs: gone", "stat .: gone"},
      {"pkgs", "mkdir \"pkgs/x\": exists", "mkdir \"x\": exists"},
      {"pkgs", "mkdir /x/pkgs/y and apkgs/z", "mkdir /x/pkgs/y and apkgs/z"},
      {"/srv/pkgs", "/srv/pkgsother/f", "/srv/pkgsother/f"},
      {"", "open /a: no", "open /a: no"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathsRelativeToRoot(c.in, c.root), c.out) << c.in;
}

TEST(EscapePath, KeepsSlashesAndSubDelims) {
  EXPECT_EQ(escapePath("/simple/a b/"), "/simple/a%20b/");
  // Left as they are, these characters would start a query, a fragment or an escape.
  EXPECT_EQ(escapePath("/x/?#%"), "/x/%3F%23%25");
  EXPECT_EQ(escapePath("/a+b=c;d@e:f,g$h&i~j"), "/a+b=c;d@e:f,g$h&i~j");
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/", "/hr/", "/pypi/", "/norefresh/", "/simple/", "/exact"}) {
      std::string name = p;
      // The name is captured by copy because the handler outlives this loop iteration.
      ASSERT_TRUE(mux.handle(name, [name](ResponseWriter& w, Request&) { w.write(name); }).ok());
    }
  }
  Mux mux;
};

TEST_F(MuxTest, RoutesRedirectsAndRejects) {
  // The longest matching pattern wins, and "/" takes what is left. A pattern without a final slash
  // matches only the exact path, so "/exact/" falls to "/". Unclean paths are redirected first:
  // "/simple/foo/.." leads to "/simple", which itself would redirect once more. The query is
  // passed on without decoding.
  struct Case {
    const char* path;
    const char* query;
    int status;
    const char* want;  // the route's name, or the Location
  } cases[] = {
      {"/", "", 200, "/"},
      {"/anything", "", 200, "/"},
      {"/simple/", "", 200, "/simple/"},
      {"/simple/foo/", "", 200, "/simple/"},
      {"/simple/foo/foo-1.0.tar.gz", "", 200, "/simple/"},
      {"/simplex", "", 200, "/"},
      {"/hr/pkg/", "", 200, "/hr/"},
      {"/exact", "", 200, "/exact"},
      {"/exact/", "", 200, "/"},
      {"/simple", "", 301, "/simple/"},
      {"/norefresh", "a=1", 301, "/norefresh/?a=1"},
      {"/simple/foo/../bar/", "", 301, "/simple/bar/"},
      {"/simple/./foo", "", 301, "/simple/foo"},
      {"/simple//foo/", "x=%2F", 301, "/simple/foo/?x=%2F"},
      {"/simple/foo/..", "", 301, "/simple"},
      {"/..", "", 301, "/"},
      {"//", "", 301, "/"},
      {"/simple/a b/../c d", "", 301, "/simple/c%20d"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    Request r = get(c.path, c.query);
    mux.serve(w, r);
    EXPECT_EQ(w.status(), c.status) << c.path;
    if (c.status == 301)
      EXPECT_EQ(w.headers.get("Location"), c.want) << c.path;
    else
      EXPECT_EQ(w.body, c.want) << c.path;
  }
}

TEST(Mux, NoMatchIsNotFound) {
  // Uses its own Mux, since the fixture's "/" route would match every path.
  Mux mux;
  ASSERT_TRUE(mux.handle("/pypi/", [](ResponseWriter& w, Request&) { w.write("x"); }).ok());
  RecordingWriter w;
  Request r = get("/other");
  mux.serve(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(Mux, RedirectOfHeadHasNoBodyAndOfPostNoContentType) {
  Mux mux;
  ASSERT_TRUE(mux.handle("/simple/", [](ResponseWriter& w, Request&) { w.write("x"); }).ok());
  RecordingWriter head;
  Request r = get("/simple");
  // Only the method changes between the two calls, so the differences in the responses come from
  // it.
  r.method = "HEAD";
  mux.serve(head, r);
  EXPECT_EQ(head.status(), 301);
  EXPECT_TRUE(head.body.empty());
  RecordingWriter post;
  r.method = "POST";
  mux.serve(post, r);
  EXPECT_EQ(post.status(), 301);
  EXPECT_FALSE(post.headers.has("Content-Type"));
}

TEST(Mux, RefusesBadPatterns) {
  Mux mux;
  auto h = [](ResponseWriter&, Request&) {};
  ASSERT_TRUE(mux.handle("/simple/", h).ok());
  // Refused are patterns that are empty, relative, already registered or not in clean form.
  for (const char* bad : {"", "simple/", "/simple/", "/a/../b/", "//x/", "/a/./"})
    EXPECT_FALSE(mux.handle(bad, h).ok()) << bad;
  EXPECT_FALSE(mux.handle("/x/", nullptr).ok());
  EXPECT_TRUE(mux.handle("/simple", h).ok());  // exact and prefix forms may coexist
}

}  // namespace
}  // namespace tw
