// Time zones through the date library's reader of the system's zone
// database. A zone that cannot be loaded reads as UTC, so that a stored name
// the database no longer knows still gives times.
#include "util/tz.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <date/tz.h>

namespace velmora::util {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const date::time_zone* findZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    // An unknown name, or no zone database at all.
    return nullptr;
  }
}

// The instants the calendar arithmetic works on: from the year 1 to the end
// of the year 9999. Seconds beyond count as its ends, so that a stored
// instant of any size gives a time instead of an overflow.
constexpr std::int64_t kFirstSecond = -62135596800;
constexpr std::int64_t kLastSecond = 253402300799;

date::local_seconds localOf(std::int64_t unixSeconds, const date::time_zone* tz) {
  const date::sys_seconds s{seconds{std::clamp(unixSeconds, kFirstSecond, kLastSecond)}};
  if (tz == nullptr) return date::local_seconds{s.time_since_epoch()};
  return tz->to_local(s);
}

std::int64_t unixOf(date::local_seconds l, const date::time_zone* tz) {
  if (tz == nullptr) return l.time_since_epoch().count();
  // The first offset is the one in force before a gap, and the earlier of
  // two in an overlap: both resolutions follow from it.
  const date::local_info info = tz->get_info(l);
  return (l - info.first.offset).time_since_epoch().count();
}

}  // namespace

bool zoneKnown(std::string_view zone) { return findZone(zone) != nullptr; }

LocalTime localIn(std::int64_t unixSeconds, std::string_view zone) {
  const date::local_seconds l = localOf(unixSeconds, findZone(zone));
  const date::local_days d = date::floor<date::days>(l);
  const date::year_month_day ymd{d};
  const date::hh_mm_ss<seconds> hms{l - d};
  LocalTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  t.hour = static_cast<int>(hms.hours().count());
  t.minute = static_cast<int>(hms.minutes().count());
  t.second = static_cast<int>(hms.seconds().count());
  t.weekday = date::weekday{d}.c_encoding();
  return t;
}

std::int64_t unixOfLocal(const LocalTime& t, std::string_view zone) {
  const date::local_days first = date::local_days(date::year{t.year} / date::month{t.month} / 1) +
                                 date::days{static_cast<int>(t.day) - 1};
  const date::local_seconds l = first + hours{t.hour} + minutes{t.minute} + seconds{t.second};
  return unixOf(l, findZone(zone));
}

std::int64_t addLocalDays(std::int64_t unixSeconds, std::string_view zone, int days) {
  const date::time_zone* tz = findZone(zone);
  // About eleven thousand years either way keeps the calendar's years in
  // their range whatever the count.
  return unixOf(localOf(unixSeconds, tz) + date::days{std::clamp(days, -4'000'000, 4'000'000)}, tz);
}

}  // namespace velmora::util
