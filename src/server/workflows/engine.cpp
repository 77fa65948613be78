// The workflow engine bound to this program: the engine with the program's
// node kinds, the queue's storage, resolver and result hook, the scripts'
// key-value store, outbound web requests and mail for runs, and the
// background runner of the queue. Which events start workflows is
// triggers.cpp; the node kinds' work for connected apps and live calls
// belongs to those areas.
#include "server/workflows/engine.hpp"

#include <fmt/format.h>

#include "apierr/error.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "safenet/clients.hpp"
#include "server/mail/send.hpp"
#include "server/server.hpp"
#include "server/submissions/live_key.hpp"
#include "store/store.hpp"
#include "util/decimal.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "workflows/context.hpp"
#include "workflows/custom.hpp"
#include "workflows/errors.hpp"
#include "workflows/queue.hpp"
#include "workflows/run.hpp"
#include "workflows/values.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Connects the generic workflow engine to this server's storage, mail and web requests. Jobs are
// converted on their way to and from the job table, resolveFlow loads the graph and the run
// options for a job, and onFlowResult records the outcome in the run log. Failures that should not
// be tried again go through throwPermanent. The topic "filling" in a message marks a live run,
// which gets no stored retry, no dead job and no log entry on success. onFlowResult reads the
// stored job to tell a retry from a dead job, so its entry depends on what the queue has saved by
// then.
constexpr auto kRunTime = 300s;
// A run with a visitor waiting for its answer.
constexpr auto kLiveRunTime = 15s;
// 10,485,760 bytes for one response. The error text in flowFetch repeats the limit as 10 MB, so
// the two change together.
constexpr std::size_t kMaxFetchBody = 10 * 1024 * 1024;
// In seconds, and lower than the 15 seconds that kLiveRunTime gives the whole run.
constexpr std::int64_t kMaxFillingTimeout = 10;

// Cuts off anything finer than a millisecond, so a job that is stored and read back may carry a
// slightly earlier time than before.
std::int64_t toMS(workflows::WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

workflows::WallClock::time_point fromMS(std::int64_t ms) {
  return workflows::WallClock::time_point(std::chrono::milliseconds(ms));
}

// A member of a JSON object as text, or "".
std::string textAt(const bj::value& v, std::string_view key) {
  // Each kind of miss gives the same empty text: no object, no such key, or a value that is not a
  // string. A number 5 therefore reads as "", not as "5".
  if (!v.is_object()) return "";
  const auto* m = v.get_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : "";
}

// The topic lives only inside the message, so a live run is recognised as long as its message
// keeps that member.
std::string topicOf(const workflows::Msg& msg) { return textAt(msg, "topic"); }

// "payload" → "submission" → "id" of a message, or "".
std::string payloadSubmission(const workflows::Msg& msg) {
  // Each level is tested before the next is opened, since a message may have any shape:
  // {"payload":{"submission":{"id":"a1"}}} gives "a1", and a payload that is plain text gives "".
  if (!msg.is_object()) return "";
  const auto* payload = msg.get_object().if_contains("payload");
  if (payload == nullptr || !payload->is_object()) return "";
  const auto* sub = payload->get_object().if_contains("submission");
  return sub == nullptr ? "" : textAt(*sub, "id");
}

// Because this never returns, code after a failed check, such as the use of *id in resolveFlow, is
// reached only when the value exists.
[[noreturn]] void throwPermanent(std::exception_ptr cause) {
  std::rethrow_exception(workflows::Permanent(std::move(cause)));
}

// The settings check of the four connection kinds: two settings, each
// required.
std::function<void(const workflows::Engine&, const workflows::Node&)> requires2(
    std::string first, std::string second) {
  // The names are captured by value, because the returned check outlives this call. They are
  // tested in the given order and the first empty one decides the error, for example
  // "connectionMissing".
  return [first, second](const workflows::Engine& e, const workflows::Node& n) {
    for (const std::string& key : {first, second}) {
      if (n.Str(key).empty()) throw e.NodeError(n, key + "Missing", key + " missing");
    }
  };
}

}  // namespace

