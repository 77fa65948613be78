// Weekly hours and the dates generated from them: the validation of the
// windows of a day, of the page's hours with their exceptions and of an
// option's timing fields, and the generation of an option's dates. All of it
// is pure: the clock value and the zone are handed in. Days are stepped as
// calendar dates and each date's wall-clock time is read in the zone only by
// the offer, so daylight-saving changes never shift a generated date.
#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "apierr/error.hpp"
#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "util/tz.hpp"

namespace velmora::server {
namespace {

constexpr std::size_t kMaxWindows = 8;
constexpr std::size_t kMaxExceptions = 400;
constexpr int kMinDuration = 5;
constexpr int kMaxDuration = 720;
constexpr int kMaxBuffer = 240;
constexpr int kDefaultDays = 90;
constexpr int kMaxDays = 360;

std::string hhmm(int minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

apierr::Error timingError(std::string code, std::string msg, const bookingType& t, int max) {
  return apierr::Error(std::move(code), std::move(msg),
                       apierr::ParamMap{{"name", t.Name}, {"max", max}});
}

}  // namespace

int minutesOf(std::string_view s) {
  return ((s[0] - '0') * 10 + (s[1] - '0')) * 60 + (s[3] - '0') * 10 + (s[4] - '0');
}

std::vector<timeWindow> cleanWindows(const std::vector<timeWindow>& windows,
                                     const std::string& day) {
  if (windows.size() > kMaxWindows) {
    throw apierr::Error("booking.hoursInvalid",
                        fmt::format("at most {} time windows per day", kMaxWindows),
                        apierr::ParamMap{{"day", day}});
  }
  std::vector<timeWindow> out;
  out.reserve(windows.size());
  for (const timeWindow& w : windows) {
    // The fixed shape makes the byte order of two times their order.
    if (!timeOfDay(w.Start) || !timeOfDay(w.End) || w.End <= w.Start) {
      throw apierr::Error("booking.hoursInvalid", "time windows look like 09:00–12:00",
                          apierr::ParamMap{{"day", day}});
    }
    out.push_back(timeWindow{w.Start, w.End});
  }
  std::sort(out.begin(), out.end(),
            [](const timeWindow& a, const timeWindow& b) { return a.Start < b.Start; });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].Start < out[i - 1].End) {
      throw apierr::Error("booking.hoursOverlap", "time windows of a day must not overlap",
                          apierr::ParamMap{{"day", day}});
    }
  }
  return out;
}

void cleanAvailability(availability& a) {
  a.Hours.resize(7);
  for (std::size_t i = 0; i < a.Hours.size(); ++i) {
    a.Hours[i] = cleanWindows(a.Hours[i], std::to_string(i));
  }
  if (a.Exceptions.size() > kMaxExceptions) {
    throw apierr::Error("booking.exceptionInvalid",
                        fmt::format("at most {} exceptions", kMaxExceptions),
                        apierr::ParamMap{{"max", kMaxExceptions}});
  }
  std::unordered_set<std::string> seen;
  for (availException& e : a.Exceptions) {
    if (!calendarDay(e.Date) || !seen.insert(e.Date).second) {
      throw apierr::Error("booking.exceptionInvalid", "invalid or duplicate date",
                          apierr::ParamMap{{"date", e.Date}});
    }
    e.Windows = cleanWindows(e.Windows, e.Date);
  }
  std::sort(a.Exceptions.begin(), a.Exceptions.end(),
            [](const availException& x, const availException& y) { return x.Date < y.Date; });
}

void cleanAvailabilityType(bookingType& t) {
  if (t.Duration < kMinDuration || t.Duration > kMaxDuration) {
    throw timingError(
        "booking.durationInvalid",
        fmt::format("the duration must be between {} and {} minutes", kMinDuration, kMaxDuration),
        t, kMaxDuration);
  }
  if (t.Interval == 0) t.Interval = t.Duration;
  if (t.Interval < kMinDuration || t.Interval > kMaxDuration) {
    throw timingError(
        "booking.intervalInvalid",
        fmt::format("the interval must be between {} and {} minutes", kMinDuration, kMaxDuration),
        t, kMaxDuration);
  }
  if (t.BufferBefore < 0 || t.BufferBefore > kMaxBuffer || t.BufferAfter < 0 ||
      t.BufferAfter > kMaxBuffer) {
    throw timingError("booking.bufferInvalid",
                      fmt::format("buffers must be between 0 and {} minutes", kMaxBuffer), t,
                      kMaxBuffer);
  }
}

const std::vector<timeWindow>& availability::windowsOn(std::chrono::sys_days day) const {
  static const std::vector<timeWindow> closed;
  const std::chrono::year_month_day ymd{day};
  const std::string date =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  // No more exceptions than a page may have are looked at.
  for (std::size_t i = 0; i < Exceptions.size() && i < kMaxExceptions; ++i) {
    if (Exceptions[i].Date == date) return Exceptions[i].Windows;
  }
  // Monday is 0: the ISO weekday less one.
  const unsigned index = std::chrono::weekday{day}.iso_encoding() - 1;
  return index < Hours.size() ? Hours[index] : closed;
}

std::vector<pollSlot> generateSlots(const availability* a, const bookingType& t,
                                    std::string_view zone, std::int64_t now, int horizonDays) {
  std::vector<pollSlot> out;
  if (a == nullptr || t.Duration <= 0) return out;
  // Stored settings passed `cleanAvailability` and the option's timing
  // `cleanAvailabilityType`, but the work of one request stays bounded
  // whatever a stored row holds: steps of at least the shortest duration,
  // at most the windows a day may have, none reaching back into the one
  // before. That is the most the checked hours can give.
  const int step = std::max(t.Interval > 0 ? t.Interval : t.Duration, kMinDuration);
  const int days = horizonDays >= 1 && horizonDays <= kMaxDays ? horizonDays : kDefaultDays;
  const util::LocalTime today = util::localIn(now, zone);
  const std::chrono::sys_days first{std::chrono::year{today.year} /
                                    std::chrono::month{today.month} / std::chrono::day{today.day}};
  for (int i = 0; i <= days; ++i) {
    const std::chrono::sys_days day = first + std::chrono::days{i};
    const std::vector<timeWindow>& windows = a->windowsOn(day);
    if (windows.empty()) continue;
    const std::chrono::year_month_day ymd{day};
    const std::string date =
        fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    const std::string compact = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
    int reached = -1;
    for (std::size_t k = 0; k < windows.size() && k < kMaxWindows; ++k) {
      const timeWindow& w = windows[k];
      if (!timeOfDay(w.Start) || !timeOfDay(w.End)) continue;
      const int begin = minutesOf(w.Start);
      const int end = minutesOf(w.End);
      if (begin < reached) continue;
      reached = end;
      for (int m = begin; m + t.Duration <= end; m += step) {
        pollSlot s;
        s.Start = hhmm(m);
        s.End = hhmm(m + t.Duration);
        s.ID = "g_" + compact + s.Start.substr(0, 2) + s.Start.substr(3, 2);
        s.Date = date;
        out.push_back(std::move(s));
      }
    }
  }
  return out;
}

}  // namespace velmora::server
