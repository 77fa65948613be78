// The background work of the server: `RunJobs` starts the job queue's runner,
// the check of single-sign-on sessions and the scan for abandoned forms, and
// runs the hourly maintenance pass itself (retention, orphaned and temporary
// upload folders); `WaitJobs` bounds the wait for the queue at shutdown. The
// work of the other areas (the queue, the scan, the sessions, their purges)
// is theirs; this file only schedules it.
#include "server/background.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apierr/error.hpp"
#include "server/server.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "workflows/context.hpp"

namespace velmora::server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Upload folders younger than this are never touched: a submission may be
// writing into them right now.
constexpr auto kFolderAge = 1h;

// Runs `f` and logs what it throws under `what`: a background task never
// lets an exception end its thread.
template <class F>
void logFailure(std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    util::logf("{}: {}", what, e.what());
  }
}

// The last modification of `p` on the system clock, or nothing when it
// cannot be read.
std::optional<std::chrono::system_clock::time_point> modified(const fs::path& p) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t));
}

// The entries of a folder; nothing when it cannot be listed. Read whole
// before anything is removed from it.
std::vector<fs::directory_entry> entriesOf(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    out.push_back(*it);
  }
  return out;
}

}  // namespace

// ---- Schedules ----

BackgroundClock contextClock(const workflows::Context& ctx) {
  return {[] { return workflows::Clock::now(); },
          [ctx](workflows::Clock::time_point t) { return ctx.waitUntil(t); }};
}

void maintenanceLoop(const BackgroundClock& clock, const std::function<void()>& pass) {
  // The next pass counts from the end of the previous one, so a slow pass
  // never makes two passes follow each other closely.
  auto next = clock.now() + 60s;
  while (!clock.waitUntil(next)) {
    pass();
    next = clock.now() + 1h;
  }
}

void tickerLoop(const BackgroundClock& clock, workflows::Clock::duration period,
                const std::function<void()>& task) {
  auto next = clock.now() + period;
  while (!clock.waitUntil(next)) {
    task();
    next += period;
    const auto now = clock.now();
    while (next <= now) next += period;
  }
}

// ---- Starting and stopping ----

void Server::RunJobs(std::stop_token stop) {
  workflows::CancelContext background{workflows::Context()};
  const workflows::Context ctx = background.context();
  std::stop_callback onStop(stop, [&background] { background.cancel(); });
  const BackgroundClock clock = contextClock(ctx);

  std::vector<std::thread> tasks;
  // A task that cannot be started is logged; the others run all the same.
  auto start = [&tasks](std::string_view what, std::function<void()> f) {
    try {
      tasks.emplace_back([what, f = std::move(f)] { logFailure(what, f); });
      return true;
    } catch (const std::exception& e) {
      util::logf("{}: not started: {}", what, e.what());
      return false;
    }
  };

  // The queue runner returns once the context has ended and its running jobs
  // have finished; only then has the queue stopped.
  if (!start("job queue", [this, ctx] {
        logFailure("job queue", [&] { runQueue(ctx); });
        jobsDone.signal();
      })) {
    jobsDone.signal();
  }
  start("single sign-on check", [this, ctx] { SSOSessionChecker(ctx); });
  start("abandoned", [this, ctx, clock] {
    tickerLoop(clock, 60s, [&] { logFailure("abandoned", [&] { scanAbandoned(ctx); }); });
  });

  // Passes run only here, so two never overlap.
  maintenanceLoop(clock, [this] { logFailure("maintenance", [this] { maintenancePass(); }); });

  for (std::thread& t : tasks) t.join();
}

void Server::WaitJobs(std::chrono::steady_clock::duration maxWait) {
  if (!jobsDone.waitFor(maxWait)) {
    util::logf("shutdown: workflows still running after {}",
               util::durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(maxWait)));
  }
}

bool Server::WaitSender(std::chrono::steady_clock::time_point deadline) {
  if (sender.drain(deadline)) return true;
  util::logLine("shutdown: mails still being sent");
  return false;
}

// ---- Maintenance ----

void Server::maintenancePass() {
  // Each step runs whatever the steps before it met.
  const std::int64_t deleted = PurgeExpired();
  if (deleted > 0) util::logf("retention: {} submission(s) deleted", deleted);
  removeOrphanFiles();
  removeUploadTemps();
}

std::int64_t Server::PurgeExpired() {
  const auto at = now();
  const std::int64_t unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Every purge runs on its own and logs its own failure, so that one broken
  // table or form never holds up the others until an administrator notices.
  std::int64_t deleted = 0;
  std::map<std::int64_t, std::vector<std::string>> expired;
  logFailure("retention", [&] { expired = Store.ExpiredSubmissions(unixSeconds); });
  for (const auto& [formID, ids] : expired) {
    logFailure("retention", [&] {
      const std::vector<std::string> gone = Store.DeleteSubmissions(formID, ids, "retention", "");
      removeFiles(gone);
      deleted += static_cast<std::int64_t>(gone.size());
    });
  }
  logFailure("retention", [&] {
    const auto bound = at - std::chrono::days(30);
    Store.PurgeFlowData(
        std::chrono::duration_cast<std::chrono::milliseconds>(bound.time_since_epoch()).count());
  });
  logFailure("retention", [&] { purgeAutoBackups(); });
  logFailure("retention", [&] {
    const std::int64_t polls = purgePolls();
    if (polls > 0) util::logf("retention: {} scheduling poll(s) deleted", polls);
  });
  logFailure("retention", [&] {
    const std::int64_t bookings = purgeBookings();
    if (bookings > 0) util::logf("retention: {} booking(s) deleted", bookings);
  });
  return deleted;
}

void Server::removeOrphanFiles() {
  const fs::path files = fs::path(cfg.DataDir) / "files";
  const auto at = now();
  for (const fs::directory_entry& e : entriesOf(files)) {
    const std::string id = e.path().filename().string();
    std::error_code ec;
    // A link is never followed: only real folders named like an id count.
    if (!e.is_directory(ec) || e.is_symlink(ec) || !store::ValidID(id, "s_")) continue;
    const auto when = modified(e.path());
    if (!when || at - *when < kFolderAge) continue;
    // Only a submission that certainly does not exist loses its folder;
    // a store that cannot answer now leaves it for the next pass.
    try {
      if (!Store.FindSubmission(id)) removeFiles({id});
    } catch (const std::exception& err) {
      util::logf("files: checking submission {}: {}", id, err.what());
    }
  }
}

void Server::removeUploadTemps() {
  const auto at = now();
  // Submission uploads, library files and fonts each arrive under such a
  // name in their own folder; a crash mid-upload leaves one behind.
  for (const char* folder : {"files", "images", "fonts"}) {
    for (const fs::directory_entry& e : entriesOf(fs::path(cfg.DataDir) / folder)) {
      if (!e.path().filename().string().starts_with(".upload-")) continue;
      const auto when = modified(e.path());
      if (!when || at - *when <= kFolderAge) continue;
      std::error_code ignored;
      fs::remove_all(e.path(), ignored);
    }
  }
}

}  // namespace velmora::server
