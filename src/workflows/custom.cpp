/*
 * Checks the definitions of custom nodes and runs their script code. `ValidateCustomDef`
 * normalizes a definition in place and compiles its code as the last check. At run time
 * `runCustom` gets the definition through the run's cache, compiles the wrapped code unless the
 * node already has its function, and calls it with the message and a config built from the
 * definition's parameters. `TestCustom` joins the two: it validates a copy, puts it into a graph
 * of one node and executes that. Checking and running wrap the code the same way, so the text that
 * was checked is the text that runs.
 */
#include "workflows/custom.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/json/array.hpp>

#include "json/decode.hpp"
#include "util/fold.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"
#include "workflows/errors.hpp"
#include "workflows/interpreter.hpp"
#include "workflows/nodes.hpp"
#include "workflows/placeholders.hpp"
#include "workflows/tables.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;

// The code of a custom node becomes the body of this function. The user's
// first line shares line 1 with these 36 characters, so a column on that line
// counts them.
constexpr std::string_view kWrapperHead = "(function(msg, config){\"use strict\";";
// The line break comes first because code ending in a // comment would otherwise swallow the
// closing brackets.
constexpr std::string_view kWrapperTail = "\n})";

constexpr std::size_t kMaxKeyLength = 64;
constexpr auto kTestTimeout = std::chrono::seconds(30);

// The outer parentheses make the text an expression whose value is the function; the directive
// must stay first in the body to count.
std::string wrapped(std::string_view code) {
  std::string text(kWrapperHead);
  text += code;
  text += kWrapperTail;
  return text;
}

bool matches(const util::LazyRE2& pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern.get());
}

std::string_view trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// The parameters of a definition's list; a list that does not read throws
// the reader's error.
std::vector<Param> readParams(std::string_view text) {
  std::vector<Param> params;
  json::decode(text, params);
  return params;
}

// A parameter's value as its script receives it.
bj::value convert(const Param& p, const bj::value& v, const Msg& msg) {
  if (p.Type == "number") {
    // NaN and the infinities read as numbers but have no JSON form: as
    // values they would fail the node on the way into the script.
    const std::optional<double> d = ToNumber(v);
    if (!d || !std::isfinite(*d)) return nullptr;
    return *d;
  }
  if (p.Type == "checkbox") {
    // Only `true` and the string "true" switch it on; 1 or "yes" give false.
    return v.is_bool() ? v.get_bool() : v.is_string() && v.get_string() == "true";
  }
  // Only these two types have placeholders filled from the message; a select keeps its text as
  // given.
  if (p.Type == "text" || p.Type == "textarea") return bj::string(Interpolate(ValueString(v), msg));
  return bj::string(ValueString(v));
}

}  // namespace

// ---- definitions ----

std::string CustomKey(std::string_view name) {
  // " Größe & Maß 2 " becomes "groesse-mass-2": a run of other characters gives one dash, since a
  // dash is added only after a letter or digit. A name without usable characters gives an empty
  // key.
  const std::string lower = util::toLower(util::trimSpace(name));
  std::string key;
  for (std::size_t i = 0; i < lower.size();) {
    const util::Rune r = util::decodeRune(lower, i);
    i += r.size;
    if ((r.cp >= 'a' && r.cp <= 'z') || (r.cp >= '0' && r.cp <= '9')) {
      key += static_cast<char>(r.cp);
    } else if (r.cp == U'ä') {
      key += "ae";
    } else if (r.cp == U'ö') {
      key += "oe";
    } else if (r.cp == U'ü') {
      key += "ue";
    } else if (r.cp == U'ß') {
      key += "ss";
    } else if (!key.empty() && key.back() != '-') {
      key += '-';
    }
  }
  std::string_view trimmed = trimDashes(key);
  // Cutting at 64 may leave a dash at the end, so the rest is trimmed once more.
  if (trimmed.size() > kMaxKeyLength) trimmed = trimDashes(trimmed.substr(0, kMaxKeyLength));
  return std::string(trimmed);
}

