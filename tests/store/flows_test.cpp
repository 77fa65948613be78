// The workflow store on a clock the tests move: change stamps and conflicts,
// the counts read with a workflow, jobs that die and live again, the capped
// run log, the scripts' values, the partial submissions an "abandoned" start
// node reports, and what goes with a workflow or a submission.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

// The fixture's store takes its time from `ms`, so time stands still unless a test assigns it. The
// builders `create`, `run` and `partial` write their rows at once, while `job` only fills a struct
// that the test then alters, saves or kills itself. Results are read back through the same store
// and compared with offsets from kStart. A row whose age comes from the clock is written with `ms`
// set back, and `ms` is restored before the reads that judge that age.
constexpr std::int64_t kStart = 1'800'000'000'123;  // Unix ms
// The 64-bit type carries products such as 90 * 24 * kHourMS, which is 7,776,000,000 and would
// overflow a 32-bit int.
constexpr std::int64_t kHourMS = 60 * 60 * 1000;

class FlowStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.file("velmora.db"));
    // The lambda loads `ms` on each call, so an assignment in a test takes effect at the store's
    // next look at the clock.
    store->Clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load()));
    };
  }

  // CreateFlow fills in the struct it is given: the tests take ID, CreatedAt and UpdatedAt from
  // the returned copy without reading the row.
  Flow create(const std::string& name, bool enabled = true) {
    Flow f;
    f.Name = name;
    f.Enabled = enabled;
    f.Graph.text = R"({"nodes":[],"wires":[]})";
    f.UpdatedBy = "ann";
    store->CreateFlow(f);
    return f;
  }

  // Saves nothing; the caller passes the result to SaveJob. Ids run job1, job2 and so on within
  // one test. A job has no other mention of its submission than the id nested in the message text,
  // so tests on submissions must pass one here.
  FlowJob job(std::int64_t flowID, const std::string& submissionID = "") {
    FlowJob j;
    j.ID = "job" + std::to_string(++made);
    j.FlowID = flowID;
    j.Node = "start";
    j.Msg.text = submissionID.empty() ? R"({"topic":"test"})"
                                      : R"({"payload":{},"submission":{"submission":{"id":")" +
                                            submissionID + R"("}},"topic":"submission"})";
    j.NextAt = ms;
    j.CreatedAt = ms;
    return j;
  }

  // The start time comes from the caller and not from the clock, so a run can be placed in the
  // past without moving `ms`.
  FlowRun run(std::int64_t flowID, const std::string& status, std::int64_t startedAt,
              const std::string& submissionID = "") {
    FlowRun r;
    r.FlowID = flowID;
    r.Trigger = "submission";
    r.Status = status;
    r.StartedAt = startedAt;
    r.SubmissionID = submissionID;
    store->AddRun(r);
    return r;
  }

  // A partial submission of the form last changed `agoSeconds` before now.
  Submission partial(std::int64_t formID, std::int64_t agoSeconds) {
    // The store stamps the submission while the clock is set back: with 3600 seconds it is dated
    // kStart - 3,600,000. Without the restore, the caller would go on in the past and the
    // submission would not look idle.
    const std::int64_t keep = ms;
    ms = keep - agoSeconds * 1000;
    Submission s = testing::newSubmission(formID, "partial");
    store->CreateSubmission(s);
    ms = keep;
    return s;
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // database file.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  std::atomic<std::int64_t> ms{kStart};
  int made = 0;
};

TEST_F(FlowStoreTest, SavesRaiseTheStampAndAStaleBaseConflicts) {
  Flow f = create("Orders");
  // CreatedAt is in whole seconds, 1,800,000,000 here, while UpdatedAt is in milliseconds. The odd
  // 123 at the end of kStart tells a truncated stamp from a full one.
  EXPECT_EQ(f.CreatedAt, kStart / 1000);
  EXPECT_EQ(f.UpdatedAt, kStart);

  // Two saves within the same millisecond still get rising stamps.
  f.Name = "Orders 2";
  // The second argument is the stamp the caller started from, and 0 skips the check. The new stamp
  // is written back into `f`, which is why the next save can pass f.UpdatedAt as its base.
  store->UpdateFlow(f, 0);
  EXPECT_EQ(f.UpdatedAt, kStart + 1);
  store->UpdateFlow(f, f.UpdatedAt);
  EXPECT_EQ(f.UpdatedAt, kStart + 2);

  Flow stale = f;
  stale.Name = "lost";
  try {
    // kStart is two saves behind the stored kStart + 2. The error carries the stored stamp, and
    // the reread below shows that neither name nor stamp was touched.
    store->UpdateFlow(stale, kStart);
    FAIL() << "no conflict";
  } catch (const ConflictError& e) {
    EXPECT_EQ(e.UpdatedAt, kStart + 2);
  }
  const Flow now = store->GetFlow(f.ID);
  EXPECT_EQ(now.Name, "Orders 2");
  EXPECT_EQ(now.UpdatedAt, kStart + 2);
  EXPECT_EQ(now.CreatedAt, kStart / 1000);
}

