#include "workflows/queue.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "util/log_capture.hpp"
#include "workflows/errors.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The wall clock of the queue, moved only by the test.
class FakeClock {
 public:
  WallClock::time_point now() const { return WallClock::time_point(WallClock::duration(ns_)); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<WallClock::rep> ns_{WallClock::duration(1'700'000'000s).count()};
};

// Jobs in memory, with failures on demand. Due jobs come in the order of
// their due time and then of their id, so that jobs due together come in no
// meaningful order, as from a table.
class MemStore : public JobStore {
 public:
  struct Stored {
    Job job;
    bool dead = false;
  };

  void Dead(const Context&, const Job& job) override {
    std::lock_guard l(mu_);
    jobs_[job.ID] = Stored{job, true};
  }
  void Delete(const Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    jobs_.erase(id);
  }
  std::vector<Job> Due(const Context&, WallClock::time_point now, int limit) override {
    std::lock_guard l(mu_);
    lastLimit_ = limit;
    if (failDue_) throw std::runtime_error("database is locked");
    std::vector<Job> out;
    for (const auto& [id, s] : jobs_) {
      if (!s.dead && s.job.NextAt <= now) out.push_back(s.job);
    }
    std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) {
      return std::tie(a.NextAt, a.ID) < std::tie(b.NextAt, b.ID);
    });
    if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
    return out;
  }
  void Save(const Context&, const Job& job) override {
    std::lock_guard l(mu_);
    if (failSave_ && failSave_(job)) throw std::runtime_error("disk full");
    jobs_[job.ID] = Stored{job, false};
  }

  std::vector<Stored> all() const {
    std::lock_guard l(mu_);
    std::vector<Stored> out;
    for (const auto& [id, s] : jobs_) out.push_back(s);
    return out;
  }
  void failSaveWhen(std::function<bool(const Job&)> f) {
    std::lock_guard l(mu_);
    failSave_ = std::move(f);
  }
  void failDue(bool on) {
    std::lock_guard l(mu_);
    failDue_ = on;
  }
  int lastLimit() const {
    std::lock_guard l(mu_);
    return lastLimit_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Stored> jobs_;
  std::function<bool(const Job&)> failSave_;
  bool failDue_ = false;
  int lastLimit_ = 0;
};

// Holds runs until it is opened, and watches how many run at once and how
// often each message ran.
class Gate {
 public:
  void pass(int n) {
    std::unique_lock l(mu_);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    ++runs_[n];
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --running_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (at most a minute, against a hang) until `pred` holds.
  bool await(const std::function<bool(int running, const std::map<int, int>& runs)>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return pred(running_, runs_); });
  }
  int maxRunning() const {
    std::lock_guard l(mu_);
    return maxRunning_;
  }
  std::map<int, int> runs() const {
    std::lock_guard l(mu_);
    return runs_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int maxRunning_ = 0;
  std::map<int, int> runs_;
};

// What `OnResult` was told.
struct Reported {
  Job job;
  std::optional<std::string> status;  // none when the run did not start
  std::string err;
};

int payloadN(const Msg& m) {
  const auto* n = lookupDotted(m, ".payload.n");
  return n ? static_cast<int>(n->to_number<double>()) : -1;
}

// The workflows of the tests, by flow name:
//  "1": a → b → c → d, where c is the flaky node;
//  "2": f alone, the flaky node;
//  "gate": g alone, held by the gate;
//  "work": w alone, a short piece of work;
//  "7": switched off; "down": its storage fails for now.
const std::map<std::string, std::string, std::less<>> kFlows = {
    {"1", R"({"nodes":[{"id":"a","type":"step"},{"id":"b","type":"step"},
                      {"id":"c","type":"flaky"},{"id":"d","type":"step"}],
              "wires":[{"from":"a","out":0,"to":"b"},{"from":"b","out":0,"to":"c"},
                       {"from":"c","out":0,"to":"d"}]})"},
    {"2", R"({"nodes":[{"id":"f","type":"flaky"}]})"},
    {"gate", R"({"nodes":[{"id":"g","type":"gate"}]})"},
    {"work", R"({"nodes":[{"id":"w","type":"work"}]})"},
};

class QueueTest : public ::testing::Test {
 protected:
  enum Mode { ok, retryable, permanent };

