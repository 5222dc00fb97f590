#include "log.h"

#include <gtest/gtest.h>

#include <regex>

namespace tw {
namespace {

TEST(Log, FormatWithAndWithoutTimestamp) {
  logConfigure(true, false);
  auto here = std::source_location::current();
  std::string line = logFormat(here, "msg");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} log_test\.cpp:\d+: msg\n$)")))
      << line;

  logConfigure(false, false);
  EXPECT_EQ(logFormat(here, "a b"), "log_test.cpp:" + std::to_string(here.line()) + ": a b\n");
}

}  // namespace
}  // namespace tw