// ---- Conversions and adapters ----

store::FlowJob toFlowJob(const workflows::Job& job) {
  // The queue names workflows by text and the table by number: "12" becomes 12. Both this check
  // and the one on the message throw before a caller has written anything.
  const auto id = util::decimal<std::int64_t>(job.Flow);
  if (!id) throw std::runtime_error("workflow id " + job.Flow + " is not a number");
  const auto text = workflows::JSONText(job.Msg);
  if (!text) throw std::runtime_error("the message cannot be written as JSON");
  store::FlowJob out;
  out.ID = job.ID;
  out.FlowID = *id;
  out.Node = job.Node;
  out.Msg.text = *text;
  out.Attempt = job.Attempt;
  out.NextAt = toMS(job.NextAt);
  out.CreatedAt = toMS(job.Created);
  out.LastError = job.LastError;
  return out;
}

workflows::Job fromFlowJob(const store::FlowJob& job) {
  boost::system::error_code ec;
  bj::value msg = json::parse(job.Msg.text, ec);
  // A damaged message becomes an empty object instead of an exception, so one bad row does not
  // stop Due from returning the others. Such a job has an empty topic.
  if (ec || !msg.is_object()) msg = bj::object();
  return workflows::Job{.ID = job.ID,
                        .Flow = std::to_string(job.FlowID),
                        .Node = job.Node,
                        .Msg = std::move(msg),
                        .Attempt = job.Attempt,
                        .NextAt = fromMS(job.NextAt),
                        .Created = fromMS(job.CreatedAt),
                        .LastError = job.LastError};
}

// A live job is deleted by its id alone, without the conversion that could throw on its workflow
// id or message.
void jobStore::Dead(const workflows::Context&, const workflows::Job& job) {
  // A live run is never kept for an administrator to start again.
  if (topicOf(job.Msg) == "filling") {
    st.DeleteJob(job.ID);
    return;
  }
  st.KillJob(toFlowJob(job));
}

void jobStore::Delete(const workflows::Context&, const std::string& id) { st.DeleteJob(id); }

// Keeps the order in which the store returns the jobs and leaves the limit to the store.
std::vector<workflows::Job> jobStore::Due(const workflows::Context&,
                                          workflows::WallClock::time_point now, int limit) {
  std::vector<workflows::Job> out;
  for (const store::FlowJob& j : st.DueJobs(toMS(now), limit)) out.push_back(fromFlowJob(j));
  return out;
}

// A live job at attempt 0 is stored like any other. From attempt 1 on, saving it means deleting
// its row, which onFlowResult then finds gone.
void jobStore::Save(const workflows::Context&, const workflows::Job& job) {
  // A live run is never retried, not at its own node nor at a later one.
  if (job.Attempt > 0 && topicOf(job.Msg) == "filling") {
    st.DeleteJob(job.ID);
    return;
  }
  st.SaveJob(toFlowJob(job));
}

// Each call passes the workflow id along with the key, so two workflows can use the same key
// without sharing a value.
void flowKV::Delete(const std::string& key) { st.FlowKVDelete(id, key); }
std::optional<std::string> flowKV::Get(const std::string& key) { return st.FlowKVGet(id, key); }
std::vector<std::string> flowKV::Keys() { return st.FlowKVKeys(id); }
void flowKV::Set(const std::string& key, const std::string& value) { st.FlowKVSet(id, key, value); }

