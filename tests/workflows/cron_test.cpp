/*
 * Checks how cron expressions turn into schedules, where bit n of a field's mask stands for the
 * value n. Accepted expressions are compared with masks built by two small helpers, together with
 * the zone that a prefix may name. Refused ones must throw std::invalid_argument with a text that
 * is not empty.
 */
#include "workflows/cron.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace velmora::workflows {
namespace {

// Values must lie in 0 to 63. The shifted one has 64 bits because minutes reach 59, beyond the
// width of an int.
std::uint64_t bits(std::initializer_list<int> values) {
  std::uint64_t b = 0;
  for (int v : values) b |= std::uint64_t{1} << v;
  return b;
}

// Both ends are included: span(0, 59, 10) sets 0, 10, 20, 30, 40 and 50. The step must be positive
// or the loop does not end.
std::uint64_t span(int from, int to, int step = 1) {
  std::uint64_t b = 0;
  for (int v = from; v <= to; v += step) b |= std::uint64_t{1} << v;
  return b;
}

TEST(ParseCron, Accepted) {
  struct Case {
    std::string_view in;
    CronSchedule want;
  };
  // A start with a step but no end runs to the field's maximum, so 5/20 gives minutes 5, 25 and
  // 45. Weekday 7 is Sunday again and lands on bit 0.
  const Case cases[] = {
      {"* * * * *", {span(0, 59), span(0, 23), span(1, 31), span(1, 12), span(0, 6), ""}},
      {"*/10 8-17 1,15 jan-mar MON-fri",
       {span(0, 59, 10), span(8, 17), bits({1, 15}), span(1, 3), span(1, 5), ""}},
      {"5/20 0 ? * 7", {bits({5, 25, 45}), bits({0}), span(1, 31), span(1, 12), bits({0}), ""}},
      {"0\t12  1 * *", {bits({0}), bits({12}), bits({1}), span(1, 12), span(0, 6), ""}},
      {"CRON_TZ=Europe/Berlin 30 6 * * 0",
       {bits({30}), bits({6}), span(1, 31), span(1, 12), bits({0}), "Europe/Berlin"}},
      {"TZ=UTC @weekly", {bits({0}), bits({0}), span(1, 31), span(1, 12), bits({0}), "UTC"}},
      {"@yearly", {bits({0}), bits({0}), bits({1}), bits({1}), span(0, 6), ""}},
      {"@annually", {bits({0}), bits({0}), bits({1}), bits({1}), span(0, 6), ""}},
      {"@monthly", {bits({0}), bits({0}), bits({1}), span(1, 12), span(0, 6), ""}},
      {"@midnight", {bits({0}), bits({0}), span(1, 31), span(1, 12), span(0, 6), ""}},
      {"@hourly", {bits({0}), span(0, 23), span(1, 31), span(1, 12), span(0, 6), ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const CronSchedule got = parseCron(c.in);
    EXPECT_EQ(got.Minute, c.want.Minute);
    EXPECT_EQ(got.Hour, c.want.Hour);
    EXPECT_EQ(got.Day, c.want.Day);
    EXPECT_EQ(got.Month, c.want.Month);
    EXPECT_EQ(got.Weekday, c.want.Weekday);
    EXPECT_EQ(got.Zone, c.want.Zone);
  }
}

TEST(ParseCron, Refused) {
  const std::string_view cases[] = {
      "",
      "* * * *",
      "* * * * * *",
      "60 * * * *",
      "* 24 * * *",
      "* * 0 * *",
      "* * * 13 *",
      "* * * * 8",
      "5-1 * * * *",
      "*/0 * * * *",
      "1-2-3 * * * *",
      "*/2/3 * * * *",
      "x * * * *",
      "1,,2 * * * *",
      "0 12 L1 * *",
      "* * * foo *",
      "@weekly extra",
      "@fortnightly",
      "TZ=../../etc/passwd * * * * *",
      "CRON_TZ=Nowhere/City * * * * *",
      "TZ=UTC",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(c);
    try {
      parseCron(c);
      // Records the failure without leaving the test, so the remaining expressions are still
      // tried.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STRNE(e.what(), "");
    }
  }
}

}  // namespace
}  // namespace velmora::workflows
