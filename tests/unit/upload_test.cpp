#include "upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "durable.h"
#include "fake_writer.h"
#include "hashes.h"
#include "passwd.h"
#include "pkgname.h"
#include "settings.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::FakeWriter;
using test::StringBody;

const std::string kB = "b0undary42";

std::string field(std::string_view name, std::string_view value) {
  return "--" + kB + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

std::string file(std::string_view filename, std::string_view data) {
  return "--" + kB + "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(data) +
         "\r\n";
}

std::string end() { return "--" + kB + "--\r\n"; }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Entries of a directory, sorted, for before/after comparisons.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool hasTempFiles(const fs::path& dir) {
  for (const auto& e : entries(dir))
    if (e.rfind("tarnwick", 0) == 0) return true;
  return false;
}

// A body that must not be read.
class UntouchableBody : public BodyReader {
 public:
  Result<size_t> read(char*, size_t) override {
    ADD_FAILURE() << "body read";
    return size_t{0};
  }
};

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarnwick-upload-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    saved_ = settings();
    settings().root = root_.string();
    settings().hashedNames = false;
    ::setenv("TARNWICK_NO_SYNC", "1", 1);
    noSyncInit();
  }
  void TearDown() override {
    settings() = saved_;
    fs::remove_all(root_);
  }

  // A private package directory with a name file.
  fs::path makePrivate(const std::string& dir) {
    fs::path p = root_ / dir;
    writeAll(p / ".internal", "");
    writeAll(p / "name", dir + "\n");
    return p;
  }

  struct Answer {
    int status;
    std::string body;
    std::string log;
  };

  Answer post(const std::string& body, std::shared_ptr<const User> user = rwUser(), size_t chunk = 1000) {
    FakeWriter w;
    StringBody b(body, chunk);
    Request r;
    r.method = "POST";
    r.remoteAddr = "127.0.0.1:4711";
    r.headers.set("Content-Type", "multipart/form-data; boundary=" + kB);
    r.body = &b;
    r.user = std::move(user);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    serveUpload(w, r);
    std::string log = ::testing::internal::GetCapturedStdout();
    log += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.extraWriteHeaders, 0);
    return {w.status(), w.body, log};
  }

  static std::shared_ptr<const User> rwUser() {
    auto u = std::make_shared<User>();
    u->name = "alice";
    return u;
  }

  fs::path root_;
  Settings saved_;
};

TEST_F(Upload, RefusedUsersBeforeTheBodyIsRead) {
  auto ro = std::make_shared<User>();
  ro->name = "reader";
  ro->ro = true;
  struct Case {
    std::shared_ptr<const User> user;
    const char* log;
  } cases[] = {{nullptr, "127.0.0.1:4711 unauthorised"}, {ro, "127.0.0.1:4711 ro user reader"}};
  for (const auto& c : cases) {
    FakeWriter w;
    UntouchableBody b;
    Request r;
    r.remoteAddr = "127.0.0.1:4711";
    r.body = &b;
    r.user = c.user;
    ::testing::internal::CaptureStderr();
    serveUpload(w, r);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body, "unauthorised\n");
    EXPECT_EQ(w.headers.get("WWW-Authenticate"), "Basic realm=\"Tarnwick\", charset=\"UTF-8\"");
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(Upload, RefusedForms) {
  makePrivate("pkg");
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"not multipart", "", 400, "multipart body without boundary\n"},
      {"truncated", field("name", "pkg") + file("a.whl", "x"), 400,
       "multipart body ends inside a part: missing final boundary\n"},
      {"no name", field("version", "1") + end(), 400, "single name is expected in request\n"},
      {"two names", field("name", "pkg") + field("name", "pkg") + file("a.whl", "x") + end(), 400,
       "single name is expected in request\n"},
      {"second name after the file", field("name", "pkg") + file("a.whl", "x") + field("name", "b") + end(),
       400, "single name is expected in request\n"},
      {"odd sha256", field("name", "pkg") + field("sha256_digest", "abc") + end(), 400,
       "bad sha256_digest: odd length hex string\n"},
      {"bad blake2", field("name", "pkg") + field("blake2_256_digest", "zz") + end(), 400,
       "bad blake2_256_digest: invalid byte: U+007A 'z'\n"},
      {"not private", field("name", "other") + file("a.whl", "x") + end(), 401, "unknown internal package\n"},
      {"NUL in package name", field("name", std::string("\0pkg", 4)) + file("a.whl", "x") + end(), 401,
       "unknown internal package\n"},
      {"NUL after a private package name",
       field("name", std::string("pkg\0x", 5)) + field("version", "1") + end(), 401,
       "unknown internal package\n"},
      {"NUL in file name", field("name", "pkg") + file(std::string("a\0b.whl", 7), "x") + end(), 400,
       "file name contains NUL\n"},
      {"empty sha256", field("name", "pkg") + field("sha256_digest", "") + file("a.whl", "x") + end(), 400,
       "bad sha256 checksum\n"},
      {"wrong blake2",
       field("name", "pkg") + field("blake2_256_digest", std::string(64, '0')) + file("a.whl", "x") + end(),
       400, "bad blake2b_256 checksum\n"},
  };
  const auto before = entries(root_ / "pkg");
  for (const auto& c : cases) {
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.answer) << c.what;
    EXPECT_EQ(entries(root_ / "pkg"), before) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "other")) << c.what;
  }
}

