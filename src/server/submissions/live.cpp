// Live calls while a form is filled (see live.hpp): the public endpoint, the
// runs it starts and waits for, the merge of their answers, and the
// "form-answer" node that answers the waiting page.
#include "server/submissions/live.hpp"

#include <string_view>
#include <thread>

#include "forms/definition.hpp"
#include "http/respond.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "server/limiter.hpp"
#include "server/server.hpp"
#include "server/submissions/protect.hpp"
#include "server/submissions/public.hpp"
#include "server/workflows/engine.hpp"
#include "server/workflows/triggers.hpp"
#include "store/store.hpp"
#include "util/log.hpp"
#include "workflows/context.hpp"
#include "workflows/placeholders.hpp"
#include "workflows/queue.hpp"
#include "workflows/run.hpp"
#include "workflows/values.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// Seconds. `liveNodes` uses it for a node whose "timeout" is missing or 0.
constexpr std::int64_t kDefaultLiveTimeout = 3;

// The answer to the page carries both members even when nothing was answered, and the merge in
// `serveLive` relies on finding them as objects. "goto" is added only once a valid jump is found.
bj::object emptyAnswer() { return bj::object{{"values", bj::object()}, {"errors", bj::object()}}; }

}  // namespace

// This form goes into the run's log and message, keyed by field key; the page gets the merged
// object of `serveLive`, keyed by field id. An answer that only jumps to step "s2" becomes
// {"goto":"s2"}.
bj::object toJSON(const formAnswer& a) {
  bj::object o;
  if (!a.Values.empty()) o["values"] = a.Values;
  if (!a.Errors.empty()) o["errors"] = a.Errors;
  if (!a.Goto.empty()) o["goto"] = a.Goto;
  return o;
}

// ---- Slots and the answer box ----

std::shared_ptr<const void> liveSlots::take() {
  {
    std::lock_guard l(mu_);
    if (free_ <= 0) return nullptr;
    --free_;
  }
  // The handle holds the slots alive, so that a run ending after the
  // server's own members still gives its slot back safely.
  std::shared_ptr<liveSlots> self = shared_from_this();
  // The pointer only serves as a non-null mark: dropping the last copy runs the deleter, which
  // counts the slot back and deletes nothing. The mutex has to be released by now, because
  // `shared_ptr` calls the deleter if its own allocation fails, and the deleter locks it again.
  return std::shared_ptr<const void>(self.get(), [self](const void*) {
    std::lock_guard l(self->mu_);
    ++self->free_;
  });
}

// A snapshot: other calls may take or return slots before the caller looks at the number.
int liveSlots::available() const {
  std::lock_guard l(mu_);
  return free_;
}

bool answerBox::set(formAnswer a) {
  std::lock_guard l(mu_);
  // The first answer wins, even when nodes of one run get here at the same time. The answer is
  // stored before the callback runs, so whoever the callback wakes finds it.
  if (answer_) return false;
  answer_ = std::move(a);
  if (ready_) ready_();
  return true;
}

std::optional<formAnswer> answerBox::answer() const {
  std::lock_guard l(mu_);
  return answer_;
}

void answerBox::onReady(std::function<void()> f) {
  // Shares the lock with `set`, which holds it throughout the callback. Once this returns, the
  // previous callback is neither running nor able to start. An answer already set does not trigger
  // a callback installed later.
  std::lock_guard l(mu_);
  ready_ = std::move(f);
}

// ---- The endpoint ----

void Server::publicLive(http::Response& w, http::Request& r) {
  const std::string key(r.pathValue("key"));
  liveBody body;
  http::decode(w, r, body, http::kMaxJSONBody);
  const ServedForm sf = publishedForm(key, body.Version);
  // A token that is merely young is fine: the visitor is still filling.
  if (const StartError* e = checkStart(key, body.Started); e != nullptr && e != &errTooFast) {
    throw http::HttpError(400, "submission.startInvalid", "reload the form");
  }
  // The prefix keeps live calls in a count of their own, apart from the views and submissions of
  // the same client and form.
  serveLive(w, sf.form.Key, sf.def, sf.version, body, "live|" + limitIP(r) + "|" + key);
}

