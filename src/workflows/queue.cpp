#include "workflows/queue.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "apierr/error.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "workflows/errors.hpp"

namespace velmora::workflows {
namespace {

using namespace std::chrono_literals;

std::string newJobID() { return util::hexLower(util::randomBytes(12)); }

WallClock::time_point after(WallClock::time_point t, std::chrono::nanoseconds d) {
  return t + std::chrono::duration_cast<WallClock::duration>(d);
}

// The steady time `d` from now, held below the clock's end.
Clock::time_point steadyAfter(std::chrono::nanoseconds d) {
  const Clock::time_point start = Clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return start;
  if (d >= Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(d);
}

// The hand-over of one `Execute` result. The task fills it without waiting
// for a reader, since the caller may have stopped waiting.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::optional<Result> result;
};

}  // namespace

// ---- policy and defaults ----

std::chrono::nanoseconds RetryPolicy::wait(int attempt) const {
  if (Backoff.empty()) return 1min;
  const std::size_t i = static_cast<std::size_t>(std::max(attempt - 1, 0));
  return i < Backoff.size() ? Backoff[i] : Backoff.back();
}

RetryPolicy DefaultRetryPolicy() { return RetryPolicy{6, {1min, 5min, 30min, 2h, 12h}}; }

std::unique_ptr<Queue> Engine::NewQueue(QueueOptions o) const {
  return std::make_unique<Queue>(*this, std::move(o));
}

Queue::Queue(const Engine& engine, QueueOptions options) : e(engine), o(std::move(options)) {
  // A policy without attempts is no policy: the whole default applies, not
  // a back-off list given beside it.
  if (o.Policy.MaxAttempts <= 0) o.Policy = DefaultRetryPolicy();
  if (o.Workers <= 0) o.Workers = 4;
  if (o.Poll <= std::chrono::nanoseconds::zero()) o.Poll = 5s;
  if (!o.Now) o.Now = [] { return WallClock::now(); };
}

Queue::~Queue() { waitTasks(); }

// ---- adding jobs ----

Job Queue::newJob(const std::string& flow, const std::string& node, const Msg& msg) const {
  const WallClock::time_point t = now();
  return Job{.ID = newJobID(),
             .Flow = flow,
             .Node = node,
             .Msg = CloneMsg(msg),
             .Attempt = 0,
             .NextAt = t,
             .Created = t,
             .LastError = {}};
}

Job Queue::Enqueue(const Context& ctx, const std::string& flow, const std::string& node,
                   const Msg& msg) {
  Job job = newJob(flow, node, msg);
  o.Store->Save(ctx, job);
  poke();
  return job;
}

Executed Queue::Execute(const Context& ctx, const std::string& flow, const std::string& node,
                        const Msg& msg, std::chrono::nanoseconds timeout) {
  Job job = newJob(flow, node, msg);
  // Claimed before it is stored, so that no pass picks it up meanwhile.
  {
    std::lock_guard l(mu);
    busy.insert(job.ID);
  }
  auto unclaim = [&] {
    std::lock_guard l(mu);
    busy.erase(job.ID);
  };
  try {
    o.Store->Save(ctx, job);
  } catch (...) {
    unclaim();
    throw;
  }

  auto box = std::make_shared<Handover>();
  try {
    startTask([this, box, jobCtx = ctx.withoutCancel(), job]() mutable {
      std::optional<Result> res;
      try {
        res = process(jobCtx, job);
      } catch (...) {
        util::logf("flow {}: job {}: {}", job.Flow, job.ID,
                   apierr::textOf(std::current_exception()));
      }
      {
        std::lock_guard l(box->mu);
        box->result = std::move(res);
        box->finished = true;
      }
      box->cv.notify_all();
      release(job.ID);
    });
  } catch (...) {
    // No task could be started: the job stays stored for the runner.
    unclaim();
    throw;
  }

  const Clock::time_point deadline = steadyAfter(timeout);
  // Declared before the lock, so that it is dropped after the lock is
  // released: dropping it waits for a callback that takes the lock.
  const AfterDone stop = ctx.afterDone([box] {
    { std::lock_guard l(box->mu); }
    box->cv.notify_all();
  });
  std::unique_lock l(box->mu);
  box->cv.wait_until(l, deadline, [&] { return box->finished || ctx.done(); });
  if (!box->finished) return Executed{};
  return Executed{.done = true, .result = std::move(box->result)};
}

void Queue::poke() {
  {
    std::lock_guard l(sigMu);
    wake = true;
  }
  sig.notify_all();
}

// ---- running due jobs ----

void Queue::Run(const Context& ctx) {
  Slots slots{.free = o.Workers, .inUse = 0};
  const AfterDone stop = ctx.afterDone([this] {
    { std::lock_guard l(sigMu); }
    sig.notify_all();
  });
  Clock::time_point tick = steadyAfter(o.Poll);
  while (true) {
    // A full fetch means a backlog (after a restart, or a burst): the next
    // pass follows at once instead of a tick later.
    const bool more = dispatch(ctx, slots);
    std::unique_lock l(sigMu);
    sig.wait_until(l, tick, [&] { return more || wake || ctx.done(); });
    if (ctx.done()) break;
    if (more || wake) {
      wake = false;
      continue;
    }
    // A tick that fell due during a long pass gives one pass at once; the
    // ones missed beyond it are dropped.
    tick = steadyAfter(o.Poll);
  }
  // Running jobs end by their own time limit, never by the runner's end.
  waitTasks();
}

void Queue::RunDue(const Context& ctx) {
  Slots slots{.free = o.Workers, .inUse = 0};
  const AfterDone stop = ctx.afterDone([this] {
    { std::lock_guard l(sigMu); }
    sig.notify_all();
  });
  dispatch(ctx, slots);
  {
    std::unique_lock l(sigMu);
    sig.wait(l, [&] { return slots.inUse == 0; });
  }
  reapTasks();
}

bool Queue::claim(const std::string& id, std::uint64_t passStart) {
  std::lock_guard l(mu);
  if (busy.contains(id)) return false;
  // A job that finished after this pass asked for the due jobs may have
  // been deleted or rescheduled since: what the pass holds of it is stale.
  const auto it = releasedAt.find(id);
  if (it != releasedAt.end() && it->second > passStart) return false;
  busy.insert(id);
  return true;
}

void Queue::release(const std::string& id) {
  std::lock_guard l(mu);
  busy.erase(id);
  ++releases;
  if (!passes.empty()) releasedAt[id] = releases;
}

bool Queue::dispatch(const Context& ctx, Slots& slots) {
  if (ctx.done()) return false;
  std::uint64_t passStart = 0;
  {
    std::lock_guard l(mu);
    passStart = releases;
    passes.insert(passStart);
  }
  struct PassEnd {
    Queue& q;
    std::uint64_t start;
    ~PassEnd() {
      std::lock_guard l(q.mu);
      q.passes.erase(q.passes.find(start));
      // What finished before the oldest pass in progress began is seen
      // fresh by every pass.
      if (q.passes.empty()) {
        q.releasedAt.clear();
        return;
      }
      std::erase_if(q.releasedAt,
                    [&](const auto& entry) { return entry.second <= *q.passes.begin(); });
    }
  } passEnd{*this, passStart};

  const int limit = 4 * o.Workers;
  std::vector<Job> jobs;
  try {
    jobs = o.Store->Due(ctx, now(), limit);
  } catch (...) {
    // The next tick tries again.
    return false;
  }

  int started = 0;
  for (Job& job : jobs) {
    if (!claim(job.ID, passStart)) continue;
    {
      std::unique_lock l(sigMu);
      sig.wait(l, [&] { return slots.free > 0 || ctx.done(); });
      if (ctx.done()) {
        l.unlock();
        std::lock_guard b(mu);
        busy.erase(job.ID);
        return false;
      }
      --slots.free;
      ++slots.inUse;
    }
    const std::string id = job.ID;
    const std::string flow = job.Flow;
    try {
      startTask([this, &slots, jobCtx = ctx.withoutCancel(), job = std::move(job)]() mutable {
        try {
          process(jobCtx, job);
        } catch (...) {
          util::logf("flow {}: job {}: {}", job.Flow, job.ID,
                     apierr::textOf(std::current_exception()));
        }
        release(job.ID);
        {
          std::lock_guard l(sigMu);
          ++slots.free;
          --slots.inUse;
        }
        sig.notify_all();
      });
    } catch (...) {
      // No task could be started: the job and the rest stay for a later
      // pass.
      util::logf("flow {}: job {}: {}", flow, id, apierr::textOf(std::current_exception()));
      {
        std::lock_guard b(mu);
        busy.erase(id);
      }
      {
        std::lock_guard l(sigMu);
        ++slots.free;
        --slots.inUse;
      }
      return false;
    }
    ++started;
  }
  return started > 0 && static_cast<int>(jobs.size()) >= limit;
}

// ---- one job ----

std::optional<Result> Queue::process(const Context& ctx, Job& job) {
  std::pair<Graph, RunOptions> resolved;
  try {
    resolved = o.Resolve(ctx, job.Flow);
  } catch (...) {
    const std::exception_ptr err = std::current_exception();
    retry(ctx, job, fmt::format("flow {}: {}", job.Flow, apierr::textOf(err)), IsPermanent(err));
    report(job, nullptr, err);
    return std::nullopt;
  }
  const auto& [graph, runOptions] = resolved;
  const auto& nodes = graph.nodes();
  const auto start =
      std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.ID == job.Node; });
  if (start == nodes.end()) {
    const std::string text = fmt::format("node {} no longer exists in flow {}", job.Node, job.Flow);
    retry(ctx, job, text, true);
    report(job, nullptr, std::make_exception_ptr(std::runtime_error(text)));
    return std::nullopt;
  }

  Result res = e.Execute(ctx, graph, *start, CloneMsg(job.Msg), runOptions);

  bool ownFailed = false;
  const Failure* unsaved = nullptr;
  for (const Failure& f : res.Failures) {
    if (f.Node == job.Node) {
      if (!ownFailed) retry(ctx, job, f.Error, !f.Retryable);
      ownFailed = true;
      continue;
    }
    // A failure that retrying cannot mend stays in the result alone.
    if (!f.Retryable) continue;
    try {
      Job next = newJob(job.Flow, f.Node, f.Msg ? *f.Msg : Msg(boost::json::object()));
      next.Attempt = 1;
      next.NextAt = after(next.Created, o.Policy.wait(1));
      next.LastError = f.Error;
      o.Store->Save(ctx, next);
    } catch (...) {
      util::logf("flow {}: job {}: the retry at node {} could not be saved, the job stays: {}",
                 job.Flow, job.ID, f.Node, apierr::textOf(std::current_exception()));
      if (!unsaved) unsaved = &f;
    }
  }
  if (!ownFailed) {
    if (unsaved) {
      // Deleting the job now would lose the delivery at the failed node;
      // the job runs again from its own node instead.
      retry(ctx, job, unsaved->Error, false);
    } else {
      try {
        o.Store->Delete(ctx, job.ID);
      } catch (...) {
        // The job stays and runs again; its outcome stands.
        util::logf("flow {}: job {}: the finished job could not be removed: {}", job.Flow, job.ID,
                   apierr::textOf(std::current_exception()));
      }
    }
  }
  report(job, &res, nullptr);
  return res;
}