TEST_F(Upload, StoresFileWithSideFilesAndMetadata) {
  fs::path p = makePrivate("my-package-tools");
  const std::string data = "wheel bytes\r\n--" + kB.substr(0, 5) + "\0\xff";
  const std::string body = field(":action", "file_upload") + field("name", "My_Package.Tools") +
                           field("version", "1.0") + field("classifiers", "A :: B") +
                           field("classifiers", "C :: D") + field("description", "first line\nsecond line") +
                           field("sha256_digest", hexEncode(sha256(data))) + field("md5_digest", "x") +
                           file("../dir/my_package_tools-1.0-py3-none-any.whl", data) + end();
  auto a = post(body, rwUser(), 7);
  ASSERT_EQ(a.status, 200) << a.body << a.log;
  EXPECT_EQ(a.body, "");
  const std::string f = "my_package_tools-1.0-py3-none-any.whl";
  EXPECT_EQ(readAll(p / f), data);
  EXPECT_EQ(readAll(p / (f + ".sha256")), sha256(data));
  EXPECT_EQ(readAll(p / (f + ".blake2b_256")), blake2b256(data));
  EXPECT_EQ(readAll(p / ".metadata.rec"),
            "Name: My_Package.Tools\nVersion: 1.0\nDescription: first line\n+ second line\n"
            "Classifier: A :: B\nClassifier: C :: D\n");
  EXPECT_FALSE(hasTempFiles(p));
  EXPECT_FALSE(fs::exists(root_ / "dir"));
  EXPECT_NE(a.log.find("127.0.0.1:4711 put " + f + " by alice"), std::string::npos) << a.log;
  EXPECT_NE(a.log.find(f + " good SHA256 checksum received"), std::string::npos) << a.log;
  EXPECT_EQ(a.log.find("BLAKE2b-256"), std::string::npos) << a.log;

  // One request time for every file it writes.
  auto mtime = [](const fs::path& x) {
    struct stat st {};
    ::stat(x.c_str(), &st);
    return std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  EXPECT_EQ(mtime(p / (f + ".sha256")), mtime(p / (f + ".blake2b_256")));
  EXPECT_EQ(mtime(p / (f + ".sha256")), mtime(p / ".metadata.rec"));
}

TEST_F(Upload, ExistingFileStopsTheRequest) {
  fs::path p = makePrivate("pkg");
  writeAll(p / "b.whl", "old");
  writeAll(p / "b.whl.sha256", "old digest");
  writeAll(p / ".metadata.rec", "Name: pkg\n");
  auto a = post(field("name", "pkg") + field("version", "2") + file("a.whl", "AAA") + file("b.whl", "new") +
                end());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "already exists\n");
  EXPECT_NE(a.log.find("127.0.0.1:4711 b.whl already exists"), std::string::npos) << a.log;
  EXPECT_EQ(readAll(p / "a.whl"), "AAA");
  EXPECT_EQ(readAll(p / "a.whl.sha256"), sha256("AAA"));
  EXPECT_EQ(readAll(p / "a.whl.blake2b_256"), blake2b256("AAA"));
  EXPECT_EQ(readAll(p / "b.whl"), "old");
  EXPECT_EQ(readAll(p / "b.whl.sha256"), "old digest");
  EXPECT_EQ(readAll(p / ".metadata.rec"), "Name: pkg\n");
  EXPECT_FALSE(hasTempFiles(p));
}

TEST_F(Upload, SameFileNameTwiceInOneRequest) {
  fs::path p = makePrivate("pkg");
  auto a = post(field("name", "pkg") + file("a.whl", "one") + file("a.whl", "two") + end());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(readAll(p / "a.whl"), "one");
  EXPECT_FALSE(hasTempFiles(p));
}