  QueueTest() {
    // Counts its calls by node and adds its id to the path of the payload.
    engine.Register(
        "step", NodeType{.Label = "Step", .Run = [this](workflows::Run&, const Node& n, Msg& m) {
                           count(n.ID);
                           auto& p = m.as_object()["payload"].as_object();
                           if (!p.contains("path")) p["path"] = bj::array();
                           p["path"].as_array().push_back(bj::string(n.ID));
                           return One(std::move(m));
                         }});
    engine.Register(
        "flaky", NodeType{.Label = "Flaky",
                          .Run = [this](workflows::Run&, const Node& n, Msg& m) -> OutputLists {
                            count(n.ID);
                            const auto boom = std::make_exception_ptr(std::runtime_error("boom"));
                            switch (mode.load()) {
                              case retryable:
                                std::rethrow_exception(Retryable(boom));
                              case permanent:
                                std::rethrow_exception(Permanent(boom));
                              default:
                                return One(std::move(m));
                            }
                          }});
    engine.Register("gate",
                    NodeType{.Label = "Gate", .Run = [this](workflows::Run&, const Node&, Msg& m) {
                               gate.pass(payloadN(m));
                               return One(std::move(m));
                             }});
    engine.Register("work",
                    NodeType{.Label = "Work", .Run = [this](workflows::Run&, const Node&, Msg& m) {
                               {
                                 std::lock_guard l(mu);
                                 maxWorking = std::max(maxWorking, ++working);
                                 ++workRuns[payloadN(m)];
                               }
                               std::this_thread::sleep_for(200us);
                               std::lock_guard l(mu);
                               --working;
                               return One(std::move(m));
                             }});
  }

  QueueOptions options() {
    return QueueOptions{
        .Store = &store,
        .Resolve =
            [](const Context&, const std::string& flow) {
              if (flow == "7") {
                std::rethrow_exception(Permanent(
                    std::make_exception_ptr(std::runtime_error("workflow is switched off"))));
              }
              if (flow == "down") throw std::runtime_error("database is locked");
              return std::pair{Parse(kFlows.at(flow)), RunOptions{.Timeout = 300s}};
            },
        .OnResult =
            [this](const Job& job, const Result* res, std::exception_ptr err) {
              std::lock_guard l(mu);
              reports.push_back(Reported{job, res ? std::optional(res->Status) : std::nullopt,
                                         err ? apierr::textOf(err) : ""});
              reported.notify_all();
            },
        .Now = [this] { return clock.now(); },
    };
  }

  void count(const std::string& node) {
    std::lock_guard l(mu);
    ++calls[node];
  }
  int callsOf(const std::string& node) {
    std::lock_guard l(mu);
    return calls[node];
  }
  std::vector<Reported> reportsSoFar() {
    std::lock_guard l(mu);
    return reports;
  }
  bool awaitReports(std::size_t n) {
    std::unique_lock l(mu);
    return reported.wait_for(l, 60s, [&] { return reports.size() >= n; });
  }
  static Msg msgOf(int n) { return bj::parse(R"({"payload":{"n":)" + std::to_string(n) + "}}"); }

  FakeClock clock;
  MemStore store;
  Engine engine = New({});
  std::atomic<Mode> mode{ok};
  Gate gate;

  std::mutex mu;
  std::condition_variable reported;
  std::map<std::string, int> calls;
  std::vector<Reported> reports;
  int working = 0;
  int maxWorking = 0;
  std::map<int, int> workRuns;
};

TEST(RetryPolicy, Wait) {
  struct Case {
    RetryPolicy policy;
    int attempt;
    std::chrono::nanoseconds want;
  };
  const RetryPolicy def = DefaultRetryPolicy();
  const Case cases[] = {
      {def, 0, 1min},
      {def, 1, 1min},
      {def, 2, 5min},
      {def, 3, 30min},
      {def, 4, 2h},
      {def, 5, 12h},
      {def, 9, 12h},
      {RetryPolicy{3, {10s}}, 3, 10s},
      {RetryPolicy{3, {}}, 1, 1min},
      {RetryPolicy{3, {}}, 4, 1min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.policy.Backoff.size() << " steps, attempt " << c.attempt);
    EXPECT_EQ(c.policy.wait(c.attempt), c.want);
  }
}

