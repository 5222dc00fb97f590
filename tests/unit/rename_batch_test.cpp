/*
 * Checks RenameBatch against a real scratch directory: added files wait there under temporary
 * names until a commit renames them to their final ones. The fixture's add() gives the batch files
 * with one fixed time and mask, and the tests then judge the outcome from outside, through
 * directory listings, file contents, stat() and the growth of syncCount() around a commit.
 * Failures come back as an optional-like value with a path and an error, so a false result means
 * success.
 */
#include "rename_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "durable.h"
#include "fdio.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// An unreadable file yields a marker instead of stopping the test, so a comparison with the
// expected content fails with a readable message.
std::string contentOf(const fs::path& p) {
  auto r = readFile(p);
  return r ? *r : "<missing>";
}

// Batch temporaries are recognised by their name prefix, so the final names used in these tests
// must not begin with it. Subdirectories are not searched, and the order of the result is
// unspecified.
std::vector<fs::path> tempFilesIn(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("tarnwick")) found.push_back(e.path());
  return found;
}

// A scratch directory, and the no-sync switch set for the test and restored after.
class RenameBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-batch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The value is copied before setNoSync() overwrites it, since a later setenv() may invalidate
    // the pointer. An unset variable leaves the optional empty, which TearDown() turns back into
    // unsetenv().
    if (const char* v = std::getenv("TARNWICK_NO_SYNC")) savedNoSync = v;
    setNoSync(false);
  }
  void TearDown() override {
    if (savedNoSync)
      ::setenv("TARNWICK_NO_SYNC", savedNoSync->c_str(), 1);
    else
      ::unsetenv("TARNWICK_NO_SYNC");
    noSyncInit();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void setNoSync(bool on) {
    ::setenv("TARNWICK_NO_SYNC", on ? "1" : "0", 1);
    // Must follow the change of the variable; setting the environment alone is not relied on to
    // switch flushing.
    noSyncInit();
  }
  std::string at(const std::string& name) const { return (dir / name).string(); }
  // A failed ASSERT here returns from this helper alone; the calling test records the failure and
  // runs on.
  void add(RenameBatch& b, const std::string& name, const std::string& data) {
    // The mask 022 takes write permission from group and others: 0666 becomes the 0644 that the
    // first test expects.
    auto f = b.add(dir.string(), at(name), data, when, 022);
    ASSERT_FALSE(f) << f->path << ": " << f->error.text();
  }

  fs::path dir;
  std::optional<std::string> savedNoSync;
  system_clock::time_point when = system_clock::time_point(std::chrono::seconds(1600000000));
};

