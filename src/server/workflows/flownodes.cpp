// Custom workflow node definitions: the REST routes under /api/v1/flow-nodes,
// the lookup of a definition by its key during runs, the usage of a key by
// workflows, the check of a workflow's custom nodes and the test run of a
// definition, saved or not.
#include <fmt/format.h>

#include "http/respond.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "server/workflows/flows.hpp"
#include "server/workflows/triggers.hpp"
#include "store/store.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"
#include "workflows/context.hpp"
#include "workflows/custom.hpp"
#include "workflows/errors.hpp"
#include "workflows/run.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// Manages custom node definitions and supplies them to workflow runs. Creating and updating both
// pass through validateFlowNode, which stores the normalised form back into the record before it
// is saved. Workflows refer to a definition by its key: customNodeDef resolves it during a run,
// flowNodeUsage searches for it before a deletion, and an update therefore never changes it. A
// test run takes its definition from the request body, so it also works for one that was never
// saved.
struct baseBody {
  std::int64_t BaseUpdatedAt = 0;
};

constexpr auto jsonFields(const baseBody*) {
  return std::tuple{json::field("base_updated_at", &baseBody::BaseUpdatedAt)};
}

// Params and Msg stay raw JSON, so that testFlowNode can treat a value that is not an object as
// not given.
struct testBody {
  store::FlowNode Node;
  bj::value Params;
  bj::value Msg;
};

constexpr auto jsonFields(const testBody*) {
  using json::field;
  return std::tuple{field("node", &testBody::Node), field("params", &testBody::Params),
                    field("msg", &testBody::Msg)};
}

// Inputs is fixed at 1 whatever the record holds, since custom start nodes are refused here.
workflows::CustomDef customDefOf(const store::FlowNode& n) {
  return workflows::CustomDef{.Key = n.Key,
                              .Name = n.Name,
                              .Color = n.Color,
                              .Inputs = 1,
                              .Outputs = n.Outputs,
                              .Params = n.Params,
                              .Code = n.Code};
}

// Reads a body onto a record; what it does not name stays.
template <class T>
void decodeOnto(const bj::value& v, T& target) {
  // Turns a decoding fault into a 400 answer that carries the decoder's own text.
  try {
    json::decodeValue(v, target);
  } catch (const json::DecodeError& e) {
    throw http::HttpError(400, "common.invalidJSON", e.what());
  }
}

}  // namespace

// The check works on a converted copy and may normalise it. Only the name, outputs and parameters
// are copied back, and only once the check has passed, so a change to another field of the copy
// would be lost.
void Server::validateFlowNode(store::FlowNode& n) {
  n.Inputs = 1;
  workflows::CustomDef d = customDefOf(n);
  workflows::ValidateCustomDef(d);
  n.Name = d.Name;
  n.Outputs = d.Outputs;
  // The normal form, keys in the order of a parameter's fields.
  n.Params = d.Params;
}

// Reads the store on each call, so an edited definition applies from the next lookup without a
// restart.
workflows::CustomDef Server::customNodeDef(const workflows::Context&, const std::string& key) {
  const std::optional<store::FlowNode> n = Store.FindFlowNodeByKey(key);
  if (!n) {
    // A missing definition does not come back by waiting: no retries.
    std::rethrow_exception(workflows::Permanent(std::make_exception_ptr(std::runtime_error(
        fmt::format("custom node {} does not exist (anymore)", util::quote(key))))));
  }
  return customDefOf(*n);
}

std::vector<std::string> Server::flowNodeUsage(std::string_view key) {
  std::vector<std::string> names;
  std::int64_t last = 0;
  forEachFlowNode(Store.ListFlows(), [&](const store::Flow& f, const workflows::Node& n) {
    // Remembering the last id names a workflow once even when several of its nodes use the key.
    // This relies on the nodes of one workflow being visited together, and on no workflow having
    // the id 0.
    if (f.ID == last || n.Type != "custom" || n.Str("node") != key) return;
    names.push_back(f.Name);
    last = f.ID;
  });
  return names;
}

void Server::checkCustomNode(const workflows::Node& n) {
  std::string label = n.Name;
  // The label only serves the error texts: the node's own name, or else the label of the "custom"
  // kind.
  if (label.empty()) {
    if (const auto* t = flowEngine.findType("custom")) label = t->Label;
  }
  const std::string key = n.Str("node");
  if (!Store.FindFlowNodeByKey(key)) {
    throw apierr::Error(
        "flowNode.customMissing",
        fmt::format("node {}: custom node {} does not exist", util::quote(label), util::quote(key)),
        apierr::ParamMap{{"node", label}, {"key", key}});
  }
  // A schedule or an input count other than 1 marks a start node. A missing count passes, while
  // "inputs": 0 is refused.
  if (!n.Str("cron").empty() || (n.Config.contains("inputs") && n.Num("inputs", 0) != 1)) {
    throw apierr::Error(
        "flowNode.customStart",
        fmt::format("node {}: custom start nodes are not available in Velmora", util::quote(label)),
        apierr::ParamMap{{"node", label}});
  }
}