TEST_F(FlowStoreTest, MissingRowsAreNotFound) {
  const Flow kept = create("kept");
  Flow ghost;
  // `kept` is the only workflow, so the next id is free.
  ghost.ID = kept.ID + 1;
  // True only for an exception with the not-found code; a call that returns normally or fails with
  // another code gives false.
  auto notFound = [](auto f) {
    try {
      f();
    } catch (const std::exception& e) {
      return apierr::hasCode(e, ErrNotFound.Code);
    }
    return false;
  };
  EXPECT_TRUE(notFound([&] { store->GetFlow(ghost.ID); }));
  EXPECT_TRUE(notFound([&] { store->UpdateFlow(ghost, 0); }));
  EXPECT_TRUE(notFound([&] { store->DeleteFlow(ghost.ID); }));
  EXPECT_TRUE(notFound([&] { store->GetJob("nope"); }));
  EXPECT_TRUE(notFound([&] { store->GetRun(12345); }));
  EXPECT_EQ(store->ListFlows().size(), 1u);
}

TEST_F(FlowStoreTest, ListIsByNameIgnoringCaseThenID) {
  // Created first, "beta" has the lowest id and would lead if names did not decide. "Alpha" and
  // "alpha" tie once case is ignored, so their ids order them.
  create("beta");
  create("Alpha");
  create("alpha");
  std::vector<std::string> names;
  for (const Flow& f : store->ListFlows()) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
}

TEST_F(FlowStoreTest, FailedInADayCountsErrorsOnlyAndDeadJobsAreCounted) {
  const Flow f = create("Orders");
  // Of the five runs only this one counts: the next is an error but 25 hours old, and the other
  // three are recent but have another status. The "dead" run does not add to DeadJobs either,
  // which counts jobs.
  run(f.ID, "error", kStart - 23 * kHourMS);
  run(f.ID, "error", kStart - 25 * kHourMS);
  run(f.ID, "dead", kStart - kHourMS);
  run(f.ID, "retry", kStart - kHourMS);
  run(f.ID, "ok", kStart - kHourMS);
  FlowJob dead = job(f.ID);
  store->SaveJob(dead);
  store->KillJob(dead);
  store->SaveJob(job(f.ID));

  const Flow read = store->GetFlow(f.ID);
  EXPECT_EQ(read.Failed24h, 1);
  EXPECT_EQ(read.DeadJobs, 1);
  EXPECT_EQ(store->ListFlows().front().Failed24h, 1);
}

TEST_F(FlowStoreTest, AKilledJobSavedAgainLivesAndKeepsItsCreation) {
  const Flow f = create("Orders");
  FlowJob j = job(f.ID);
  store->SaveJob(j);
  // KillJob stores the changed fields too: the reread finds attempt 3, though SaveJob ran before
  // it was set.
  j.Attempt = 3;
  j.LastError = "boom";
  ms += 1000;
  store->KillJob(j);
  // An hour past its NextAt the job would be due if it were alive.
  EXPECT_TRUE(store->DueJobs(ms + kHourMS, 10).empty());
  FlowJob dead = store->GetJob(j.ID);
  EXPECT_TRUE(dead.Dead);
  EXPECT_EQ(dead.DeadAt, kStart + 1000);
  EXPECT_EQ(dead.Attempt, 3);

  j.CreatedAt = ms;  // a later creation time is not taken over
  j.NextAt = ms + 5;
  store->SaveJob(j);
  const FlowJob alive = store->GetJob(j.ID);
  EXPECT_FALSE(alive.Dead);
  EXPECT_EQ(alive.DeadAt, 0);
  EXPECT_EQ(alive.CreatedAt, kStart);
  EXPECT_EQ(alive.NextAt, kStart + 1005);
  // The clock stands at kStart + 1000 and NextAt at kStart + 1005: not yet due now, due at exactly
  // its own time.
  EXPECT_TRUE(store->DueJobs(ms, 10).empty());
  EXPECT_EQ(store->DueJobs(ms + 5, 10).size(), 1u);
}

