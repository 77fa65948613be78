/*
 * Splits off the sign first so that the thresholds compare magnitudes, then writes one unit below
 * a second and a run of hours, minutes and seconds from there on.
 */
#include "util/duration.hpp"

#include <fmt/format.h>

namespace velmora::util {

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  std::string sign;
  if (d < nanoseconds::zero()) {
    sign = "-";
    d = -d;
  }
  if (d < seconds(1)) {
    if (d < microseconds(1)) return sign + fmt::format("{}ns", d.count());
    if (d < milliseconds(1)) return sign + fmt::format("{:g}µs", d.count() / 1e3);
    return sign + fmt::format("{:g}ms", d.count() / 1e6);
  }
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const auto rest = d - h - m;
  std::string out = sign;
  if (h.count() > 0) out += fmt::format("{}h", h.count());
  // Once hours are written, minutes follow even at zero: 3605 s gives 1h0m5s, while 65 s gives
  // 1m5s.
  if (h.count() > 0 || m.count() > 0) out += fmt::format("{}m", m.count());
  out += fmt::format("{:g}s", rest.count() / 1e9);
  return out;
}

}  // namespace velmora::util