void validateFilling(const workflows::Engine& e, const workflows::Node& n) {
  if (n.Str("form").empty()) throw e.NodeError(n, "formMissing", "form missing");
  const std::string on = n.Str("on");
  // Each choice requires its own companion setting: "step" needs a step and "field" needs a field.
  // Any other text, including an empty one, is refused.
  if (on == "step") {
    if (n.Str("step").empty()) throw e.NodeError(n, "stepMissing", "step missing");
  } else if (on == "field") {
    if (n.Str("field").empty()) throw e.NodeError(n, "fieldMissing", "field missing");
  } else {
    throw e.NodeError(n, "onInvalid",
                      "choose when the workflow runs: after a step or when a field changes");
  }
  const auto* timeout = n.Config.if_contains("timeout");
  // The time limit is optional: leaving it out or setting it to null passes.
  if (timeout == nullptr || timeout->is_null()) return;
  // The fallback of -1 lies outside the accepted range, so falling back to it leads to an error
  // and is not taken for a limit.
  const std::int64_t t = n.Num("timeout", -1);
  if (t < 0 || t > kMaxFillingTimeout) {
    throw e.NodeError(
        n, "timeoutInvalid",
        fmt::format("the time limit must be between 1 and {} seconds", kMaxFillingTimeout),
        {"max", kMaxFillingTimeout});
  }
}

// ---- The engine ----

workflows::Engine Server::newFlowEngine() {
  // The longest delay is tied to kRunTime, so changing the run time moves both.
  workflows::Engine e = workflows::New(workflows::Options{.MaxDelay = kRunTime, .HookPrefix = {}});
  // Wraps a member function so that the engine can call it like a free one. The callable keeps a
  // pointer to this server, so the engine must not be used after the server is gone.
  auto run = [this](workflows::OutputLists (Server::*m)(workflows::Run&, const workflows::Node&,
                                                        workflows::Msg&)) {
    return [this, m](workflows::Run& r, const workflows::Node& n, workflows::Msg& msg) {
      return (this->*m)(r, n, msg);
    };
  };
  // For start nodes that have neither settings to check nor work to run. "filling" and "abandoned"
  // are spelled out below because they need a settings check.
  auto start = [](std::string label) {
    return workflows::NodeType{.Label = std::move(label), .Trigger = true};
  };
  // A kind registered here must also be named in allowedFlowNodes before a stored workflow may
  // contain it, and the size of that set has to grow with it.
  e.Register("cms-item", {.Label = "Pagewell: create entry",
                          .Validate = requires2("connection", "collection"),
                          .Run = run(&Server::runCMSItem)});
  e.Register("cms-file", {.Label = "Pagewell: store file",
                          .Validate = requires2("connection", "file"),
                          .Run = run(&Server::runCMSFile)});
  e.Register("tbu-record", {.Label = "Tabulo: create record",
                            .Validate = requires2("connection", "table"),
                            .Run = run(&Server::runTBURecord)});
  e.Register("tbu-file", {.Label = "Tabulo: store file",
                          .Validate = requires2("connection", "file"),
                          .Run = run(&Server::runTBUFile)});
  e.Register("submission", start("Submission received"));
  e.Register("partial", start("Partial saved"));
  e.Register("filling", {.Label = "While filling", .Trigger = true, .Validate = validateFilling});
  e.Register("form-answer", {.Label = "Answer form", .Run = run(&Server::runFormAnswer)});
  e.Register("submission-changed", start("Submission changed"));
  e.Register("poll-vote", start("Vote cast"));
  e.Register("poll-vote-changed", start("Vote changed"));
  e.Register("poll-fixed", start("Date fixed"));
  e.Register("booking-created", start("Booking received"));
  e.Register("booking-moved", start("Booking moved"));
  e.Register("booking-cancelled", start("Booking cancelled"));
  e.Register("abandoned",
             {.Label = "Form abandoned", .Trigger = true, .Validate = validateAbandoned});
  return e;
}

// ---- Resolving a job's workflow ----