TEST_F(QueueTest, Defaults) {
  struct Case {
    const char* name;
    QueueOptions given;
    int wantMaxAttempts;
    std::size_t wantBackoff;
    int wantWorkers;
    std::chrono::nanoseconds wantPoll;
    int wantDueLimit;
  };
  QueueOptions backoffAlone = options();
  backoffAlone.Policy.Backoff = {10s};
  QueueOptions own = options();
  own.Policy = {3, {10s}};
  own.Workers = 2;
  own.Poll = 1s;
  QueueOptions negative = options();
  negative.Workers = -1;
  negative.Poll = -1s;
  const Case cases[] = {
      {"nothing given", options(), 6, 5, 4, 5s, 16},
      {"a back-off without attempts is dropped", backoffAlone, 6, 5, 4, 5s, 16},
      {"own values stay", own, 3, 1, 2, 1s, 8},
      {"below zero", negative, 6, 5, 4, 5s, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = engine.NewQueue(c.given);
    EXPECT_EQ(q->options().Policy.MaxAttempts, c.wantMaxAttempts);
    EXPECT_EQ(q->options().Policy.Backoff.size(), c.wantBackoff);
    EXPECT_EQ(q->options().Workers, c.wantWorkers);
    EXPECT_EQ(q->options().Poll, c.wantPoll);
    q->RunDue({});
    EXPECT_EQ(store.lastLimit(), c.wantDueLimit);
  }
  EXPECT_EQ(DefaultRetryPolicy().Backoff,
            (std::vector<std::chrono::nanoseconds>{1min, 5min, 30min, 2h, 12h}));
}

TEST_F(QueueTest, EnqueueStoresACopyDueNow) {
  const auto q = engine.NewQueue(options());
  Msg msg = msgOf(1);
  const Job job = q->Enqueue({}, "gate", "g", msg);
  msg.as_object()["payload"].as_object()["n"] = 2;

  const auto stored = store.all();
  ASSERT_EQ(stored.size(), 1u);
  const Job& s = stored[0].job;
  EXPECT_EQ(s.ID, job.ID);
  EXPECT_EQ(s.ID.size(), 24u);
  EXPECT_EQ(s.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.Flow, "gate");
  EXPECT_EQ(s.Node, "g");
  EXPECT_EQ(payloadN(s.Msg), 1);
  EXPECT_EQ(s.Attempt, 0);
  EXPECT_EQ(s.NextAt, clock.now());
  EXPECT_EQ(s.Created, clock.now());
  EXPECT_EQ(s.LastError, "");
  EXPECT_NE(q->Enqueue({}, "gate", "g", msg).ID, job.ID);
}

// A retryable failure at the third node files a job there; when it runs,
// the first two nodes do not run again. A permanent one files nothing.
TEST_F(QueueTest, FailureDownTheGraphContinuesAtThatNode) {
  struct Case {
    Mode failure;
    bool wantFiled;
  };
  for (const Case c : {Case{retryable, true}, Case{permanent, false}}) {
    SCOPED_TRACE(c.failure == retryable ? "retryable" : "permanent");
    calls.clear();
    const auto q = engine.NewQueue(options());
    mode = c.failure;
    const Job first = q->Enqueue({}, "1", "a", bj::parse(R"({"payload":{}})"));
    q->RunDue({});
    EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));

    auto stored = store.all();
    if (!c.wantFiled) {
      EXPECT_TRUE(stored.empty());
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    const Job& next = stored[0].job;
    EXPECT_NE(next.ID, first.ID);
    EXPECT_FALSE(stored[0].dead);
    EXPECT_EQ(next.Flow, "1");
    EXPECT_EQ(next.Node, "c");
    EXPECT_EQ(next.Attempt, 1);
    EXPECT_EQ(next.NextAt, clock.now() + 60s);
    EXPECT_EQ(next.Created, clock.now());
    EXPECT_EQ(next.LastError, "boom");
    EXPECT_EQ(next.Msg, bj::parse(R"({"payload":{"path":["a","b"]}})"));

    mode = ok;
    clock.advance(60s - 1ms);
    q->RunDue({});
    EXPECT_EQ(callsOf("c"), 1) << "ran before it was due";
    clock.advance(1ms);
    q->RunDue({});
    EXPECT_EQ(calls, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 2}, {"d", 1}}));
    EXPECT_TRUE(store.all().empty());
  }
}

