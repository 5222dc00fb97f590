/*
 * Tests serveFile by serving small temporary files into a recorded response and comparing status,
 * headers and body. The fixture makes a directory per test and gives files a fixed modification
 * time, so date conditions have known answers. Tables cover conditional requests, ranges, content
 * types and file system errors; a strict multipart parser takes apart answers with several ranges.
 * Two of the tests also count open descriptors before and after their table to catch leaks.
 */
#include "fileserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "fake_writer.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// No byte occurs twice, so a body tells which offsets were sent: 2-4 gives "234" and 15-19 gives
// "fghij".
constexpr const char* kContent = "0123456789abcdefghij";  // 20 bytes
constexpr time_t kMtime = 1700000000;
// The same instant as kMtime in HTTP date form, so the two must be changed together.
constexpr const char* kMtimeIMF = "Tue, 14 Nov 2023 22:13:20 GMT";

// The iterator's own descriptor is counted as well. It adds the same amount to both calls, so
// compare two results and do not read one as an exact count.
size_t openFdCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Gives a test its own directory with one 20-byte file in it, whose path is file_. Further files
// go through write, requests through serve.
class FileServe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-fileserve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = write("pkg-1.0.tar.gz", kContent);
  }
  void TearDown() override {
    // Removing entries needs write and search permission on the directory, so the owner's bits are
    // added back in case a test took them away.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    // The temporary stream above has flushed and closed by the end of its statement. Setting the
    // times earlier would let the write replace them with the current time.
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  test::FakeWriter serve(const std::string& path, const std::string& method,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::vector<std::pair<std::string, std::string>>& preset = {}) {
    // The headers argument belongs to the request, while preset fills the response before
    // serveFile runs, which is how a handler's own Etag or Content-Type gets in. The writer is
    // returned so the caller can inspect the finished answer.
    Request r;
    r.method = method;
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    test::FakeWriter w;
    for (const auto& [k, v] : preset) w.headers.set(k, v);
    serveFile(w, r, path);
    // Checked here so that all requests made through this helper also prove that the status is
    // written no more than once.
    EXPECT_EQ(w.extraWriteHeaders, 0);
    return w;
  }

  std::string dir_;
  std::string file_;
};