void Server::serveLive(http::Response& w, const std::string& formKey, const forms::Definition& def,
                       int version, const liveBody& body, const std::string& limitKey) {
  if (!submits.allow(limitKey, now(), 10 * cfg.SubmitLimit)) {
    throw http::HttpError(429, "submission.tooMany", "too many requests – try again later");
  }
  // Held until the answer is written and every run started here has ended.
  const std::shared_ptr<const void> slot = live.slots->take();
  // With all slots taken the visitor is not held up or shown an error: the page gets an empty
  // answer and no workflow starts.
  if (!slot) {
    http::writeJSON(w, 200, emptyAnswer());
    return;
  }

  // The event's step, and for a field event the field's key.
  const liveEvent& ev = body.Event;
  // Stays -1 for an unknown event type as well as for an unknown id, so both end in the 400 below.
  int stepIndex = -1;
  std::string fieldKey;
  if (ev.Type == "step" || ev.Type == "field") {
    for (std::size_t i = 0; i < def.Steps.size() && stepIndex < 0; ++i) {
      const forms::Step& s = def.Steps[i];
      if (ev.Type == "step") {
        if (s.ID == ev.Step) stepIndex = static_cast<int>(i);
        continue;
      }
      // For a field event the step is derived from the field, and the step named in the request is
      // not consulted. A field in the third step gives index 2.
      for (const forms::Field& f : s.Fields) {
        if (f.ID != ev.Field) continue;
        stepIndex = static_cast<int>(i);
        fieldKey = f.Key;
        break;
      }
    }
  }
  if (stepIndex < 0) throw http::HttpError(400, "live.eventInvalid", "unknown step or field");
  const forms::Step& step = def.Steps[static_cast<std::size_t>(stepIndex)];

  const std::vector<liveNode> nodes = liveNodes(formKey, [&](const workflows::Node& n) {
    if (n.Str("on") != ev.Type) return false;
    return ev.Type == "step" ? n.Str("step") == ev.Step : n.Str("field") == ev.Field;
  });
  bj::object out = emptyAnswer();
  // Without a queue nothing can run, and `runLive` uses it unchecked, so this test has to come
  // before the tasks.
  if (nodes.empty() || !queue) {
    http::writeJSON(w, 200, out);
    return;
  }

  // Unfinished answers are what a live call reacts to: field errors do not
  // stop it.
  forms::Result res = def.EvaluateUpTo(body.Answers, {}, body.Hidden, stepIndex);
  bj::object utm;
  for (auto& [k, v] : cleanUTM(body.UTM)) utm[k] = v;
  bj::object event{{"type", ev.Type}, {"step", step.ID}};
  // Workflows are matched by field id, so a field without a key still starts them; its event then
  // carries no "field".
  if (ev.Type == "field" && !fieldKey.empty()) event["field"] = fieldKey;
  const bj::value payload(bj::object{{"form", bj::object{{"key", formKey}, {"version", version}}},
                                     {"submission", bj::object{{"id", ""}, {"status", "filling"}}},
                                     {"data", std::move(res.Data)},
                                     {"meta", bj::object{{"hidden", std::move(res.Hidden)},
                                                         {"utm", std::move(utm)},
                                                         {"page", cleanPage(body.Page)}}},
                                     {"event", std::move(event)}});

  // Sized before the threads start, and each task writes only its own element, so no lock is
  // needed. The merge below follows the order of the nodes, not the order in which runs finish.
  std::vector<std::optional<formAnswer>> answers(nodes.size());
  {
    // The threads are joined when this block ends, so all answers are in and the captured
    // references stay valid until then. The runs overlap: two that take 2 and 3 seconds hold the
    // call for about 3, not 5.
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      tasks.emplace_back([&, i] {
        const liveNode& n = nodes[i];
        answers[i] = runLive(workflows::Context(), n.flow, n.node, n.timeout,
                             startMsg(payload, "filling"), slot);
      });
    }
  }

  // Fields that answers may fill, by key; of two with one key the later one.
  std::map<std::string, std::string, std::less<>> idByKey;
  // Nodes answer by field key while the page expects ids: a value for "email" goes out under the
  // id of the field with that key. Unknown keys are dropped in the merge.
  for (const forms::Step& s : def.Steps) {
    for (const forms::Field& f : s.Fields) {
      if (!f.Key.empty() && f.Type != "html" && f.Type != "file") idByKey[f.Key] = f.ID;
    }
  }
  bj::object& values = out["values"].as_object();
  bj::object& errors = out["errors"].as_object();
  for (const auto& a : answers) {
    if (!a) continue;
    for (const auto& kv : a->Values) {
      const auto it = idByKey.find(std::string_view(kv.key()));
      // The earliest node's value stays; later ones only fill fields still without one.
      if (it != idByKey.end() && !values.contains(it->second)) values[it->second] = kv.value();
    }
    for (const auto& kv : a->Errors) {
      const auto it = idByKey.find(std::string_view(kv.key()));
      if (it == idByKey.end()) continue;
      const auto* had = errors.if_contains(it->second);
      // Unlike a value, an empty message does not hold its place: a later node's message replaces
      // it.
      if (had == nullptr || (had->is_string() && had->get_string().empty())) {
        errors[it->second] = kv.value();
      }
    }
    if (!out.contains("goto") && !a->Goto.empty()) {
      // Jumps only lead forward. From index 1 the search starts at index 2; a target that is
      // earlier, current or unknown is ignored, and a later node's jump may still count.
      for (std::size_t i = static_cast<std::size_t>(stepIndex) + 1; i < def.Steps.size(); ++i) {
        if (def.Steps[i].ID == a->Goto) {
          out["goto"] = a->Goto;
          break;
        }
      }
    }
  }
  http::writeJSON(w, 200, out);
}