// A node that keeps failing is retried by the policy's waits and is dead at
// the last attempt; a run that succeeds in between ends the job.
TEST_F(QueueTest, RetriesFollowThePolicy) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<std::chrono::nanoseconds> wantWaits;
    bool lastRunFails;
  };
  const Case cases[] = {
      {"default, dead after the sixth failure", {}, {1min, 5min, 30min, 2h, 12h}, true},
      {"default, the sixth run succeeds", {}, {1min, 5min, 30min, 2h, 12h}, false},
      {"one step of 10 s", {3, {10s}}, {10s, 10s}, true},
      {"no steps wait a minute", {3, {}}, {1min, 1min}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    QueueOptions o = options();
    o.Policy = c.policy;
    const auto q = engine.NewQueue(o);
    mode = retryable;
    const Job job = q->Enqueue({}, "2", "f", msgOf(1));
    for (std::size_t i = 0; i < c.wantWaits.size(); ++i) {
      q->RunDue({});
      auto stored = store.all();
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].job.ID, job.ID);
      EXPECT_FALSE(stored[0].dead);
      EXPECT_EQ(stored[0].job.Attempt, static_cast<int>(i) + 1);
      EXPECT_EQ(stored[0].job.NextAt, clock.now() + c.wantWaits[i]);
      EXPECT_EQ(stored[0].job.LastError, "boom");
      clock.advance(c.wantWaits[i] - 1ms);
      q->RunDue({});
      EXPECT_EQ(callsOf("f"), static_cast<int>(i) + 1) << "ran before it was due";
      clock.advance(1ms);
    }
    if (!c.lastRunFails) mode = ok;
    q->RunDue({});
    const int runs = static_cast<int>(c.wantWaits.size()) + 1;
    EXPECT_EQ(callsOf("f"), runs);
    const auto stored = store.all();
    if (!c.lastRunFails) {
      EXPECT_TRUE(stored.empty());
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].dead);
    EXPECT_EQ(stored[0].job.Attempt, runs);
    clock.advance(24h);
    q->RunDue({});
    EXPECT_EQ(callsOf("f"), runs) << "a dead job ran";
    store.Delete({}, job.ID);
  }
}

// What one run leaves of a job whose workflow, start node or own node fails,
// and what `OnResult` is told.
TEST_F(QueueTest, OutcomeOfAFailingJob) {
  struct Case {
    const char* name;
    std::string flow, node;
    Mode failure;
    bool wantDead;
    std::string wantLastError;
    std::optional<std::string> wantStatus;
    std::string wantErr;
  };
  const Case cases[] = {
      {"switched-off workflow", "7", "x", ok, true, "flow 7: workflow is switched off",
       std::nullopt, "workflow is switched off"},
      {"workflow that cannot be read now", "down", "x", ok, false, "flow down: database is locked",
       std::nullopt, "database is locked"},
      {"missing start node", "2", "zz", ok, true, "node zz no longer exists in flow 2",
       std::nullopt, "node zz no longer exists in flow 2"},
      {"permanent failure at its node", "2", "f", permanent, true, "boom", "error", ""},
      {"retryable failure at its node", "2", "f", retryable, false, "boom", "error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    mode = c.failure;
    const auto q = engine.NewQueue(options());
    const Job job = q->Enqueue({}, c.flow, c.node, msgOf(1));
    q->RunDue({});

    const auto stored = store.all();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].job.ID, job.ID);
    EXPECT_EQ(stored[0].dead, c.wantDead);
    EXPECT_EQ(stored[0].job.Attempt, 1);
    EXPECT_EQ(stored[0].job.LastError, c.wantLastError);
    if (!c.wantDead) {
      EXPECT_EQ(stored[0].job.NextAt, clock.now() + 1min);
    }

    const auto told = reportsSoFar();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].job.Attempt, 1);
    EXPECT_EQ(told[0].job.LastError, c.wantLastError);
    EXPECT_EQ(told[0].status, c.wantStatus);
    EXPECT_EQ(told[0].err, c.wantErr);
    store.Delete({}, job.ID);
  }
}

