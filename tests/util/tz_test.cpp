// Wall-clock times of zones: the day of the week and hour of an instant, the
// one resolution of times that daylight saving skips or repeats, calendar
// days that keep the wall-clock time, and UTC for a zone that cannot load.
#include <limits>

#include <gtest/gtest.h>

#include "util/tz.hpp"

namespace velmora::util {
namespace {

TEST(Zones, LocalTimeOfAnInstant) {
  // 2027-01-16 20:30 UTC is Sunday morning in Auckland.
  const LocalTime nz = localIn(1800131400, "Pacific/Auckland");
  EXPECT_EQ(nz.year, 2027);
  EXPECT_EQ(nz.month, 1u);
  EXPECT_EQ(nz.day, 17u);
  EXPECT_EQ(nz.hour, 9);
  EXPECT_EQ(nz.minute, 30);
  EXPECT_EQ(nz.weekday, 0u);
  const LocalTime utc = localIn(1800131400, "No/Such_Zone");
  EXPECT_EQ(utc.day, 16u);
  EXPECT_EQ(utc.hour, 20);
  EXPECT_EQ(utc.weekday, 6u);
  EXPECT_TRUE(zoneKnown("Europe/Berlin"));
  EXPECT_TRUE(zoneKnown("UTC"));
  EXPECT_FALSE(zoneKnown("Europe/Atlantis"));
  EXPECT_FALSE(zoneKnown(""));
}

TEST(Zones, SkippedAndRepeatedTimesResolveOneWay) {
  struct Case {
    const char* name;
    LocalTime at;
    const char* zone;
    std::int64_t want;
  };
  const Case cases[] = {
      // Spring forward: 02:30 does not exist and is read at +01:00.
      {"gap", {2026, 3, 29, 2, 30}, "Europe/Berlin", 1774747800},
      // Fall back: 02:30 happens twice; the earlier, at +02:00, counts.
      {"overlap", {2026, 10, 25, 2, 30}, "Europe/Berlin", 1792888200},
      {"plain", {2026, 3, 20, 10, 0}, "Europe/Berlin", 1773997200},
      {"unknown zone is UTC", {2026, 3, 20, 9, 0}, "Nowhere", 1773997200},
      {"days carry over", {2026, 2, 48, 10, 0}, "Europe/Berlin", 1773997200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unixOfLocal(c.at, c.zone), c.want);
  }
}

TEST(Zones, CalendarDaysKeepTheWallClockAcrossAChange) {
  // 2026-03-20 10:00 in Berlin plus 10 days is 10:00 again, now at +02:00.
  EXPECT_EQ(addLocalDays(1773997200, "Europe/Berlin", 10), 1774857600);
  EXPECT_EQ(addLocalDays(1773997200, "UTC", 10), 1773997200 + 10 * 86400);
}

TEST(Zones, InstantsOfAnySizeGiveTimesWithoutOverflow) {
  // The last second of the year 9999 in UTC, which anything later counts as.
  constexpr std::int64_t kLast = 253402300799;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(addLocalDays(max, "UTC", 90), kLast + 90 * 86400);
  EXPECT_EQ(addLocalDays(max, "Europe/Berlin", 90), addLocalDays(kLast, "Europe/Berlin", 90));
  EXPECT_EQ(addLocalDays(min, "UTC", 0), -62135596800);
  EXPECT_EQ(addLocalDays(0, "UTC", std::numeric_limits<int>::max()),
            addLocalDays(0, "UTC", 4'000'000));
  EXPECT_EQ(localIn(max, "America/New_York").year, 9999);
}

}  // namespace
}  // namespace velmora::util
