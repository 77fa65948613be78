// The workflow administration API: list, read, create, change and delete
// workflows, the check every stored or tested graph passes, and the one
// answer of workflow errors. Test runs and the views of runs, jobs and stored
// values are runs.cpp; custom node definitions flownodes.cpp.
#include "server/workflows/flows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "http/respond.hpp"
#include "json/writer.hpp"
#include "server/connections/connections.hpp"
#include "server/server.hpp"
#include "server/workflows/engine.hpp"
#include "store/store.hpp"
#include "util/decimal.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"
#include "workflows/errors.hpp"
#include "workflows/values.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// Whether the node's reference, a decimal id as text, names a stored row
// (`exists` asks the store by id).
template <class Exists>
bool stored(std::string_view text, Exists exists) {
  const auto id = util::decimal<std::int64_t>(text);
  return id && exists(*id);
}

constexpr std::size_t kMaxNameLength = 120;
constexpr std::size_t kMaxDescriptionLength = 2000;

// A "Submission received" start for every form wired to a debug node that
// logs `msg.payload`.
constexpr std::string_view kNewFlowGraph =
    R"({"nodes":[{"id":"n1","type":"submission","name":"","x":80,"y":120,"config":{"form":""}},)"
    R"({"id":"n2","type":"debug","name":"","x":380,"y":120,"config":{"property":"payload"}}],)"
    R"("wires":[{"from":"n1","out":0,"to":"n2"}]})";

// Every member is optional; `flow` absent, empty or null keeps the graph.
struct flowBody {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<bool> Enabled;
  bj::value Flow;
  std::int64_t BaseUpdatedAt = 0;
};

constexpr auto jsonFields(const flowBody*) {
  using json::field;
  return std::tuple{field("name", &flowBody::Name), field("description", &flowBody::Description),
                    field("enabled", &flowBody::Enabled), field("flow", &flowBody::Flow),
                    field("base_updated_at", &flowBody::BaseUpdatedAt)};
}

// The graph text a body brings: a text is the graph's JSON itself, any other
// value is written as JSON. Empty when the body keeps the graph.
std::string graphText(const bj::value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) {
    const std::string_view s = v.get_string();
    return s == "null" ? "" : std::string(s);
  }
  return json::encode(v);
}

// Applies a body to a workflow in memory; throws the first fault.
void applyFlowBody(Server& srv, store::Flow& f, const flowBody& b) {
  if (b.Name) f.Name = std::string(util::trimSpace(*b.Name));
  if (f.Name.empty()) throw http::HttpError(400, "common.nameRequired", "name required");
  if (util::runeCount(f.Name) > kMaxNameLength) {
    throw http::HttpError(400, "form.nameTooLong",
                          fmt::format("name is longer than {} characters", kMaxNameLength),
                          apierr::ParamMap{{"max", kMaxNameLength}});
  }
  if (b.Description) {
    f.Description =
        std::string(util::prefixRunes(util::trimSpace(*b.Description), kMaxDescriptionLength));
  }
  if (b.Enabled) f.Enabled = *b.Enabled;
  if (const std::string g = graphText(b.Flow); !g.empty()) f.Graph.text = srv.checkFlow(g);
}

// The connection kind of a node kind that reads a connected app, or "".
std::string_view connectionKind(std::string_view type) {
  if (type == "cms-item" || type == "cms-file") return "pagewell";
  if (type == "tbu-record" || type == "tbu-file") return "tabulo";
  return "";
}

}  // namespace

void flowError(http::Response& w, const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const store::ConflictError& e) {
    writeConflict(w, "flow.conflict", e.what(), e.UpdatedAt);
  } catch (const workflows::Error& e) {
    bj::object body{{"error", e.Msg}, {"code", e.Code}, {"params", nullptr}};
    if (e.Params) body["params"] = *e.Params;
    http::writeJSON(w, 400, bj::value(std::move(body)));
  } catch (const std::exception& e) {
    // A failure of the database is ours, not the caller's: 500, logged.
    if (apierr::As(e) || store::sqliteCode(e)) {
      http::storeErr(w, e);
    } else {
      http::writeCode(w, 400, "flow.invalid", e.what());
    }
  }
}

void testBusy(http::Response& w) {
  http::writeCode(
      w, 503, "flow.testBusy",
      fmt::format("at most {} test runs may run at once; try again shortly", kMaxTestRuns), "max",
      kMaxTestRuns);
}

store::Flow Server::flowFromPath(http::Request& r) { return Store.GetFlow(http::pathID(r, "id")); }

