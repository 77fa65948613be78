// The process-wide line logger: one line per event on standard error with the
// local date and time in front ("2026/12/16 05:22:16 message"), no levels.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace velmora::util {

/// Writes one line; a missing final line feed is added. Safe from any thread.
void logLine(std::string_view msg);

/// Formats with {fmt} and writes one line.
template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

/// Sends every following line (date, time and final line feed included) to
/// `sink` instead of standard error, for tests that read what was logged; an
/// empty function restores standard error. The sink is called under the
/// logger's lock, one line at a time.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace velmora::util