// Nothing is visible before the commit; after it every file holds its data
// with its time and mode, flushed one by one and the directory once.
TEST_F(RenameBatchTest, CommitPutsEveryFileInPlace) {
  // f0 exists beforehand, so the commit has to replace one file as well as create four.
  ASSERT_TRUE(WriteFileSync(dir.string(), at("f0"), "old", system_clock::now(), 022));
  RenameBatch b;
  for (int i = 0; i < 5; i++) add(b, "f" + std::to_string(i), "data" + std::to_string(i));
  EXPECT_EQ(b.pending(), 5u);
  EXPECT_EQ(tempFilesIn(dir).size(), 5u);
  EXPECT_EQ(contentOf(dir / "f0"), "old");
  EXPECT_FALSE(fs::exists(dir / "f1"));

  // Read after the adds, so the difference counts the commit's flushes alone: 5 files + 1
  // directory = 6.
  uint64_t before = syncCount();
  auto f = b.commit();
  ASSERT_FALSE(f) << f->path << ": " << f->error.text();
  EXPECT_EQ(syncCount() - before, 6u);
  EXPECT_EQ(b.pending(), 0u);
  EXPECT_EQ(tempFilesIn(dir), std::vector<fs::path>{});
  for (int i = 0; i < 5; i++) {
    fs::path p = dir / ("f" + std::to_string(i));
    EXPECT_EQ(contentOf(p), "data" + std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  EXPECT_FALSE(b.commit());  // nothing pending: nothing to do
}

TEST_F(RenameBatchTest, FullBatchAndOtherDirectoryCommitFirst) {
  fs::path other = dir / "other";
  fs::create_directory(other);
  RenameBatch b(3);
  add(b, "a", "A");
  add(b, "b", "B");
  EXPECT_FALSE(fs::exists(dir / "a"));
  // With a limit of 3, the third add fills the batch and commits it, so pending() drops from 2 to
  // 0.
  add(b, "c", "C");
  EXPECT_EQ(b.pending(), 0u);
  EXPECT_EQ(contentOf(dir / "a") + contentOf(dir / "b") + contentOf(dir / "c"), "ABC");

  ASSERT_FALSE(b.add(other.string(), (other / "d").string(), "D", when, 022));
  // d is pending for the other directory when e arrives for this one; d is committed first and e
  // alone stays pending.
  add(b, "e", "E");
  EXPECT_EQ(contentOf(other / "d"), "D");
  EXPECT_FALSE(fs::exists(dir / "e"));
  EXPECT_EQ(b.pending(), 1u);
}

TEST_F(RenameBatchTest, NoSyncFlushesNothing) {
  setNoSync(true);
  RenameBatch b;
  add(b, "a", "A");
  add(b, "b", "B");
  uint64_t before = syncCount();
  ASSERT_FALSE(b.commit());
  EXPECT_EQ(syncCount(), before);
  EXPECT_EQ(contentOf(dir / "a") + contentOf(dir / "b"), "AB");
}

TEST_F(RenameBatchTest, UncommittedFilesAreRemoved) {
  ASSERT_TRUE(WriteFileSync(dir.string(), at("kept"), "old", system_clock::now(), 022));
  {
    RenameBatch b;
    add(b, "kept", "new");
    add(b, "fresh", "new");
  }
  EXPECT_EQ(tempFilesIn(dir), std::vector<fs::path>{});
  EXPECT_EQ(contentOf(dir / "kept"), "old");
  EXPECT_FALSE(fs::exists(dir / "fresh"));
}

// A failed flush or rename names the file it failed for and leaves no
// temporary file; the files renamed before it stay in place.
TEST_F(RenameBatchTest, FailedCommitNamesItsFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    const char* errorStart;
    const char* inPlace;  // of f0 f1 f2, those renamed
  } cases[] = {
      {"flush", "open ", ""},       // the second's temporary file gone behind the batch's back
      {"rename", "rename ", "f0"},  // the second's final name a directory with an entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one scratch directory, so leftovers go first, including the directory that
    // stands in for f1 after the rename case. Names that don't exist are no error here.
    for (const char* n : {"f0", "f1", "f2"}) fs::remove_all(dir / n);
    RenameBatch b;
    add(b, "f0", "0");
    // At this point just f0 has a temporary file. Excluding it and then matching the content "1"
    // singles out the one for f1.
    std::vector<fs::path> before = tempFilesIn(dir);
    add(b, "f1", "1");
    add(b, "f2", "2");
    if (std::string_view(c.name) == "flush") {
      for (const auto& t : tempFilesIn(dir))
        if (std::find(before.begin(), before.end(), t) == before.end() && contentOf(t) == "1") fs::remove(t);
    } else {
      fs::create_directories(dir / "f1" / "inside");
    }
    auto f = b.commit();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path, at("f1"));
    EXPECT_TRUE(f->error.text().starts_with(c.errorStart)) << f->error.text();
    EXPECT_EQ(tempFilesIn(dir), std::vector<fs::path>{});
    EXPECT_EQ(b.pending(), 0u);
    std::string placed;
    // f1 is left out because it is the file that fails. An empty result in the flush case shows
    // that no rename happens until every flush has succeeded: f0 could be flushed, yet is not in
    // place.
    for (const char* n : {"f0", "f2"})
      if (fs::is_regular_file(dir / n)) placed += n;
    EXPECT_EQ(placed, c.inPlace);
  }
}

TEST_F(RenameBatchTest, FailedWriteNamesItsFile) {
  RenameBatch b;
  std::string missing = (dir / "missing").string();
  // The directory does not exist, so add() itself fails, before any commit. The failure names the
  // final path rather than a temporary one, and nothing is queued.
  auto f = b.add(missing, missing + "/a", "A", when, 022);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, missing + "/a");
  EXPECT_TRUE(f->error.text().starts_with("open ")) << f->error.text();
  EXPECT_EQ(b.pending(), 0u);
}

}  // namespace
}  // namespace tw