// When the job at the failed node cannot be saved, deleting the original
// would lose the delivery: it stays and runs again after the first wait.
TEST_F(QueueTest, UnsavedRetryKeepsTheJob) {
  const auto q = engine.NewQueue(options());
  mode = retryable;
  store.failSaveWhen([](const Job& j) { return j.Node == "c"; });
  const Job job = q->Enqueue({}, "1", "a", bj::parse(R"({"payload":{}})"));
  {
    const util::LogCapture log;
    q->RunDue({});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"flow 1: job " + job.ID +
                                                    ": the retry at node c could not be saved, "
                                                    "the job stays: disk full"});
  }

  auto stored = store.all();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].job.ID, job.ID);
  EXPECT_FALSE(stored[0].dead);
  EXPECT_EQ(stored[0].job.Node, "a");
  EXPECT_EQ(stored[0].job.Attempt, 1);
  EXPECT_EQ(stored[0].job.LastError, "boom");
  EXPECT_EQ(stored[0].job.NextAt, clock.now() + 1min);

  store.failSaveWhen({});
  mode = ok;
  clock.advance(1min);
  q->RunDue({});
  EXPECT_EQ(callsOf("d"), 1);
  EXPECT_TRUE(store.all().empty());
}

TEST_F(QueueTest, StorageFailuresOfEnqueueAndDue) {
  const auto q = engine.NewQueue(options());
  store.failSaveWhen([](const Job&) { return true; });
  EXPECT_THROW(q->Enqueue({}, "2", "f", msgOf(1)), std::runtime_error);
  EXPECT_THROW(q->Execute({}, "2", "f", msgOf(1), 1h), std::runtime_error);
  EXPECT_TRUE(store.all().empty());
  store.failSaveWhen({});

  q->Enqueue({}, "2", "f", msgOf(1));
  store.failDue(true);
  q->RunDue({});
  EXPECT_EQ(callsOf("f"), 0);
  store.failDue(false);
  q->RunDue({});
  EXPECT_EQ(callsOf("f"), 1);
}

// Ten due jobs and four workers: never more than four run, none twice, also
// while passes start over and over (a short poll, a new job waking the
// runner) as the first pass still waits for a slot.
TEST_F(QueueTest, TenJobsOnFourWorkers) {
  QueueOptions o = options();
  o.Poll = 1ms;
  const auto q = engine.NewQueue(o);
  for (int n = 0; n < 10; ++n) q->Enqueue({}, "gate", "g", msgOf(n));

  CancelContext runner({});
  std::thread run([&] { q->Run(runner.context()); });
  ASSERT_TRUE(gate.await([](int running, const auto&) { return running == 4; }));
  q->Enqueue({}, "gate", "g", msgOf(10));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(gate.maxRunning(), 4);
  EXPECT_EQ(gate.runs().size(), 4u);

  gate.open();
  ASSERT_TRUE(
      gate.await([](int running, const auto& runs) { return running == 0 && runs.size() == 11; }));
  runner.cancel();
  run.join();

  EXPECT_LE(gate.maxRunning(), 4);
  for (const auto& [n, times] : gate.runs()) EXPECT_EQ(times, 1) << "job " << n;
  EXPECT_TRUE(store.all().empty());
}