TEST_F(FileServe, ConditionalAndRangeRequests) {
  // "bytes=" and n copies of one range, the shape of an amplification attempt.
  auto copies = [](int n, const std::string& spec) {
    std::string h = "bytes=" + spec;
    // Counting starts at 1 because h already holds one copy: n = 3 with "0-0" gives
    // "bytes=0-0,0-0,0-0".
    for (int i = 1; i < n; ++i) h += "," + spec;
    return h;
  };
  // A row is one request for file_ with its whole expected answer. Header checks that depend on
  // the status alone are made in the loop below, so a new row needs just these fields.
  struct Case {
    const char* name;
    const char* method;
    // The dates lie around kMtime: 22:13:20 equals it and 22:13:19 is one second earlier. Equality
    // counts as not modified for If-Modified-Since and as unchanged for If-Unmodified-Since, so
    // the first gives 304 and the second 200.
    std::vector<std::pair<std::string, std::string>> headers;
    // Entity tag conditions outrank the date ones, and both come before Range. A failed
    // If-None-Match is 304 for GET but 412 for POST. A malformed Range is ignored with 200, while
    // a well-formed one that misses the file is 416.
    int status;
    // Requested lengths are summed before merging: 0-15 and 5-19 ask for 16 + 15 = 31 bytes, more
    // than 20, so the whole file is sent. 4-8 and 2-5 ask for 5 + 4 = 9 and merge into 2-8. If one
    // range is left, the answer is a plain 206 without multipart framing.
    std::string body;
    const char* contentRange;  // nullptr: header absent
  } cases[] = {
      {"full", "GET", {}, 200, kContent, nullptr},
      {"head sends no body", "HEAD", {}, 200, "", nullptr},
      {"ims equal", "GET", {{"If-Modified-Since", kMtimeIMF}}, 304, "", nullptr},
      {"ims later", "GET", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, "", nullptr},
      {"ims earlier",
       "GET",
       {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       200,
       kContent,
       nullptr},
      {"ims rfc850", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "", nullptr},
      {"ims asctime", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "", nullptr},
      {"ims unparsable ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, kContent, nullptr},
      {"ims head", "HEAD", {{"If-Modified-Since", kMtimeIMF}}, 304, "", nullptr},
      {"ius earlier", "GET", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "", nullptr},
      {"ius equal", "GET", {{"If-Unmodified-Since", kMtimeIMF}}, 200, kContent, nullptr},
      {"if-match star", "GET", {{"If-Match", "*"}}, 200, kContent, nullptr},
      {"if-match tag without etag", "GET", {{"If-Match", "\"abc\""}}, 412, "", nullptr},
      {"if-match beats ius",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}},
       200,
       kContent,
       nullptr},
      {"if-none-match star", "GET", {{"If-None-Match", "*"}}, 304, "", nullptr},
      {"if-none-match star post", "POST", {{"If-None-Match", "*"}}, 412, "", nullptr},
      {"if-none-match other tag beats ims",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kMtimeIMF}},
       200,
       kContent,
       nullptr},
      {"ims beats range",
       "GET",
       {{"If-Modified-Since", kMtimeIMF}, {"Range", "bytes=0-1"}},
       304,
       "",
       nullptr},
      {"single range", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/20"},
      {"range unit case", "GET", {{"Range", "Bytes=2-4"}}, 206, "234", "bytes 2-4/20"},
      {"suffix range", "GET", {{"Range", "bytes=-5"}}, 206, "fghij", "bytes 15-19/20"},
      {"suffix longer than file", "GET", {{"Range", "bytes=-50"}}, 206, kContent, "bytes 0-19/20"},
      {"open range", "GET", {{"Range", "bytes=5-"}}, 206, "56789abcdefghij", "bytes 5-19/20"},
      {"end past size", "GET", {{"Range", "bytes=15-100"}}, 206, "fghij", "bytes 15-19/20"},
      {"head range", "HEAD", {{"Range", "bytes=2-4"}}, 206, "", "bytes 2-4/20"},
      {"satisfiable one of two", "GET", {{"Range", "bytes=0-1, 30-40"}}, 206, "01", "bytes 0-1/20"},
      {"unsatisfiable",
       "GET",
       {{"Range", "bytes=20-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */20"},
      {"zero suffix unsatisfiable",
       "GET",
       {{"Range", "bytes=-0"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */20"},
      {"malformed ignored", "GET", {{"Range", "bytes=abc"}}, 200, kContent, nullptr},
      {"reversed ignored", "GET", {{"Range", "bytes=5-2"}}, 200, kContent, nullptr},
      {"signed ignored", "GET", {{"Range", "bytes=+1-2"}}, 200, kContent, nullptr},
      {"other unit ignored", "GET", {{"Range", "items=0-1"}}, 200, kContent, nullptr},
      {"sum over size sends whole", "GET", {{"Range", "bytes=0-15,5-19"}}, 200, kContent, nullptr},
      {"overlapping coalesced", "GET", {{"Range", "bytes=4-8,2-5"}}, 206, "2345678", "bytes 2-8/20"},
      {"adjacent coalesced", "GET", {{"Range", "bytes=2-4,5-6"}}, 206, "23456", "bytes 2-6/20"},
      {"suffix inside open range", "GET", {{"Range", "bytes=-3,15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"repeats coalesced", "GET", {{"Range", copies(16, "0-0")}}, 206, "0", "bytes 0-0/20"},
      // Unsatisfiable ranges add nothing to the sum: only the count decides.
      {"64 ranges weighed",
       "GET",
       {{"Range", copies(64, "30-")}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */20"},
      {"65 ranges send whole", "GET", {{"Range", copies(65, "30-")}}, 200, kContent, nullptr},
      {"if-range date matches",
       "GET",
       {{"Range", "bytes=2-4"}, {"If-Range", kMtimeIMF}},
       206,
       "234",
       "bytes 2-4/20"},
      {"if-range date later",
       "GET",
       {{"Range", "bytes=2-4"}, {"If-Range", "Wed, 15 Nov 2023 00:00:00 GMT"}},
       200,
       kContent,
       nullptr},
      {"if-range etag without etag",
       "GET",
       {{"Range", "bytes=2-4"}, {"If-Range", "\"abc\""}},
       200,
       kContent,
       nullptr},
  };
  // Taken around the whole table, so a descriptor left open on an early exit such as 304, 412 or
  // 416 shows as a difference too.
  size_t fdsBefore = openFdCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve(file_, c.method, c.headers);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    // A null expectation demands that the header is absent; an empty value would not pass.
    if (c.contentRange)
      EXPECT_EQ(w.headers.get("Content-Range"), c.contentRange);
    else
      EXPECT_FALSE(w.headers.has("Content-Range"));
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.headers.get("Last-Modified"), kMtimeIMF);
      EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.headers.get("Content-Type"), "application/gzip");
      size_t bodyLen = c.body.size();
      // HEAD announces the length that GET would send although the body is empty: 3 for bytes=2-4,
      // 20 for the whole file. The 3 is fixed, so a HEAD row with a range of another length needs
      // a change here.
      if (std::string(c.method) == "HEAD") bodyLen = c.status == 206 ? 3 : 20;
      EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(bodyLen));
    }
    // A 304 carries no body, so the headers describing one must be gone, while the date used for
    // validation stays.
    if (c.status == 304) {
      EXPECT_FALSE(w.headers.has("Content-Type"));
      EXPECT_FALSE(w.headers.has("Content-Length"));
      EXPECT_EQ(w.headers.get("Last-Modified"), kMtimeIMF);
    }
  }
  EXPECT_EQ(openFdCount(), fdsBefore);
}

// Header names are kept as spelled, so lookups are case-sensitive, and a repeated name keeps its
// last value.
struct Part {
  std::map<std::string, std::string> headers;
  std::string body;
};

// A strict reader of multipart/byteranges: fails on any deviation.
bool parseMultipart(const std::string& body, const std::string& boundary, std::vector<Part>& parts) {
  // Between rounds of the outer loop pos stands just behind a delimiter. It never passes the end
  // of body, which keeps the compare calls from throwing.
  const std::string delim = "--" + boundary;
  size_t pos = 0;
  // The body must open with the delimiter itself; a preamble or a leading line break is refused.
  if (body.compare(0, delim.size(), delim) != 0) return false;
  pos = delim.size();
  for (;;) {
    // Two dashes after a delimiter close the message, and nothing may follow their line break.
    // Otherwise a bare line break must introduce another part.
    if (body.compare(pos, 4, "--\r\n") == 0) return pos + 4 == body.size();
    if (body.compare(pos, 2, "\r\n") != 0) return false;
    pos += 2;
    Part part;
    for (;;) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return false;
      // An empty line ends the part's headers, and the content begins right behind it.
      if (eol == pos) {
        pos += 2;
        break;
      }
      std::string line = body.substr(pos, eol - pos);
      size_t colon = line.find(": ");
      if (colon == std::string::npos) return false;
      part.headers[line.substr(0, colon)] = line.substr(colon + 2);
      pos = eol + 2;
    }
    // The line break in front of a delimiter belongs to the delimiter and is left out of the
    // content. An empty part is still found, since the search starts at the first content byte.
    size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) return false;
    part.body = body.substr(pos, next - pos);
    parts.push_back(std::move(part));
    // Skips the 2 bytes of the line break and the delimiter, which restores the loop's starting
    // position.
    pos = next + 2 + delim.size();
  }
}

// The three ranges ask for 2 + 3 + 2 = 7 of 20 bytes and do not touch, so they stay separate.
// Parts come in the order requested, not by offset: the suffix -3 resolves to 17-19 and stands in
// the middle.
TEST_F(FileServe, MultipleRangesAsMultipart) {
  auto w = serve(file_, "GET", {{"Range", "bytes=0-1,-3, 5-6"}});
  ASSERT_EQ(w.status(), 206);
  std::string ctype(w.headers.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.compare(0, prefix.size(), prefix), 0) << ctype;
  std::string boundary = ctype.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  // The announced length has to cover delimiters and part headers as well as the 7 bytes of
  // content.
  EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(w.body.size()));
  // With several parts the range is stated in the headers of the part it describes.
  EXPECT_FALSE(w.headers.has("Content-Range"));

  std::vector<Part> parts;
  ASSERT_TRUE(parseMultipart(w.body, boundary, parts)) << w.body;
  ASSERT_EQ(parts.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"bytes 0-1/20", "01"}, {"bytes 17-19/20", "hij"}, {"bytes 5-6/20", "56"}};
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].headers["Content-Range"], want[i].first);
    EXPECT_EQ(parts[i].headers["Content-Type"], "application/gzip");
    EXPECT_EQ(parts[i].body, want[i].second);
  }

  // HEAD must still work out the multipart length without sending any of it; the test asks just
  // that a length is present.
  auto head = serve(file_, "HEAD", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.body, "");
  EXPECT_FALSE(head.headers.get("Content-Length").empty());

  auto again = serve(file_, "GET", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_NE(again.headers.get("Content-Type"), ctype) << "boundary should be random";

  // Merged ranges stand where their first member was asked for.
  auto merged = serve(file_, "GET", {{"Range", "bytes=10-12,0-1,11-14"}});
  // The lengths 3 + 2 + 4 = 9 stay below the file size, so merging takes place: 10-12 and 11-14
  // overlap and become 10-14, whose bytes are "abcde". Sorting the result by offset would wrongly
  // put 0-1 first.
  ASSERT_EQ(merged.status(), 206);
  std::string mctype(merged.headers.get("Content-Type"));
  ASSERT_EQ(mctype.compare(0, prefix.size(), prefix), 0) << mctype;
  std::vector<Part> mparts;
  ASSERT_TRUE(parseMultipart(merged.body, mctype.substr(prefix.size()), mparts)) << merged.body;
  ASSERT_EQ(mparts.size(), 2u);
  EXPECT_EQ(mparts[0].headers["Content-Range"], "bytes 10-14/20");
  EXPECT_EQ(mparts[0].body, "abcde");
  EXPECT_EQ(mparts[1].headers["Content-Range"], "bytes 0-1/20");
  EXPECT_EQ(mparts[1].body, "01");
}