void Queue::retry(const Context& ctx, Job& job, const std::string& text, bool permanent) {
  ++job.Attempt;
  job.LastError = text;
  try {
    if (permanent || job.Attempt >= o.Policy.MaxAttempts) {
      o.Store->Dead(ctx, job);
    } else {
      job.NextAt = after(now(), o.Policy.wait(job.Attempt));
      o.Store->Save(ctx, job);
    }
  } catch (...) {
    // The job stays as it was stored and runs again.
    util::logf("flow {}: job {}: the failed job could not be updated, it stays: {}", job.Flow,
               job.ID, apierr::textOf(std::current_exception()));
  }
}

void Queue::report(const Job& job, const Result* result, std::exception_ptr err) {
  if (o.OnResult) o.OnResult(job, result, std::move(err));
}

// ---- tasks ----

void Queue::startTask(std::function<void()> body) {
  reapTasks();
  std::lock_guard l(sigMu);
  ++running;
  try {
    tasks.emplace_back([this, body = std::move(body)] {
      body();
      {
        std::lock_guard done(sigMu);
        --running;
        finished.push_back(std::this_thread::get_id());
      }
      sig.notify_all();
    });
  } catch (...) {
    --running;
    throw;
  }
}

void Queue::reapTasks() {
  std::vector<std::thread> ended;
  {
    std::lock_guard l(sigMu);
    for (const std::thread::id id : finished) {
      const auto it = std::find_if(tasks.begin(), tasks.end(),
                                   [&](const std::thread& t) { return t.get_id() == id; });
      if (it == tasks.end()) continue;
      ended.push_back(std::move(*it));
      tasks.erase(it);
    }
    finished.clear();
  }
  for (std::thread& t : ended) t.join();
}

void Queue::waitTasks() {
  {
    std::unique_lock l(sigMu);
    sig.wait(l, [&] { return running == 0; });
  }
  reapTasks();
}

}  // namespace velmora::workflows
