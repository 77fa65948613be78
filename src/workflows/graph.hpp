// The static side of the workflow engine: the JSON graph of one workflow
// (nodes and wires), the accessors through which a node kind reads its
// settings, the `Engine` with its registry of node kinds, and the checks a
// graph must pass before it is stored. Running a graph is run.hpp; the
// built-in node kinds register themselves through `Register` like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/record.hpp"
#include "workflows/context.hpp"
#include "workflows/errors.hpp"
#include "workflows/values.hpp"

namespace velmora::workflows {

/// One node of a graph.
struct Node {
  std::string ID;    ///< unique and non-empty within the graph, compared byte for byte
  std::string Type;  ///< key of the node kind in the registry
  std::string Name;  ///< display name; empty means the kind's label
  double X = 0;      ///< position on the editor canvas, unused by the engine
  double Y = 0;
  boost::json::object Config;  ///< the kind's settings; never absent after `Parse`

  /// A setting as text: absent gives "", a JSON string itself, any other
  /// value its `ValueString`.
  std::string Str(std::string_view key) const;
  /// A setting as an integer: a JSON number truncated toward zero (beyond
  /// the 64-bit range it saturates), a text holding a whole decimal number
  /// with an optional sign once white space around it is removed; anything
  /// else gives `def`.
  std::int64_t Num(std::string_view key, std::int64_t def) const;
  /// Whether a setting is the JSON value true.
  bool Flag(std::string_view key) const;
  /// The objects of a setting that is a JSON array, in order; other elements
  /// are skipped. Empty for any other setting.
  std::vector<const boost::json::object*> List(std::string_view key) const;
};

constexpr auto jsonFields(const Node*) {
  return std::tuple{json::field("id", &Node::ID),     json::field("type", &Node::Type),
                    json::field("name", &Node::Name), json::field("x", &Node::X),
                    json::field("y", &Node::Y),       json::field("config", &Node::Config)};
}

/// A connection from an output of one node to the single input of another.
struct Wire {
  std::string From;
  std::int64_t Out = 0;  ///< output of the source node, counted from 0
  std::string To;
};

constexpr auto jsonFields(const Wire*) {
  return std::tuple{json::field("from", &Wire::From), json::field("out", &Wire::Out),
                    json::field("to", &Wire::To)};
}

/// The graph of one workflow. A list that was absent stays absent, so that
/// writing the graph again gives null for it.
struct Graph {
  std::optional<std::vector<Node>> Nodes;
  std::optional<std::vector<Wire>> Wires;

  /// The nodes (none when the list is absent).
  const std::vector<Node>& nodes() const;
  /// The wires (none when the list is absent).
  const std::vector<Wire>& wires() const;
};

constexpr auto jsonFields(const Graph*) {
  return std::tuple{json::field("nodes", &Graph::Nodes), json::field("wires", &Graph::Wires)};
}

/// Reads workflow JSON. An empty input and exactly "null" give an empty
/// graph; a text that is not a graph throws "workflow.flowInvalidJSON".
/// Every node's `Config` is an object afterwards.
Graph Parse(std::string_view bytes);

/// What a node's run sends on: entry i lists the messages for output i.
using OutputLists = std::vector<std::vector<Msg>>;

/// The outputs that send this one message on output 0 and nothing else.
OutputLists One(Msg msg);

class Engine;
class Run;
struct Result;
struct RunOptions;
class Queue;
struct QueueOptions;
struct CustomDef;
struct CustomTest;

/// The contract of one node kind.
struct NodeType {
  /// Display name ("Switch"); used in error messages and as the default
  /// node name.
  std::string Label{};
  /// The kind is a start node (has no input).
  bool Trigger = false;
  /// Decides per node whether it is a start node; replaces `Trigger`.
  std::function<bool(const Node&)> IsTrigger{};
  /// Number of outputs of the node; absent means 1.
  std::function<int(const Node&)> Outputs{};
  /// Checks the node's settings by throwing; absent means always valid.
  std::function<void(const Engine&, const Node&)> Validate{};
  /// Does the node's work and returns what goes on; throws when the node
  /// fails. The message is the delivery's own copy: a kind may change it or
  /// move it into its outputs, but one that fails leaves it in place, as a
  /// retryable failure keeps it. Absent means the message passes unchanged
  /// to output 0.
  std::function<OutputLists(workflows::Run&, const Node&, Msg&)> Run{};
};

/// What the host gives `New`.
struct Options {
  /// Longest wait a delay node may be set to; zero or less means 300 s.
  std::chrono::nanoseconds MaxDelay{0};
  /// Address prefix under which the host serves HTTP input nodes; empty
  /// means "/flows/".
  std::string HookPrefix{};
};

/// The registry of node kinds and the options. Filled before it is shared,
/// only read afterwards, so any number of runs and checks may use it at once.
class Engine {
 public:
  /// Stores a copy of the kind under the key, replacing an earlier one.
  void Register(std::string key, NodeType type);
  /// Whether a kind is registered under the key.
  bool Known(std::string_view key) const;
  /// The kind registered under the key, or nullptr.
  const NodeType* findType(std::string_view key) const;