TEST_F(FlowStoreTest, TheRunLogKeepsTheNewest500OfEachWorkflow) {
  const Flow a = create("a");
  const Flow b = create("b");
  // This run is older than those of `a`, so a cap counted over all workflows would drop it first.
  const FlowRun firstB = run(b.ID, "ok", kStart);
  const FlowRun firstA = run(a.ID, "ok", kStart);
  const FlowRun secondA = run(a.ID, "ok", kStart);
  // 498 runs, which with firstA and secondA make exactly 500. They share one start time, so only
  // the order of insertion tells old from new.
  for (int i = 2; i < 500; ++i) run(a.ID, "ok", kStart);
  EXPECT_EQ(store->ListRuns(a.ID, 1000).size(), 500u);

  run(a.ID, "ok", kStart);  // the 501st
  const auto runs = store->ListRuns(a.ID, 1000);
  ASSERT_EQ(runs.size(), 500u);
  // Runs are listed newest first, so the last one is the oldest kept: firstA has gone and secondA
  // has moved to the end.
  EXPECT_EQ(runs.back().ID, secondA.ID);
  EXPECT_THROW(store->GetRun(firstA.ID), apierr::Error);
  EXPECT_EQ(store->GetRun(firstB.ID).Logs.text, "[]");
  EXPECT_EQ(store->ListRuns(b.ID, 10).size(), 1u);
}

TEST_F(FlowStoreTest, ScriptValuesPerWorkflow) {
  const Flow a = create("a");
  const Flow b = create("b");
  EXPECT_EQ(store->FlowKVGet(a.ID, "n"), std::nullopt);
  store->FlowKVSet(a.ID, "n", "1");
  store->FlowKVSet(a.ID, "n", "2");
  store->FlowKVSet(a.ID, "B", "x");
  store->FlowKVSet(b.ID, "n", "other");
  EXPECT_EQ(store->FlowKVGet(a.ID, "n"), "2");
  EXPECT_EQ(store->FlowKVKeys(a.ID), (std::vector<std::string>{"B", "n"}));
  store->FlowKVDelete(a.ID, "n");
  // Deleting a key that was never set is no error.
  store->FlowKVDelete(a.ID, "never");
  EXPECT_EQ(store->FlowKVKeys(a.ID), (std::vector<std::string>{"B"}));
  EXPECT_EQ(store->FlowKVGet(b.ID, "n"), "other");
}

