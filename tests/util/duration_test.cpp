/*
 * Checks how durations are written: smaller units stay even when zero (3600s is "1h0m0s"), and
 * fractions drop trailing zeros (1500ms is "1.5s").
 */
#include "util/duration.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace velmora::util {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, Table) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {8s, "8s"}, {90s, "1m30s"}, {3600s, "1h0m0s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {0s, "0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(durationText(d), want);
}

}  // namespace
}  // namespace velmora::util
