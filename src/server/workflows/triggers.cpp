// The starts of workflows: the start message every run begins with, the
// trigger index of the start nodes of switched-on workflows (triggers.hpp),
// the matching of form events against it, the writing of their start jobs in
// the transaction that stores the event, and the "abandoned" start node with
// its scan for partial submissions that stopped changing. Running the jobs is
// the queue's binding (engine.cpp).
#include "server/workflows/triggers.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "server/server.hpp"
#include "server/submissions/submissions.hpp"
#include "server/workflows/engine.hpp"
#include "store/store.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"
#include "util/words.hpp"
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

// The setting by which a start kind names what its events come from; kinds
// not listed are no start kinds of the index.
constexpr util::WordMap<std::string_view, 11> kTriggerKeys{{{{"submission", "form"},
                                                             {"partial", "form"},
                                                             {"abandoned", "form"},
                                                             {"filling", "form"},
                                                             {"submission-changed", "form"},
                                                             {"poll-vote", "poll"},
                                                             {"poll-vote-changed", "poll"},
                                                             {"poll-fixed", "poll"},
                                                             {"booking-created", "page"},
                                                             {"booking-moved", "page"},
                                                             {"booking-cancelled", "page"}}}};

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

// ---- The trigger index ----

void forEachFlowNode(const std::vector<store::Flow>& flows,
                     const std::function<void(const store::Flow&, const workflows::Node&)>& visit) {
  for (const store::Flow& f : flows) {
    workflows::Graph g;
    try {
      g = workflows::Parse(f.Graph.text);
    } catch (const std::exception&) {
      continue;
    }
    for (const workflows::Node& n : g.nodes()) visit(f, n);
  }
}

TriggerIndex::TriggerIndex(const std::vector<store::Flow>& flows) {
  forEachFlowNode(flows, [&](const store::Flow& f, const workflows::Node& n) {
    const auto setting = kTriggerKeys.find(n.Type);
    if (!setting) return;
    byKind_[n.Type][n.Str(*setting)].push_back(nodes_.size());
    nodes_.push_back({f.ID, std::to_string(f.ID), n});
  });
}

const TriggerIndex::Positions* TriggerIndex::positions(std::string_view kind,
                                                       std::string_view key) const {
  const auto k = byKind_.find(kind);
  if (k == byKind_.end()) return nullptr;
  const auto p = k->second.find(key);
  return p == k->second.end() ? nullptr : &p->second;
}

std::vector<const triggerNode*> TriggerIndex::at(const Positions& p) const {
  std::vector<const triggerNode*> out;
  out.reserve(p.size());
  for (const std::size_t i : p) out.push_back(&nodes_[i]);
  return out;
}

std::vector<const triggerNode*> TriggerIndex::named(std::string_view kind,
                                                    std::string_view key) const {
  const Positions* p = positions(kind, key);
  return p ? at(*p) : std::vector<const triggerNode*>();
}

std::vector<const triggerNode*> TriggerIndex::matching(std::string_view kind,
                                                       std::string_view key) const {
  const Positions* own = positions(kind, key);
  const Positions* every = key.empty() ? nullptr : positions(kind, "");
  if (own == nullptr || every == nullptr) {
    const Positions* one = own ? own : every;
    return one ? at(*one) : std::vector<const triggerNode*>();
  }
  // Both lists rise, so the merge keeps list and graph order.
  Positions both;
  both.reserve(own->size() + every->size());
  std::merge(own->begin(), own->end(), every->begin(), every->end(), std::back_inserter(both));
  return at(both);
}

std::vector<const triggerNode*> TriggerIndex::ofKind(std::string_view kind) const {
  const auto k = byKind_.find(kind);
  if (k == byKind_.end()) return {};
  Positions all;
  for (const auto& [key, p] : k->second) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end());
  return at(all);
}

std::shared_ptr<const TriggerIndex> Server::triggerIndex() {
  const auto current = [this](std::uint64_t generation) -> std::shared_ptr<const TriggerIndex> {
    std::lock_guard l(triggers.mu);
    if (triggers.index && triggers.generation == generation) return triggers.index;
    return nullptr;
  };
  if (auto index = current(Store.flowsGeneration())) return index;
  std::lock_guard building(triggers.buildMu);
  // The generation is read before the workflows: a change committed while
  // they are read moves it again, and the next event builds once more.
  const std::uint64_t generation = Store.flowsGeneration();
  if (auto index = current(generation)) return index;
  auto index = std::make_shared<const TriggerIndex>(Store.enabledFlows());
  std::lock_guard l(triggers.mu);
  triggers.index = index;
  triggers.generation = generation;
  return index;
}