std::string Server::checkFlow(std::string_view graph) {
  workflows::Graph g = workflows::Parse(graph);
  for (const workflows::Node& n : g.nodes()) {
    if (!allowedFlowNodes.contains(n.Type)) {
      throw apierr::Error(
          "flow.nodeUnsupported",
          fmt::format("node type {} is not available in Velmora", util::quote(n.Type)),
          apierr::ParamMap{{"type", n.Type}});
    }
    if (n.Type == "custom") checkCustomNode(n);
    if (const auto kind = connectionKind(n.Type); !kind.empty()) {
      if (const std::string id = n.Str("connection"); !id.empty()) {
        // Only the list is read: whether the token opens is the run's matter.
        // A storage failure is no answer about the connection and is thrown.
        const auto list = loadConnections();
        const bool known = std::any_of(list.begin(), list.end(), [&](const connection& c) {
          return c.ID == id && c.Type == kind;
        });
        if (!known) {
          throw apierr::Error(
              "flow.connectionUnknown",
              fmt::format("node {}: the connection does not exist (anymore)", util::quote(n.Name)),
              apierr::ParamMap{{"node", flowEngine.Label(n)}});
        }
      }
    }
    if (n.Type == "booking-created" || n.Type == "booking-moved" || n.Type == "booking-cancelled") {
      if (const std::string page = n.Str("page"); !page.empty() && !stored(page, [&](auto id) {
            return Store.FindBookingPage(id).has_value();
          })) {
        throw apierr::Error("flow.bookingPageUnknown",
                            fmt::format("appointment booking {} does not exist", util::quote(page)),
                            apierr::ParamMap{{"page", page}});
      }
    }
    if (n.Type == "poll-vote" || n.Type == "poll-vote-changed" || n.Type == "poll-fixed") {
      if (const std::string poll = n.Str("poll");
          !poll.empty() && !stored(poll, [&](auto id) { return Store.FindPoll(id).has_value(); })) {
        throw apierr::Error("flow.pollUnknown",
                            fmt::format("date finding {} does not exist", util::quote(poll)),
                            apierr::ParamMap{{"poll", poll}});
      }
    }
    if (n.Type == "submission" || n.Type == "submission-changed" || n.Type == "partial" ||
        n.Type == "abandoned" || n.Type == "filling") {
      if (const std::string form = n.Str("form"); !form.empty()) {
        if (!Store.FindFormByKey(form)) {
          throw apierr::Error("flow.formUnknown",
                              fmt::format("form {} does not exist", util::quote(form)),
                              apierr::ParamMap{{"form", form}});
        }
      }
    }
  }
  flowEngine.Validate(g);
  // The normal form: configuration members by key.
  if (g.Nodes) {
    for (workflows::Node& n : *g.Nodes) {
      std::vector<std::pair<std::string, bj::value>> members;
      for (auto& kv : n.Config) members.emplace_back(std::string(kv.key()), kv.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      bj::object sorted;
      for (auto& [k, v] : members) sorted.emplace(k, std::move(v));
      n.Config = std::move(sorted);
    }
  }
  return json::encode(g);
}

void Server::listFlows(http::Response& w, http::Request&) {
  std::vector<store::Flow> flows = Store.ListFlows();
  for (store::Flow& f : flows) f.Graph.text.clear();
  http::writeJSON(w, 200, flows);
}

void Server::getFlow(http::Response& w, http::Request& r) {
  http::writeJSON(w, 200, flowFromPath(r));
}

void Server::createFlow(http::Response& w, http::Request& r) {
  flowBody body;
  http::decode(w, r, body);
  store::Flow f;
  f.Enabled = true;
  f.Graph.text = std::string(kNewFlowGraph);
  f.UpdatedBy = author(r);
  try {
    applyFlowBody(*this, f, body);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception&) {
    flowError(w, std::current_exception());
    return;
  }
  Store.CreateFlow(f);
  http::writeJSON(w, 201, f);
}

void Server::updateFlow(http::Response& w, http::Request& r) {
  store::Flow f = flowFromPath(r);
  flowBody body;
  http::decode(w, r, body);
  f.UpdatedBy = author(r);
  try {
    applyFlowBody(*this, f, body);
    Store.UpdateFlow(f, body.BaseUpdatedAt);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception&) {
    flowError(w, std::current_exception());
    return;
  }
  http::writeJSON(w, 200, Store.GetFlow(f.ID));
}

void Server::deleteFlow(http::Response& w, http::Request& r) {
  Store.DeleteFlow(http::pathID(r, "id"));
  w.setStatus(204);
}

}  // namespace velmora::server
