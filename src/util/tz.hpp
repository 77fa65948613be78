// Wall-clock times of IANA time zones: reading an instant in a zone, and the
// instant of a wall-clock time there. The zone database is the system's
// (tzdata); only this file's source sees the library that reads it.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::util {

/// A wall-clock time of a zone, with its day of the week.
struct LocalTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  /// 0 Sunday to 6 Saturday.
  unsigned weekday = 4;
};

/// Whether the system's zone database knows the zone (an IANA name such as
/// "Europe/Berlin"; "UTC" too).
bool zoneKnown(std::string_view zone);

/// The wall-clock time of the Unix second in the zone; in UTC when the zone
/// cannot be loaded.
LocalTime localIn(std::int64_t unixSeconds, std::string_view zone);

/// The Unix second of a wall-clock time of the zone (UTC when the zone cannot
/// be loaded). Daylight-saving changes make some wall-clock times not exist
/// and others exist twice; they resolve the same way everywhere: a time in a
/// gap is read with the offset in force before the gap (02:30 on a spring-
/// forward night of a one-hour change is 03:30 of the new offset), and a time
/// that occurs twice is its earlier occurrence. Day, hour and minute may lie
/// outside their ranges; they carry over as calendar arithmetic does.
std::int64_t unixOfLocal(const LocalTime& t, std::string_view zone);

/// The instant `days` calendar days after the Unix second in the zone: the
/// wall-clock time stays the same across daylight-saving changes (resolved
/// as `unixOfLocal` does).
std::int64_t addLocalDays(std::int64_t unixSeconds, std::string_view zone, int days);

}  // namespace velmora::util