void compileCustom(const std::string& name, std::string_view code) {
  compileOnly(wrapped(code), name);
}

// Changes `d` as it goes, so a definition that throws may already have a trimmed name and a
// replaced parameter text.
void ValidateCustomDef(CustomDef& d) {
  d.Name = std::string(util::trimSpace(d.Name));
  if (d.Name.empty()) throw NewError("common.nameRequired", "name required");
  if (!matches(customKeyPattern, d.Key)) {
    throw NewError(
        "flowNode.keyInvalid",
        fmt::format("key {}: lowercase letters, digits and - (max. 64)", util::quote(d.Key)),
        {"key", d.Key});
  }
  if (d.Inputs != 0 && d.Inputs != 1) {
    throw NewError("flowNode.inputsInvalid", "input: 0 (start node) or 1");
  }
  if (d.Outputs.size() > static_cast<std::size_t>(kMaxOutputs)) {
    throw NewError("flowNode.tooManyOutputs", fmt::format("at most {} outputs", kMaxOutputs),
                   {"max", kMaxOutputs});
  }
  if (d.Inputs == 0 && d.Outputs.empty()) {
    throw NewError("flowNode.startNeedsOutput", "a start node needs at least one output");
  }
  if (!matches(colorPattern, d.Color)) {
    throw NewError("flowNode.colorInvalid",
                   fmt::format("color {}: e.g. #f472b6", util::quote(d.Color)), {"color", d.Color});
  }

  if (d.Params.text.empty() || d.Params.text == "null") d.Params.text = "[]";
  std::vector<Param> params;
  try {
    params = readParams(d.Params.text);
  } catch (const json::DecodeError& e) {
    throw NewError("flowNode.paramsInvalid", std::string("parameters: ") + e.what(),
                   {"error", std::string(e.what())});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (!matches(paramNamePattern, p.Name)) {
      throw NewError(
          "flowNode.paramNameInvalid",
          fmt::format("parameter {}: name of letters, digits and _ (for config.name in the code)",
                      util::quote(p.Name)),
          {"name", p.Name});
    }
    // Compares with the parameters before it only, so for a, b, a the error comes at the third.
    if (std::any_of(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const Param& earlier) { return earlier.Name == p.Name; })) {
      throw NewError("flowNode.paramDuplicate",
                     fmt::format("duplicate parameter {}", util::quote(p.Name)), {"name", p.Name});
    }
    if (std::find(paramTypes.begin(), paramTypes.end(), p.Type) == paramTypes.end()) {
      throw NewError(
          "flowNode.paramTypeUnknown",
          fmt::format("parameter {}: unknown type {}", util::quote(p.Name), util::quote(p.Type)),
          {"name", p.Name, "type", p.Type});
    }
    if (p.Type == "select" && p.Options.empty()) {
      throw NewError("flowNode.paramOptionsMissing",
                     fmt::format("parameter {}: a selection needs options", util::quote(p.Name)),
                     {"name", p.Name});
    }
  }
  // Stores the list that was just checked rather than the text it came from.
  d.Params.text = json::encode(params);

  compileCustom(d.Name, d.Code);
}

// ---- running a custom node ----

const CustomDef& Run::customDef(const std::string& key) {
  // The first answer for a key holds for the rest of the run, so a definition changed meanwhile
  // does not alter it midway. If the host's lookup throws, nothing is stored and the next call
  // asks again.
  if (const auto found = defs.find(key); found != defs.end()) return *found->second;
  if (!opts.Custom) {
    throw std::runtime_error(
        fmt::format("custom node {} does not exist (anymore)", util::quote(key)));
  }
  auto def = std::make_shared<const CustomDef>(opts.Custom(ctx, key));
  return *defs.emplace(key, std::move(def)).first->second;
}

