/*
 * Follows a custom node's definition from the key made of its name through validation and the
 * conversion of settings to the script's config, up to runs in a graph and test runs. Definitions
 * start from one valid sample that each test alters. Validation reports faults by throwing coded
 * errors, while a failing script comes back inside the result of the run. Graph runs get the
 * definition from the lookup in their options, which is asked with the key in the node's settings.
 */
#include "workflows/custom.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "json/writer.hpp"
#include "workflows/errors.hpp"
#include "workflows/workflows_testing.hpp"

// The script engine is set up for this binary by script_test.cpp.

namespace velmora::workflows {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::codedErrorOf;
using testing::runGraph;

// A definition that passes validation.
CustomDef validDef() {
  // Must keep passing ValidateCustomDef: the fault cases change it and expect their change alone
  // to decide the outcome.
  return CustomDef{.Key = "greet",
                   .Name = "Greet",
                   .Color = "#f472b6",
                   .Inputs = 1,
                   .Outputs = {"out"},
                   .Params = {R"([{"name":"who","label":"Who","type":"text"}])"},
                   .Code = "return msg"};
}

// The node's error, or "" when it did not fail.
std::string errorOf(const Result& r) { return r.Failures.empty() ? "" : r.Failures[0].Error; }

// ---- keys ----

TEST(CustomKey, FromNames) {
  // Umlauts and ß are spelled out, and a run of other characters becomes one dash, with none left
  // at the ends.
  struct Case {
    std::string name;
    std::string want;
  };
  // The é in "Café" is no umlaut, so it joins the blanks and dashes after it in a single "-". With
  // 63 letters b, the dash would be character 64; the cut to 64 leaves it last and it is dropped,
  // giving 63. The literal with \xff is split because a following b would be read as part of the
  // hex escape.
  const Case cases[] = {
      {"Größe Überprüfung!", "groesse-ueberpruefung"},
      {"  ÄÖÜ ẞ  ", "aeoeue-ss"},
      {"Café -- Crème 2", "caf-cr-me-2"},
      {"!?", ""},
      {"", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'b') + " cde", std::string(63, 'b')},
      {"a\xff"
       "b",
       "a-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CustomKey(c.name), c.want);
  }
}

// ---- validation ----

TEST(ValidateCustomDef, Faults) {
  // An empty wantMsg or wantParams means that this part of the error is not compared, which suits
  // cases where only the code matters.
  struct Case {
    std::string_view what;
    // A plain function pointer is enough, as the lambdas capture nothing and work only on the
    // definition passed in.
    void (*change)(CustomDef&);
    std::string_view wantCode;  // "" for a valid definition
    std::string_view wantMsg = "";
    std::string_view wantParams = "";
  };
  // The limits are tested on both sides: keys of 64 and 65 characters, and 10 and 11 outputs.
  // Parameters are checked one after the other, so the unknown type of the first is reported
  // before the bad name of the second.
  const Case cases[] = {
      {"valid", [](CustomDef&) {}, ""},
      {"empty name", [](CustomDef& d) { d.Name = ""; }, "common.nameRequired", "name required"},
      {"name of blanks before a bad key",
       [](CustomDef& d) {
         // Two faults at once show the order of the checks: the name is looked at before the key,
         // and blanks alone count as no name.
         d.Name = " \t ";
         d.Key = "!";
       },
       "common.nameRequired"},
      {"empty key", [](CustomDef& d) { d.Key = ""; }, "flowNode.keyInvalid",
       R"(key "": lowercase letters, digits and - (max. 64))", R"({"key":""})"},
      {"key not trimmed", [](CustomDef& d) { d.Key = " greet"; }, "flowNode.keyInvalid"},
      {"key with capitals", [](CustomDef& d) { d.Key = "Greet"; }, "flowNode.keyInvalid"},
      {"key starting with -", [](CustomDef& d) { d.Key = "-greet"; }, "flowNode.keyInvalid"},
      {"key of 64", [](CustomDef& d) { d.Key = std::string(64, 'k'); }, ""},
      {"key of 65", [](CustomDef& d) { d.Key = std::string(65, 'k'); }, "flowNode.keyInvalid"},
      {"two inputs", [](CustomDef& d) { d.Inputs = 2; }, "flowNode.inputsInvalid",
       "input: 0 (start node) or 1"},
      {"negative inputs", [](CustomDef& d) { d.Inputs = -1; }, "flowNode.inputsInvalid"},
      {"11 outputs", [](CustomDef& d) { d.Outputs.assign(11, ""); }, "flowNode.tooManyOutputs",
       "at most 10 outputs", R"({"max":10})"},
      {"10 outputs", [](CustomDef& d) { d.Outputs.assign(10, ""); }, ""},
      {"start without outputs",
       [](CustomDef& d) {
         // Without inputs the node starts a flow, and without outputs as well it could pass
         // nothing on. With one input, an empty output list is accepted.
         d.Inputs = 0;
         d.Outputs.clear();
       },
       "flowNode.startNeedsOutput", "a start node needs at least one output"},
      {"end node without outputs", [](CustomDef& d) { d.Outputs.clear(); }, ""},
      {"no colour", [](CustomDef& d) { d.Color = ""; }, ""},
      {"short colour", [](CustomDef& d) { d.Color = "#abc"; }, ""},
      {"colour with alpha", [](CustomDef& d) { d.Color = "#aabbccdd"; }, ""},
      {"colour name", [](CustomDef& d) { d.Color = "red"; }, "flowNode.colorInvalid",
       R"(color "red": e.g. #f472b6)", R"({"color":"red"})"},
      {"parameters not JSON", [](CustomDef& d) { d.Params.text = "[{"; }, "flowNode.paramsInvalid"},
      {"parameters not a list", [](CustomDef& d) { d.Params.text = R"({"name":"a"})"; },
       "flowNode.paramsInvalid"},
      {"parameter name of the wrong type",
       [](CustomDef& d) { d.Params.text = R"([{"name":1,"type":"text"}])"; },
       "flowNode.paramsInvalid"},
      {"parameter name starting with a digit",
       [](CustomDef& d) { d.Params.text = R"([{"name":"1x","type":"text"}])"; },
       "flowNode.paramNameInvalid",
       R"(parameter "1x": name of letters, digits and _ (for config.name in the code))",
       R"({"name":"1x"})"},
      {"duplicate parameter",
       [](CustomDef& d) {
         // The types differ, yet the name alone makes the two parameters duplicates.
         d.Params.text = R"([{"name":"a","type":"text"},{"name":"a","type":"number"}])";
       },
       "flowNode.paramDuplicate", R"(duplicate parameter "a")", R"({"name":"a"})"},
      {"names differing in case",
       [](CustomDef& d) {
         // Names are compared with their case, so A and a are two parameters.
         d.Params.text = R"([{"name":"A","type":"text"},{"name":"a","type":"text"}])";
       },
       ""},
      {"unknown type", [](CustomDef& d) { d.Params.text = R"([{"name":"a","type":"date"}])"; },
       "flowNode.paramTypeUnknown", R"(parameter "a": unknown type "date")",
       R"({"name":"a","type":"date"})"},
      {"faults of the first parameter first",
       [](CustomDef& d) { d.Params.text = R"([{"name":"a","type":"date"},{"name":"1"}])"; },
       "flowNode.paramTypeUnknown"},
      {"selection without options",
       [](CustomDef& d) { d.Params.text = R"([{"name":"s","type":"select","options":[]}])"; },
       "flowNode.paramOptionsMissing", R"(parameter "s": a selection needs options)",
       R"({"name":"s"})"},
      {"code that throws when run", [](CustomDef& d) { d.Code = "throw new Error('x')"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one change from reaching the next.
    CustomDef d = validDef();
    c.change(d);
    const auto err = codedErrorOf([&] { ValidateCustomDef(d); });
    if (c.wantCode.empty()) {
      EXPECT_FALSE(err) << err->Msg;
      // A valid case has no error to look into, and the lines below would read an empty optional.
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, c.wantCode);
    if (!c.wantMsg.empty()) {
      EXPECT_EQ(err->Msg, c.wantMsg);
    }
    if (!c.wantParams.empty()) {
      ASSERT_TRUE(err->Params);
      // Encoding both sides the same way makes the comparison independent of the spacing in the
      // table.
      EXPECT_EQ(json::encode(*err->Params), json::encode(bj::parse(c.wantParams)));
    }
  }
}

// The reader's wording is not fixed here. The test only asks that it is present and that the same
// text appears in the parameters and, after a prefix, in the message.
TEST(ValidateCustomDef, ParamsErrorCarriesTheReadersDescription) {
  CustomDef d = validDef();
  d.Params.text = "[{";
  const auto err = codedErrorOf([&] { ValidateCustomDef(d); });
  // Both are needed before the next line: the error itself and its parameters, which are optional.
  ASSERT_TRUE(err && err->Params);
  const std::string description(err->Params->at("error").as_string());
  EXPECT_FALSE(description.empty());
  EXPECT_EQ(err->Msg, "parameters: " + description);
}

// Validation also rewrites the definition it is given: the name is trimmed and the parameter list
// is stored in one fixed form.
TEST(ValidateCustomDef, NormalForm) {
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "[]"},
      {"null", "[]"},
      {" [ ] ", "[]"},
      {R"([{"type":"text","extra":1,"name":"a","label":"A","options":[],"help":""}])",
       R"([{"name":"a","label":"A","type":"text","default":null}])"},
      {R"([{"name":"s","type":"select","options":["x","<y>"],"default":"x","help":"Pick"}])",
       R"([{"name":"s","label":"","type":"select","default":"x","options":["x","\u003cy\u003e"],"help":"Pick"}])"},
      // Defaults are not compared with their types.
      {R"([{"name":"n","type":"number","default":{"not":"a number"}}])",
       R"([{"name":"n","label":"","type":"number","default":{"not":"a number"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    CustomDef d = validDef();
    d.Params.text = c.params;
    d.Name = "  Greet \n";
    ValidateCustomDef(d);
    EXPECT_EQ(d.Params.text, c.want);
    EXPECT_EQ(d.Name, "Greet");
  }
}

TEST(ValidateCustomDef, SyntaxErrorIsAPlainError) {
  CustomDef d = validDef();
  d.Code = "let x = 1;\n  x = ;";
  const auto err = codedErrorOf([&] { ValidateCustomDef(d); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "");
  EXPECT_EQ(err->Msg, "SyntaxError: expected expression, got ';' (line 2, column 7)");
}

// ---- parameter values ----

TEST(CustomConfig, ValuesByType) {
  // The type in the definition decides how a setting is converted; the type of the JSON value
  // alone does not.
  struct Case {
    std::string_view what;
    std::string_view params;  // the definition's list
    std::string_view node;    // the node's params setting
    std::string_view want;
  };
  // Null and absent settings take the default, which is converted like a setting: "1,5" becomes
  // 1.5. A checkbox is on only for true or the exact text "true", so 1 and "TRUE" give false. Text
  // and textarea fill placeholders, a selection keeps them as they are. What is no finite number
  // becomes null.
  const Case cases[] = {
      {"number with a decimal comma", R"([{"name":"n","type":"number"}])", R"({"n":"3,5"})",
       R"({"n":3.5})"},
      {"number as a number", R"([{"name":"n","type":"number"}])", R"({"n":7})", R"({"n":7})"},
      {"text that is no number", R"([{"name":"n","type":"number"}])", R"({"n":"abc"})",
       R"({"n":null})"},
      {"no finite number", R"([{"name":"n","type":"number"},{"name":"m","type":"number"}])",
       R"({"n":"NaN","m":"-inf"})", R"({"m":null,"n":null})"},
      {"checkbox TRUE", R"([{"name":"c","type":"checkbox"}])", R"({"c":"TRUE"})", R"({"c":false})"},
      {"checkbox true text", R"([{"name":"c","type":"checkbox"}])", R"({"c":"true"})",
       R"({"c":true})"},
      {"checkbox true", R"([{"name":"c","type":"checkbox"}])", R"({"c":true})", R"({"c":true})"},
      {"checkbox 1", R"([{"name":"c","type":"checkbox"}])", R"({"c":1})", R"({"c":false})"},
      {"text with a placeholder", R"([{"name":"t","type":"text"}])",
       R"({"t":"Hi {{ msg.payload.name }}!"})", R"({"t":"Hi Ada!"})"},
      {"textarea with the whole message", R"([{"name":"t","type":"textarea"}])",
       R"({"t":"{{ msg }}"})", R"({"t":"{\"payload\":{\"name\":\"Ada\"}}"})"},
      {"text of a number", R"([{"name":"t","type":"text"}])", R"({"t":2})", R"({"t":"2"})"},
      {"selection keeps placeholders", R"([{"name":"s","type":"select","options":["a"]}])",
       R"({"s":"{{ msg.payload.name }}"})", R"({"s":"{{ msg.payload.name }}"})"},
      {"null falls back to the default", R"([{"name":"n","type":"number","default":"1,5"}])",
       R"({"n":null})", R"({"n":1.5})"},
      {"absent falls back to the default", R"([{"name":"t","type":"text","default":"d"}])", "{}",
       R"({"t":"d"})"},
      {"no default", R"([{"name":"t","type":"text"}])", "{}", R"({"t":""})"},
      {"settings that are no object", R"([{"name":"c","type":"checkbox","default":true}])", "[1]",
       R"({"c":true})"},
      {"values the definition does not list", "[]", R"({"x":1})", "{}"},
      {"a list that does not read", "[{", R"({"x":1})", "{}"},
  };
  const Msg msg = bj::parse(R"({"payload":{"name":"Ada"}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Node n;
    n.ID = "c";
    n.Type = "custom";
    // The value is stored as parsed, so the case with [1] really hands over an array where an
    // object is expected.
    n.Config["params"] = bj::parse(c.node);
    CustomDef d = validDef();
    d.Params.text = c.params;
    // Comparing text also fixes the order of the keys: m comes before n although the definition
    // lists n first.
    EXPECT_EQ(JSONText(customConfig(n, d, msg)), c.want);
  }
}

// ---- runs ----

// A graph of one custom node "c" using the definition "k".
constexpr std::string_view kOneNode =
    R"({"nodes":[{"id":"c","type":"custom","name":"Node","config":{"node":"k","outputs":1,
        "params":{"n":"3,5","t":"for {{ msg.payload.name }}"}}}]})";

// The lookup ignores the key and returns the same definition for each node. It captures a copy,
// because the parameter is gone by the time the run calls it.
RunOptions withDef(CustomDef d) {
  return RunOptions{.Timeout = 300s,
                    .Custom = [d](const Context&, const std::string&) { return d; }};
}

TEST(CustomNode, ScriptSeesMessageAndConfig) {
  CustomDef d = validDef();
  d.Key = "k";
  d.Params.text = R"([{"name":"n","type":"number"},{"name":"t","type":"text"}])";
  // The four values show one thing each: a converted number, a filled placeholder, the message
  // itself, and that the script's function runs without a this object.
  d.Code = "return {payload: [config.n, config.t, msg.payload.name, this === undefined]}";
  const Result r =
      runGraph(New({}), kOneNode, "c", R"({"payload":{"name":"Ada"}})", withDef(d)).result;
  ASSERT_EQ(r.Status, "ok") << r.Error;
  ASSERT_TRUE(r.Trace[0].Out);
  // Out holds one JSON text per output, so a single output gives a list of one.
  EXPECT_EQ(*r.Trace[0].Out, std::vector<std::string>{R"({"payload":[3.5,"for Ada","Ada",true]})"});
}

// The code runs inside a wrapper function, and these cases show where that wrapper affects
// positions and parsing.
TEST(CustomNode, ErrorsWithPositionsInTheDefinitionsCode) {
  struct Case {
    std::string_view code;
    std::string_view wantError;
  };
  const Case cases[] = {
      {"let a = 1;\nthrow new Error('boom')", "Error: boom (line 2, column 7)"},
      // Line 1 starts after the 36 characters of the wrapper.
      {"throw new Error('x')", "Error: x (line 1, column 43)"},
      {"return {", "SyntaxError: unexpected token: ')' (line 2, column 2)"},
      {"}); 5; ({", "the code closes its function early – check its braces"},
      {"return 5",
       "must return msg (an object), an array with one msg per output, or null – not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    CustomDef d = validDef();
    // Differs from the node's label "Node", so the prefix of the run's error shows which of the
    // two names was used.
    d.Name = "Def name";
    d.Code = c.code;
    const Result r = runGraph(New({}), kOneNode, "c", "{}", withDef(d)).result;
    EXPECT_EQ(errorOf(r), c.wantError);
    // Errors carry the node's own label; positions are found by the
    // definition's name.
    EXPECT_EQ(r.Error, fmt::format("“Node”: {}", c.wantError));
    ASSERT_EQ(r.Failures.size(), 1u);
    // Running the same faulty code again would fail the same way, unlike the failed lookup in a
    // later test.
    EXPECT_FALSE(r.Failures[0].Retryable);
  }
}

TEST(CustomNode, OutputsOfTheDefinitionOrTheNode) {
  // The number of outputs varies only in the definition; the node in the graph keeps its one.
  const auto run = [](std::size_t defOutputs, std::string_view code) {
    CustomDef d = validDef();
    d.Outputs.assign(defOutputs, "");
    d.Code = code;
    return runGraph(New({}), kOneNode, "c", "{}", withDef(d)).result;
  };
  // The node has one output: what the script sends on a second one goes
  // nowhere, without an error.
  const Result wider = run(2, "return [null, msg]");
  ASSERT_EQ(wider.Status, "ok") << wider.Error;
  // The null for the first output is traced as an empty text, the message for the second as {}.
  EXPECT_EQ(*wider.Trace[0].Out, (std::vector<std::string>{"", "{}"}));
  EXPECT_EQ(wider.Trace.size(), 1u);
  // The limit comes from the definition: three messages are too many for its two outputs, even
  // though the node itself has one.
  EXPECT_EQ(errorOf(run(2, "return [msg, msg, msg]")),
            "returns 3 outputs, the node has 2 – increase the number of outputs in the settings");
  // A definition without outputs still has the node's one.
  EXPECT_EQ(run(0, "return msg").Status, "ok");
}

TEST(CustomNode, DefinitionsReadOncePerKeyAndRun) {
  // A function node sends the message to three custom nodes of one key; the
  // first lookup fails, which is not remembered.
  constexpr std::string_view graph = R"({"nodes":[
      {"id":"f","type":"function","config":{"code":"return msg"}},
      {"id":"c1","type":"custom","config":{"node":"k"}},
      {"id":"c2","type":"custom","config":{"node":"k"}},
      {"id":"c3","type":"custom","config":{"node":"k"}}],
    "wires":[{"from":"f","out":0,"to":"c1"},{"from":"f","out":0,"to":"c2"},
             {"from":"f","out":0,"to":"c3"}]})";
  // Counts lookups, not nodes: c1 makes the first, which fails, c2 makes the second, and c3 reuses
  // what c2 got. That is why 2 is expected for three nodes.
  int calls = 0;
  RunOptions o{.Timeout = 300s, .Custom = [&](const Context&, const std::string& key) {
                 EXPECT_EQ(key, "k");
                 if (++calls == 1) {
                   // Retryable takes and returns an exception pointer, so the marked error has to
                   // be rethrown from it. The mark must reach the failure below without changing
                   // the text "store down".
                   std::rethrow_exception(
                       Retryable(std::make_exception_ptr(std::runtime_error("store down"))));
                 }
                 CustomDef d = validDef();
                 // Returning null sends nothing on, and the log line is the trace that a node's
                 // script ran.
                 d.Code = "console.log('ran'); return null";
                 return d;
               }};
  const Result r = runGraph(New({}), graph, "f", "{}", o).result;
  EXPECT_EQ(calls, 2);
  // Only c1 fails; its error does not keep the other two wires from being served.
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Node, "c1");
  EXPECT_EQ(r.Failures[0].Error, "store down");
  EXPECT_TRUE(r.Failures[0].Retryable);
  int ran = 0;
  for (const Log& l : r.Logs) ran += l.Message == "ran";
  // c2 and c3 ran, c1 never got a definition to run.
  EXPECT_EQ(ran, 2);
}

// Options without a lookup give the error of an unknown key rather than a crash, and it is not
// worth retrying.
TEST(CustomNode, WithoutLookup) {
  const Result r = runGraph(New({}), kOneNode, "c", "{}", {.Timeout = 300s}).result;
  EXPECT_EQ(errorOf(r), R"(custom node "k" does not exist (anymore))");
  EXPECT_FALSE(r.Failures[0].Retryable);
}

// ---- test runs ----

TEST(TestCustom, DefaultsOfAnUnsavedDefinition) {
  // An empty key or name is refused by ValidateCustomDef, yet this test run succeeds and its log
  // is labelled "Test".
  CustomDef d = validDef();
  d.Key = "";
  d.Name = "";
  d.Outputs = {"first", "second"};
  d.Params.text = R"([{"name":"n","type":"number"}])";
  d.Code = "console.log(msg, config); return msg";
  // The lookup of the options is replaced by the definition as sent.
  RunOptions o{.Custom = [](const Context&, const std::string&) -> CustomDef {
    throw std::runtime_error("not saved");
  }};
  // The third argument holds the settings, so "3,5" is converted to 3.5 as in a graph. The fourth
  // is the message; without one the script gets an empty payload.
  const CustomTest t = New({}).TestCustom({}, d, bj::object{{"n", "3,5"}}, std::nullopt, o);
  EXPECT_EQ(t.Status, "ok") << t.Error;
  EXPECT_EQ(t.Error, "");
  // One entry per output of the definition: the script returned a single message, so the second
  // stays empty.
  EXPECT_EQ(t.Outputs, (std::vector<std::string>{R"({"payload":{}})", ""}));
  ASSERT_EQ(t.Logs.size(), 1u);
  EXPECT_EQ(t.Logs[0].Message, R"({"payload":{}} {"n":3.5})");
  EXPECT_EQ(t.Logs[0].Label, "Test");
  EXPECT_GE(t.DurationMS, 0);
}

// A script that throws does not make TestCustom throw. The error is part of the result, labelled
// with the definition's name, and the column again includes the wrapper: 36 + 7 = 43.
TEST(TestCustom, FailedRunIsAResult) {
  CustomDef d = validDef();
  d.Code = "throw new Error('no')";
  const CustomTest t =
      New({}).TestCustom({}, d, std::nullopt, bj::parse(R"({"payload":1})"), {.Timeout = 300s});
  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(t.Error, "“Greet”: Error: no (line 1, column 43)");
  EXPECT_TRUE(t.Outputs.empty());
  // Outputs are an empty list, never absent.
  EXPECT_NE(json::encode(t).find(R"("outputs":[],"logs":[{)"), std::string::npos);
}

// An invalid definition, in contrast to a failing script, is reported by throwing the coded error
// of the validation.
TEST(TestCustom, InvalidDefinitionIsNotRun) {
  CustomDef d = validDef();
  d.Color = "red";
  // Would call the Fetch option if the script were started, which makes a run visible from
  // outside.
  d.Code = "fetch('http://x.test/')";
  bool fetched = false;
  RunOptions o{
      .Timeout = 300s,
      .Fetch = [&](const Context&, const std::string&, const std::string&,
                   const std::map<std::string, std::string>&, const std::optional<std::string>&) {
        fetched = true;
        return FetchResult{.Status = 200};
      }};
  const auto err = codedErrorOf([&] { New({}).TestCustom({}, d, std::nullopt, std::nullopt, o); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "flowNode.colorInvalid");
  EXPECT_FALSE(fetched);
  EXPECT_EQ(d.Color, "red");  // the caller's definition is left as it was
}

TEST(TestCustom, ZeroTimeoutGivesThirtySeconds) {
  // The run's deadline reaches every outbound call with its context.
  CustomDef d = validDef();
  d.Code = "fetch('http://x.test/'); return msg";
  // Stays empty when the fetch is not reached and when the context has no deadline, so the
  // ASSERT_TRUE below catches both.
  std::optional<std::chrono::nanoseconds> left;
  RunOptions o{.Fetch = [&](const Context& ctx, const std::string&, const std::string&,
                            const std::map<std::string, std::string>&,
                            const std::optional<std::string>&) {
    if (const auto deadline = ctx.deadline()) left = *deadline - Clock::now();
    return FetchResult{.Status = 200};
  }};
  const CustomTest t = New({}).TestCustom({}, d, std::nullopt, std::nullopt, o);
  EXPECT_EQ(t.Status, "ok") << t.Error;
  ASSERT_TRUE(left);
  // Some of the 30 seconds has passed by the time of the call, so the rest can't be more. The
  // lower bound leaves ten seconds for a slow machine and still rules out a much shorter default.
  EXPECT_LE(*left, 30s);
  EXPECT_GT(*left, 20s);
}

}  // namespace
}  // namespace velmora::workflows
