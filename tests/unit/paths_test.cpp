/*
 * Runs two path helpers over tables of strings: one tidies a path by its text alone, the other
 * joins a directory and a name.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// A ".." at the root is dropped, while a relative path keeps one it cannot cancel: in "a/../../b"
// the first ".." removes "a" and the second stays, giving "../b".
TEST(PathClean, MatchesLexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"a//b/", "a/b"},
      {"/a/./b", "/a/b"},
      {"./a/./b", "a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../..", "/"},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"../x/y", "../x/y"},
      {"../../a", "../../a"},
      {"a/b/", "a/b"},
      {"/abc/..", "/"},
      {"/a/bc/../d", "/a/d"},
      {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(pathClean(c.in), c.want) << c.in;
}

TEST(JoinPath, OneSlashBetween) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"root", "pkg", "root/pkg"}, {"root/", "pkg", "root/pkg"}, {"/", "pkg", "/pkg"},
      {"", "pkg", "pkg"},          {"root", "", "root/"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace tw
