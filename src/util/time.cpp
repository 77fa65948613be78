/*
 * Splits a Unix second into a UTC calendar day and a time of day and formats both.
 */
#include "util/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace velmora::util {

std::string rfc3339UTC(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unixSeconds)};
  // Rounds down, not towards zero: -1 falls on day -1 with 86399 seconds left,
  // 1969-12-31T23:59:59Z.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss clock{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace velmora::util