std::pair<workflows::Graph, workflows::RunOptions> Server::resolveFlow(
    const workflows::Context& ctx, const std::string& flow) {
  // The faults found by the checks below are permanent: an unreadable id, a missing workflow, one
  // that is switched off and a graph that does not parse. None of them should lead to a retry.
  const auto id = util::decimal<std::int64_t>(flow);
  if (!id) {
    throwPermanent(std::make_exception_ptr(
        std::runtime_error("workflow id " + util::quote(flow) + " is not a number")));
  }
  // An exception from the store itself is not wrapped, so a failed read stays apart from a
  // workflow that does not exist.
  const std::optional<store::Flow> found = Store.FindFlow(*id);
  if (!found) {
    throwPermanent(std::make_exception_ptr(apierr::wrap(
        fmt::format("workflow {}: ", *id), std::make_exception_ptr(store::ErrNotFound))));
  }
  const store::Flow& f = *found;
  // Read when the job is resolved, not when it was queued, so switching a workflow off also stops
  // jobs that were already waiting.
  if (!f.Enabled) {
    throwPermanent(std::make_exception_ptr(std::runtime_error("workflow is switched off")));
  }
  workflows::Graph g;
  try {
    g = workflows::Parse(f.Graph.text);
  } catch (...) {
    throwPermanent(std::current_exception());
  }
  // The options start with the 300 seconds of kRunTime; an answer key in the context lowers that
  // to 15.
  workflows::RunOptions o = flowRunOptions(*id);
  // A run that a visitor's live call waits for is cut sooner.
  if (ctx.value<answerKey>() != nullptr) o.Timeout = kLiveRunTime;
  return {std::move(g), std::move(o)};
}

// Also used for test runs. The id only selects the key-value store; the callbacks are the same for
// each workflow and hold a pointer to this server.
workflows::RunOptions Server::flowRunOptions(std::int64_t flowID) {
  workflows::RunOptions o;
  o.Timeout = kRunTime;
  o.Fetch = [this](const workflows::Context& ctx, const std::string& method, const std::string& url,
                   const std::map<std::string, std::string>& headers,
                   const std::optional<std::string>& body) {
    return flowFetch(ctx, method, url, headers, body);
  };
  o.Mail = [this](const workflows::Context& ctx, const workflows::Mail& m) {
    mailLimits limits;
    // A context without a deadline leaves the mail limits at their default.
    if (const auto d = ctx.deadline()) limits.deadline = *d;
    // The context is copied into the callback, which therefore does not depend on the reference
    // passed in.
    limits.cancelled = [ctx] { return ctx.done(); };
    try {
      sendFlowMail(flowMail{.To = m.To,
                            .ReplyTo = m.ReplyTo,
                            .Subject = m.Subject,
                            .Body = m.Body,
                            .HTML = m.HTML},
                   limits);
    } catch (const permanentMailError&) {
      // Only this kind of mail error is made permanent; others leave the callback as they are.
      throwPermanent(std::current_exception());
    }
  };
  // The adapter is shared, but it holds only a reference to the server's store, which has to
  // outlive it.
  o.Store = std::make_shared<flowKV>(Store, flowID);
  o.Custom = [this](const workflows::Context& ctx, const std::string& key) {
    return customNodeDef(ctx, key);
  };
  return o;
}

// ---- The run log ----

