// The starts of workflows: the start message every run begins with, the
// matching of form events against the start nodes of enabled workflows, the
// writing of their start jobs in the transaction that stores the event, and
// the "abandoned" start node with its scan for partial submissions that
// stopped changing. Running the jobs is the queue's (flows.cpp).
#include <charconv>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "server/server.hpp"
#include "server/submissions/submissions.hpp"
#include "server/workflows/engine.hpp"
#include "store/store.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/space.hpp"
#include "workflows/context.hpp"
#include "workflows/queue.hpp"
#include "workflows/values.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kDefaultAbandonedMinutes = 30;
constexpr std::int64_t kMinAbandonedMinutes = 1;
constexpr std::int64_t kMaxAbandonedMinutes = 10080;
constexpr int kAbandonedPerScan = 100;

std::string newJobID() { return util::hexLower(util::randomBytes(12)); }

}  // namespace

// ---- The start message ----

bj::object startMsg(bj::value payload, std::string_view topic) {
  bj::value copy = nullptr;
  if (const auto text = workflows::JSONText(payload)) {
    boost::system::error_code ec;
    bj::value back = json::parse(*text, ec);
    if (!ec) copy = std::move(back);
  }
  return bj::object{
      {"payload", std::move(payload)}, {"submission", std::move(copy)}, {"topic", topic}};
}

// ---- Form events ----

void Server::forEachEnabledNode(
    const std::function<void(const store::Flow&, const workflows::Node&)>& visit) {
  std::vector<store::Flow> flows;
  try {
    flows = Store.ListFlows();
  } catch (const std::exception& e) {
    util::logf("flows: {}", e.what());
    return;
  }
  for (const store::Flow& f : flows) {
    if (!f.Enabled) continue;
    workflows::Graph g;
    try {
      g = workflows::Parse(f.Graph.text);
    } catch (const std::exception&) {
      continue;
    }
    for (const workflows::Node& n : g.nodes()) visit(f, n);
  }
}

std::vector<flowStart> Server::flowStartsFor(std::string_view topic, std::string_view formKey) {
  std::vector<flowStart> out;
  forEachEnabledNode([&](const store::Flow& f, const workflows::Node& n) {
    if (n.Type != topic) return;
    const std::string form = n.Str("form");
    if (form.empty() || form == formKey) out.push_back({std::to_string(f.ID), n.ID});
  });
  return out;
}

void Server::writeStartJobs(store::Tx& tx, const std::vector<flowStart>& starts,
                            std::string_view topic, const bj::value& payload) {
  const workflows::WallClock::time_point t = now();
  for (const flowStart& s : starts) {
    const workflows::Job job{.ID = newJobID(),
                             .Flow = s.flow,
                             .Node = s.node,
                             .Msg = workflows::CloneMsg(startMsg(payload, topic)),
                             .Attempt = 0,
                             .NextAt = t,
                             .Created = t,
                             .LastError = {}};
    store::saveJob(tx, toFlowJob(job));
  }
}

store::AlsoInTx Server::startFlowsWith(std::string_view topic, std::string_view formKey,
                                       std::function<void(bj::object&)> amend) {
  std::vector<flowStart> starts = flowStartsFor(topic, formKey);
  if (starts.empty()) return {};
  return [this, starts = std::move(starts), topic = std::string(topic), key = std::string(formKey),
          amend = std::move(amend)](store::Tx& tx, const store::Submission& s) {
    bj::object payload = payloadAt(flowBase(nullptr), key, s);
    if (amend) amend(payload);
    writeStartJobs(tx, starts, topic, payload);
  };
}

void Server::wakeFlows() { queue->Wake(); }

void Server::triggerFlows(std::string_view topic, std::string_view formKey, bj::object payload) {
  const bj::value p(std::move(payload));
  for (const flowStart& s : flowStartsFor(topic, formKey)) {
    try {
      queue->Enqueue(workflows::Context(), s.flow, s.node, startMsg(p, topic));
    } catch (const std::exception& e) {
      util::logf("flow {}: enqueue: {}", s.flow, e.what());
    }
  }
}

// ---- Abandoned forms ----

std::int64_t abandonedMinutes(const workflows::Node& n) {
  const bj::value* v = n.Config.if_contains("minutes");
  if (v == nullptr || v->is_null()) return kDefaultAbandonedMinutes;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    return v->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)
               ? INT64_MAX
               : static_cast<std::int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (!(d > -9.2e18 && d < 9.2e18)) return d > 0 ? INT64_MAX : 0;
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    const std::string_view text = util::trimSpace(v->get_string());
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return out;
  }
  return 0;
}

void validateAbandoned(const workflows::Engine& e, const workflows::Node& n) {
  const std::int64_t m = abandonedMinutes(n);
  if (m < kMinAbandonedMinutes || m > kMaxAbandonedMinutes) {
    throw e.NodeError(n, "minutesInvalid",
                      fmt::format("minutes must be between {} and {}", kMinAbandonedMinutes,
                                  kMaxAbandonedMinutes),
                      {"min", kMinAbandonedMinutes, "max", kMaxAbandonedMinutes});
  }
}

void Server::scanAbandoned(const workflows::Context& ctx) {
  std::vector<store::Flow> flows;
  try {
    flows = Store.ListFlows();
  } catch (const std::exception&) {
    return;  // the next scan tries again
  }
  for (const store::Flow& f : flows) {
    if (!f.Enabled) continue;
    workflows::Graph g;
    try {
      g = workflows::Parse(f.Graph.text);
    } catch (const std::exception&) {
      continue;
    }
    for (const workflows::Node& n : g.nodes()) {
      if (n.Type != "abandoned") continue;
      if (ctx.done()) return;
      std::int64_t formID = 0;
      if (const std::string key = n.Str("form"); !key.empty()) {
        try {
          formID = Store.GetFormByKey(key).ID;
        } catch (const std::exception&) {
          continue;  // a deleted form reports nothing
        }
      }
      const std::int64_t minutes = abandonedMinutes(n);
      // A stored workflow passed the check; a node that did not reports
      // nothing rather than every partial submission at once.
      if (minutes < kMinAbandonedMinutes || minutes > kMaxAbandonedMinutes) continue;
      std::vector<store::Submission> candidates;
      try {
        candidates = Store.AbandonedCandidates(f.ID, n.ID, formID, static_cast<int>(minutes),
                                               kAbandonedPerScan);
      } catch (const std::exception& e) {
        util::logf("abandoned: {}", e.what());
        continue;
      }
      const std::vector<flowStart> start{{std::to_string(f.ID), n.ID}};
      for (const store::Submission& s : candidates) {
        store::Form form;
        try {
          form = Store.GetForm(s.FormID);
        } catch (const std::exception&) {
          continue;
        }
        // The job and the mark are one write: a submission is reported
        // exactly once, and one whose job could not be stored stays unmarked
        // for the next scan.
        try {
          store::Tx tx(Store);
          writeStartJobs(tx, start, "abandoned", payloadAt(flowBase(nullptr), form.Key, s));
          store::markAbandoned(tx, f.ID, n.ID, s.ID);
          tx.commit();
        } catch (const std::exception& e) {
          util::logf("flow {}: enqueue: {}", f.ID, e.what());
          continue;
        }
        wakeFlows();
      }
    }
  }
}

}  // namespace velmora::server
