#include "text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "httpdate.h"

namespace tw {
namespace {

TEST(TrimChars, EachEndItsOwnSet) {
  struct Case {
    const char* in;
    const char* front;
    const char* back;
    const char* want;
  } cases[] = {
      {" \tv \t", " \t", " \t", "v"},    {"a \r", " \t", " \t\r", "a"},  // the sets mix in any order
      {"\ra\r", " \t", " \t\r", "\ra"},                                  // a CR is dropped at the end only
      {"a\r\n ", " \t", " \t\r\n", "a"}, {"  ", " ", " ", ""},          {"", " ", " ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimChars(c.in, c.front, c.back), c.want) << c.in;
  EXPECT_EQ(trimOWS("\t a b \t"), "a b");
}

TEST(EnvOrEmpty, UnsetIsEmpty) {
  ::setenv("TW_TEXT_TEST", "x y", 1);
  EXPECT_EQ(envOrEmpty("TW_TEXT_TEST"), "x y");
  ::unsetenv("TW_TEXT_TEST");
  EXPECT_EQ(envOrEmpty("TW_TEXT_TEST"), "");
}

TEST(HTTPDate, FormatsIMFFixdateAndParsesAllThreeForms) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (const char* s :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parseHTTPDate(s), 784111777) << s;
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
  EXPECT_EQ(parseHTTPDate(""), std::nullopt);
}

}  // namespace
}  // namespace tw
