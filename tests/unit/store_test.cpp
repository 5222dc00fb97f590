/*
 * Exercises package naming, package listing, directory creation and durable file writes against a
 * real directory tree. Most tests share a fixture that points the global settings at a fresh root
 * and fixes the umask, so expected paths and modes do not depend on the caller. Faults are
 * provoked with dangling links, and with file size limits set in a forked child because they would
 * otherwise hit the whole test process. The last test kills a separate writer program at random
 * moments and checks what it left on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "durable.h"
#include "fdio.h"
#include "pkgdir_answer.h"
#include "pkgname.h"
#include "settings.h"
#include "treewalk.h"

extern char** environ;

namespace tw {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Keeps the response in memory. As in a real HTTP exchange the first status stays, and a body
// written without one implies 200, so status 0 means that the handler sent nothing.
class FakeWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  bool write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body.append(data);
    return true;
  }
  // Refuses file sending; these tests expect their answers through write().
  bool sendFile(int, uint64_t, uint64_t) override { return false; }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  Headers headers;
  std::string body;

 private:
  int status_ = 0;
};

// Makes missing parent directories and replaces old content. It returns void because the ASSERT
// macros need that; a failed one leaves this helper but not the calling test.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// A read error comes back as text, so a comparison with the expected content fails and shows the
// reason.
std::string contentOf(const fs::path& p) {
  auto r = readFile(p);
  return r ? *r : "<unreadable: " + r.error().text() + ">";
}

// Looks at the top level of dir, where the tests have TempFile and WriteFileSync put their
// temporary files, and knows them by their name prefix.
std::vector<std::string> tempFilesIn(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("tarnwick")) found.push_back(e.path().filename());
  return found;
}

// Runs body in a forked child (for process-wide limits) and returns its exit status.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers that the child inherited from the test runner,
  // which would otherwise run or be flushed twice.
  if (pid == 0) ::_exit(body());
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A death by signal becomes 128 plus its number, for example 137 for SIGKILL, so it cannot be
  // taken for a 0 from body.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Helpers are looked up beside the running test binary, so the current directory does not matter.
std::string helperPath(const char* name) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// A scratch root directory; the settings and process umask come back afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // The copy must come before the two changes below, or TearDown would put the test's own values
    // back.
    saved = settings();
    settings().root = root.string();
    settings().hashedNames = false;
    // With 022 set, a directory asked for with 0777 gets 0755 and a file asked for with 0666 gets
    // 0644, whatever umask the runner was started with.
    savedUmask = ::umask(022);
  }
  void TearDown() override {
    settings() = saved;
    ::umask(savedUmask);
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  Settings saved;
  mode_t savedUmask = 0;
};

TEST(NormalizeName, PEP503Rule) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Django_REST..framework", "django-rest-framework"},
      {"a-_-b", "a-b"},
      {"--x--", "-x-"},
      {"Foo__Bar.baz", "foo-bar-baz"},
      {"...", "-"},
      {"", ""},
      {"numpy", "numpy"},
      {"\xC3\x84pfel_\xCE\xA3", "\xC3\xA4pfel-\xCF\x83"},  // Äpfel_Σ -> äpfel-σ
      {"\xE2\x84\xAA", "k"},                               // KELVIN SIGN, simple mapping
      {"\xC4\xB0", "i"},                                   // İ: simple mapping, no combining dot
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},            // outside the BMP
      // Not UTF-8: the bytes pass unchanged, ASCII around them is still mapped.
      {"\xFF\xFE"
       "A",
       "\xFF\xFE"
       "a"},
      {"X\xC3", "x\xC3"},
      {"\xC0\xAF"
       "B",
       "\xC0\xAF"
       "b"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},
  };
  // The input is appended to the message because the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(normalizeName(c.in), c.want) << c.in;
}

TEST(HashedName, ShapeAndDeterminism) {
  // BLAKE2b-256("numpy"), computed independently.
  EXPECT_EQ(hashedName("numpy"), "f9/5e/a077679ea85d4d531e8f1be8471e54fca1b21bffb47a346175c2abef97d8");
  for (const std::string& name :
       std::vector<std::string>{"", "numpy", "Django_REST", std::string(1000, 'x')}) {
    std::string h = hashedName(name);
    // 32 hash bytes give 64 hex digits; the slashes after the second and fourth digit make it 66.
    ASSERT_EQ(h.size(), 66u) << name;
    EXPECT_EQ(h[2], '/');
    EXPECT_EQ(h[5], '/');
    for (size_t i = 0; i < h.size(); i++) {
      if (i == 2 || i == 5) continue;
      EXPECT_NE(std::string_view("0123456789abcdef").find(h[i]), std::string_view::npos) << h;
    }
    EXPECT_EQ(hashedName(name), h);
  }
  // The hash covers the name as given, without normalizing it, so names that differ in case land
  // in different directories.
  EXPECT_NE(hashedName("numpy"), hashedName("Numpy"));
}

// FS(true) fills in the hashed path and keeps it in fs, while FS(false) leaves fs empty. The log
// form prints fs as it stands, hence the blank before the brace for a flat package. A path given
// at construction wins over both.
TEST_F(StoreTest, PkgNameDirectoryAndLogForm) {
  PkgName flat("numpy");
  EXPECT_EQ(flat.FS(false), "numpy");
  EXPECT_EQ(flat.fs, "");
  std::string s;
  logAppend(s, flat);
  EXPECT_EQ(s, "{numpy }");

  PkgName hashed("numpy");
  EXPECT_EQ(hashed.FS(true), hashedName("numpy"));
  EXPECT_EQ(hashed.fs, hashedName("numpy"));  // remembered
  s.clear();
  logAppend(s, hashed);
  EXPECT_EQ(s, "{numpy " + hashedName("numpy") + "}");

  PkgName given("numpy", "aa/bb/cc");
  EXPECT_EQ(given.FS(true), "aa/bb/cc");
  EXPECT_EQ(given.FS(false), "aa/bb/cc");
  EXPECT_EQ(given.String(), "numpy");
}

// A directory counts as a package when the content of its name file, less one final line feed,
// equals the directory's own name. So bar is dropped because it says foo, and two is dropped
// because its name still ends in a line feed, while nolf passes without one.
TEST_F(StoreTest, ListPkgsFlat) {
  writeFile(root / "foo/name", "foo\n");
  writeFile(root / "bar/name", "foo\n");    // content does not match its directory
  writeFile(root / "two/name", "two\n\n");  // one line feed stays in the name
  writeFile(root / "nolf/name", "nolf");
  writeFile(root / "Zed/name", "Zed\n");
  writeFile(root / "\xC3\xA9t\xC3\xA9/name", "\xC3\xA9t\xC3\xA9\n");
  writeFile(root / "deep/x/y/pkg/name", "pkg\n");
  writeFile(root / "name/inner/name", "inner\n");  // a directory called "name" is descended
  writeFile(root / "empty/.internal", "");
  writeFile(root / "tarnwick123", "leftover");
  // This directory lies beside root, so TearDown does not reach it; the test removes it right
  // after the listing, before an assertion can return.
  fs::path outside = root.string() + "-outside";
  writeFile(outside / "real/name", "sym\n");
  fs::create_directory_symlink(outside / "real", root / "sym");  // links are not descended
  ::symlink("/nonexistent", (root / "deep/x/broken").c_str());

  std::vector<PkgName> got;
  Status s = listPkgs(got, root.string(), false);
  fs::remove_all(outside);
  ASSERT_TRUE(s) << s.error().text();
  // The order of a directory listing is not fixed, so sort first. Names compare by bytes: Zed
  // comes before the lower-case names and the accented one comes last.
  std::sort(got.begin(), got.end(), PkgNameByName{});
  std::vector<std::string> names;
  for (const auto& p : got) {
    names.push_back(p.n);
    EXPECT_EQ(p.fs, "") << p.n;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "foo", "inner", "nolf", "pkg", "\xC3\xA9t\xC3\xA9"}));
}

// In the hashed layout a name belongs at the path its hash gives. The second directory holds alpha
// at beta's place and gamma sits at a flat path, so one entry remains.
TEST_F(StoreTest, ListPkgsHashed) {
  writeFile(root / hashedName("alpha") / "name", "alpha\n");
  writeFile(root / hashedName("beta") / "name", "alpha\n");  // not where alpha belongs
  writeFile(root / "gamma/name", "gamma\n");                 // a flat directory
  std::vector<PkgName> got;
  ASSERT_TRUE(listPkgs(got, root.string(), true));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].n, "alpha");
  EXPECT_EQ(got[0].fs, hashedName("alpha"));
}

TEST_F(StoreTest, ListPkgsErrors) {
  std::vector<PkgName> got;
  EXPECT_FALSE(listPkgs(got, (root / "missing").string(), false));

  // An unreadable name file fails its own directory, but a subtree's failure is ignored.
  ::symlink("/nonexistent", (root / "name").c_str());
  // The link stands directly in root, so the directory that fails is the one the caller asked for,
  // and the error reaches the caller.
  EXPECT_FALSE(listPkgs(got, root.string(), false));
  fs::remove(root / "name");
  writeFile(root / "ok/name", "ok\n");
  fs::create_directories(root / "bad");
  ::symlink("/nonexistent", (root / "bad/name").c_str());
  // Emptied so that the count below covers this call alone.
  got.clear();
  ASSERT_TRUE(listPkgs(got, root.string(), false));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].n, "ok");
}

// The address set here is what the log lines in the tests below are expected to show.
Request requestFrom(const char* addr) {
  Request r;
  r.remoteAddr = addr;
  return r;
}

// An existing directory is accepted as it is: no name file is added, nothing is logged and no
// response is begun.
TEST_F(StoreTest, MkdirForPkgLeavesExistingDirectoryAlone) {
  fs::create_directories(root / "foo");
  FakeWriter w;
  PkgName pkg("foo");
  ::testing::internal::CaptureStderr();
  bool ok = ensurePkgDir(w, requestFrom("1.2.3.4:5"), pkg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(fs::exists(root / "foo/name"));
  EXPECT_EQ(w.status(), 0);
}

TEST_F(StoreTest, MkdirForPkgCreatesDirectoryAndNameFile) {
  // Both layouts must give the same name file and modes; they differ in the path and in whether
  // pkg.fs gets filled.
  for (bool hashed : {false, true}) {
    settings().hashedNames = hashed;
    FakeWriter w;
    PkgName pkg("Foo");
    ::testing::internal::CaptureStderr();
    bool ok = ensurePkgDir(w, requestFrom("1.2.3.4:5"), pkg);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    // The layout hashes the name as written, so the capital letter counts here too.
    std::string dir = hashed ? hashedName("Foo") : "Foo";
    EXPECT_EQ(pkg.fs, hashed ? dir : "");
    EXPECT_EQ(contentOf(root / dir / "name"), "Foo\n");
    EXPECT_EQ(fs::status(root / dir).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(root / dir / "name").permissions(), fs::perms(0644));
    // In the flat round pkg.fs is empty and the line ends in "{Foo }"; in the hashed round the
    // path follows the blank.
    EXPECT_NE(log.find(" 1.2.3.4:5 mkdir {Foo " + pkg.fs + "}\n"), std::string::npos) << log;
    // Success leaves the response untouched, so the caller can still choose its own status.
    EXPECT_EQ(w.status(), 0);
    // A repeated call succeeds but says that it created nothing, which lets a caller tell a new
    // package from a known one.
    PkgDirStatus again = mkdirForPkg((root / dir).string(), pkg);
    EXPECT_TRUE(again.ok() && !again.created);
  }
}

TEST_F(StoreTest, MkdirForPkgFailsWhenDirectoryCannotBeMade) {
  // A dangling link: the status says absent, the creation says it exists.
  ::symlink("/nonexistent", (root / "foo").c_str());
  FakeWriter w;
  PkgName pkg("foo");
  ::testing::internal::CaptureStderr();
  bool ok = ensurePkgDir(w, requestFrom("1.2.3.4:5"), pkg);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  // The log gets this full path, while the response body names the directory relative to root.
  std::string err = "mkdir " + (root / "foo").string() + ": file exists";
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "mkdir foo: file exists\n");  // the client is not told where the root is
  EXPECT_NE(log.find(" error 1.2.3.4:5 mkdir {foo } " + err + "\n"), std::string::npos) << log;
  // The lower-level call reports the failed step and the error as data, without a response or a
  // log line.
  PkgDirStatus direct = mkdirForPkg((root / "foo").string(), pkg);
  EXPECT_EQ(direct.failedStep, "mkdir");
  EXPECT_EQ(direct.error.text(), err);
}

// The directory can still be created under a file size limit of zero, but its name file cannot be
// filled, so the failure comes at the second step and the new directory has to be taken back.
TEST_F(StoreTest, MkdirForPkgRemovesDirectoryWhenNameFileFails) {
  int logPipe[2];
  // The pipe must exist before the fork so that the child inherits it. It carries the child's log
  // to the parent, and the file size limit does not apply to it.
  ASSERT_EQ(::pipe(logPipe), 0);
  int rc = inChild([&] {
    ::dup2(logPipe[1], STDERR_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first because by default it would kill the child at the write, before an
    // error could be returned.
    rlimit lim{0, RLIM_INFINITY};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 0;  // every write to a regular file fails with EFBIG
    ::setrlimit(RLIMIT_FSIZE, &lim);
    FakeWriter w;
    PkgName pkg("foo");
    bool ok = ensurePkgDir(w, requestFrom("1.2.3.4:5"), pkg);
    // Each exit code marks the check that failed, since assertions made in the child would not
    // reach the parent's test result.
    if (ok) return 1;
    if (w.status() != 500) return 2;
    if (w.body != "write foo/name: file too large\n") return 3;
    return 0;
  });
  ::close(logPipe[1]);
  char buf[4096];
  // The child has ended and both write ends are closed, so this cannot block: it gives the short
  // log, or 0 when nothing was written.
  ssize_t n = ::read(logPipe[0], buf, sizeof buf);
  ::close(logPipe[0]);
  std::string log(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(log.find(" error 1.2.3.4:5 save name {foo } write "), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(root / "foo"));
}

// The expected mode is 0666 without the bits of the mask, so 027 gives 0640. The process umask
// stays 022 throughout, yet mask 0 must give 0666: the mode follows the argument and not the
// umask.
TEST_F(StoreTest, TempFileModeFollowsMask) {
  struct Case {
    mode_t mask;
    unsigned want;
  } cases[] = {{027, 0640}, {0, 0666}, {022, 0644}, {077, 0600}};
  for (const auto& c : cases) {
    auto tmp = TempFile(root.string(), c.mask);
    ASSERT_TRUE(tmp) << tmp.error().text();
    EXPECT_TRUE(fs::path(tmp->path()).filename().string().starts_with("tarnwick"));
    struct stat st {};
    ASSERT_EQ(::fstat(tmp->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.mask;
    EXPECT_EQ(st.st_size, 0);
    // The temporary file is removed explicitly, and its result checked, before the next case.
    ASSERT_TRUE(tmp->remove());

    fs::path f = root / "file";
    // The finished file must have the same mode as the bare temporary one, so the mode has to
    // survive the move to its final name.
    ASSERT_TRUE(WriteFileSync(root.string(), f.string(), "x", system_clock::now(), c.mask));
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.mask;
  }
  EXPECT_FALSE(TempFile((root / "missing").string(), 022));
}

TEST_F(StoreTest, WriteFileSyncSetsGivenTimes) {
  // The odd nanoseconds show that the time is not rounded to seconds or microseconds on its way to
  // the file.
  auto t = system_clock::time_point(std::chrono::seconds(1600000000)) + std::chrono::nanoseconds(123456789);
  fs::path f = root / "pkg-1.0.tar.gz.sha256";
  ASSERT_TRUE(WriteFileSync(root.string(), f.string(), "digest", t, 022));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(contentOf(f), "digest");

  // Before 1970 the fraction still counts forward from the whole second below.
  auto before = system_clock::time_point(-std::chrono::milliseconds(1500));
  ASSERT_TRUE(WriteFileSync(root.string(), f.string(), "old", before, 022));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // 1.5 seconds before 1970 is second -2 plus half a second; rounding towards zero would give -1
  // and a negative fraction.
  EXPECT_EQ(st.st_mtim.tv_sec, -2);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
}

TEST_F(StoreTest, WriteFileSyncTwiceKeepsSecondAndNoTemporaryFile) {
  fs::path f = root / ".metadata.rec";
  ASSERT_TRUE(WriteFileSync(root.string(), f.string(), "first", system_clock::now(), 022));
  ASSERT_TRUE(WriteFileSync(root.string(), f.string(), "second", system_clock::now(), 022));
  EXPECT_EQ(contentOf(f), "second");
  // The temporary file is made in root itself, so one left behind by either write would show up
  // here.
  EXPECT_EQ(tempFilesIn(root), std::vector<std::string>{});
  // Empty content is a valid version too and replaces the longer one completely.
  ASSERT_TRUE(WriteFileSync(root.string(), f.string(), "", system_clock::now(), 022));
  EXPECT_EQ(contentOf(f), "");
}

TEST_F(StoreTest, RenameFailureLeavesTemporaryFile) {
  writeFile(root / "busy/inside", "x");  // a non-empty directory cannot be replaced by a file
  // The data is written in full before the rename fails. Unlike after a failed write, the
  // temporary file then stays, with its content whole.
  Status s = WriteFileSync(root.string(), (root / "busy").string(), "data", system_clock::now(), 022);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("rename ")) << s.error().text();
  auto left = tempFilesIn(root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(contentOf(root / left[0]), "data");
}

// Syncing is switched off by the exact value "1" and by none of the other values tried, near
// misses such as "01" and "true" included.
TEST_F(StoreTest, NoSyncSwitch) {
  const char* before = std::getenv("TARNWICK_NO_SYNC");
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is changed.
  std::string saved = before ? before : "";
  struct Case {
    const char* value;  // null: unset
    bool off;
  } cases[] = {{"1", true},   {"true", false}, {"01", false},   {"0", false},
               {"11", false}, {"", false},     {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("TARNWICK_NO_SYNC", c.value, 1);
    else
      ::unsetenv("TARNWICK_NO_SYNC");
    // The switch is read into the process here, so the call must follow the change of the
    // variable.
    noSyncInit();
    EXPECT_EQ(noSync(), c.off);
    // The counter runs on through the whole process, so the difference is what tells.
    uint64_t start = syncCount();
    ASSERT_TRUE(WriteFileSync(root.string(), (root / "f").string(), "data", system_clock::now(), 022));
    ASSERT_TRUE(DirSync(root.string()));
    EXPECT_EQ(syncCount() - start, c.off ? 0u : 3u);  // file and directory, then the directory
    // With syncing off, DirSync succeeds even for a missing directory; with it on, the same call
    // must fail.
    EXPECT_EQ(bool(DirSync((root / "missing").string())), c.off);
  }
  if (before)
    ::setenv("TARNWICK_NO_SYNC", saved.c_str(), 1);
  else
    ::unsetenv("TARNWICK_NO_SYNC");
  // Read once more, so that later tests run with the switch the process was started with.
  noSyncInit();
}

// Runs a program with exactly the given environment and returns its standard output. args[0] must
// be the program's path. A failed spawn gives an empty string, which matches none of the expected
// outputs.
std::string runHelper(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv, envp;
  // posix_spawn takes non-const pointers for historical reasons but does not change the strings,
  // so the casts are sound while args and env live.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[256];
  // Output is read to its end before the wait; the other way round, a child with a full pipe would
  // block and never exit.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

// The variable has to be in place before the process starts, so each value needs a fresh process.
// The third run has an empty environment and shows the default.
TEST(NoSyncAtStartUp, ReadBeforeMain) {
  std::string helper = helperPath("durable_rewriter");
  EXPECT_EQ(runHelper({helper, "nosync"}, {"TARNWICK_NO_SYNC=1"}), "1\n");
  EXPECT_EQ(runHelper({helper, "nosync"}, {"TARNWICK_NO_SYNC=true"}), "0\n");
  EXPECT_EQ(runHelper({helper, "nosync"}, {}), "0\n");
}

TEST_F(StoreTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
  fs::path f = root / "pkg-1.0.tar.gz";
  std::string old(10000, 'o');
  // Written by the parent, before any limit is set, so all 10000 bytes reach the disk.
  ASSERT_TRUE(WriteFileSync(root.string(), f.string(), old, system_clock::now(), 022));
  int rc = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{0, RLIM_INFINITY};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 4096;  // the first write comes back short, the next one fails
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status s = WriteFileSync(root.string(), f.string(), std::string(1 << 20, 'n'), system_clock::now(), 022);
    if (s) return 1;
    // 0 means the expected error, 1 a write that wrongly succeeded and 2 some other error. The
    // code and the text are both checked, so a failure in another step does not pass.
    return s.error().code == EFBIG && s.error().text().starts_with("write ") ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  // The child worked on the same directory, so the parent sees what the failed write left on disk.
  EXPECT_EQ(contentOf(f), old);
  EXPECT_EQ(tempFilesIn(root), std::vector<std::string>{});
}

// A writer killed at random moments never leaves a torn file: every name
// always holds one complete version, whether it is replaced on its own or in
// a batch with others.
TEST_F(StoreTest, KilledWriterLeavesOneCompleteVersion) {
  // One letter repeated for 1 MiB and an end mark with the same letter: a cut-off file, or one
  // that mixes two versions, equals neither A nor B.
  auto version = [](char c) { return std::string(1 << 20, c) + "END" + c + "\n"; };
  struct Case {
    const char* mode;
    int files;  // f0 .. f(files-1) for a batch; "file" alone otherwise
  } cases[] = {{"rewrite", 1}, {"batch", 7}};
  std::string helper = helperPath("durable_rewriter");
  std::mt19937 rng{std::random_device{}()};
  // Up to 5 ms, so that the kills fall at different points of the writer's work.
  std::uniform_int_distribution<int> delayMicros(0, 5000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    bool batch = std::string_view(c.mode) == "batch";
    std::vector<fs::path> files;
    for (int i = 0; i < c.files; i++)
      files.push_back(batch ? root / ("f" + std::to_string(i)) : root / "file");
    // Each file starts as a complete version, so there is something valid to find however early
    // the kill comes.
    for (const auto& f : files)
      ASSERT_TRUE(WriteFileSync(root.string(), f.string(), version('A'), system_clock::now(), 022));
    int seenA = 0, seenB = 0;
    for (int round = 0; round < 50; round++) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&fa, out[0]);
      std::string dir = root.string();
      // The last argument depends on the mode: a batch takes the number of files, 7 here, and a
      // single rewrite takes the path.
      std::string target = batch ? std::to_string(c.files) : files[0].string();
      char* argv[] = {helper.data(), const_cast<char*>(c.mode), dir.data(), target.data(), nullptr};
      pid_t pid = 0;
      int rc = posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&fa);
      ::close(out[1]);
      ASSERT_EQ(rc, 0);
      char ready = 0;
      // Waiting for this byte keeps the kill from hitting a process that is still starting. If the
      // writer exits without sending it, read returns 0 and the test stops here.
      ASSERT_EQ(::read(out[0], &ready, 1), 1) << "the writer did not start";  // first rewrite done
      ::close(out[0]);
      ::usleep(static_cast<useconds_t>(delayMicros(rng)));
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
      // The writer must still be running when the signal comes; had it ended by itself, the round
      // would prove nothing about being killed.
      ASSERT_TRUE(WIFSIGNALED(st)) << "the writer stopped by itself in round " << round;
      for (const auto& f : files) {
        std::string got = contentOf(f);
        if (got == version('A'))
          seenA++;
        else if (got == version('B'))
          seenB++;
        else
          FAIL() << "torn " << f.filename() << " in round " << round << ": " << got.size() << " bytes";
      }
      // Leftovers are allowed after a kill, but are removed so that they do not pile up over 50
      // rounds.
      for (const auto& t : tempFilesIn(root)) fs::remove(root / t);  // a kill may leave some
    }
    // Each file is judged once a round, so the batch case must reach 350 complete versions.
    EXPECT_EQ(seenA + seenB, 50 * c.files);
  }
}

}  // namespace
}  // namespace tw
