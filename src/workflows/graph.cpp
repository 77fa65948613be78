/*
 * Turns workflow JSON into a graph, keeps the registry of node kinds and checks a graph against
 * it. `New` fills in default options before the built-in kinds register, and later questions about
 * a node go through `findType`, with fallbacks for an unknown kind. `Validate` goes from nodes to
 * HTTP inputs to wires, since the wire checks rely on node IDs being unique and their kinds known.
 * Settings stay loose JSON and are converted at each read, where a number, flag or list of the
 * wrong type falls back instead of throwing.
 */
#include "workflows/graph.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/system/error_code.hpp>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"
#include "workflows/cron.hpp"
#include "workflows/nodes.hpp"
#include "workflows/tables.hpp"

namespace velmora::workflows {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

Error invalidJSON(const std::string& reason) {
  return NewError("workflow.flowInvalidJSON", "flow is not valid JSON: " + reason,
                  {"error", reason});
}

// A double truncated toward zero, held to the 64-bit range.
std::int64_t saturate(double d) {
  // NaN compares false with both bounds, and casting it would be undefined, so it is caught first.
  // The upper test is >= because 2^63 itself no longer fits; the lower is < because -2^63 does.
  if (std::isnan(d)) return 0;
  if (d >= 0x1p63) return kMaxInt;
  if (d < -0x1p63) return kMinInt;
  return static_cast<std::int64_t>(d);
}

// A whole decimal number with an optional sign, held to the 64-bit range.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Checked before from_chars, which would stop at the first other character and take "12abc" as
  // 12. After this check the only conversion error left is a number beyond 64 bits unsigned.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) return negative ? kMinInt : kMaxInt;
  const auto limit = static_cast<std::uint64_t>(kMaxInt);
  // Compared while still unsigned, so the cast and the negation cannot overflow: for
  // "-9223372036854775808" n is one above the limit and gives kMinInt, which is exact.
  if (negative) return n > limit ? kMinInt : -static_cast<std::int64_t>(n);
  return n > limit ? kMaxInt : static_cast<std::int64_t>(n);
}

std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string hookShape(const Node& n) {
  std::string path = HookPath(n);
  // Two addresses that differ only in placeholder names get one shape: "orders/{id}" and
  // "orders/{nr}" both become "orders/{}".
  RE2::GlobalReplace(&path, pathPlaceholderPattern.get(), "{}");
  return path;
}

}  // namespace

// ---- graph and settings ----

std::string Node::Str(std::string_view key) const {
  const boost::json::value* v = Config.if_contains(key);
  if (!v) return {};
  if (v->is_string()) return std::string(v->get_string());
  return ValueString(v);
}

std::int64_t Node::Num(std::string_view key, std::int64_t def) const {
  const boost::json::value* v = Config.if_contains(key);
  if (!v) return def;
  switch (v->kind()) {
    case boost::json::kind::int64:
      return v->get_int64();
    case boost::json::kind::uint64:
      return v->get_uint64() > static_cast<std::uint64_t>(kMaxInt)
                 ? kMaxInt
                 : static_cast<std::int64_t>(v->get_uint64());
    case boost::json::kind::double_:
      return saturate(v->get_double());
    case boost::json::kind::string:
      // The text " 12 " gives 12, while "1.5" gives `def`, although the JSON number 1.5 gives 1.
      return wholeNumber(util::trimSpace(v->get_string())).value_or(def);
    default:
      return def;
  }
}

bool Node::Flag(std::string_view key) const {
  const boost::json::value* v = Config.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::vector<const boost::json::object*> Node::List(std::string_view key) const {
  std::vector<const boost::json::object*> out;
  const boost::json::value* v = Config.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    // The pointers lead into `Config`, so they are valid only as long as the node lives and its
    // settings are not changed.
    if (e.is_object()) out.push_back(&e.get_object());
  }
  return out;
}

const std::vector<Node>& Graph::nodes() const {
  // Static, because the result is a reference that must outlive the call.
  static const std::vector<Node> none;
  return Nodes ? *Nodes : none;
}

const std::vector<Wire>& Graph::wires() const {
  static const std::vector<Wire> none;
  return Wires ? *Wires : none;
}

Graph Parse(std::string_view bytes) {
  if (bytes.empty() || bytes == "null") return Graph{};
  boost::system::error_code ec;
  const boost::json::value v = json::parse(bytes, ec);
  if (ec) throw invalidJSON(ec.message());
  Graph g;
  try {
    json::decodeValue(v, g);
  } catch (const json::DecodeError& e) {
    // Text that parses but does not have the shape of a graph ends in the same coded error as a
    // syntax error.
    throw invalidJSON(e.what());
  }
  // A null config was cleared by the decoder, an absent one never set: both
  // are the empty object every node kind may rely on.
  return g;
}

OutputLists One(Msg msg) {
  OutputLists out(1);
  out[0].push_back(std::move(msg));
  return out;
}

// ---- engine and registry ----

Engine New(Options o) {
  Engine e;
  if (o.MaxDelay <= std::chrono::nanoseconds::zero()) o.MaxDelay = std::chrono::seconds(300);
  if (o.HookPrefix.empty()) o.HookPrefix = "/flows/";
  e.opts = std::move(o);
  registerBuiltins(e);
  return e;
}

void Engine::Register(std::string key, NodeType type) {
  types.insert_or_assign(std::move(key), std::move(type));
}

bool Engine::Known(std::string_view key) const { return types.find(key) != types.end(); }

const NodeType* Engine::findType(std::string_view key) const {
  const auto it = types.find(key);
  return it == types.end() ? nullptr : &it->second;
}

std::string Engine::Label(const Node& n) const {
  if (!n.Name.empty()) return n.Name;
  const NodeType* t = findType(n.Type);
  return t ? t->Label : std::string();
}

