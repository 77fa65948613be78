// The schedule of start nodes that a host may run at fixed times: five
// fields (minute, hour, day of month, month, day of week), or one of the
// descriptors @yearly, @annually, @monthly, @weekly, @daily, @midnight and
// @hourly, optionally preceded by a time zone ("CRON_TZ=Europe/Berlin " or
// "TZ=… "). Fields take *, ?, numbers, ranges a-b, steps /n and lists a,b;
// months and week days also take their English three-letter names; week
// day 7 is Sunday like 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::workflows {

/// A schedule read from its text: one bit per allowed value of each field.
struct CronSchedule {
  std::uint64_t Minute = 0;   ///< bits 0..59
  std::uint64_t Hour = 0;     ///< bits 0..23
  std::uint64_t Day = 0;      ///< bits 1..31
  std::uint64_t Month = 0;    ///< bits 1..12
  std::uint64_t Weekday = 0;  ///< bits 0..6, Sunday = 0
  std::string Zone;           ///< IANA name, "" when none was given
};

/// Reads a schedule; throws `std::invalid_argument` whose text says what is
/// wrong.
CronSchedule parseCron(std::string_view schedule);

}  // namespace velmora::workflows