void Server::listFlowNodes(http::Response& w, http::Request&) {
  http::writeJSON(w, 200, Store.ListFlowNodes());
}

void Server::getFlowNode(http::Response& w, http::Request& r) {
  http::writeJSON(w, 200, Store.GetFlowNode(http::pathID(r, "id")));
}

void Server::createFlowNode(http::Response& w, http::Request& r) {
  store::FlowNode n;
  // Set before decoding, so a body that leaves them out gets one unnamed output and code that
  // passes the message on unchanged.
  n.Outputs = {""};
  n.Code = "return msg";
  http::decode(w, r, n);
  // Cleared after decoding, so the id and the times in the body have no effect.
  n.ID = 0;
  n.CreatedAt = 0;
  n.UpdatedAt = 0;
  // A given key is taken as it is; only a blank one is derived.
  if (util::trimSpace(n.Key).empty()) n.Key = workflows::CustomKey(n.Name);
  try {
    validateFlowNode(n);
  } catch (const std::exception&) {
    flowError(w, std::current_exception());
    return;
  }
  try {
    // Only a taken key is answered here, with 409; other store errors leave the handler.
    Store.CreateFlowNode(n);
  } catch (const store::KeyTakenError&) {
    http::writeCode(w, 409, "flowNode.keyTaken",
                    fmt::format("key {} is already taken", util::quote(n.Key)), "key", n.Key);
    return;
  }
  http::writeJSON(w, 201, n);
}

void Server::updateFlowNode(http::Response& w, http::Request& r) {
  const store::FlowNode stored = Store.GetFlowNode(http::pathID(r, "id"));
  const bj::value body = http::readJSONBody(w, r);
  // Decoding onto a copy of the stored record lets a body name just the fields it changes.
  store::FlowNode n = stored;
  decodeOnto(body, n);
  baseBody base;
  // The same body is read a second time for the change stamp, which stays 0 when the body does not
  // name it.
  decodeOnto(body, base);
  n.ID = stored.ID;
  // Restored after decoding, because a new key would cut off the workflows that use the old one.
  n.Key = stored.Key;
  n.CreatedAt = stored.CreatedAt;
  try {
    validateFlowNode(n);
    Store.UpdateFlowNode(n, base.BaseUpdatedAt);
  } catch (const std::exception&) {
    flowError(w, std::current_exception());
    return;
  }
  http::writeJSON(w, 200, n);
}

void Server::deleteFlowNode(http::Response& w, http::Request& r) {
  const store::FlowNode n = Store.GetFlowNode(http::pathID(r, "id"));
  const std::vector<std::string> users = flowNodeUsage(n.Key);
  // A definition still in use is kept, and the answer lists the workflows as one text such as
  // "Orders, Invoices".
  if (!users.empty()) {
    std::string names;
    for (const std::string& u : users) names += (names.empty() ? "" : ", ") + u;
    http::writeCode(w, 409, "flowNode.inUse", "still used in: " + names, "workflows", names);
    return;
  }
  Store.DeleteFlowNode(n.ID);
  w.setStatus(204);
}

void Server::flowNodeUsageAPI(http::Response& w, http::Request& r) {
  const store::FlowNode n = Store.GetFlowNode(http::pathID(r, "id"));
  http::writeJSON(w, 200, flowNodeUsage(n.Key));
}

void Server::testFlowNode(http::Response& w, http::Request& r) {
  testBody body;
  body.Node.Outputs = {""};
  http::decode(w, r, body);
  // A named object, so it lives until the handler returns and covers the whole test run.
  const testRunSlot slot(flowTests);
  if (!slot.acquired) {
    testBusy(w);
    return;
  }
  // Tests of definitions share the store of workflow id 0, which no
  // workflow has.
  workflows::RunOptions o = flowRunOptions(0);
  std::optional<bj::object> params;
  // Anything but an object, null included, counts as no parameters; the message below is treated
  // the same way.
  if (body.Params.is_object()) params = body.Params.get_object();
  std::optional<workflows::Msg> msg;
  if (body.Msg.is_object()) msg = body.Msg;
  workflows::CustomTest result;
  try {
    result = flowEngine.TestCustom(workflows::Context(), customDefOf(body.Node), params, msg, o);
  } catch (const std::exception&) {
    flowError(w, std::current_exception());
    return;
  }
  http::writeJSON(w, 200, result);
}

}  // namespace velmora::server
