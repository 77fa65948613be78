/*
 * Checks that a message reaches the sink with date and time in front and exactly one line feed,
 * whether or not it brought its own.
 */
#include "util/log.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

TEST(LogLine, StampInFrontAndOneLineFeed) {
  std::vector<std::string> got;
  setLogSink([&](std::string_view line) { got.emplace_back(line); });
  logLine("plain");
  logLine("ends with its own\n");
  logf("formatted {} of {}", 1, "two");
  // Removed before the checks, as the sink refers to got, which ends with this test.
  setLogSink(nullptr);

  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::string want[] = {"plain\n", "ends with its own\n", "formatted 1 of two\n"};
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got[i], m, stamp));
    EXPECT_EQ(got[i].substr(m.length()), want[i]);
  }
}

}  // namespace
}  // namespace velmora::util
