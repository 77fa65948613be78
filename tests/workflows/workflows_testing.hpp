// Helpers shared by the workflow engine's tests: an engine with stand-ins for
// the kinds whose shape validation and runs depend on (start nodes, nodes
// without outputs, nodes with several), a way to run a graph given as JSON,
// and the script engine that a test binary sets up once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "apierr/error.hpp"
#include "workflows/graph.hpp"
#include "workflows/run.hpp"
#include "workflows/script.hpp"

namespace velmora::workflows::testing {

/// An engine with these kinds: "inject" (start node, schedule check),
/// "http-in" (start node), "custom" (start node when `inputs` is 0),
/// "debug" (no outputs), "fork" (`outputs` setting, default 2), "pass"
/// (one output, no run function).
inline Engine shapeEngine() {
  Engine e = New({});
  e.Register("inject", NodeType{.Label = "Start", .Trigger = true, .Validate = validateCron});
  e.Register("http-in", NodeType{.Label = "HTTP input", .Trigger = true});
  e.Register("custom", NodeType{.Label = "Custom node",
                                .IsTrigger = [](const Node& n) { return n.Num("inputs", 1) == 0; },
                                .Validate = validateCron});
  e.Register("debug", NodeType{.Label = "Debug", .Outputs = [](const Node&) { return 0; }});
  e.Register("fork", NodeType{.Label = "Fork", .Outputs = [](const Node& n) {
                                return static_cast<int>(n.Num("outputs", 2));
                              }});
  e.Register("pass", NodeType{.Label = "Pass"});
  return e;
}

/// The coded error thrown by `f`, or nullopt when it throws none.
template <class F>
std::optional<apierr::Error> codedErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    auto found = apierr::As(e);
    if (!found) found.emplace("", e.what());
    return found;
  }
  return std::nullopt;
}

/// A graph read from JSON and the result of running it.
struct Ran {
  Graph graph;
  Result result;
};

/// Runs the graph from the node `start` on the message.
inline Ran runGraph(const Engine& e, std::string_view graph, std::string_view start,
                    std::string_view msg, const RunOptions& o, const Context& ctx = {}) {
  Ran out{Parse(graph), {}};
  const Node* from = nullptr;
  for (const Node& n : out.graph.nodes()) {
    if (n.ID == start) from = &n;
  }
  if (!from) {
    ADD_FAILURE() << "no node " << start;
    return out;
  }
  out.result = e.Execute(ctx, out.graph, *from, boost::json::parse(msg), o);
  return out;
}

/// The ids of the nodes a run stepped through, separated by blanks.
inline std::string traceNodes(const Result& r) {
  std::string s;
  for (const Trace& t : r.Trace) s += (s.empty() ? "" : " ") + t.Node;
  return s;
}

/// The memory limit of scripts in tests: the server's own would make the
/// tests that reach it slow without testing more.
inline constexpr std::size_t kScriptMemory = std::size_t{32} << 20;

/// Sets the script engine up for the whole test binary, as `main` does for
/// the server: register it once per binary with
/// `::testing::AddGlobalTestEnvironment(new ScriptEnvironment)`.
class ScriptEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { engine_ = std::make_unique<ScriptEngine>(kScriptMemory); }
  void TearDown() override { engine_.reset(); }

 private:
  std::unique_ptr<ScriptEngine> engine_;
};

}  // namespace velmora::workflows::testing