TEST_F(Upload, MetadataOnlyReplacesTheRecord) {
  fs::path p = makePrivate("pkg");
  writeAll(p / ".metadata.rec", "Name: old\n");
  auto a = post(field("name", "pkg") + field("summary", "s") + field("license", "MIT") + end());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(readAll(p / ".metadata.rec"), "Name: pkg\nSummary: s\nLicense: MIT\n");
}

TEST_F(Upload, FileBeforeTheNameIsSpooled) {
  fs::path p = makePrivate("pkg");
  std::string data(300000, 'q');
  auto a = post(file("early.tar.gz", data) + field("name", "pkg") +
                field("blake2_256_digest", hexEncode(blake2b256(data))) + end());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(readAll(p / "early.tar.gz"), data);
  EXPECT_EQ(readAll(p / "early.tar.gz.blake2b_256"), blake2b256(data));
  EXPECT_NE(a.log.find("early.tar.gz good BLAKE2b-256 checksum received"), std::string::npos);
}

TEST_F(Upload, OtherFilePartsAreIgnored) {
  fs::path p = makePrivate("pkg");
  std::string sig = "--" + kB +
                    "\r\nContent-Disposition: form-data; name=\"gpg_signature\"; "
                    "filename=\"a.whl.asc\"\r\n\r\nsig\r\n";
  auto a = post(field("name", "pkg") + sig + file("a.whl", "x") + end());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(entries(p), (std::vector<std::string>{".internal", ".lock", ".metadata.rec", "a.whl",
                                                  "a.whl.blake2b_256", "a.whl.sha256", "name"}));
}

TEST_F(Upload, HashedNamesDirectory) {
  settings().hashedNames = true;
  fs::path p = makePrivate(hashedName("pkg"));
  auto a = post(field("name", "PKG") + file("pkg-1.tar.gz", "x") + end());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(readAll(p / "pkg-1.tar.gz"), "x");
  EXPECT_EQ(readAll(p / ".metadata.rec"), "Name: PKG\n");
}

TEST_F(Upload, StoreFailureAnswers500AndKeepsTheReleaseFile) {
  fs::path p = makePrivate("pkg");
  fs::create_directories(p / "a.whl.blake2b_256" / "blocker");  // no file can replace it
  writeAll(p / ".metadata.rec", "Name: old\n");
  auto a = post(field("name", "pkg") + file("a.whl", "x") + end());
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("a.whl.blake2b_256"), std::string::npos) << a.body;
  EXPECT_NE(a.log.find("error 127.0.0.1:4711 " + (p / "a.whl.blake2b_256").string()), std::string::npos)
      << a.log;
  EXPECT_EQ(readAll(p / "a.whl"), "x");
  EXPECT_EQ(readAll(p / "a.whl.sha256"), sha256("x"));
  EXPECT_EQ(readAll(p / ".metadata.rec"), "Name: old\n");
  // WriteFileSync leaves its own temporary file after a failed rename; none
  // of ours (holding the release bytes) may stay.
  for (const auto& e : entries(p)) {
    if (e.rfind("tarnwick", 0) == 0) {
      EXPECT_EQ(readAll(p / e), blake2b256("x")) << e;
    }
  }
}