// The tag is preset on the response, and serveFile must read it from there to judge the request's
// conditions.
TEST_F(FileServe, HonoursETagSetByHandler) {
  const std::vector<std::pair<std::string, std::string>> etag = {{"Etag", "\"v1\""}};
  // If-None-Match compares weakly: the W/ prefix is disregarded, so W/"v1" matches "v1".
  auto notModified = serve(file_, "GET", {{"If-None-Match", "W/\"v1\""}}, etag);
  EXPECT_EQ(notModified.status(), 304);
  // With an entity tag in the 304 the date is no longer needed as a validator and is dropped.
  EXPECT_FALSE(notModified.headers.has("Last-Modified"));

  auto modified = serve(file_, "GET", {{"If-None-Match", "\"v0\", \"v2\""}}, etag);
  EXPECT_EQ(modified.status(), 200);

  // One matching tag anywhere in the list is enough, here the second.
  auto match = serve(file_, "GET", {{"If-Match", "\"v0\", \"v1\""}}, etag);
  EXPECT_EQ(match.status(), 200);
  // If-Match compares strongly, so a weak tag fails even when its text is equal.
  auto weakNeverMatches = serve(file_, "GET", {{"If-Match", "W/\"v1\""}}, etag);
  EXPECT_EQ(weakNeverMatches.status(), 412);

  auto rangeOk = serve(file_, "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, etag);
  EXPECT_EQ(rangeOk.status(), 206);
  EXPECT_EQ(rangeOk.body, "0");
  // A stale If-Range tag cancels the range and not the request: the client gets the full file with
  // 200.
  auto rangeStale = serve(file_, "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"v0\""}}, etag);
  EXPECT_EQ(rangeStale.status(), 200);
}

