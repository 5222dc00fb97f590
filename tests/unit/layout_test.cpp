/*
 * Checks which upstream file names may be stored, the exact fault text for the others, and which
 * names may be requested for fetching. The length limit leaves room for the longest side file
 * suffix.
 */
#include "layout.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(ReleaseName, FaultsOfUpstreamNames) {
  // Four characters go to ".whl", so this name is exactly at the limit, and one more "a" in the
  // last case exceeds it.
  const std::string longest = std::string(maxReleaseNameLength() - 4, 'a') + ".whl";
  struct Case {
    std::string name;
    std::string fault;  // empty: storable
  } cases[] = {
      {"p-1.0.tar.gz", ""},
      {"P-1.0.TAR.GZ", ""},
      {"p-1.0-py3-none-any.Whl", ""},
      {longest, ""},
      {"", "empty name"},
      {std::string("p-1.0.tar.gz\0", 13), "control byte in \"p-1.0.tar.gz\\x00\""},
      {"p-1.0\x7f.whl", "control byte in \"p-1.0\\x7f.whl\""},
      {"a/p-1.0.whl", "path separator in \"a/p-1.0.whl\""},
      {"a\\p-1.0.whl", "path separator in \"a\\x5cp-1.0.whl\""},
      {".internal", "dot file \".internal\""},
      {".p-1.0.whl", "dot file \".p-1.0.whl\""},
      {"name", "reserved name \"name\""},
      {"p-1.0.tar.gz.sha256", "no release extension: \"p-1.0.tar.gz.sha256\""},
      {"p-1.0.whl.metadata", "no release extension: \"p-1.0.whl.metadata\""},
      {"a" + longest, "name too long: " + std::to_string(longest.size() + 1) + " bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(releaseNameFault(c.name), c.fault) << c.name;
}

TEST(ReleaseName, SideFilesOfTheLongestNameFitTheNameLimit) {
  for (auto suffix : kSideSuffixes) EXPECT_LE(maxReleaseNameLength() + suffix.size(), 255u) << suffix;
  // The longest suffix has 21 bytes, so the limit is 255 - 21 = 234.
  EXPECT_EQ(maxReleaseNameLength(), 255u - std::string_view(".metadata.blake2b_256").size());
}

TEST(ReleaseName, FetchableRequests) {
  // One ".metadata" may follow a valid release name. Digest files are refused, as is ".metadata"
  // after nothing or after "name".
  EXPECT_TRUE(mayBeFetched("p-1.0.whl"));
  EXPECT_TRUE(mayBeFetched("p-1.0.whl.metadata"));
  EXPECT_FALSE(mayBeFetched("p-1.0.whl.sha256"));
  EXPECT_FALSE(mayBeFetched(".metadata"));
  EXPECT_FALSE(mayBeFetched(".internal"));
  EXPECT_FALSE(mayBeFetched("name.metadata"));
}

}  // namespace
}  // namespace tw
