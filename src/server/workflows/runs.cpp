// Test runs of workflows, inside their request and recorded in the run log
// with the trigger "test", and the views of a workflow's runs, jobs and
// stored values, with retrying and discarding jobs and clearing values.
#include <fmt/format.h>

#include "forms/definition.hpp"
#include "http/respond.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "server/submissions/submissions.hpp"
#include "server/workflows/engine.hpp"
#include "server/workflows/flows.hpp"
#include "store/store.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "workflows/context.hpp"
#include "workflows/errors.hpp"
#include "workflows/queue.hpp"
#include "workflows/run.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// Limit handed to the store for one listing; a stored run that falls outside it can still be read
// by its id through getFlowRun.
constexpr int kRunsShown = 100;

// Every member may be left out. Without a node the first trigger of the graph starts, a payload
// outranks a submission id, and without both a sample is built. A null flow means the stored
// graph.
struct testRunBody {
  std::string Node;
  bj::value Payload;
  std::string Submission;
  bj::value Flow;
};

constexpr auto jsonFields(const testRunBody*) {
  using json::field;
  return std::tuple{field("node", &testRunBody::Node), field("payload", &testRunBody::Payload),
                    field("submission", &testRunBody::Submission),
                    field("flow", &testRunBody::Flow)};
}

// The trace goes only to the caller; the stored run keeps the logs instead.
struct testRunAnswer {
  store::FlowRun Run;
  std::vector<workflows::Trace> Trace;
};

constexpr auto jsonFields(const testRunAnswer*) {
  return std::tuple{json::field("run", &testRunAnswer::Run),
                    json::field("trace", &testRunAnswer::Trace)};
}

// The value is already JSON text, so it is carried raw rather than as a string that would be
// quoted again.
struct storeEntry {
  std::string Key;
  json::Raw Value;
};

constexpr auto jsonFields(const storeEntry*) {
  return std::tuple{json::field("key", &storeEntry::Key), json::field("value", &storeEntry::Value)};
}

// Milliseconds since the epoch; the cast cuts off the fraction, so 1.9996 s becomes 1999.
std::int64_t toMS(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The id of the submission a payload carries ("submission" → "id"), or "".
std::string payloadSubmissionID(const bj::value& payload) {
  // A test payload can be any JSON the caller sends, so each level is checked before it is read:
  // {"submission":{"id":7}} gives "" because the id is not text.
  if (!payload.is_object()) return "";
  const auto* sub = payload.get_object().if_contains("submission");
  if (sub == nullptr || !sub->is_object()) return "";
  const auto* id = sub->get_object().if_contains("id");
  return id != nullptr && id->is_string() ? std::string(id->get_string()) : "";
}

}  // namespace

// Settles graph, start node and payload before it takes a test place, so a request refused for one
// of them never occupies a place. The run itself is synchronous: the answer waits for its end.
void Server::runFlowTest(http::Response& w, http::Request& r) {
  const store::Flow f = flowFromPath(r);
  testRunBody body;
  http::decode(w, r, body);
  workflows::Graph g;
  try {
    // A graph sent along is tested without being saved, but must pass the same check as a stored
    // one; the stored graph is only parsed.
    const std::string text =
        body.Flow.is_null() ? f.Graph.text
                            : checkFlow(body.Flow.is_string() ? std::string(body.Flow.get_string())
                                                              : json::encode(body.Flow));
    g = workflows::Parse(text);
  } catch (const http::HttpError&) {
    // Passed on untouched, as flowError would turn its status into its own.
    throw;
  } catch (const std::exception&) {
    flowError(w, std::current_exception());
    return;
  }
  // Points into g, so g must stay alive and unchanged until Execute has returned.
  const workflows::Node* start = nullptr;
  for (const workflows::Node& n : g.nodes()) {
    // A named node is matched by id alone, whatever its type; the check after the loop then
    // refuses one that is no trigger, such as a debug node.
    if (body.Node.empty() ? flowEngine.IsTrigger(n) : n.ID == body.Node) {
      start = &n;
      break;
    }
  }
  if (start == nullptr || !flowEngine.IsTrigger(*start)) {
    http::writeCode(w, 400, "flow.noStartNode", "choose a start node for the test run");
    return;
  }
  bj::value payload;
  if (!body.Payload.is_null()) {
    payload = body.Payload;
  } else if (!body.Submission.empty()) {
    const store::Submission s = Store.GetSubmission(body.Submission);
    const store::Form form = Store.GetForm(s.FormID);
    // A start node without a form accepts a submission of any form.
    if (const std::string want = start->Str("form"); !want.empty() && want != form.Key) {
      http::writeCode(w, 400, "flow.submissionOtherForm",
                      fmt::format("the submission belongs to the form {}, the start node to {}",
                                  util::quote(form.Key), util::quote(want)),
                      "form", form.Key);
      return;
    }
    payload = payloadAt(flowBase(&r), form.Key, s);
  } else {
    payload = samplePayload(r, *start);
  }

  // Held until the function returns, so recording and answering count too. With four runs under
  // way the fifth reads 4, is not acquired and answers 503; its destructor still takes its own
  // count back.
  const testRunSlot slot(flowTests);
  if (!slot.acquired) {
    testBusy(w);
    return;
  }
  // The payload is copied into the start message because its submission id is read again below.
  const workflows::Result res = flowEngine.Execute(
      workflows::Context(), g, *start, startMsg(payload, start->Type), flowRunOptions(f.ID));

  store::FlowRun run;
  run.FlowID = f.ID;
  run.Trigger = "test";
  run.Status = res.Status;
  run.Error = res.Error;
  run.StartedAt = toMS(res.Started);
  run.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration).count();
  run.Logs.text = json::encode(res.Logs);
  run.SubmissionID = payloadSubmissionID(payload);
  try {
    // The run has already happened, with whatever its nodes did, so a failure to record it is only
    // logged and the caller still gets the result.
    Store.AddRun(run);
  } catch (const std::exception& e) {
    util::logf("flow run log: {}", e.what());
  }
  http::writeJSON(w, 200, testRunAnswer{std::move(run), res.Trace});
}

