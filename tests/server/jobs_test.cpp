// Background work: the schedules on a clock the test drives, the bounded wait
// for the job queue at shutdown, the retention pass with its independent
// steps, and the clean-up of orphaned and temporary upload folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.hpp"
#include "server/background.hpp"
#include "server_testing.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"
#include "store/values.hpp"
#include "util/log_capture.hpp"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServerFixture;
using Clock = workflows::Clock;

// A clock that jumps to each time waited for; the background work "ends" at
// `horizon`.
struct FakeClock {
  Clock::time_point start{};
  Clock::time_point at{};
  Clock::time_point horizon{};

  BackgroundClock clock() {
    return {[this] { return at; },
            [this](Clock::time_point t) {
              if (t >= horizon) {
                at = horizon;
                return true;
              }
              at = std::max(at, t);
              return false;
            }};
  }
};

TEST(MaintenanceLoop, FirstPassAfterAMinuteThenAnHourAfterEachEnd) {
  struct Case {
    std::string name;
    Clock::duration horizon;
    std::vector<Clock::duration> wantStarts;
  };
  // Each pass takes ten minutes, so the next one starts 70 minutes after the
  // previous one did.
  const Case cases[] = {
      {"nothing in the first minute", 59s, {}},
      {"a minute, then an hour after each end", 4h, {1min, 71min, 141min, 211min}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock fake;
    fake.horizon = fake.start + c.horizon;
    std::vector<Clock::duration> starts;
    maintenanceLoop(fake.clock(), [&] {
      starts.push_back(fake.at - fake.start);
      fake.at += 10min;
    });
    EXPECT_EQ(starts, c.wantStarts);
  }
}

TEST(TickerLoop, DropsTicksMissedByASlowTask) {
  FakeClock fake;
  fake.horizon = fake.start + 6min;
  std::vector<Clock::duration> starts;
  tickerLoop(fake.clock(), 60s, [&] {
    starts.push_back(fake.at - fake.start);
    fake.at += 150s;
  });
  // 60 s + 150 s = 210 s: the ticks at 120 and 180 s are gone, 240 s is next.
  EXPECT_EQ(starts, (std::vector<Clock::duration>{60s, 240s}));
}

TEST(WaitJobs, GivesUpOnAHeldQueueWithALogLine) {
  testing::TestServer ts;
  util::LogCapture log;
  std::binary_semaphore release(0);
  // Stands for a queue runner whose job is still running.
  std::thread runner([&] {
    release.acquire();
    ts.server().jobsDone.signal();
  });
  ts.server().WaitJobs(20ms);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"shutdown: workflows still running after 20ms"});
  EXPECT_FALSE(ts.server().jobsDone.done());

  release.release();
  ts.server().WaitJobs(1h);
  runner.join();
  EXPECT_TRUE(ts.server().jobsDone.done());
  EXPECT_EQ(log.lines().size(), 1u);
}

constexpr std::int64_t kDay = 86400;

class Retention : public ServerFixture {
 protected:
  std::int64_t form(const std::string& key, int days, int partialDays) {
    const std::int64_t id = st->CreateForm(key, key, R"({"steps":[]})", "ann").ID;
    store::FormUpdate u;
    u.RetentionDays = days;
    u.PartialRetentionDays = partialDays;
    st->UpdateForm(id, u);
    return id;
  }
  // A submission stored `age` seconds before the fixture's clock.
  std::string submission(std::int64_t formID, std::int64_t age,
                         const std::string& status = "complete") {
    const std::int64_t now = clock.load();
    clock = now - age;
    store::Submission s = store::testing::newSubmission(formID, status);
    st->CreateSubmission(s);
    clock = now;
    return s.ID;
  }
  bool exists(const std::string& id) {
    try {
      st->GetSubmission(id);
      return true;
    } catch (const apierr::Error&) {
      return false;
    }
  }
  void rawSQL(const std::string& sql) {
    auto raw = store::testing::openRaw((dir_ / "velmora.db").string());
    raw.exec(sql);
  }
  std::int64_t countOf(const std::string& sql) {
    auto raw = store::testing::openRaw((dir_ / "velmora.db").string());
    return raw.execAndGet(sql).getInt64();
  }
  // One run and one dead job from before the 30 days of workflow data, and
  // one of each that stays: a recent run and a living job however old.
  void flowData() {
    const std::int64_t oldMS = (clock.load() - 31 * kDay) * 1000;
    const std::int64_t newMS = (clock.load() - kDay) * 1000;
    rawSQL(fmt::format(
        "INSERT INTO flow_runs (flow_id, trigger, status, started_at) VALUES "
        "(1, 'submit', 'ok', {0}), (1, 'submit', 'ok', {1});"
        "INSERT INTO flow_jobs (id, flow_id, node, msg, next_at, created_at, dead, dead_at) VALUES "
        "('j_dead', 1, 'n', '{{}}', {0}, {0}, 1, {0}), ('j_live', 1, 'n', '{{}}', {0}, {0}, 0, 0)",
        oldMS, newMS));
  }
};

