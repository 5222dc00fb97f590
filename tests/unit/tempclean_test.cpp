#include "tempclean.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_root.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempClean : public test::TempRootTest {};

// Only TempFile's own names older than the cutoff go, at any depth; a
// younger one may belong to a writer on another server.
TEST_F(TempClean, RemovesOnlyOldTemporaryFiles) {
  const auto now = std::chrono::system_clock::now();
  const int64_t old = std::chrono::duration_cast<std::chrono::seconds>((now - 2h).time_since_epoch()).count();
  struct Entry {
    std::string rel;
    bool old;
    bool removed;
  } entries[] = {
      {"pkg/tarnwick123", true, true},
      {"aa/bb/cccc/tarnwick4", true, true},
      {"tarnwick5", true, true},
      {"pkg/tarnwick678", false, false},
      {"pkg/tarnwick", true, false},
      {"pkg/tarnwick12x", true, false},
      {"pkg/tarnwick-spool1", true, false},
      {"pkg/pkg-1.0.whl", true, false},
  };
  for (const auto& e : entries) putAt(e.rel, "x", e.old ? old : 0);
  fs::create_directories(root + "/pkg/tarnwick9");  // a directory is never taken

  EXPECT_EQ(removeTempFilesBefore(root, now - kTempSafeAge), 3u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(root + "/" + e.rel), !e.removed) << e.rel;
  EXPECT_TRUE(fs::is_directory(root + "/pkg/tarnwick9"));
  EXPECT_EQ(removeTempFilesBefore(root + "/absent", now), 0u);
}

}  // namespace
}  // namespace tw