bj::value Server::samplePayload(const http::Request& r, const workflows::Node& start) {
  if (start.Type == "booking-created" || start.Type == "booking-moved" ||
      start.Type == "booking-cancelled") {
    return sampleBookingPayload(start);
  }
  if (start.Type == "poll-vote" || start.Type == "poll-vote-changed" ||
      start.Type == "poll-fixed") {
    return samplePollPayload(start);
  }
  // Only these two starts look for partial submissions; the other form starts, "filling" included,
  // sample a complete one.
  const bool partial = start.Type == "partial" || start.Type == "abandoned";
  const std::string status = partial ? "partial" : "complete";
  const std::string formKey = start.Str("form");
  std::vector<store::Form> forms;
  try {
    if (formKey.empty()) {
      // No form set means all forms compete; an unknown key leaves the list empty and leads to the
      // empty frame.
      forms = Store.ListForms();
    } else if (auto form = Store.FindFormByKey(formKey)) {
      forms.push_back(std::move(*form));
    }
  } catch (const std::exception& e) {
    // A sample is a convenience: the empty frame below stands in.
    util::logf("flow sample: reading forms: {}", e.what());
    forms.clear();
  }
  std::optional<store::Submission> newest;
  std::string newestKey;
  for (const store::Form& form : forms) {
    store::SubmissionQuery q;
    q.FormID = form.ID;
    q.Status = status;
    // One item per form is enough, as the comparison below takes the first item for the form's
    // newest.
    q.Limit = 1;
    try {
      const store::SubmissionList l = Store.ListSubmissions(q);
      if (l.Items.empty()) continue;
      // Strictly later wins, so on a tie the form listed first stays: times 500, 700, 700 pick the
      // second form.
      if (!newest || l.Items.front().CreatedAt > newest->CreatedAt) {
        newest = l.Items.front();
        newestKey = form.Key;
      }
    } catch (const std::exception& e) {
      util::logf("flow sample: reading submissions of form {}: {}", form.ID, e.what());
      continue;
    }
  }
  if (newest) {
    bj::object p = payloadAt(flowBase(&r), newestKey, *newest);
    if (start.Type == "filling") addLiveEvent(p, start, *newest);
    return p;
  }
  // Same top-level members as a form event, so expressions on them find an object; the empty id
  // leaves the recorded run without a submission.
  return bj::object{{"form", bj::object{{"key", formKey}, {"version", 0}}},
                    {"submission", bj::object{{"id", ""}, {"status", status}}},
                    {"data", bj::object{}},
                    {"meta", bj::object{}}};
}