  /// The node's name, else its kind's label, else "".
  std::string Label(const Node& n) const;
  /// The node's number of outputs: 1 for an unknown kind or one without an
  /// `Outputs` function.
  int Outputs(const Node& n) const;
  /// Whether the node is a start node; false for an unknown kind.
  bool IsTrigger(const Node& n) const;
  /// The trimmed `cron` setting of an `inject` node or of a `custom` start
  /// node; "" for every other node.
  std::string Cron(const Node& n) const;
  /// The prefix of HTTP input addresses.
  const std::string& HookPrefix() const { return opts.HookPrefix; }

  /// Checks a graph before it is stored; throws the first fault found.
  void Validate(const Graph& g) const;

  /// The coded error of a node setting: "flowNode." + code, the message
  /// "node “<name>”: <text>", and the params `node` and then the pairs.
  Error NodeError(const Node& n, std::string_view code, std::string_view text,
                  std::initializer_list<PairValue> pairs = {}) const;

  /// Runs a graph from `start` (an element of its node list) on `msg`;
  /// never throws, every problem is reported in the result. Defined in
  /// run.cpp.
  Result Execute(const Context& ctx, const Graph& g, const Node& start, Msg msg,
                 const RunOptions& o) const;

  /// Test-runs a custom node definition, saved or not, as a graph of one
  /// node: `params` are the node's parameter values (none: no values),
  /// `msg` the message (none: an empty payload). A timeout of zero becomes
  /// 30 s, and every lookup of the run gives this definition. Throws when
  /// the definition does not pass `ValidateCustomDef`; a failed run is a
  /// result. Defined in custom.cpp.
  CustomTest TestCustom(const Context& ctx, const CustomDef& def,
                        const std::optional<boost::json::object>& params,
                        const std::optional<Msg>& msg, const RunOptions& o) const;

  /// A job queue that runs its jobs on this engine, with the defaults of
  /// `o` applied. The engine must outlive it. Defined in queue.cpp.
  std::unique_ptr<Queue> NewQueue(QueueOptions o) const;

  Options opts;
  std::map<std::string, NodeType, std::less<>> types;
};

/// An engine with the defaults of `o` applied and the built-in node kinds
/// registered.
Engine New(Options o);

/// The schedule check of start nodes: throws "flowNode.everyUnsupported" for
/// an "@every" schedule and "flowNode.scheduleInvalid" for one that does not
/// read. An empty schedule is valid.
void validateCron(const Engine& e, const Node& n);

/// The address of an HTTP input node below the hook prefix ("orders/{id}").
std::string HookPath(const Node& n);
/// The method of an HTTP input node in upper case; "" gives "GET".
std::string HookMethod(const Node& n);
/// Whether two HTTP input nodes answer the same requests: their paths are
/// equal once every placeholder is "{}", and their methods are equal or one
/// is "ANY".
bool HookOverlap(const Node& a, const Node& b);

}  // namespace velmora::workflows