void Server::onFlowResult(const workflows::Job& job, const workflows::Result* result,
                          std::exception_ptr err) {
  store::FlowRun run;
  // An unreadable workflow id is logged as 0, so that the failure still gets an entry.
  run.FlowID = util::decimal<std::int64_t>(job.Flow).value_or(0);
  run.JobID = job.ID;
  run.Trigger = topicOf(job.Msg);
  run.SubmissionID = payloadSubmission(job.Msg);
  run.Attempt = job.Attempt;
  // A live run that succeeded leaves no trace.
  if (run.Trigger == "filling" && !err && result != nullptr && result->Status == "ok") return;

  // Without a result there is no start time or duration to copy: the entry is an error that begins
  // now, and its duration keeps the default.
  if (result != nullptr) {
    run.Status = result->Status;
    run.Error = result->Error;
    run.StartedAt = toMS(result->Started);
    run.DurationMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(result->Duration).count();
    run.Logs.text = json::encode(result->Logs);
  } else {
    run.Status = "error";
    run.Error = err ? apierr::textOf(err) : std::string();
    run.StartedAt = Store.nowMS();
  }

  if (run.Status == "error") {
    std::optional<store::FlowJob> stored;
    // Tells a job that was looked up and not found from one whose lookup failed. Both leave stored
    // empty, but only the first may be written back as a dead job.
    bool gone = false;
    try {
      stored = Store.FindJob(job.ID);
      gone = !stored;
    } catch (const std::exception& e) {
      util::logf("flow {}: job {}: reading the job failed: {}", job.Flow, job.ID, e.what());
    }
    if (stored) {
      // The row that the queue kept decides the status: marked dead it is "dead", otherwise it
      // waits for a "retry".
      run.Status = stored->Dead ? "dead" : "retry";
    } else {
      // One retryable failure among several is enough. The job is then not written back here and
      // the status stays "error".
      const bool retrying =
          result != nullptr && std::any_of(result->Failures.begin(), result->Failures.end(),
                                           [](const auto& f) { return f.Retryable; });
      // The run failed for good after its start node: the job is kept as a
      // dead job, so that an administrator can start the run again.
      if (gone && result != nullptr && !retrying && run.Trigger != "filling") {
        try {
          store::FlowJob dead = toFlowJob(job);
          dead.LastError = result->Error;
          // The row is gone, so it has to be written again before it can be marked dead. The
          // status changes only after both calls succeed; if one throws, the entry keeps "error".
          Store.SaveJob(dead);
          Store.KillJob(dead);
          run.Status = "dead";
        } catch (const std::exception& e2) {
          util::logf("flow {}: job {}: keeping the dead job failed: {}", job.Flow, job.ID,
                     e2.what());
        }
      }
    }
  }

  try {
    Store.AddRun(run);
  } catch (const std::exception& e) {
    // A failure to write the entry is only noted in the server log and does not reach the caller,
    // whose run has already ended.
    util::logf("flow run log: {}", e.what());
  }
}

// ---- Outbound requests ----

workflows::FetchResult Server::flowFetch(const workflows::Context& ctx, const std::string& method,
                                         const std::string& url,
                                         const std::map<std::string, std::string>& headers,
                                         const std::optional<std::string>& body) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    throwPermanent(std::make_exception_ptr(
        apierr::Error("flow.urlInvalid", "only absolute http(s) addresses are allowed",
                      apierr::ParamMap{{"url", url}})));
  }
  safenet::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  std::map<std::string, std::string> canonical;
  // Names with the same canonical form collapse into one header, and the later one in the map's
  // order wins.
  for (const auto& [name, value] : headers) canonical[safenet::canonicalHeaderName(name)] = value;
  // Has to follow the step above: a "user-agent" given by the workflow is found under its
  // canonical name and keeps the default from replacing it.
  if (!canonical.contains("User-Agent")) canonical["User-Agent"] = "Velmora/" + cfg.Version;
  for (auto& [name, value] : canonical) req.headers.push_back({name, value});
  req.maxBody = kMaxFetchBody;
  // Lets a request that is under way stop when the run is cancelled or out of time.
  req.cancelled = [ctx] { return ctx.done(); };

  safenet::Response res;
  try {
    res = safenet::flowClient().send(req);
  } catch (const safenet::RequestError& e) {
    // A request that cannot even be built fails the same way every time.
    if (e.failure() == safenet::Failure::InvalidRequest) throwPermanent(std::current_exception());
    // Other request failures keep their type and are not marked permanent.
    throw;
  }
  // A body cut at the limit is never handed to the workflow in part. The failure is permanent, so
  // the same download is not repeated.
  if (res.truncated) {
    throwPermanent(std::make_exception_ptr(
        apierr::Error("flow.responseTooLarge", "response larger than 10 MB")));
  }
  workflows::FetchResult out;
  out.Status = res.status;
  // A header that occurs several times keeps all its values, in the order received.
  for (safenet::Header& h : res.headers) out.Headers[h.name].push_back(std::move(h.value));
  out.Body = std::move(res.body);
  return out;
}

// ---- The queue's runner ----

void Server::runQueue(const workflows::Context& ctx) { queue->Run(ctx); }

}  // namespace velmora::server