TEST_F(FlowStoreTest, AbandonedCandidatesFromTheirMinutesForOneDay) {
  const std::int64_t form = store->CreateForm("contact", "Contact", "{}", "ann").ID;
  const std::int64_t other = store->CreateForm("other", "Other", "{}", "ann").ID;
  const Flow f = create("Abandoned");
  const Flow g = create("Elsewhere");
  struct Case {
    const char* name;
    std::int64_t formID;
    std::int64_t agoSeconds;
    const char* status;
    bool listed;
  };
  // The window opens at 30 minutes, 1800 seconds, inclusive, and closes a day later at 88,200
  // seconds, exclusive: 88,199 is still listed. The last case lies well inside it, so its status
  // alone keeps it out.
  const Case cases[] = {
      {"exactly the minutes", form, 30 * 60, "partial", true},
      {"a second short", form, 30 * 60 - 1, "partial", false},
      {"just under a day beyond", form, 30 * 60 + 86400 - 1, "partial", true},
      {"a day beyond", form, 30 * 60 + 86400, "partial", false},
      {"complete", form, 3600, "complete", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t keep = ms;
    ms = keep - c.agoSeconds * 1000;
    Submission s = testing::newSubmission(c.formID, c.status);
    store->CreateSubmission(s);
    ms = keep;
    const auto got = store->AbandonedCandidates(f.ID, "n1", form, 30, 100);
    const bool listed =
        std::any_of(got.begin(), got.end(), [&](const Submission& x) { return x.ID == s.ID; });
    EXPECT_EQ(listed, c.listed);
    // Removed so that later cases, and the exact lists below, see only their own submissions.
    store->DeleteSubmissions(c.formID, {s.ID}, "test", "");
  }

  // Longest idle first; the form filter; a mark hides it for that node only.
  const Submission older = partial(form, 3600);
  const Submission newer = partial(form, 1800);
  const Submission elsewhere = partial(other, 3600);
  auto ids = [&](std::int64_t flowID, const std::string& node, std::int64_t formID) {
    std::vector<std::string> out;
    for (const Submission& s : store->AbandonedCandidates(flowID, node, formID, 30, 100)) {
      out.push_back(s.ID);
    }
    return out;
  };
  EXPECT_EQ(ids(f.ID, "n1", form), (std::vector<std::string>{older.ID, newer.ID}));
  // Form id 0 means any form, so the one in `other` joins the two.
  EXPECT_EQ(ids(f.ID, "n1", 0).size(), 3u);
  store->MarkAbandoned(f.ID, "n1", older.ID);
  // Marking twice is allowed and changes nothing.
  store->MarkAbandoned(f.ID, "n1", older.ID);
  EXPECT_EQ(ids(f.ID, "n1", form), (std::vector<std::string>{newer.ID}));
  EXPECT_EQ(ids(f.ID, "n2", form).size(), 2u);
  EXPECT_EQ(ids(g.ID, "n1", form).size(), 2u);
  EXPECT_EQ(ids(f.ID, "n1", other), (std::vector<std::string>{elsewhere.ID}));
}

TEST_F(FlowStoreTest, ASubmissionTakesItsRunsJobsAndMarksAlong) {
  const Flow f = create("Orders");
  const std::int64_t form = store->CreateForm("contact", "Contact", "{}", "ann").ID;
  const std::string gone = partial(form, 3600).ID, kept = partial(form, 3600).ID;
  for (const std::string& id : {gone, kept}) {
    store->SaveJob(job(f.ID, id));
    run(f.ID, "ok", kStart, id);
    store->MarkAbandoned(f.ID, "n1", id);
  }
  store->DeleteFlowDataFor({"", gone});
  const auto jobs = store->FlowJobs(f.ID);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs.front().Msg.text.find(kept), std::string::npos);
  const auto runs = store->ListRuns(f.ID, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs.front().SubmissionID, kept);
  // Only the mark of `gone` went, so only it is a candidate again.
  const auto again = store->AbandonedCandidates(f.ID, "n1", form, 30, 100);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.front().ID, gone);

  // Takes jobs, runs and marks, but not submissions: with the marks gone, both are candidates
  // again.
  store->DeleteFlow(f.ID);
  EXPECT_TRUE(store->FlowJobs(f.ID).empty());
  EXPECT_TRUE(store->ListRuns(f.ID, 10).empty());
  EXPECT_EQ(store->AbandonedCandidates(f.ID, "n1", form, 30, 100).size(), 2u);
}

TEST_F(FlowStoreTest, PurgeKeepsLivingJobsOfAnyAge) {
  const Flow f = create("Orders");
  FlowJob old = job(f.ID);
  // Due 90 days ago yet never killed, so the purge must leave it.
  old.NextAt = kStart - 90 * 24 * kHourMS;
  store->SaveJob(old);
  // The job is killed at this clock, which puts its DeadAt, like the run's start, 10 days beyond
  // the 30-day limit.
  ms = kStart - 40 * 24 * kHourMS;
  FlowJob dead = job(f.ID);
  store->SaveJob(dead);
  store->KillJob(dead);
  run(f.ID, "ok", ms);
  ms = kStart;
  run(f.ID, "ok", ms);
  // The result counts deleted rows of both kinds: one dead job and one run.
  EXPECT_EQ(store->PurgeFlowData(kStart - 30 * 24 * kHourMS), 2);
  const auto jobs = store->FlowJobs(f.ID);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.front().ID, old.ID);
  EXPECT_EQ(store->ListRuns(f.ID, 10).size(), 1u);
}

}  // namespace
}  // namespace velmora::store
