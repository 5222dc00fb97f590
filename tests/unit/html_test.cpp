/*
 * Tables of input and expected text pin down three escapers: one for HTML text, one that makes
 * URLs safe while keeping their structure, and one that chains both for href values. The URL
 * functions append to the caller's string, while the HTML one returns its result.
 */
#include "html.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(HTMLEscape, CharacterReferences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain-1.0_x~", "plain-1.0_x~"},
      {">=3.8", "&gt;=3.8"},
      {"a<b>&\"'+c", "a&lt;b&gt;&amp;&#34;&#39;&#43;c"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\xff\xfe raw", "\xff\xfe raw"},  // bytes pass through untouched
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.in), c.want) << c.in;
}

TEST(URLNormalize, KeepsReservedAndValidEscapes) {
  // A percent sign survives only before two hex digits: "%41%zz%4" keeps %41, and its other two
  // signs become %25.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/simple/foo/foo-1.0.tar.gz#sha256=ab", "/simple/foo/foo-1.0.tar.gz#sha256=ab"},
      {"a b", "a%20b"},
      {"%41%zz%4", "%41%25zz%254"},
      {"x%4", "x%254"},
      {"\"<>\\^`{|}", "%22%3c%3e%5c%5e%60%7b%7c%7d"},
      {"'()", "%27%28%29"},
      {"!$&*+,:;=?@[]~", "!$&*+,:;=?@[]~"},
      {"\xc3\xa9", "%c3%a9"},
  };
  for (const auto& c : cases) {
    std::string out;
    urlNormalize(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(HrefEscape, NormalisesThenEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/simple/foo/", "/simple/foo/"},
      {"a+b&c", "a&#43;b&amp;c"},
      {"a b\"", "a%20b%22"},
      {"<x>", "%3cx%3e"},
  };
  for (const auto& c : cases) {
    // The prefix shows that the result is appended, not assigned.
    std::string out = "pre:";
    hrefEscape(out, c.in);
    EXPECT_EQ(out, "pre:" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace tw