// ---- Form events ----

std::vector<flowStart> Server::flowStartsFor(std::string_view topic, std::string_view scope) {
  std::shared_ptr<const TriggerIndex> index;
  try {
    index = triggerIndex();
  } catch (const std::exception& e) {
    util::logf("flows: {}", e.what());
    return {};
  }
  std::vector<flowStart> out;
  for (const triggerNode* t : index->matching(topic, scope)) out.push_back({t->flow, t->node.ID});
  return out;
}

void Server::triggerFlows(store::Tx& tx, const std::vector<flowStart>& starts,
                          std::string_view topic, const bj::value& payload) {
  for (const flowStart& s : starts) {
    store::saveJob(tx, toFlowJob(queue->newJob(s.flow, s.node, startMsg(payload, topic))));
  }
}

void Server::enqueueFlows(const std::vector<flowStart>& starts, std::string_view topic,
                          const std::vector<bj::value>& payloads) {
  if (starts.empty() || payloads.empty()) return;
  // One transaction for all: fixing a date finding of many votes writes its
  // jobs at the cost of one commit.
  try {
    store::Tx tx = Store.begin();
    for (const bj::value& payload : payloads) triggerFlows(tx, starts, topic, payload);
    tx.commit();
  } catch (const std::exception& e) {
    std::set<std::string> flows;
    for (const flowStart& s : starts) {
      if (flows.insert(s.flow).second) util::logf("flow {}: enqueue: {}", s.flow, e.what());
    }
    return;
  }
  wakeFlows();
}

void Server::wakeFlows() { queue->Wake(); }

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
    return util::decimal<std::int64_t>(text).value_or(0);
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
  std::shared_ptr<const TriggerIndex> index;
  try {
    index = triggerIndex();
  } catch (const std::exception& e) {
    util::logf("abandoned: {}", e.what());
    return;  // the next scan tries again
  }
  for (const triggerNode* t : index->ofKind("abandoned")) {
    if (ctx.done()) return;
    const workflows::Node& n = t->node;
    std::int64_t formID = 0;
    if (const std::string key = n.Str("form"); !key.empty()) {
      std::optional<store::Form> form;
      try {
        form = Store.FindFormByKey(key);
      } catch (const std::exception& e) {
        util::logf("abandoned: reading form {}: {}", util::quote(key), e.what());
        continue;
      }
      if (!form) continue;  // a deleted form reports nothing
      formID = form->ID;
    }
    const std::int64_t minutes = abandonedMinutes(n);
    // A stored workflow passed the check; a node that did not reports
    // nothing rather than every partial submission at once.
    if (minutes < kMinAbandonedMinutes || minutes > kMaxAbandonedMinutes) continue;
    std::vector<store::Submission> candidates;
    try {
      candidates = Store.AbandonedCandidates(t->flowID, n.ID, formID, static_cast<int>(minutes),
                                             kAbandonedPerScan);
    } catch (const std::exception& e) {
      util::logf("abandoned: {}", e.what());
      continue;
    }
    const std::vector<flowStart> start{{t->flow, n.ID}};
    for (const store::Submission& s : candidates) {
      std::optional<store::Form> form;
      try {
        form = Store.FindForm(s.FormID);
      } catch (const std::exception& e) {
        util::logf("abandoned: reading form {}: {}", s.FormID, e.what());
        continue;
      }
      if (!form) continue;
      // The job and the mark are one write: a submission is reported
      // exactly once, and one whose job could not be stored stays unmarked
      // for the next scan.
      try {
        store::Tx tx(Store);
        triggerFlows(tx, start, "abandoned", payloadAt(flowBase(nullptr), form->Key, s));
        store::markAbandoned(tx, t->flowID, n.ID, s.ID);
        tx.commit();
      } catch (const std::exception& e) {
        util::logf("flow {}: enqueue: {}", t->flowID, e.what());
        continue;
      }
      wakeFlows();
    }
  }
}

}  // namespace velmora::server