// ---- Which workflows answer a form ----

std::vector<liveNode> Server::liveNodes(std::string_view formKey,
                                        const std::function<bool(const workflows::Node&)>& accept) {
  std::shared_ptr<const TriggerIndex> index;
  try {
    index = triggerIndex();
  } catch (const std::exception& e) {
    // An unreadable index counts as no workflows, so the form itself keeps working.
    util::logf("flows: {}", e.what());
    return {};
  }
  std::vector<liveNode> out;
  // `index` stays in scope during the loop because the entries are plain pointers.
  for (const triggerNode* t : index->named("filling", formKey)) {
    const workflows::Node& n = t->node;
    if (!accept(n)) continue;
    std::int64_t secs = n.Num("timeout", 0);
    if (secs == 0) secs = kDefaultLiveTimeout;
    out.push_back({t->flow, n.ID, std::chrono::seconds(secs)});
  }
  return out;
}

bj::value Server::liveTriggers(std::string_view formKey) {
  bj::array steps, fields;
  auto once = [](bj::array& list, const std::string& id) {
    if (id.empty()) return;
    for (const bj::value& v : list) {
      if (v.as_string() == id) return;
    }
    list.emplace_back(id);
  };
  // Called only for its walk over the nodes: the callback collects the ids and rejects each node,
  // so the returned list is empty and dropped.
  liveNodes(formKey, [&](const workflows::Node& n) {
    if (n.Str("on") == "field") {
      once(fields, n.Str("field"));
    } else {
      once(steps, n.Str("step"));
    }
    return false;
  });
  return bj::object{{"steps", std::move(steps)}, {"fields", std::move(fields)}};
}

// ---- One run ----

std::optional<formAnswer> Server::runLive(const workflows::Context& ctx, const std::string& flow,
                                          const std::string& node, std::chrono::seconds timeout,
                                          const workflows::Msg& msg,
                                          std::shared_ptr<const void> slot) {
  auto box = std::make_shared<answerBox>(std::move(slot));
  // The run keeps the box (and with it the slot) in its context for as long
  // as it runs; the wait ends at the first answer.
  workflows::CancelContext wait(ctx.withValue(std::make_shared<const answerKey>(answerKey{box})));
  box->onReady([&wait] { wait.cancel(); });
  try {
    queue->Execute(wait.context(), flow, node, msg, timeout);
  } catch (const std::exception& e) {
    // A failed run does not discard an answer it gave before failing; the box is read either way.
    util::logf("flow {}: live run: {}", flow, e.what());
  }
  // The callback refers to the local `wait`, while the run may outlive this call through its own
  // hold on the box. Clearing it first keeps a late answer from cancelling a destroyed object.
  box->onReady({});
  return box->answer();
}

// ---- The "form-answer" node ----

workflows::OutputLists Server::runFormAnswer(workflows::Run& r, const workflows::Node& n,
                                             workflows::Msg& msg) {
  formAnswer a;
  // Taken literally, without placeholders, unlike the values and messages below.
  a.Goto = n.Str("goto");
  if (const auto* v = n.Config.if_contains("values"); v != nullptr && v->is_object()) {
    for (const auto& kv : v->get_object()) {
      if (!kv.value().is_string()) continue;
      if (auto val = workflows::templateValue(kv.value().get_string(), msg))
        a.Values[kv.key()] = *val;
    }
  }
  if (const auto* e = n.Config.if_contains("errors"); e != nullptr && e->is_object()) {
    for (const auto& kv : e->get_object()) {
      if (!kv.value().is_string()) continue;
      std::string text = workflows::Interpolate(kv.value().get_string(), msg);
      // A message whose placeholders leave nothing is omitted, so a template can yield an error
      // only when there is text to show.
      if (!text.empty()) a.Errors[kv.key()] = std::move(text);
    }
  }
  // Has to be built before `a` is moved into the box.
  const bj::object answer = toJSON(a);
  const std::string text = json::encode(answer);
  const answerKey* key = r.Context().value<answerKey>();
  // A run without a waiting visitor still puts the answer into its message, so later nodes see the
  // same data as in a live run.
  if (key == nullptr || !key->box) {
    r.Log("info", &n, "answer to the form (not sent – no visitor is waiting): " + text);
    msg.as_object()["answer"] = answer;
  } else if (key->box->set(std::move(a))) {
    r.Log("info", &n, "answered the form: " + text);
    msg.as_object()["answer"] = answer;
  } else {
    r.Log("warn", &n, "the form was already answered in this run – ignored");
  }
  // The message goes on through the single output in all three cases; a second answer does not
  // stop the run.
  return {{std::move(msg)}};
}

}  // namespace velmora::server
