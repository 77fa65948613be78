// Timing shared by the in-process benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmora::bench {

/// The median time of `rounds` calls of `f` in milliseconds, after one call
/// that warms up caches and is not counted.
template <class F>
double medianMS(int rounds, F&& f) {
  using Clock = std::chrono::steady_clock;
  f();
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace velmora::bench
