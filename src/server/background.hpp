// The schedules of the server's background work: when the maintenance pass
// and the periodic tasks run. The work itself (the job queue's runner, the
// retention and the clean-up of upload folders) is `Server` methods in
// background.cpp. The schedules wait on a clock they are given, so that tests can
// drive them without waiting.
#pragma once

#include <chrono>
#include <functional>

#include "workflows/context.hpp"

namespace velmora::server {

/// The clock the background schedules read and wait on.
struct BackgroundClock {
  /// The current time.
  std::function<workflows::Clock::time_point()> now;
  /// Waits until the time given or until the background work ends; true
  /// when it has ended.
  std::function<bool(workflows::Clock::time_point)> waitUntil;
};

/// Steady time, with waits that end when `ctx` ends.
BackgroundClock contextClock(const workflows::Context& ctx);

/// Runs `pass` 60 seconds after the start and then one hour after the end of
/// the previous pass, until the clock reports the end. A pass that is running
/// when the end comes completes first.
void maintenanceLoop(const BackgroundClock& clock, const std::function<void()>& pass);

/// Runs `task` on every tick of `period`, the first one a period after the
/// start, until the clock reports the end. Ticks that pass while `task` runs
/// are dropped, so runs never pile up.
void tickerLoop(const BackgroundClock& clock, workflows::Clock::duration period,
                const std::function<void()>& task);

}  // namespace velmora::server