int Engine::Outputs(const Node& n) const {
  const NodeType* t = findType(n.Type);
  return t && t->Outputs ? t->Outputs(n) : 1;
}

bool Engine::IsTrigger(const Node& n) const {
  const NodeType* t = findType(n.Type);
  if (!t) return false;
  // A kind's function has the last word: when it returns false, the node is no start node even if
  // `Trigger` is set.
  return t->IsTrigger ? t->IsTrigger(n) : t->Trigger;
}

std::string Engine::Cron(const Node& n) const {
  if (n.Type == "inject" || (n.Type == "custom" && IsTrigger(n))) {
    return std::string(util::trimSpace(n.Str("cron")));
  }
  return {};
}

Error Engine::NodeError(const Node& n, std::string_view code, std::string_view text,
                        std::initializer_list<PairValue> pairs) const {
  const std::string name = Label(n);
  std::vector<PairValue> all;
  all.reserve(pairs.size() + 2);
  all.emplace_back("node");
  all.emplace_back(name);
  all.insert(all.end(), pairs.begin(), pairs.end());
  return NewError(fmt::format("flowNode.{}", code),
                  fmt::format("node \u201c{}\u201d: {}", name, text), all.data(), all.size());
}

// ---- validation ----

void Engine::Validate(const Graph& g) const {
  // The keys are views of the IDs inside `g`, which stays unchanged during the check.
  std::unordered_map<std::string_view, const Node*> byID;
  for (const Node& n : g.nodes()) {
    if (n.ID.empty()) throw NewError("workflow.nodeWithoutID", "node without ID");
    if (byID.contains(n.ID)) {
      throw NewError("workflow.duplicateNodeID",
                     fmt::format("duplicate node ID {}", util::quote(n.ID)), {"id", n.ID});
    }
    const NodeType* t = findType(n.Type);
    if (!t) {
      throw NewError("workflow.unknownNodeType",
                     fmt::format("unknown node type {}", util::quote(n.Type)), {"type", n.Type});
    }
    byID.emplace(n.ID, &n);
    if (t->Validate) t->Validate(*this, n);
  }

  // Compared pair by pair, because overlapping is not an equality that a set could test: on one
  // path "ANY" overlaps both "GET" and "POST", which do not overlap each other.
  std::vector<const Node*> hooks;
  for (const Node& n : g.nodes()) {
    if (n.Type != "http-in") continue;
    for (const Node* earlier : hooks) {
      if (!HookOverlap(*earlier, n)) continue;
      const std::string path = HookPath(*earlier);
      throw NewError("workflow.duplicateHook",
                     fmt::format("HTTP input {}{} appears twice in the flow", HookPrefix(), path),
                     {"path", HookPrefix() + path});
    }
    hooks.push_back(&n);
  }

  for (const Wire& w : g.wires()) {
    const auto from = byID.find(w.From);
    const auto to = byID.find(w.To);
    if (from == byID.end() || to == byID.end()) {
      throw NewError("workflow.wireDangling", "wire to a node that does not exist");
    }
    // An output count of 2 admits 0 and 1. The kind is known here because the node loop rejected
    // unknown ones, so the fallback of 1 in `Outputs` applies only to kinds without a function.
    if (w.Out < 0 || w.Out >= Outputs(*from->second)) {
      // Shown counted from 1; the largest integer wraps rather than overflow.
      const auto shown = static_cast<std::int64_t>(static_cast<std::uint64_t>(w.Out) + 1);
      throw NodeError(*from->second, "noSuchOutput", fmt::format("has no output {}", shown),
                      {"output", shown});
    }
    if (IsTrigger(*to->second)) {
      throw NodeError(*to->second, "startHasNoInput", "is a start node and has no input");
    }
  }
}

void validateCron(const Engine& e, const Node& n) {
  const std::string schedule = e.Cron(n);
  if (schedule.empty()) return;
  // Tested before parsing and anywhere in the text, so that such a schedule gets its own error
  // code whatever `parseCron` makes of it.
  if (schedule.find("@every") != std::string::npos) {
    throw e.NodeError(n, "everyUnsupported",
                      "@every is not supported \u2013 use e.g. */10 * * * * for every 10 minutes");
  }
  try {
    parseCron(schedule);
  } catch (const std::invalid_argument& err) {
    const std::string reason = err.what();
    throw e.NodeError(n, "scheduleInvalid", "invalid schedule: " + reason, {"error", reason});
  }
}

// ---- HTTP inputs ----

std::string HookPath(const Node& n) {
  const std::string setting = n.Str("path");
  std::string_view p = trimSlashes(util::trimSpace(setting));
  // The slashes go first so that the prefixes can match: "/api/v1/flows/orders/{id}/" becomes
  // "orders/{id}". The two tests run in turn, so "api/v1/flows/flows/x" gives "x", while "/flows/"
  // has already shrunk to "flows", matches neither and stays.
  if (p.starts_with("api/v1/flows/")) p.remove_prefix(13);
  if (p.starts_with("flows/")) p.remove_prefix(6);
  return std::string(trimSlashes(p));
}

std::string HookMethod(const Node& n) {
  std::string m(util::trimSpace(n.Str("method")));
  for (char& c : m) {
    // Only a to z are changed, independent of the locale; "any" becomes "ANY", the spelling
    // `HookOverlap` compares with.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return m.empty() ? "GET" : m;
}

bool HookOverlap(const Node& a, const Node& b) {
  if (hookShape(a) != hookShape(b)) return false;
  const std::string ma = HookMethod(a);
  const std::string mb = HookMethod(b);
  return ma == mb || ma == "ANY" || mb == "ANY";
}

}  // namespace velmora::workflows