bj::object customConfig(const Node& n, const CustomDef& d, const Msg& msg) {
  // A list that does not read, which only a definition that never passed
  // validation can hold, gives no parameters.
  std::vector<Param> params;
  try {
    params = readParams(d.Params.text);
  } catch (const json::DecodeError&) {
    // A failed read may leave some parameters behind.
    params.clear();
  }
  const bj::value* given = n.Config.if_contains("params");
  const bj::object* values = given && given->is_object() ? &given->get_object() : nullptr;
  bj::object config;
  // The definition decides which names exist: a value stored under another name is ignored, and a
  // missing or null one takes the default, which is converted in the same way.
  for (const Param& p : params) {
    const bj::value* v = values ? values->if_contains(p.Name) : nullptr;
    config[p.Name] = convert(p, v && !v->is_null() ? *v : p.Default, msg);
  }
  return config;
}

OutputLists runCustom(Run& r, const Node& n, Msg& msg) {
  const CustomDef& def = r.customDef(n.Str("node"));
  ScriptVM& vm = r.vm();
  JSContext* cx = vm.cx();
  // The realm is entered before the script's objects are touched, and those are held in roots
  // because the collector may move or free them.
  JSAutoRealm realm(cx, vm.global());
  JS::RootedObject fn(cx, vm.fn(n.ID));
  // Kept under the node's ID, not the definition's key: two nodes with the same definition each
  // get a function, and a node visited again reuses its own.
  if (!fn) {
    fn = vm.compileFunction(wrapped(def.Code), def.Name);
    vm.setFn(n.ID, fn);
  }
  JS::RootedValueArray<2> args(cx);
  if (!ImportJSON(vm, msg, args[0]) || !ImportJSON(vm, customConfig(n, def, msg), args[1])) {
    throw std::runtime_error(callError(vm, def.Name));
  }
  JS::RootedValue rv(cx);
  if (!vm.call(fn, args, &rv)) throw std::runtime_error(callError(vm, def.Name));
  // The larger count wins: with 2 outputs in the definition and 3 reported for the node,
  // `scriptOutputs` is given 3.
  const int outputs = std::max(static_cast<int>(def.Outputs.size()), r.e.Outputs(n));
  return scriptOutputs(vm, rv, outputs, def.Name);
}

// ---- the test of a definition ----

CustomTest Engine::TestCustom(const Context& ctx, const CustomDef& def,
                              const std::optional<bj::object>& params,
                              const std::optional<Msg>& msg, const RunOptions& o) const {
  CustomDef copy = def;
  if (copy.Key.empty()) copy.Key = "test";
  if (copy.Name.empty()) copy.Name = "Test";
  ValidateCustomDef(copy);

  Graph g;
  g.Nodes.emplace();
  g.Nodes->push_back(
      Node{.ID = "test",
           .Type = "custom",
           .Name = copy.Name,
           .Config = bj::object{{"node", copy.Key},
                                {"params", params ? *params : bj::object()},
                                {"inputs", copy.Inputs},
                                {"outputs", static_cast<std::int64_t>(copy.Outputs.size())}}});

  RunOptions opts = o;
  if (opts.Timeout == std::chrono::nanoseconds::zero()) opts.Timeout = kTestTimeout;
  // Moved only now, because the graph above still reads `copy`. The caller's own lookup is
  // replaced: whatever key is asked for, the run gets this definition.
  const auto shared = std::make_shared<const CustomDef>(std::move(copy));
  opts.Custom = [shared](const Context&, const std::string&) { return *shared; };

  const Result res = Execute(ctx, g, g.Nodes->front(),
                             msg ? *msg : Msg(bj::object{{"payload", bj::object()}}), opts);
  CustomTest out{
      .Status = res.Status,
      .Error = res.Error,
      .Outputs = {},
      .Logs = res.Logs,
      .DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration).count()};
  // A run that ended before the node was traced, or a trace entry without outputs, leaves the list
  // empty.
  if (!res.Trace.empty() && res.Trace.front().Out) out.Outputs = *res.Trace.front().Out;
  return out;
}

}  // namespace velmora::workflows
