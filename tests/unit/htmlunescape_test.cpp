#include "htmlunescape.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(HTMLUnescape, ResolvesReferencesAndLeavesTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"&gt;=3.8", ">=3.8"},
      {"&gt;=2.6, &lt;3", ">=2.6, <3"},
      {"!=3.0.*,&gt;=2.7", "!=3.0.*,>=2.7"},
      {"&#62;=3", ">=3"},
      {"&#x3E;&#X3e;", ">>"},
      {"&#62", ">"},               // ";" is optional in numeric references
      {"&gt=3", ">=3"},            // legacy name without ";"
      {"&notit;", "\xc2\xacit;"},  // longest legacy prefix
      {"&notin;", "\xe2\x88\x89"},
      {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},
      {"&#128;", "\xe2\x82\xac"},  // C1 range read as Windows-1252
      {"&#0;", "\xef\xbf\xbd"},
      {"&#xD800;", "\xef\xbf\xbd"},
      {"&#99999999999;", "\xef\xbf\xbd"},
      {"&nosuch;", "&nosuch;"},
      {"a & b", "a & b"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&", "&"},
      {"tail&", "tail&"},
      {"\xff&amp;\xfe", "\xff&\xfe"},  // bytes that are not UTF-8 pass through
  };
  for (const auto& c : cases) EXPECT_EQ(htmlUnescape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tw
