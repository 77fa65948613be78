// The one written form of a duration in log lines and error texts.
#pragma once

#include <chrono>
#include <string>

namespace velmora::util {

/// A duration written as "8s", "1m30s", "1h0m0s", "1.5s" or "250ms": hours,
/// minutes and seconds from one second on, below that the largest unit that
/// keeps a whole part (ms, µs, ns); "0s" for zero.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace velmora::util
