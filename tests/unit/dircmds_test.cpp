/*
 * Runs the commands that convert a flat package tree to hashed directories and list the result,
 * and checks their output, exit status and files. Each test works in its own temporary directory,
 * because the commands act on the current one. Expected paths come from a separate digest
 * computation, so a mistake in the program's own path code cannot hide. The commands also switch
 * on a global setting, which the fixture resets around each test.
 */
#include "dircmds.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fd_capture.h"
#include "hashes.h"
#include "settings.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Independent of fileutils: the digest cut 2/2/60.
std::string expectedHashed(const std::string& name) {
  // The 32-byte digest has 64 hexadecimal digits, cut into 2, 2 and the remaining 60.
  std::string hex = hexEncode(blake2b256(name));
  return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex.substr(4);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Runs each test inside a fresh temporary directory (the tree commands work on
// the current directory).
class DirCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-dircmds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    old = fs::current_path();
    fs::create_directories(tmp / "flat");
    fs::current_path(tmp / "flat");
    settings().hashedNames = false;
  }
  void TearDown() override {
    // Leaves the temporary tree before deleting it, so the process does not stay in a removed
    // directory.
    fs::current_path(old);
    fs::remove_all(tmp);
    settings().hashedNames = false;
  }

  template <class F>
  int capture(F f, std::string& out) {
    testing::FdCapture cap(STDOUT_FILENO);
    int status = f();
    out = cap.text();
    return status;
  }

  fs::path tmp, old;
};

TEST_F(DirCmds, HashedNamePrintsTheDigestPathOfTheNameAsGiven) {
  std::string out;
  ASSERT_EQ(capture([] { return runHashedName("Django_REST"); }, out), 0);
  EXPECT_EQ(out, expectedHashed("Django_REST") + "\n");
  // 64 digits, two slashes and the newline make 67.
  EXPECT_EQ(out.size(), 67u);
  EXPECT_TRUE(settings().hashedNames);

  // A name that differs in case alone must give another path, so the command does not normalise
  // it.
  std::string lower;
  ASSERT_EQ(capture([] { return runHashedName("django_rest"); }, lower), 0);
  EXPECT_NE(lower, out);
}

TEST_F(DirCmds, FlatToHashedMovesEveryEntryAndListHashedFindsThem) {
  const char* pkgs[] = {"foo", "Bar", ".hidden"};
  for (const char* p : pkgs) writeFile(fs::path(p) / (std::string(p) + "-1.0.tar.gz"), p);
  fs::create_directories("out");

  std::string out;
  ASSERT_EQ(capture([] { return runFlatToHashed("out"); }, out), 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(settings().hashedNames);

  // Only the destination stays behind.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"out"});
  for (const char* p : pkgs) {
    fs::path dir = fs::path("out") / expectedHashed(p);
    EXPECT_EQ(slurp(dir / "name"), std::string(p) + "\n") << p;
    EXPECT_EQ(slurp(dir / (std::string(p) + "-1.0.tar.gz")), p) << p;
  }
  // umask can be read only by setting it, so the old value is put back at once. The name file must
  // honour it: a mask of 027 turns 0644 into 0640.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(fs::path("out") / expectedHashed("foo") / "name").permissions(),
            fs::perms(0644 & ~mask));

  fs::current_path("out");
  ASSERT_EQ(capture([] { return runListHashed(); }, out), 0);
  // The listing is sorted by byte value, which puts "." before upper-case and upper-case before
  // lower-case letters.
  EXPECT_EQ(out, ".hidden " + expectedHashed(".hidden") + "\nBar " + expectedHashed("Bar") + "\nfoo " +
                     expectedHashed("foo") + "\n");
}

TEST_F(DirCmds, ListHashedSkipsForeignDirectoriesAndEmptyTreePrintsNothing) {
  std::string out;
  ASSERT_EQ(capture([] { return runListHashed(); }, out), 0);
  EXPECT_EQ(out, "");

  // Of these three, just zed is listed: flatpkg does not lie at a digest path, and the directory
  // for "a" holds the name "b", whose digest leads elsewhere.
  writeFile(fs::path(expectedHashed("zed")) / "name", "zed\n");
  writeFile(fs::path("flatpkg") / "name", "flatpkg\n");
  writeFile(fs::path(expectedHashed("a")) / "name", "b\n");
  ASSERT_EQ(capture([] { return runListHashed(); }, out), 0);
  EXPECT_EQ(out, "zed " + expectedHashed("zed") + "\n");
}

TEST_F(DirCmds, FlatToHashedFailures) {
  struct Case {
    const char* what;
    const char* dest;
    const char* entry;  // a regular file, when set
  } cases[] = {
      {"destination written with ./ is not recognised", "./out", nullptr},
      {"a regular file stops the conversion", "out", "stray.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made afresh for each case, since a failed conversion can leave files behind that would
    // affect the next one.
    fs::create_directories("out");
    if (c.entry) writeFile(c.entry, "x");
    std::string dest = c.dest;
    testing::FdCapture err(STDERR_FILENO);
    EXPECT_EQ(runFlatToHashed(dest), 1);
    EXPECT_FALSE(err.text().empty());
    fs::remove_all("out");
    if (c.entry) fs::remove(c.entry);
  }
  // The self-move leaves the name file it wrote before failing.
  fs::create_directories("out");
  testing::FdCapture err(STDERR_FILENO);
  EXPECT_EQ(runFlatToHashed("./out"), 1);
  EXPECT_EQ(slurp(fs::path("out") / "name"), "out\n");
}

TEST_F(DirCmds, FatalLineHasTheEarlyFormOnStandardError) {
  // The threadsafe style starts the test program again and reruns this test up to the EXPECT_EXIT,
  // so the child goes through SetUp and writes its own stray.txt.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As a regular file it cannot contain a name file, which yields the "not a directory" error. The
  // anchored pattern also requires that this line is all the command prints to standard error.
  writeFile("stray.txt", "x");
  // A fresh process: the logger is not configured yet there.
  EXPECT_EXIT(
      std::exit(runFlatToHashed("out")), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open stray.txt/name: not a directory\n$");
}

}  // namespace
}  // namespace tw
