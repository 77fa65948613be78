/*
 * Turns the text of a schedule into one bit mask per field and throws `std::invalid_argument` at
 * the first thing it cannot read. `parseCron` splits the text at blanks, takes off a leading time
 * zone and then reads either a descriptor or exactly five fields. Each field is the union of its
 * comma-separated parts, which `range` reads against the bounds in `kFields`.
 */
#include "workflows/cron.hpp"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/quote.hpp"

namespace velmora::workflows {
namespace {

struct Bounds {
  std::string_view field;
  int min;
  int max;
  const std::string_view* names;  // names of min, min+1, …; nullptr when none
  std::size_t nameCount;
};

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

// In the order in which `parseCron` reads the fields by index.
constexpr Bounds kFields[] = {
    {"minute", 0, 59, nullptr, 0},
    {"hour", 0, 23, nullptr, 0},
    {"day of month", 1, 31, nullptr, 0},
    {"month", 1, 12, kMonths.data(), kMonths.size()},
    // 7 is accepted as Sunday and folded onto 0 below.
    {"day of week", 0, 7, kWeekdays.data(), kWeekdays.size()},
};

[[noreturn]] void fail(std::string msg) { throw std::invalid_argument(std::move(msg)); }

// Keeps empty parts: "1,,2" gives three parts and an empty text one, so element 0 always exists
// for the caller.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Names count from the field's minimum: "mar" is at index 2 and the months start at 1, which gives
// 3. Whether a number fits the field is left to `range`.
int value(std::string_view s, const Bounds& b) {
  for (std::size_t i = 0; i < b.nameCount; ++i) {
    if (util::equalFoldASCII(s, b.names[i])) return b.min + static_cast<int>(i);
  }
  const auto n = util::decimal<int>(s);
  if (!n) fail(fmt::format("{}: {} is not a number", b.field, util::quote(s)));
  return *n;
}

std::uint64_t range(std::string_view part, const Bounds& b) {
  const auto stepParts = split(part, '/');
  if (stepParts.size() > 2)
    fail(fmt::format("{}: too many slashes in {}", b.field, util::quote(part)));
  const auto ends = split(stepParts[0], '-');
  if (ends.size() > 2) fail(fmt::format("{}: too many hyphens in {}", b.field, util::quote(part)));
  int start = 0;
  int end = 0;
  if (ends.size() == 1 && (ends[0] == "*" || ends[0] == "?")) {
    start = b.min;
    end = b.max;
  } else {
    start = value(ends[0], b);
    end = ends.size() == 2 ? value(ends[1], b) : start;
  }
  int step = 1;
  if (stepParts.size() == 2) {
    // Bounds without names: a step must be a number, even in a field where names are allowed.
    step = value(stepParts[1], Bounds{b.field, 0, 0, nullptr, 0});
    if (step <= 0)
      fail(fmt::format("{}: the step in {} must be positive", b.field, util::quote(part)));
    // "5/15" runs from 5 to the end of the field.
    if (ends.size() == 1 && ends[0] != "*" && ends[0] != "?") end = b.max;
  }
  if (start < b.min) fail(fmt::format("{}: {} is below the minimum {}", b.field, start, b.min));
  if (end > b.max) fail(fmt::format("{}: {} is above the maximum {}", b.field, end, b.max));
  if (start > end) fail(fmt::format("{}: the range {} runs backwards", b.field, util::quote(part)));
  std::uint64_t bits = 0;
  // Counts in `long long` because a step may be as large as an int holds, and adding it to an int
  // would overflow. For "5/15" in the minutes this sets bits 5, 20, 35 and 50; the checks above
  // keep every shift below 64.
  for (long long v = start; v <= end; v += step) bits |= std::uint64_t{1} << v;
  return bits;
}

// "1,5-7" gives bits 1, 5, 6 and 7; parts that overlap simply set the same bit twice.
std::uint64_t field(std::string_view text, const Bounds& b) {
  std::uint64_t bits = 0;
  for (std::string_view part : split(text, ',')) bits |= range(part, b);
  return bits;
}

std::uint64_t all(int min, int max) {
  std::uint64_t bits = 0;
  for (int v = min; v <= max; ++v) bits |= std::uint64_t{1} << v;
  return bits;
}

// Starts from midnight of every day, which is already @daily and @midnight, so their branch is
// empty; the others narrow or widen that.
CronSchedule descriptor(std::string_view d) {
  CronSchedule s;
  s.Minute = 1;  // minute 0
  s.Hour = 1;    // hour 0
  s.Day = all(1, 31);
  s.Month = all(1, 12);
  s.Weekday = all(0, 6);
  if (d == "@yearly" || d == "@annually") {
    s.Day = std::uint64_t{1} << 1;
    s.Month = std::uint64_t{1} << 1;
  } else if (d == "@monthly") {
    s.Day = std::uint64_t{1} << 1;
  } else if (d == "@weekly") {
    s.Weekday = 1;  // Sunday
  } else if (d == "@daily" || d == "@midnight") {
  } else if (d == "@hourly") {
    s.Hour = all(0, 23);
  } else {
    fail(fmt::format("unknown descriptor {}", util::quote(d)));
  }
  return s;
}

// A zone of the time-zone database installed with the system ("UTC" and
// "Local" always).
bool knownZone(std::string_view name) {
  if (name == "UTC" || name == "Local") return true;
  // The name is appended to the database directory: an absolute path would replace that directory,
  // and ".." would lead out of it.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  std::error_code ec;
  // With an error code, a failed lookup means an unknown zone instead of an exception.
  return std::filesystem::is_regular_file(std::filesystem::path("/usr/share/zoneinfo") / name, ec);
}

}  // namespace

CronSchedule parseCron(std::string_view schedule) {
  std::vector<std::string_view> parts = fields(schedule);
  std::string zone;
  if (!parts.empty() && (parts[0].starts_with("CRON_TZ=") || parts[0].starts_with("TZ="))) {
    const std::string_view name = parts[0].substr(parts[0].find('=') + 1);
    if (!knownZone(name)) fail(fmt::format("unknown time zone {}", util::quote(name)));
    zone = std::string(name);
    // Removed so that what follows has the same positions with and without a zone.
    parts.erase(parts.begin());
  }
  if (parts.empty()) fail("empty schedule");
  CronSchedule s;
  if (parts[0].starts_with("@")) {
    if (parts.size() > 1) fail(fmt::format("unexpected text after {}", util::quote(parts[0])));
    s = descriptor(parts[0]);
  } else {
    if (parts.size() != 5) {
      fail(fmt::format(
          "expected 5 fields (minute, hour, day of month, month, day of week), found {}",
          parts.size()));
    }
    s.Minute = field(parts[0], kFields[0]);
    s.Hour = field(parts[1], kFields[1]);
    s.Day = field(parts[2], kFields[2]);
    s.Month = field(parts[3], kFields[3]);
    s.Weekday = field(parts[4], kFields[4]);
    // "5-7" sets bits 5, 6 and 7 and ends as 0, 5 and 6; bit 7 exists until here so that a range
    // can end on Sunday.
    if (s.Weekday & (std::uint64_t{1} << 7)) {
      s.Weekday = (s.Weekday & ~(std::uint64_t{1} << 7)) | 1;
    }
  }
  s.Zone = std::move(zone);
  return s;
}

}  // namespace velmora::workflows
