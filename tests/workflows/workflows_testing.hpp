// Helpers shared by the workflow engine's tests: an engine with stand-ins for
// the kinds whose shape validation and runs depend on (start nodes, nodes
// without outputs, nodes with several), and a way to read a graph from JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "apierr/error.hpp"
#include "workflows/graph.hpp"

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

}  // namespace velmora::workflows::testing