// A declared file name is reduced to its last path element; what is left may
// only name an entry of the package directory, and the entries that are
// always there ("." and "..", the marker, the name file) already exist.
TEST_F(Upload, FileNamesStayInThePackageDirectory) {
  struct Case {
    std::string declared;
    int status;
    std::string stored;  // the release file, when stored
  } cases[] = {
      {"../x.whl", 200, "x.whl"},
      {"../../etc/y.whl", 200, "y.whl"},
      {"a/b.whl", 200, "b.whl"},
      {"..\\..\\w.whl", 200, "w.whl"},
      {"/abs/z.whl", 200, "z.whl"},
      {".", 400, ""},
      {"..", 400, ""},
      {"sub/..", 400, ""},
      {".internal", 400, ""},
      {"name", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    fs::remove_all(root_);
    fs::path p = makePrivate("pkg");
    for (bool early : {false, true}) {  // streamed into the package directory, or spooled first
      auto a = post(early ? file(c.declared, "data") + field("name", "pkg") + end()
                          : field("name", "pkg") + file(c.declared, "data") + end());
      EXPECT_EQ(a.status, c.status) << a.body;
      if (c.status == 400) {
        EXPECT_EQ(a.body, "invalid file name\n");
      }
      std::vector<std::string> want = {".internal", "name"};
      if (!c.stored.empty()) {
        EXPECT_EQ(readAll(p / c.stored), "data");
        want = {".internal",          ".lock", ".metadata.rec", c.stored, c.stored + ".blake2b_256",
                c.stored + ".sha256", "name"};
        fs::remove(p / c.stored);
        fs::remove(p / (c.stored + ".blake2b_256"));
        fs::remove(p / (c.stored + ".sha256"));
        fs::remove(p / ".metadata.rec");
      } else {
        fs::remove(p / ".lock");
        EXPECT_EQ(entries(p), want);
      }
      EXPECT_EQ(readAll(p / "name"), "pkg\n");
      EXPECT_EQ(entries(root_), std::vector<std::string>{"pkg"});
    }
  }
}

// Several uploads of one new file name at once, each with its own bytes:
// one is told 200 and the stored file and both digests are its own, the
// others are told "already exists".
TEST_F(Upload, SameNameRaceHasOneWinner) {
  constexpr int kRounds = 30, kRacers = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(root_);
    fs::path p = makePrivate("pkg");
    std::vector<std::string> datas;
    for (int i = 0; i < kRacers; ++i) datas.push_back(std::string(20000 + i, static_cast<char>('a' + i)));
    std::vector<int> statuses(kRacers);
    std::vector<std::string> bodies(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
      racers.emplace_back([&, i] {
        FakeWriter w;
        StringBody b(field("name", "pkg") + file("r.whl", datas[i]) + end(), 997);
        Request r;
        r.method = "POST";
        r.remoteAddr = "127.0.0.1:4711";
        r.headers.set("Content-Type", "multipart/form-data; boundary=" + kB);
        r.body = &b;
        r.user = rwUser();
        serveUpload(w, r);
        statuses[i] = w.status();
        bodies[i] = w.body;
      });
    for (auto& t : racers) t.join();
    int winner = -1;
    for (int i = 0; i < kRacers; ++i) {
      if (statuses[i] == 200) {
        EXPECT_EQ(winner, -1) << "two winners";
        winner = i;
      } else {
        EXPECT_EQ(statuses[i], 400);
        EXPECT_EQ(bodies[i], "already exists\n");
      }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(readAll(p / "r.whl"), datas[winner]);
    EXPECT_EQ(readAll(p / "r.whl.sha256"), sha256(datas[winner]));
    EXPECT_EQ(readAll(p / "r.whl.blake2b_256"), blake2b256(datas[winner]));
    EXPECT_FALSE(hasTempFiles(p));
  }
}

// A release file without any digest side file is what a crash between the
// renames leaves: it is not there for the existence check, and its stale
// side files go before the new release lands.
TEST_F(Upload, ReleaseWithoutDigestIsReplaced) {
  fs::path p = makePrivate("pkg");
  writeAll(p / "a.whl", "torn");
  writeAll(p / "a.whl.reqpy", ">=2.7");
  writeAll(p / "a.whl.metadata", "stale");
  writeAll(p / "a.whl.metadata.sha256", "stale");
  auto a = post(field("name", "pkg") + file("a.whl", "new") + end());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(readAll(p / "a.whl"), "new");
  EXPECT_EQ(readAll(p / "a.whl.sha256"), sha256("new"));
  for (auto stale : {"a.whl.reqpy", "a.whl.metadata", "a.whl.metadata.sha256"})
    EXPECT_FALSE(fs::exists(p / stale));
  // With one digest side file the release is published and stays.
  writeAll(p / "b.whl", "kept");
  writeAll(p / "b.whl.md5", "x");
  auto b = post(field("name", "pkg") + file("b.whl", "other") + end());
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(readAll(p / "b.whl"), "kept");
}

TEST_F(Upload, RequiresPythonWritesTheReqPySideFile) {
  fs::path p = makePrivate("pkg");
  auto a = post(field("name", "pkg") + field("requires_python", ">=3.8") + file("a.whl", "x") + end());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(readAll(p / "a.whl.reqpy"), ">=3.8");
  EXPECT_EQ(fs::last_write_time(p / "a.whl.reqpy"), fs::last_write_time(p / "a.whl.sha256"));
  auto b = post(field("name", "pkg") + field("requires_python", "") + file("b.whl", "x") + end());
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_FALSE(fs::exists(p / "b.whl.reqpy"));
}

TEST_F(Upload, NonInternalLogsThePackage) {
  auto a = post(field("name", "Nope") + end());
  EXPECT_EQ(a.status, 401);
  EXPECT_NE(a.log.find("127.0.0.1:4711 non-internal package {nope }"), std::string::npos) << a.log;
  EXPECT_TRUE(entries(root_).empty());
}

}  // namespace
}  // namespace tw
