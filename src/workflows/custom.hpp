// Custom nodes: reusable scripts with parameters and labelled outputs that an
// administrator defines once and any workflow uses as a node of kind
// `custom`, naming the definition by its key. This file holds the definition
// and parameter records, the key derived from a name, the check that a
// definition passes before it is stored or tested, the run of a custom node
// and the test run of a definition. The host stores the definitions and hands
// them to runs through `RunOptions::Custom`; the script environment is that
// of function nodes (script.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "workflows/graph.hpp"
#include "workflows/run.hpp"
#include "workflows/values.hpp"

namespace velmora::workflows {

/// The definition of a custom node.
struct CustomDef {
  /// Stable identifier that workflows use: 1 to 64 lower-case letters a–z,
  /// digits and "-", starting with a letter or digit.
  std::string Key{};
  /// Shown name; also the source name of the code, by which error positions
  /// are found.
  std::string Name{};
  std::string Color{};                 ///< palette colour: empty, or "#" and 3 to 8 hex digits
  std::int64_t Inputs = 0;             ///< 0 (a start node) or 1
  std::vector<std::string> Outputs{};  ///< one label per output, at most 10
  /// A JSON array of `Param` objects, kept as text; in normal form once the
  /// definition passed `ValidateCustomDef`.
  json::Raw Params{};
  std::string Code{};  ///< the script body
};

constexpr auto jsonFields(const CustomDef*) {
  return std::tuple{
      json::field("key", &CustomDef::Key),         json::field("name", &CustomDef::Name),
      json::field("color", &CustomDef::Color),     json::field("inputs", &CustomDef::Inputs),
      json::field("outputs", &CustomDef::Outputs), json::field("params", &CustomDef::Params),
      json::field("code", &CustomDef::Code)};
}

/// One parameter of a custom node, read by its script as `config.<Name>`.
struct Param {
  std::string Name{};
  std::string Label{};
  std::string Type{};  ///< "text", "textarea", "number", "checkbox" or "select"
  /// Used when a node gives no value; null when absent.
  boost::json::value Default{};
  std::vector<std::string> Options{};  ///< the choices of a "select"
  std::string Help{};
};

constexpr auto jsonFields(const Param*) {
  return std::tuple{json::field("name", &Param::Name),
                    json::field("label", &Param::Label),
                    json::field("type", &Param::Type),
                    json::field("default", &Param::Default),
                    json::field("options", &Param::Options, json::omitEmpty),
                    json::field("help", &Param::Help, json::omitEmpty)};
}

/// The outcome of a definition's test run.
struct CustomTest {
  std::string Status{};  ///< "ok" or "error"
  std::string Error{};   ///< the run's error text; empty on success
  /// One preview per output of the tested node, empty for an output that
  /// sent nothing; empty when the node failed.
  std::vector<std::string> Outputs{};
  std::vector<workflows::Log> Logs{};
  std::int64_t DurationMS = 0;
};

constexpr auto jsonFields(const CustomTest*) {
  return std::tuple{
      json::field("status", &CustomTest::Status), json::field("error", &CustomTest::Error),
      json::field("outputs", &CustomTest::Outputs), json::field("logs", &CustomTest::Logs),
      json::field("duration_ms", &CustomTest::DurationMS)};
}

/// A key derived from a name: lower case, "ä", "ö", "ü" and "ß" spelt out,
/// every run of other characters one "-", no "-" at either end, at most 64
/// characters. Empty for a name without letters or digits.
std::string CustomKey(std::string_view name);

/// Checks a definition before it is stored or tested and puts it into
/// normal form: the name trimmed, `Params` written back as a compact list.
/// Throws the coded error of the first fault, or a plain error with the
/// interpreter's description when the code does not compile.
void ValidateCustomDef(CustomDef& d);

/// Compiles a definition's code under its name without running it; throws
/// a plain error with the description of a syntax error.
void compileCustom(const std::string& name, std::string_view code);

/// The `config` object a custom node's script receives: per parameter of
/// the definition, the node's value (else the default) converted by the
/// parameter's type, placeholders of texts filled from `msg`.
boost::json::object customConfig(const Node& n, const CustomDef& d, const Msg& msg);

/// The run of `custom`: the definition through the run's lookup, its code
/// compiled once per node and run, called with the message and `config`.
OutputLists runCustom(Run& r, const Node& n, Msg& msg);

}  // namespace velmora::workflows