// Many short jobs added from two threads while the runner polls without
// pause: passes keep meeting jobs that finish under them.
TEST_F(QueueTest, ShortJobsRunOnceUnderChurn) {
  QueueOptions o = options();
  o.Poll = 1ms;
  const auto q = engine.NewQueue(o);
  CancelContext runner({});
  std::thread run([&] { q->Run(runner.context()); });
  constexpr int kJobs = 300;
  std::thread adders[2];
  for (int t = 0; t < 2; ++t) {
    adders[t] = std::thread([&, t] {
      for (int n = t; n < kJobs; n += 2) q->Enqueue({}, "work", "w", msgOf(n));
    });
  }
  for (auto& a : adders) a.join();
  for (int i = 0; i < 60'000 && !store.all().empty(); ++i) std::this_thread::sleep_for(1ms);
  runner.cancel();
  run.join();

  EXPECT_TRUE(store.all().empty());
  std::lock_guard l(mu);
  EXPECT_LE(maxWorking, 4);
  EXPECT_EQ(workRuns.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [n, times] : workRuns) EXPECT_EQ(times, 1) << "job " << n;
}

// A backlog found at start (jobs stored before the runner began, so no new
// job wakes it) drains pass after pass, not one fetch per poll.
TEST_F(QueueTest, ABacklogDrainsWithoutWaitingForThePoll) {
  QueueOptions o = options();
  o.Poll = 1h;
  const auto q = engine.NewQueue(o);
  constexpr int kJobs = 40;
  for (int n = 0; n < kJobs; ++n) {
    store.Save({}, Job{.ID = "job" + std::to_string(n),
                       .Flow = "work",
                       .Node = "w",
                       .Msg = msgOf(n),
                       .Attempt = 0,
                       .NextAt = clock.now(),
                       .Created = clock.now(),
                       .LastError = {}});
  }
  CancelContext runner({});
  std::thread run([&] { q->Run(runner.context()); });
  EXPECT_TRUE(awaitReports(kJobs));
  runner.cancel();
  run.join();
  EXPECT_TRUE(store.all().empty());
}

// The caller stops waiting at its time-out or when its context ends; the run
// goes on, is not started a second time by a pass, and is reported.
TEST_F(QueueTest, ExecuteReturnsAtTheTimeOutAndTheRunGoesOn) {
  const auto q = engine.NewQueue(options());
  const Executed waited = q->Execute({}, "gate", "g", msgOf(1), 20ms);
  EXPECT_FALSE(waited.done);
  EXPECT_FALSE(waited.result);

  CancelContext caller({});
  caller.cancel();
  const Executed left = q->Execute(caller.context(), "gate", "g", msgOf(2), 1h);
  EXPECT_FALSE(left.done);

  ASSERT_TRUE(gate.await([](int running, const auto&) { return running == 2; }));
  EXPECT_EQ(store.all().size(), 2u) << "a job was deleted before its run ended";
  q->RunDue({});
  EXPECT_EQ(gate.runs(), (std::map<int, int>{{1, 1}, {2, 1}}));
  EXPECT_TRUE(reportsSoFar().empty());

  gate.open();
  ASSERT_TRUE(awaitReports(2));
  for (const Reported& r : reportsSoFar()) EXPECT_EQ(r.status, "ok");
  EXPECT_TRUE(store.all().empty());

  const Executed done = q->Execute({}, "1", "a", bj::parse(R"({"payload":{}})"), 1h);
  EXPECT_TRUE(done.done);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->Status, "ok");
  EXPECT_EQ(callsOf("d"), 1);

  const Executed unresolved = q->Execute({}, "7", "x", msgOf(3), 1h);
  EXPECT_TRUE(unresolved.done);
  EXPECT_FALSE(unresolved.result);
  EXPECT_EQ(store.all().size(), 1u);  // the dead job of the switched-off workflow
}

// Ending the runner's context never cuts a running job short: `Run` returns
// only after the jobs of its passes and of `Execute` have ended, and until
// then they stay stored, so that a process that dies meanwhile finds them
// again at its next start.
TEST_F(QueueTest, RunWaitsForRunningJobsAtTheEnd) {
  const auto q = engine.NewQueue(options());
  CancelContext runner({});
  std::atomic<bool> returned{false};
  std::thread run([&] {
    q->Run(runner.context());
    returned = true;
  });
  q->Enqueue({}, "gate", "g", msgOf(1));
  q->Enqueue({}, "gate", "g", msgOf(2));
  EXPECT_FALSE(q->Execute({}, "gate", "g", msgOf(3), 0s).done);
  ASSERT_TRUE(gate.await([](int running, const auto&) { return running == 3; }));

  runner.cancel();
  q->Enqueue({}, "gate", "g", msgOf(4));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(store.all().size(), 4u);

  gate.open();
  run.join();
  EXPECT_TRUE(returned);
  const auto left = store.all();
  ASSERT_EQ(left.size(), 1u) << "the runner started a job after its end";
  EXPECT_EQ(payloadN(left[0].job.Msg), 4);
  EXPECT_EQ(gate.runs(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
}

}  // namespace
}  // namespace velmora::workflows
