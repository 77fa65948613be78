// The persistent job queue: workflow runs that must not run on the task that
// caused them become jobs, written to the host's storage before anything
// runs. The queue takes due jobs from there, runs each on the run loop with
// a bounded number of workers, and afterwards deletes the job, schedules it
// again with a growing back-off, or marks it dead. A run that fails further
// down the graph is continued by a new job at the failing node, so that the
// nodes before it do not run twice. Storage, the lookup of a workflow and
// the reporting of outcomes belong to the host (`QueueOptions`); the queue
// knows nothing of tables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "workflows/context.hpp"
#include "workflows/graph.hpp"
#include "workflows/run.hpp"
#include "workflows/values.hpp"

namespace velmora::workflows {

using WallClock = std::chrono::system_clock;

/// One queued run.
struct Job {
  /// 24 lower-case hexadecimal characters from 12 secure random bytes.
  std::string ID;
  /// The workflow, as the host names it.
  std::string Flow;
  /// Id of the node the run starts from.
  std::string Node;
  /// The message handed to that node.
  workflows::Msg Msg;
  /// Failed attempts so far (0 for a new job).
  int Attempt = 0;
  /// When the job is due.
  WallClock::time_point NextAt;
  /// When the job was made.
  WallClock::time_point Created;
  /// Error text of the last failed attempt; empty before the first.
  std::string LastError;
};

/// Persistence of jobs, supplied by the host. Every operation reports a
/// storage failure by throwing.
class JobStore {
 public:
  virtual ~JobStore() = default;
  /// Keeps the job with its `Attempt` and `LastError`, never returned by
  /// `Due` again.
  virtual void Dead(const Context& ctx, const Job& job) = 0;
  /// Removes the job.
  virtual void Delete(const Context& ctx, const std::string& id) = 0;
  /// The live jobs whose `NextAt` is not after `now`, earliest first, at
  /// most `limit`.
  virtual std::vector<Job> Due(const Context& ctx, WallClock::time_point now, int limit) = 0;
  /// Stores the job under its id with all fields, replacing an earlier
  /// version (also a dead one); it is live and due at `NextAt`.
  virtual void Save(const Context& ctx, const Job& job) = 0;
};

/// When a failed job is tried again.
struct RetryPolicy {
  /// Failed attempts after which a job is dead.
  int MaxAttempts = 0;
  /// The wait before the next attempt, by attempt.
  std::vector<std::chrono::nanoseconds> Backoff{};

  /// The wait after `attempt` failures: the `Backoff` entry at attempt − 1
  /// (the first one at least), the last entry beyond the list, 1 minute
  /// when the list is empty.
  std::chrono::nanoseconds wait(int attempt) const;
};

/// The policy of a queue given none: 6 attempts, retried after 1 min,
/// 5 min, 30 min, 2 h and 12 h.
RetryPolicy DefaultRetryPolicy();

/// What the host hands to `NewQueue`.
struct QueueOptions {
  /// Job storage; must outlive the queue.
  JobStore* Store = nullptr;
  /// The workflow's graph and the options of its runs; throws when the
  /// workflow cannot be run (marked permanent when retrying cannot help).
  std::function<std::pair<Graph, RunOptions>(const Context& ctx, const std::string& flow)>
      Resolve{};
  /// When to retry; `MaxAttempts` 0 or less means `DefaultRetryPolicy`.
  RetryPolicy Policy{};
  /// How many jobs run at the same time; 0 or less means 4.
  int Workers = 0;
  /// How often due jobs are looked for; 0 or less means 5 s.
  std::chrono::nanoseconds Poll{0};
  /// Called after each job's outcome is stored, with the job as stored, the
  /// result (null when the run did not start) and the error that kept it
  /// from starting.
  std::function<void(const Job& job, const Result* result, std::exception_ptr err)> OnResult{};
  /// The clock of due times; the system clock when empty.
  std::function<WallClock::time_point()> Now{};
};

/// What `Queue::Execute` gives its caller: whether the run ended within the
/// time-out, and its result when it ran (none when its workflow or start
/// node could not be found).
struct Executed {
  bool done = false;
  std::optional<workflows::Result> result{};
};

/// The job queue of one engine. Its tasks are threads of its own; the
/// destructor waits for every one of them.
class Queue {
 public:
  Queue(const Engine& engine, QueueOptions options);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  /// A job for `node` of `flow` with a new id and a copy of `msg`, attempt 0,
  /// made and due now by the queue's clock; not stored. A host that stores
  /// it itself beside other writes calls `Wake` afterwards.
  Job newJob(const std::string& flow, const std::string& node, const Msg& msg) const;

  /// Makes a job with `newJob`, saves it and wakes the runner. A storage
  /// failure is thrown and nothing is queued.
  Job Enqueue(const Context& ctx, const std::string& flow, const std::string& node, const Msg& msg);

  /// Wakes the runner for jobs that the host saved to the store itself (in
  /// a transaction of its own, beside other writes).
  void Wake() { poke(); }

  /// Runs one job at once on a task of its own, outside the worker limit,
  /// and waits at most `timeout`, or until `ctx` ends, for its outcome. A
  /// run that outlasts the wait goes on and is handled like any job. A
  /// failure to store the job is thrown.
  Executed Execute(const Context& ctx, const std::string& flow, const std::string& node,
                   const Msg& msg, std::chrono::nanoseconds timeout);

  /// The runner: passes over the due jobs at start, on every poll and when
  /// woken by a new job. Returns once `ctx` has ended and every running job
  /// (those of `Execute` too) has finished; it never cuts a run short.
  void Run(const Context& ctx);

  /// One pass over the due jobs with worker slots of its own; returns when
  /// the jobs it started have finished.
  void RunDue(const Context& ctx);

  /// The options after defaults.
  const QueueOptions& options() const { return o; }

 private:
  // The worker slots of one runner; counted under `sigMu`.
  struct Slots {
    int free = 0;
    int inUse = 0;
  };

  void poke();
  bool claim(const std::string& id, std::uint64_t passStart);
  void release(const std::string& id);
  // Starts the due jobs of one fetch; true when the fetch was full and
  // started some, so that more may be waiting already.
  bool dispatch(const Context& ctx, Slots& slots);
  std::optional<workflows::Result> process(const Context& ctx, Job& job);
  void retry(const Context& ctx, Job& job, const std::string& text, bool permanent);
  void report(const Job& job, const workflows::Result* result, std::exception_ptr err);
  void startTask(std::function<void()> body);
  void reapTasks();
  void waitTasks();
  WallClock::time_point now() const { return o.Now(); }

  const Engine& e;
  QueueOptions o;

  // `mu` guards the ids of running jobs and what a pass needs to tell a job
  // it fetched from one that has finished since.
  std::mutex mu;
  std::set<std::string> busy;
  std::uint64_t releases = 0;
  std::multiset<std::uint64_t> passes;
  std::unordered_map<std::string, std::uint64_t> releasedAt;

  // `sigMu` guards the wake signal, the worker slots of every runner and the
  // job tasks; `sig` announces any change of them.
  std::mutex sigMu;
  std::condition_variable sig;
  bool wake = false;
  int running = 0;
  std::list<std::thread> tasks;
  std::vector<std::thread::id> finished;
};

}  // namespace velmora::workflows