TEST_F(Retention, DeletesWhatIsPastItsPeriodWithItsFolder) {
  const std::int64_t keep30 = form("keep30", 30, 30);
  const std::int64_t keepAll = form("keepall", 0, 30);
  const std::string old = submission(keep30, 30 * kDay + 1);
  const std::string young = submission(keep30, 29 * kDay);
  const std::string voted = submission(keep30, 400 * kDay);
  const std::string stalePartial = submission(keepAll, 31 * kDay, "partial");
  const std::string ancient = submission(keepAll, 400 * kDay);
  rawSQL(
      "INSERT INTO polls (id, token, name, timezone, created_at, updated_at) "
      "VALUES (1, 't', 'p', 'UTC', 0, 0);"
      "INSERT INTO poll_votes (id, poll_id, name, created_at, updated_at, submission_id) "
      "VALUES ('v_1', 1, 'n', 0, 0, '" +
      voted + "')");
  fs::create_directories(dir_ / "files" / old);
  std::ofstream(dir_ / "files" / old / "cv.pdf") << "pdf";

  util::LogCapture log;
  srv->maintenancePass();
  EXPECT_FALSE(exists(old));
  EXPECT_FALSE(exists(stalePartial));
  EXPECT_TRUE(exists(young));
  EXPECT_TRUE(exists(voted));
  EXPECT_TRUE(exists(ancient));
  EXPECT_FALSE(fs::exists(dir_ / "files" / old));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"retention: 2 submission(s) deleted"});

  const store::DeletionList gone = st->ListDeletions(keep30, 10);
  ASSERT_EQ(gone.Items.size(), 1u);
  EXPECT_EQ(gone.Items[0].SubmissionID, old);
  EXPECT_EQ(gone.Items[0].Reason, "retention");
  EXPECT_EQ(gone.Items[0].DeletedBy, "");

  // Nothing more to delete: no retention line.
  srv->maintenancePass();
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Retention, ABrokenFormHoldsUpNoOtherPurge) {
  const std::int64_t broken = form("broken", 30, 30);
  const std::int64_t fine = form("fine", 30, 30);
  const std::string stuck = submission(broken, 40 * kDay);
  const std::string expired = submission(fine, 40 * kDay);
  flowData();
  rawSQL(
      fmt::format("CREATE TRIGGER no_delete BEFORE DELETE ON submissions WHEN OLD.form_id = {} "
                  "BEGIN SELECT RAISE(ABORT, 'table is broken'); END",
                  broken));

  util::LogCapture log;
  EXPECT_EQ(srv->PurgeExpired(), 1);
  EXPECT_TRUE(exists(stuck));
  EXPECT_FALSE(exists(expired));
  EXPECT_EQ(countOf("SELECT COUNT(*) FROM flow_runs"), 1);
  EXPECT_EQ(countOf("SELECT COUNT(*) FROM flow_jobs WHERE id = 'j_live'"), 1);
  EXPECT_EQ(countOf("SELECT COUNT(*) FROM flow_jobs"), 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("retention: ")) << lines[0];
  EXPECT_NE(lines[0].find("table is broken"), std::string::npos) << lines[0];
}

TEST_F(Retention, UnreadableExpiryStillPurgesWorkflowData) {
  flowData();
  rawSQL("DROP TABLE poll_votes");
  util::LogCapture log;
  EXPECT_EQ(srv->PurgeExpired(), 0);
  EXPECT_EQ(countOf("SELECT COUNT(*) FROM flow_runs"), 1);
  EXPECT_EQ(countOf("SELECT COUNT(*) FROM flow_jobs WHERE id = 'j_live'"), 1);
  EXPECT_EQ(countOf("SELECT COUNT(*) FROM flow_jobs"), 1);
  // Date findings are listed with their kept vote counts, not their votes,
  // so only the step that reads the votes says what failed.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("retention: ")) << lines[0];
}

class UploadFolders : public Retention {
 protected:
  // Makes a folder (with a file in it) or a file under "files", last
  // modified `age` before the server's clock.
  fs::path make(const std::string& name, bool folder, std::chrono::seconds age,
                const std::string& under = "files") {
    const fs::path p = dir_ / under / name;
    fs::create_directories(dir_ / under);
    if (folder) {
      fs::create_directories(p);
      std::ofstream(p / "part") << "x";
    } else {
      std::ofstream(p) << "x";
    }
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(clock.load()));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(at - age));
    return p;
  }
};

TEST_F(UploadFolders, OnlyOldTemporaryAndOrphanedFoldersGo) {
  const std::string kept = submission(form("f", 0, 0), 0);
  struct Case {
    std::string name;
    bool folder;
    std::chrono::seconds age;
    bool wantKept;
  };
  const Case cases[] = {
      {".upload-young", true, 59min, true},
      {".upload-old", true, 61min, false},
      {".upload-file", false, 61min, false},
      {store::NewID("s_"), true, 61min, false},
      {store::NewID("s_"), true, 59min, true},
      {kept, true, 2h, true},
      {"tmp", true, 2h, true},
      {"s_ABCDEFGHIJKLMNOP", true, 2h, true},
      {store::NewID("s_"), false, 2h, true},
  };
  for (const auto& c : cases) make(c.name, c.folder, c.age);
  // Library files and fonts leave their temporary files beside their own.
  const fs::path oldImage = make(".upload-0123456789abcdef", false, 61min, "images");
  const fs::path youngFont = make(".upload-fedcba9876543210", false, 59min, "fonts");
  const fs::path oldFont = make(".upload-00000000ffffffff", false, 2h, "fonts");
  const fs::path image = make("17", false, 2h, "images");

  srv->maintenancePass();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir_ / "files" / c.name), c.wantKept);
  }
  EXPECT_FALSE(fs::exists(oldImage));
  EXPECT_TRUE(fs::exists(youngFont));
  EXPECT_FALSE(fs::exists(oldFont));
  EXPECT_TRUE(fs::exists(image));
}

TEST_F(UploadFolders, AStoreThatCannotAnswerLeavesTheFolder) {
  const fs::path orphan = make(store::NewID("s_"), true, 2h);
  rawSQL("ALTER TABLE submissions RENAME TO submissions_away");
  srv->removeOrphanFiles();
  EXPECT_TRUE(fs::exists(orphan));
}

}  // namespace
}  // namespace velmora::server