// Adds the "event" member of a "filling" start. With "on" set to "field", a field id "f3" found in
// step "s2" under the key "email" gives type "field", step "s2", field "email".
void Server::addLiveEvent(bj::object& payload, const workflows::Node& start,
                          const store::Submission& s) {
  bj::object event{{"type", start.Str("on")}, {"step", start.Str("step")}};
  try {
    // Reads the version the submission belongs to, since the form's fields may differ in another
    // one.
    const store::FormVersion v = Store.GetFormVersion(s.FormID, s.Version);
    const forms::Definition d = forms::Parse(v.Definition.text);
    if (start.Str("on") == "field") {
      const std::string field = start.Str("field");
      for (const forms::Step& st : d.Steps) {
        for (const forms::Field& fl : st.Fields) {
          // The node stores the field's id while the event carries its key. An id not found leaves
          // the configured step and no "field" member.
          if (fl.ID == field) {
            event["step"] = st.ID;
            event["field"] = fl.Key;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    // The event keeps its first two members.
    util::logf("flow payload: reading form {} version {}: {}", s.FormID, s.Version, e.what());
  }
  // Outside the try, so the payload gets an event even when the definition could not be read.
  payload["event"] = std::move(event);
}

void Server::listFlowRuns(http::Response& w, http::Request& r) {
  const store::Flow f = flowFromPath(r);
  std::vector<store::FlowRun> runs = Store.ListRuns(f.ID, kRunsShown);
  // Logs are left out of the list; getFlowRun returns them for a single run.
  for (store::FlowRun& run : runs) run.Logs.text.clear();
  http::writeJSON(w, 200, runs);
}

void Server::getFlowRun(http::Response& w, http::Request& r) {
  const store::Flow f = flowFromPath(r);
  const std::int64_t id = http::pathID(r, "run");
  const std::optional<store::FlowRun> run = Store.FindRun(id);
  // A run of another workflow is answered like a missing one, so run 12 of workflow 3 cannot be
  // read under workflow 5.
  if (!run || run->FlowID != f.ID) {
    http::writeCode(w, 404, "common.notFound", "not found");
    return;
  }
  http::writeJSON(w, 200, *run);
}

void Server::listFlowJobs(http::Response& w, http::Request& r) {
  const store::Flow f = flowFromPath(r);
  std::vector<store::FlowJob> jobs = Store.FlowJobs(f.ID);
  // A message may hold the answers of a submission: never shown here.
  for (store::FlowJob& j : jobs) j.Msg.text.clear();
  http::writeJSON(w, 200, jobs);
}

// Shared by retry and discard. It throws instead of writing the answer, so a caller never
// continues with a job of another workflow.
store::FlowJob Server::jobFromPath(http::Request& r) {
  const store::Flow f = flowFromPath(r);
  std::optional<store::FlowJob> j = Store.FindJob(r.pathValue("job"));
  if (!j || j->FlowID != f.ID) throw http::HttpError(404, "common.notFound", "not found");
  return std::move(*j);
}

// Enqueues first and deletes second: a failure in between leaves a job twice rather than losing
// it. If enqueuing throws, the old job is untouched.
void Server::retryFlowJob(http::Response& w, http::Request& r) {
  const store::FlowJob j = jobFromPath(r);
  bj::value msg = bj::object{};
  boost::system::error_code ec;
  // A message that does not parse, or is no object, is replaced by an empty one, and the job is
  // retried from its node all the same.
  if (bj::value v = json::parse(j.Msg.text, ec); !ec && v.is_object()) msg = std::move(v);
  queue->Enqueue(workflows::Context(), std::to_string(j.FlowID), j.Node, msg);
  try {
    Store.DeleteJob(j.ID);
  } catch (const std::exception& e) {
    // The new job runs all the same; the old one stays in the list.
    util::logf("flow {}: removing retried job {}: {}", j.FlowID, j.ID, e.what());
  }
  w.setStatus(204);
}

void Server::deleteFlowJob(http::Response& w, http::Request& r) {
  const store::FlowJob j = jobFromPath(r);
  Store.DeleteJob(j.ID);
  w.setStatus(204);
}

void Server::getFlowStore(http::Response& w, http::Request& r) {
  const store::Flow f = flowFromPath(r);
  std::vector<storeEntry> entries;
  for (const std::string& key : Store.FlowKVKeys(f.ID)) {
    // Keys and values are separate reads; a key that has vanished in between shows as null.
    const auto v = Store.FlowKVGet(f.ID, key);
    entries.push_back(storeEntry{key, json::Raw{v.value_or("null")}});
  }
  http::writeJSON(w, 200, entries);
}

void Server::deleteFlowStore(http::Response& w, http::Request& r) {
  const store::Flow f = flowFromPath(r);
  const std::string key = r.queryValue("key");
  try {
    // Without a key every stored value of the workflow goes, one delete at a time. A failure
    // midway ends the loop: of a, b, c with b failing, a is gone while b and c stay.
    if (!key.empty()) {
      Store.FlowKVDelete(f.ID, key);
    } else {
      for (const std::string& k : Store.FlowKVKeys(f.ID)) Store.FlowKVDelete(f.ID, k);
    }
  } catch (const std::exception& e) {
    // Clearing is best effort: the answer is the same.
    util::logf("flow {}: clearing stored values: {}", f.ID, e.what());
  }
  w.setStatus(204);
}

}  // namespace velmora::server