TEST_F(FileServe, ContentTypes) {
  // Known endings decide by name, whatever the content: "x" in foo-1.0.zip is still a zip, and
  // .TGZ shows that case is ignored. Other names are judged by their bytes, so unknown.ext counts
  // as a zip because it begins with PK 03 04, and an empty file counts as plain text.
  struct Case {
    const char* name;
    // Data with a NUL byte is built with an explicit length, as a plain literal would be cut at
    // the NUL.
    std::string data;
    const char* type;
  } cases[] = {
      {"foo-1.0-py3-none-any.whl", "PK\x03\x04", "application/zip"},
      {"foo-1.0.zip", "x", "application/zip"},
      {"foo-1.0.TGZ", "x", "application/gzip"},
      {"foo-1.0.tar.bz2", "x", "application/x-bzip2"},
      {"foo-1.0.tar.gz.asc", "-----BEGIN PGP", "text/plain; charset=utf-8"},
      {"index.html", "x", "text/html; charset=utf-8"},
      {"meta.json", "{}", "application/json"},
      {"README", "plain words\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"foo.whl.sha256", std::string("\x01\x02\x00\xff", 4), "application/octet-stream"},
      {"unknown.ext", std::string("PK\x03\x04\x00\x00", 6), "application/zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve(write(c.name, c.data), "GET");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers.get("Content-Type"), c.type);
    EXPECT_EQ(w.body, c.data);
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(c.data.size()));
  }
  // A type already set by the handler wins over the one the .gz ending would give.
  auto preset = serve(file_, "GET", {}, {{"Content-Type", "application/x-custom"}});
  EXPECT_EQ(preset.headers.get("Content-Type"), "application/x-custom");
}

// No range can overlap zero bytes, yet the answer is 200 and not the 416 that "bytes=20-" gets on
// the 20-byte file.
TEST_F(FileServe, EmptyFileIgnoresRange) {
  std::string empty = write("empty.tar.gz", "");
  auto w = serve(empty, "GET", {{"Range", "bytes=0-"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers.get("Content-Length"), "0");
}

TEST_F(FileServe, ErrorsFromTheFileSystem) {
  fs::create_directory(dir_ + "/subdir");
  // The link names itself, so resolving it fails with ELOOP. That is expected as a server error,
  // unlike a path that does not exist.
  fs::create_symlink("loop", dir_ + "/loop");
  // A blocking open of a FIFO for reading waits for a writer. None exists here, so serving must
  // avoid that wait or the test would hang.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {dir_ + "/subdir", 404, "404 page not found\n"},
      {dir_ + "/missing.tar.gz", 404, "404 page not found\n"},
      {file_ + "/below-a-file", 404, "404 page not found\n"},
      {dir_ + "/fifo", 404, "404 page not found\n"},
      {dir_ + "/loop", 500, "500 Internal Server Error\n"},
  };
  // A directory or FIFO can be opened and turned down afterwards, so refusals are checked for
  // leaks as well.
  size_t fdsBefore = openFdCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = serve(c.path, "GET");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(openFdCount(), fdsBefore);
}

// mkdtemp creates the directory with mode 0700. It is opened to 0755 so that an unprivileged user
// can reach the file and the refusal comes from the file's own mode 0.
TEST_F(FileServe, UnreadableFileIsForbidden) {
  ::chmod(dir_.c_str(), 0755);
  ::chmod(file_.c_str(), 0);
  // Returns a bool so that the child process below can pass the outcome on as its exit code.
  auto forbidden = [this] {
    auto w = serve(file_, "GET");
    return w.status() == 403 && w.body == "403 Forbidden\n";
  };
  // For other users mode 0 is enough. The root branch gives up the group before the user, because
  // setgid needs the privilege that setuid removes. Exit code 2 means the drop failed, 1 a wrong
  // answer.
  if (::geteuid() != 0) {
    EXPECT_TRUE(forbidden());
    return;
  }
  // Root reads every file: drop to an unprivileged user in a child process.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(forbidden() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw
