#include "workflows/nodes.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "json/writer.hpp"
#include "workflows/errors.hpp"
#include "workflows/workflows_testing.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::codedErrorOf;
using testing::runGraph;
using testing::traceNodes;

const RunOptions kPlain{.Timeout = 300s};

// A graph of one node of the kind with these settings.
std::string oneNode(std::string_view type, std::string_view config) {
  return fmt::format(R"({{"nodes":[{{"id":"n","type":"{}","config":{}}}]}})", type, config);
}

// ---- the registry ----

TEST(Builtins, Registry) {
  struct Case {
    std::string_view type;
    std::string_view config;
    std::string_view wantLabel;
    bool wantTrigger;
    int wantOutputs;
  };
  const Case cases[] = {
      {"inject", "{}", "Start", true, 1},
      {"http-in", "{}", "HTTP input", true, 1},
      {"function", "{}", "Function", false, 1},
      {"function", R"({"outputs":15})", "Function", false, 10},
      {"function", R"({"outputs":0})", "Function", false, 1},
      {"custom", "{}", "Custom node", false, 1},
      {"custom", R"({"inputs":0,"outputs":0})", "Custom node", true, 0},
      {"switch", "{}", "Switch", false, 1},
      {"switch", R"({"rules":[{"op":"eq"},7,{"op":"else"},{"op":"gt"}]})", "Switch", false, 3},
      {"http-request", "{}", "HTTP request", false, 1},
      {"delay", "{}", "Delay", false, 1},
      {"join", "{}", "Join", false, 1},
      {"mail", "{}", "Email", false, 1},
      {"http-response", "{}", "HTTP response", false, 0},
      {"debug", "{}", "Debug", false, 0},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.config));
    const Graph g = Parse(oneNode(c.type, c.config));
    const Node& n = g.nodes().front();
    EXPECT_EQ(e.Label(n), c.wantLabel);
    EXPECT_EQ(e.IsTrigger(n), c.wantTrigger);
    EXPECT_EQ(e.Outputs(n), c.wantOutputs);
  }
}

TEST(Builtins, SettingsChecks) {
  struct Case {
    std::string_view type;
    std::string_view config;
    const char* wantCode;  // nullptr: valid
    std::string_view wantParams = "";
  };
  const Case cases[] = {
      {"function", R"({"outputs":10})", nullptr},
      {"function", R"({"outputs":11})", "flowNode.outputsRange", R"({"node":"Function","max":10})"},
      {"function", R"({"outputs":"0"})", "flowNode.outputsRange"},
      {"switch", R"({"rules":[]})", "flowNode.rulesRange", R"({"node":"Switch","max":10})"},
      {"switch", R"({"rules":[{"op":"eq"},{"op":"eq"},{"op":"eq"},{"op":"eq"},{"op":"eq"},
                              {"op":"eq"},{"op":"eq"},{"op":"eq"},{"op":"eq"},{"op":"eq"},
                              {"op":"eq"}]})",
       "flowNode.rulesRange"},
      {"switch", R"({"rules":[{"op":"like"}]})", "flowNode.ruleUnknown",
       R"({"node":"Switch","rule":"like"})"},
      {"switch", R"({"rules":[{"op":1}]})", "flowNode.ruleUnknown",
       R"({"node":"Switch","rule":""})"},
      {"switch", R"({"rules":[{"op":"regex","value":"(a"}]})", "flowNode.regexInvalid"},
      {"switch", R"({"rules":[{"op":"regex"}]})", nullptr},
      {"switch", R"({"rules":[{"op":"regex","value":"{{ msg.payload"}]})", nullptr},
      {"delay", R"({"seconds":300})", nullptr},
      {"delay", R"({"seconds":"x"})", nullptr},
      {"delay", R"({"seconds":"2,5"})", nullptr},
      {"delay", R"({"seconds":301})", "flowNode.delayRange", R"({"node":"Delay","max":300})"},
      {"delay", R"({"seconds":-0.5})", "flowNode.delayRange"},
      {"join", R"({"count":1000,"mode":"object"})", nullptr},
      {"join", R"({"count":1001})", "flowNode.countInvalid", R"({"node":"Join","value":1001})"},
      {"join", R"({"count":-1})", "flowNode.countInvalid"},
      {"join", R"({"mode":"list"})", "flowNode.modeUnknown", R"({"node":"Join","mode":"list"})"},
      {"http-request", R"({"url":"  "})", "flowNode.urlMissing", R"({"node":"HTTP request"})"},
      {"http-request", R"({"url":"{{ msg.payload.url }}"})", nullptr},
      {"mail", R"({"to":""})", "flowNode.recipientMissing"},
      {"http-in", R"({"path":"orders/{id}","method":"patch"})", nullptr},
      {"http-in", R"({"path":"a/{rest...}"})", nullptr},
      {"http-in", R"({"path":"x","method":"HEAD"})", "flowNode.methodUnknown",
       R"({"node":"HTTP input","method":"HEAD"})"},
      {"http-in", R"({"path":" / "})", "flowNode.pathMissing"},
      {"http-in", R"({"path":"a/{rest...}/b"})", "flowNode.pathSegmentInvalid",
       R"({"node":"HTTP input","segment":"{rest...}"})"},
      {"http-in", R"({"path":"a//b"})", "flowNode.pathSegmentInvalid",
       R"({"node":"HTTP input","segment":""})"},
      {"http-in", R"({"path":"a/b c"})", "flowNode.pathSegmentInvalid"},
      {"http-response", R"({"status":0})", nullptr},
      {"http-response", R"({"status":599})", nullptr},
      {"http-response", R"({"status":99})", "flowNode.statusInvalid",
       R"({"node":"HTTP response","status":99})"},
      {"custom", R"({"node":"  "})", "flowNode.customWithoutDefinition"},
      {"custom", R"({"node":"mine","inputs":0,"cron":"@every 5m"})", "flowNode.everyUnsupported"},
      {"custom", R"({"node":"mine","cron":"@every 5m"})", nullptr},
      {"inject", R"({"cron":"*/10 * * * *"})", nullptr},
  };
  const Engine e = New({.MaxDelay = 300s});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.config));
    const auto err = codedErrorOf([&] { e.Validate(Parse(oneNode(c.type, c.config))); });
    if (!c.wantCode) {
      EXPECT_FALSE(err) << err->Msg;
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, c.wantCode);
    if (!c.wantParams.empty()) {
      ASSERT_TRUE(err->Params);
      EXPECT_EQ(json::encode(*err->Params), json::encode(bj::parse(c.wantParams)));
    }
  }
}

TEST(Builtins, SettingsMessages) {
  const Engine e = New({});
  const auto message = [&](std::string_view type, std::string_view config) {
    const auto err = codedErrorOf([&] { e.Validate(Parse(oneNode(type, config))); });
    return err ? err->Msg : std::string();
  };
  EXPECT_EQ(message("delay", R"({"seconds":301})"), "node “Delay”: delay 0 to 300 seconds");
  EXPECT_EQ(message("switch", R"({"rules":[{"op":"like"}]})"),
            R"(node “Switch”: unknown rule "like")");
  EXPECT_TRUE(message("switch", R"({"rules":[{"op":"regex","value":"(a"}]})")
                  .starts_with("node “Switch”: invalid regular expression: "));
  EXPECT_EQ(message("http-in", R"({"path":"a/{x...}/b"})"),
            "node “HTTP input”: invalid path segment \"{x...}\" – allowed are letters, digits, . "
            "_ ~ - and placeholders like {id} ({rest...} only at the end)");
  EXPECT_EQ(message("join", R"({"count":-3})"), "node “Join”: invalid count -3");
}

// ---- switch ----

TEST(SwitchMatch, Table) {
  struct Case {
    std::string_view op;
    const char* value;  // JSON; nullptr for an absent value
    std::string_view arg;
    bool want;
  };
  const Case cases[] = {
      {"eq", nullptr, "", true},
      {"eq", R"("")", "", true},
      {"eq", "0", "", false},
      {"eq", R"("1,5")", "1.5", true},
      {"eq", R"("abc")", "ABC", false},
      {"eq", R"(" 12 ")", "12", true},
      {"neq", R"("NaN")", "NaN", true},
      {"eq", R"("NaN")", "NaN", false},
      {"gt", R"("b")", "a", true},
      {"lt", R"("10")", "9", false},
      {"lt", R"("10x")", "9", true},
      {"lte", "3", "3", true},
      {"gte", "true", "true", true},
      {"lt", "[1]", "[2]", true},
      {"contains", "[1,3]", "3", true},
      {"contains", R"(["13"])", "3", false},
      {"contains", R"("abc")", "", true},
      {"contains", R"("abc")", "bd", false},
      {"contains", R"({"a":1})", "\"a\"", true},
      {"true", "true", "", true},
      {"true", R"("true")", "", true},
      {"true", R"("True")", "", false},
      {"true", "1", "", false},
      {"false", "false", "", true},
      {"false", nullptr, "", false},
      {"empty", R"("   ")", "", true},
      {"empty", "0", "", false},
      {"empty", "[]", "", true},
      {"empty", "null", "", true},
      {"nempty", "{}", "", false},
      {"nempty", "false", "", true},
      {"regex", R"("order-42")", R"(^order-\d+$)", true},
      {"regex", R"("x")", "", true},
      {"regex", R"("x")", "(", false},
      {"regex", "42.5", R"(\.5$)", true},
      {"else", nullptr, "", true},
      {"like", "1", "1", false},
      {"", "1", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.op, c.value ? c.value : "(absent)", c.arg));
    const std::optional<bj::value> v = c.value ? std::optional(bj::parse(c.value)) : std::nullopt;
    EXPECT_EQ(switchMatch(c.op, v ? &*v : nullptr, c.arg), c.want);
  }
}

TEST(Switch, Routes) {
  struct Case {
    const char* name;
    std::string_view config;
    std::string_view msg;
    std::string_view wantTrace;
  };
  const Case cases[] = {
      {"a missing value equals the empty text",
       R"({"property":"msg.payload.v","rules":[{"op":"eq","value":""},{"op":"else"}]})",
       R"({"payload":{}})", "s o0"},
      {"the number 0 does not", R"({"property":"payload.v","rules":[{"op":"eq"},{"op":"else"}]})",
       R"({"payload":{"v":0}})", "s o1"},
      {"all sends to every rule that matches, else included",
       R"({"property":"payload","all":true,
           "rules":[{"op":"eq","value":"x"},{"op":"regex","value":"^y"},{"op":"nempty"},
                    {"op":"else"}]})",
       R"({"payload":"x"})", "s o0 o2 o3"},
      {"else placed first catches everything",
       R"({"property":"payload","rules":[{"op":"else"},{"op":"eq","value":"x"}]})",
       R"({"payload":"x"})", "s o0"},
      {"no rule matches: nothing goes on",
       R"({"property":"payload","rules":[{"op":"eq","value":"y"}]})", R"({"payload":"x"})", "s"},
      {"placeholders in the argument",
       R"({"property":"payload.a","rules":[{"op":"eq","value":"{{ msg.payload.b }}"}]})",
       R"({"payload":{"a":"1,0","b":1}})", "s o0"},
      {"the whole message", R"({"property":"msg","rules":[{"op":"contains","value":"\"k\""}]})",
       R"({"k":1})", "s o0"},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string graph = fmt::format(
        R"({{"nodes":[{{"id":"s","type":"switch","config":{}}},{{"id":"o0","type":"delay",
            "config":{{"seconds":0}}}},{{"id":"o1","type":"delay","config":{{"seconds":0}}}},
            {{"id":"o2","type":"delay","config":{{"seconds":0}}}},
            {{"id":"o3","type":"delay","config":{{"seconds":0}}}}],
           "wires":[{{"from":"s","out":0,"to":"o0"}},{{"from":"s","out":1,"to":"o1"}},
                    {{"from":"s","out":2,"to":"o2"}},{{"from":"s","out":3,"to":"o3"}}]}})",
        c.config);
    const Result r = runGraph(e, graph, "s", c.msg, kPlain).result;
    EXPECT_EQ(r.Status, "ok") << r.Error;
    EXPECT_EQ(traceNodes(r), c.wantTrace);
  }
}

// ---- join and debug ----

TEST(Join, CollectsPerWire) {
  const Engine e = New({});
  // Three wires end at the join, two of them from the same node.
  const Result r = runGraph(e, R"({"nodes":[
          {"id":"a","type":"inject"},
          {"id":"b","type":"function","config":{"code":"msg.payload = 'b'; return msg"}},
          {"id":"c","type":"function","config":{"code":"msg.payload = 'c'; return msg"}},
          {"id":"j","type":"join"},{"id":"d","type":"debug","config":{"property":"msg"}}],
        "wires":[{"from":"a","out":0,"to":"b"},{"from":"a","out":0,"to":"c"},
                 {"from":"b","out":0,"to":"j"},{"from":"c","out":0,"to":"j"},
                 {"from":"c","out":0,"to":"j"},{"from":"j","out":0,"to":"d"}]})",
                            "a", R"({"topic":"t","payload":0})", kPlain)
                       .result;
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(traceNodes(r), "a b c j j j d");
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].Message,
            "{\n  \"payload\": [\n    \"b\",\n    \"c\",\n    \"c\"\n  ],\n"
            "  \"topic\": \"t\"\n}");
}

TEST(Join, ObjectMode) {
  struct Case {
    std::string_view first, second;
    std::string_view wantPayload;
  };
  const Case cases[] = {
      {R"({"topic":"a","payload":1})", R"({"topic":"b","payload":{"x":2}})",
       R"({"a":1,"b":{"x":2}})"},
      {R"({"payload":1})", R"({"payload":2})", R"({"0":1,"1":2})"},
      {R"({"topic":"k","payload":1})", R"({"topic":"k"})", R"({"k":null})"},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantPayload);
    workflows::Run r(e, kPlain, Context{});
    const Graph g = Parse(oneNode("join", R"({"count":2,"mode":"object"})"));
    Msg first = bj::parse(c.first), second = bj::parse(c.second);
    EXPECT_TRUE(runJoin(r, g.nodes()[0], first).empty());
    const OutputLists out = runJoin(r, g.nodes()[0], second);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 1u);
    EXPECT_EQ(json::encode(out[0][0].as_object().at("payload")), c.wantPayload);
    EXPECT_TRUE(r.joins.empty());
  }
}

TEST(Debug, LogsTheChosenValue) {
  struct Case {
    std::string_view property;
    std::string_view msg;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"({"payload":"plain <text>"})", "plain <text>"},
      {"payload", R"({"payload":{"b":[],"a":{}}})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"msg", R"({"payload":1})", "{\n  \"payload\": 1\n}"},
      {"payload.gone", R"({"payload":1})", "null"},
      {"msg.payload.s", R"({"payload":{"s":"<&>"}})", "<&>"},
      {"payload", R"({"payload":["<"]})", "[\n  \"\\u003c\"\n]"},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    const Result r =
        runGraph(e, oneNode("debug", fmt::format(R"({{"property":"{}"}})", c.property)), "n", c.msg,
                 kPlain)
            .result;
    ASSERT_EQ(r.Logs.size(), 1u);
    EXPECT_EQ(r.Logs[0].Level, "debug");
    EXPECT_EQ(r.Logs[0].Message, c.want);
    EXPECT_EQ(r.Trace[0].Out, std::vector<std::string>{});
  }
}

// ---- web requests ----

struct Sent {
  std::string method;
  std::string url;
  std::string headers;  // as JSON
  std::optional<std::string> body;
};

// A stand-in for the host's outbound client: records each request and gives
// a fixed answer, or fails.
struct FakeFetch {
  FetchResult answer{.Status = 200};
  std::exception_ptr failure;
  std::vector<Sent> sent;

  FetchFunc func() {
    return [this](const Context&, const std::string& method, const std::string& url,
                  const std::map<std::string, std::string>& headers,
                  const std::optional<std::string>& body) {
      sent.push_back(Sent{method, url, json::encode(headers), body});
      if (failure) std::rethrow_exception(failure);
      return answer;
    };
  }
};

TEST(HTTPRequest, Sends) {
  struct Case {
    const char* name;
    std::string_view config;
    std::string_view payload;
    Sent want;
  };
  const Case cases[] = {
      {"GET sends no body",
       R"({"url":"https://x.test/a"})",
       R"({"a":1})",
       {"GET", "https://x.test/a", "{}", std::nullopt}},
      {"POST of an object sends JSON with its type",
       R"({"method":"post","url":"https://x.test/a"})",
       R"({"b":"<x>","a":1})",
       {"POST", "https://x.test/a", R"({"Content-Type":"application/json"})",
        R"({"a":1,"b":"\u003cx\u003e"})"}},
      {"a configured type in any case stays alone",
       R"({"method":"PUT","url":"https://x.test/a",
           "headers":[{"name":" content-type ","value":"application/vnd.x+json"},{"value":"x"}]})",
       R"([1])",
       {"PUT", "https://x.test/a", R"({"content-type":"application/vnd.x+json"})", "[1]"}},
      {"a text payload goes as it is",
       R"({"method":"POST","url":"https://x.test/a"})",
       R"("plain")",
       {"POST", "https://x.test/a", "{}", "plain"}},
      {"a null payload is JSON too",
       R"({"method":"POST","url":"https://x.test/a"})",
       "null",
       {"POST", "https://x.test/a", R"({"Content-Type":"application/json"})", "null"}},
      {"the method keeps its blanks",
       R"({"method":" post ","url":"https://x.test/a"})",
       R"("x")",
       {" POST ", "https://x.test/a", "{}", "x"}},
      {"body none",
       R"({"method":"POST","url":"https://x.test/a","body":"none"})",
       R"({"a":1})",
       {"POST", "https://x.test/a", "{}", std::nullopt}},
      {"DELETE sends no body by default",
       R"({"method":"DELETE","url":"https://x.test/a"})",
       R"("x")",
       {"DELETE", "https://x.test/a", "{}", std::nullopt}},
      {"another body kind sends it even for DELETE",
       R"({"method":"DELETE","url":"https://x.test/a","body":"auto"})",
       R"("x")",
       {"DELETE", "https://x.test/a", "{}", "x"}},
      {"a custom JSON body stays one document",
       R"({"method":"POST","url":"https://x.test/a","body":"custom",
           "bodyTemplate":"{\"name\":\"{{ msg.payload.name }}\",\"n\":{{ msg.payload.n }},\"gone\":{{ msg.payload.x }}}"})",
       R"({"name":"a\"b\\","n":2})",
       {"POST", "https://x.test/a", "{}", R"({"name":"a\"b\\","n":2,"gone":null})"}},
      {"a custom form body",
       R"({"method":"POST","url":"https://x.test/a","body":"custom","bodyTemplate":"q={{ msg.payload.q }}",
           "headers":[{"name":"Content-Type","value":"application/x-www-form-urlencoded"}]})",
       R"({"q":"a b&c"})",
       {"POST", "https://x.test/a", R"({"Content-Type":"application/x-www-form-urlencoded"})",
        "q=a+b%26c"}},
      {"a custom body starting with [ is JSON",
       R"({"method":"POST","url":"https://x.test/a","body":"custom","bodyTemplate":"  [{{ msg.payload.q }}]"})",
       R"({"q":"a"})",
       {"POST", "https://x.test/a", "{}", R"(  ["a"])"}},
      {"a custom text body",
       R"({"method":"POST","url":"https://x.test/a","body":"custom","bodyTemplate":"Hi {{ msg.payload.q }}"})",
       R"({"q":"\"a\""})",
       {"POST", "https://x.test/a", "{}", R"(Hi "a")"}},
      {"placeholders in the address and the headers",
       R"({"url":"https://x.test/items/{{ msg.payload.id }}?q={{ msg.payload.q }}",
           "headers":[{"name":"X-Id","value":"id {{ msg.payload.id }}"},{"name":"X-Id","value":"2"}]})",
       R"({"id":"a/b","q":"x&y=1"})",
       {"GET", "https://x.test/items/a%2Fb?q=x%26y%3D1", R"({"X-Id":"2"})", std::nullopt}},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFetch server;
    RunOptions o{.Timeout = 300s, .Fetch = server.func()};
    const Result r = runGraph(e, oneNode("http-request", c.config), "n",
                              fmt::format(R"({{"payload":{}}})", c.payload), o)
                         .result;
    EXPECT_EQ(r.Status, "ok") << r.Error;
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(server.sent[0].method, c.want.method);
    EXPECT_EQ(server.sent[0].url, c.want.url);
    EXPECT_EQ(server.sent[0].headers, c.want.headers);
    EXPECT_EQ(server.sent[0].body, c.want.body);
  }
}

TEST(HTTPRequest, ReadsTheAnswer) {
  struct Case {
    const char* name;
    std::string_view config;
    FetchResult answer;
    std::string_view wantOut;
  };
  const Case cases[] = {
      {"JSON by its type",
       R"({"url":"https://x.test/"})",
       {200, {{"Content-Type", {"Application/JSON; charset=utf-8"}}}, R"({"a":[1]})"},
       R"({"headers":{"content-type":"Application/JSON; charset=utf-8"},"payload":{"a":[1]},"statusCode":200})"},
      {"a JSON type whose body is no JSON gives text",
       R"({"url":"https://x.test/"})",
       {200, {{"content-type", {"application/json"}}}, "not json"},
       R"({"headers":{"content-type":"application/json"},"payload":"not json","statusCode":200})"},
      {"ret json reads any type",
       R"({"url":"https://x.test/","ret":"json"})",
       {200, {}, "null"},
       R"({"headers":{},"payload":null,"statusCode":200})"},
      {"ret text keeps JSON as text",
       R"({"url":"https://x.test/","ret":"text"})",
       {200, {{"Content-Type", {"application/json"}}}, "[1]"},
       R"({"headers":{"content-type":"application/json"},"payload":"[1]","statusCode":200})"},
      {"an error status passes on without failOnError",
       R"({"url":"https://x.test/"})",
       {500, {}, ""},
       R"({"headers":{},"payload":"","statusCode":500})"},
      {"repeated headers are joined",
       R"({"url":"https://x.test/"})",
       {204, {{"Set-Cookie", {"a=1", "b=2"}}, {"X-Empty", {}}}, ""},
       R"({"headers":{"set-cookie":"a=1, b=2","x-empty":""},"payload":"","statusCode":204})"},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFetch server;
    server.answer = c.answer;
    RunOptions o{.Timeout = 300s, .Fetch = server.func()};
    const Result r =
        runGraph(e, oneNode("http-request", c.config), "n", R"({"payload":"in"})", o).result;
    ASSERT_EQ(r.Status, "ok") << r.Error;
    ASSERT_TRUE(r.Trace[0].Out);
    EXPECT_EQ((*r.Trace[0].Out)[0], c.wantOut);
  }
}

TEST(HTTPRequest, Failures) {
  struct Case {
    const char* name;
    std::string_view config;
    std::string_view payload;
    int status;
    std::string body;
    const char* fail;       // "plain", "permanent", "none" (no Fetch at all) or nullptr
    std::string wantError;  // a trailing "*" matches any rest
    bool wantRetryable;
    std::size_t wantSent;
  };
  const std::string_view failing = R"({"url":"https://x.test/a","failOnError":true})";
  const Case cases[] = {
      {"500 is retried", failing, "1", 500, "oops", nullptr, "GET https://x.test/a: HTTP 500 oops",
       true, 1},
      {"429 is retried", failing, "1", 429, "", nullptr, "GET https://x.test/a: HTTP 429 ", true,
       1},
      {"408 is retried", failing, "1", 408, "", nullptr, "GET https://x.test/a: HTTP 408 ", true,
       1},
      {"404 is not", failing, "1", 404, "", nullptr, "GET https://x.test/a: HTTP 404 ", false, 1},
      {"the body is cut at 300 bytes", failing, "1", 400, std::string(301, 'x'), nullptr,
       "GET https://x.test/a: HTTP 400 " + std::string(300, 'x') + " …", false, 1},
      {"credentials and query stay out",
       R"({"url":"https://ann:secret@x.test/p?token=1#f","failOnError":true})", "1", 404, "",
       nullptr, "GET https://x.test/p: HTTP 404 ", false, 1},
      {"a failed exchange is retried", R"({"url":"https://x.test/a"})", "1", 0, "", "plain",
       "GET https://x.test/a: boom", true, 1},
      {"unless the cause is permanent", R"({"url":"https://x.test/a"})", "1", 0, "", "permanent",
       "GET https://x.test/a: boom", false, 1},
      {"without Fetch", R"({"url":"https://x.test/a"})", "1", 0, "", "none",
       "GET https://x.test/a: HTTP requests are not available", false, 0},
      {"ret json needs JSON", R"({"url":"https://x.test/a?k=1","ret":"json"})", "1", 200, "<html>",
       nullptr, "response from https://x.test/a is not JSON: *", false, 1},
      {"a line break in a header value",
       R"({"url":"https://x.test/a","headers":[{"name":"X-Name","value":"{{ msg.payload }}"}]})",
       R"("Ann\r\nX-Admin: 1")", 200, "", nullptr,
       R"(header "X-Name": the value must not contain CR, LF or NUL)", false, 0},
      {"a bare line feed", R"({"url":"https://x.test/a","headers":[{"name":"X","value":"a\nb"}]})",
       "1", 200, "", nullptr, R"(header "X": the value must not contain CR, LF or NUL)", false, 0},
      {"a NUL byte",
       R"({"url":"https://x.test/a","headers":[{"name":"X","value":"{{ msg.payload }}"}]})",
       R"("a\u0000b")", 200, "", nullptr, R"(header "X": the value must not contain CR, LF or NUL)",
       false, 0},
      {"a name that is no token",
       R"({"url":"https://x.test/a","headers":[{"name":"X Name:","value":"1"}]})", "1", 200, "",
       nullptr, R"(invalid header name "X Name:")", false, 0},
      {"a name with a line break",
       R"({"url":"https://x.test/a","headers":[{"name":"X\r\nY","value":"1"}]})", "1", 200, "",
       nullptr, R"(invalid header name "X\r\nY")", false, 0},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFetch server;
    server.answer = FetchResult{.Status = c.status, .Body = c.body};
    RunOptions o{.Timeout = 300s, .Fetch = server.func()};
    const std::string_view fail = c.fail ? c.fail : "";
    if (fail == "none") o.Fetch = nullptr;
    if (fail == "plain" || fail == "permanent") {
      server.failure = std::make_exception_ptr(std::runtime_error("boom"));
      if (fail == "permanent") server.failure = Permanent(server.failure);
    }
    const Result r = runGraph(e, oneNode("http-request", c.config), "n",
                              fmt::format(R"({{"payload":{}}})", c.payload), o)
                         .result;
    EXPECT_EQ(server.sent.size(), c.wantSent);
    ASSERT_EQ(r.Failures.size(), 1u);
    const Failure& f = r.Failures[0];
    if (c.wantError.ends_with('*')) {
      EXPECT_TRUE(f.Error.starts_with(c.wantError.substr(0, c.wantError.size() - 1))) << f.Error;
    } else {
      EXPECT_EQ(f.Error, c.wantError);
    }
    EXPECT_EQ(f.Retryable, c.wantRetryable);
    EXPECT_EQ(f.Msg.has_value(), c.wantRetryable);
  }
}

// ---- mail ----

struct FakeMail {
  std::vector<Mail> sent;
  std::exception_ptr failure;

  MailFunc func() {
    return [this](const Context&, const Mail& m) {
      sent.push_back(m);
      if (failure) std::rethrow_exception(failure);
    };
  }
};

TEST(MailNode, BuildsTheMail) {
  struct Case {
    const char* name;
    std::string_view config;
    std::string_view payload;
    Mail want;
  };
  const Case cases[] = {
      {"placeholders as plain text",
       R"({"to":"{{ msg.payload.email }}, boss@x.test","replyTo":"{{ msg.payload.email }}",
           "subject":"Hi {{ msg.payload.name }}","body":"Dear {{ msg.payload.name }}"})",
       R"({"email":"ann@x.test","name":"<Ann>"})",
       {"ann@x.test, boss@x.test", "ann@x.test", "Hi <Ann>", "Dear <Ann>", false}},
      {"HTML escapes values, three braces insert raw",
       R"({"to":"a@x.test","html":true,"body":"<p>{{ msg.payload.name }}</p>{{{ msg.payload.html }}}"})",
       R"({"name":"<script>\"x\"'&","html":"<b>ok</b>"})",
       {"a@x.test", "", "", "<p>&lt;script&gt;&#34;x&#34;&#39;&amp;</p><b>ok</b>", true}},
      {"a blank body sends the payload",
       R"({"to":"a@x.test","body":"  "})",
       R"({"b":"<x>","a":1})",
       {"a@x.test", "", "", R"({"a":1,"b":"\u003cx\u003e"})", false}},
      {"in an HTML mail the payload is escaped",
       R"({"to":"a@x.test","html":true})",
       R"("<img src=x onerror=alert(1)>")",
       {"a@x.test", "", "", "&lt;img src=x onerror=alert(1)&gt;", true}},
      {"an object payload too",
       R"({"to":"a@x.test","html":true})",
       R"({"q":"it's"})",
       {"a@x.test", "", "", "{&#34;q&#34;:&#34;it&#39;s&#34;}", true}},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMail mail;
    RunOptions o{.Timeout = 300s, .Mail = mail.func()};
    const Result r = runGraph(e, oneNode("mail", c.config), "n",
                              fmt::format(R"({{"payload":{}}})", c.payload), o)
                         .result;
    ASSERT_EQ(r.Status, "ok") << r.Error;
    ASSERT_EQ(mail.sent.size(), 1u);
    const Mail& m = mail.sent[0];
    EXPECT_EQ(m.To, c.want.To);
    EXPECT_EQ(m.ReplyTo, c.want.ReplyTo);
    EXPECT_EQ(m.Subject, c.want.Subject);
    EXPECT_EQ(m.Body, c.want.Body);
    EXPECT_EQ(m.HTML, c.want.HTML);
    EXPECT_EQ((*r.Trace[0].Out)[0],
              fmt::format(R"({{"payload":{}}})", json::encode(bj::parse(c.payload))));
    // The run's log says where the mail went.
    ASSERT_EQ(r.Logs.size(), 1u);
    EXPECT_EQ(r.Logs[0].Level, "info");
    EXPECT_EQ(r.Logs[0].Node, "n");
    EXPECT_EQ(r.Logs[0].Message, "mail sent to " + c.want.To);
  }
}

TEST(MailNode, Failures) {
  struct Case {
    const char* name;
    std::string_view config;
    const char* fail;  // "plain", "permanent", "none" or nullptr
    std::string_view wantError;
    bool wantRetryable;
    std::size_t wantSent;
  };
  const Case cases[] = {
      {"a placeholder that adds recipients", R"({"to":"{{ msg.payload }}"})", nullptr,
       "a placeholder in the recipient yields several addresses – only one address per "
       "placeholder is allowed",
       false, 0},
      {"also as the reply address", R"({"to":"a@x.test","replyTo":"{{ msg.payload }}"})", nullptr,
       "a placeholder in the recipient yields several addresses – only one address per "
       "placeholder is allowed",
       false, 0},
      {"a failing delivery is retried", R"({"to":"a@x.test"})", "plain", "smtp down", true, 1},
      {"unless the host says it is permanent", R"({"to":"a@x.test"})", "permanent", "smtp down",
       false, 1},
      {"without a mail callback", R"({"to":"a@x.test"})", "none", "sending email is not available",
       false, 0},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMail mail;
    RunOptions o{.Timeout = 300s, .Mail = mail.func()};
    const std::string_view fail = c.fail ? c.fail : "";
    if (fail == "none") o.Mail = nullptr;
    if (fail == "plain" || fail == "permanent") {
      mail.failure = std::make_exception_ptr(std::runtime_error("smtp down"));
      if (fail == "permanent") mail.failure = Permanent(mail.failure);
    }
    const Result r =
        runGraph(e, oneNode("mail", c.config), "n", R"({"payload":"a@x.test; b@x.test"})", o)
            .result;
    EXPECT_EQ(mail.sent.size(), c.wantSent);
    for (const auto& l : r.Logs) EXPECT_EQ(l.Message.find("mail sent"), std::string::npos);
    ASSERT_EQ(r.Failures.size(), 1u);
    EXPECT_EQ(r.Failures[0].Error, c.wantError);
    EXPECT_EQ(r.Failures[0].Retryable, c.wantRetryable);
  }
}

// ---- HTTP response ----

TEST(HTTPResponse, SetsTheRunsAnswer) {
  struct Case {
    const char* name;
    std::string_view config;
    std::string_view msg;
    int wantStatus;
    std::string_view wantHeaders;
    std::string_view wantBody;
  };
  const Case cases[] = {
      {"text", "{}", R"({"payload":"hi"})", 200, R"({"Content-Type":"text/plain; charset=utf-8"})",
       "hi"},
      {"JSON with the status of the message", "{}",
       R"({"statusCode":"201.9","payload":{"b":1,"a":"<"}})", 201,
       R"({"Content-Type":"application/json; charset=utf-8"})", R"({"a":"\u003c","b":1})"},
      {"a status out of range gives 200", "{}", R"({"statusCode":700,"payload":null})", 200, "{}",
       ""},
      {"the setting wins; a configured type stays",
       R"({"status":404,"headers":[{"name":"content-type","value":"text/html"},{"name":"X-A","value":"{{ msg.payload }}"}]})",
       R"({"statusCode":201,"payload":"<p>"})", 404,
       R"({"X-A":"\u003cp\u003e","content-type":"text/html"})", "<p>"},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = runGraph(e, oneNode("http-response", c.config), "n", c.msg, kPlain).result;
    ASSERT_EQ(r.Status, "ok") << r.Error;
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->Status, c.wantStatus);
    EXPECT_EQ(json::encode(r.Response->Headers), c.wantHeaders);
    EXPECT_EQ(r.Response->Body, c.wantBody);
  }
}

TEST(HTTPResponse, TheFirstAnswerStays) {
  const Engine e = New({});
  const Result r = runGraph(e, R"({"nodes":[{"id":"a","type":"inject"},
                              {"id":"r1","type":"http-response","config":{"status":201}},
                              {"id":"r2","type":"http-response","config":{"status":500}}],
                     "wires":[{"from":"a","out":0,"to":"r1"},{"from":"a","out":0,"to":"r2"}]})",
                            "a", R"({"payload":"x"})", kPlain)
                       .result;
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Summary(), "HTTP 201\nx");
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].Level, "warn");
  EXPECT_EQ(r.Logs[0].Node, "r2");
  EXPECT_EQ(r.Logs[0].Message, "response was already sent in this run – ignored");

  const Result injected =
      runGraph(
          e, oneNode("http-response", R"({"headers":[{"name":"X","value":"{{ msg.payload }}"}]})"),
          "n", R"({"payload":"a\r\nSet-Cookie: s=1"})", kPlain)
          .result;
  EXPECT_FALSE(injected.Response);
  ASSERT_EQ(injected.Failures.size(), 1u);
  EXPECT_EQ(injected.Failures[0].Error, R"(header "X": the value must not contain CR, LF or NUL)");
}

}  // namespace
}  // namespace velmora::workflows
