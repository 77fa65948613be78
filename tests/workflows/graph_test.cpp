#include "workflows/graph.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "json/writer.hpp"
#include "workflows/workflows_testing.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;
using testing::codedErrorOf;
using testing::shapeEngine;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

Node nodeWith(std::string_view config) {
  Node n;
  n.ID = "n";
  n.Type = "pass";
  n.Config = bj::parse(config).as_object();
  return n;
}

TEST(Parse, Table) {
  struct Case {
    std::string_view in;
    const char* wantCode;     // nullptr: accepted
    const char* wantEncoded;  // the graph written again, when accepted
  };
  const Case cases[] = {
      {"", nullptr, R"({"nodes":null,"wires":null})"},
      {"null", nullptr, R"({"nodes":null,"wires":null})"},
      {" ", "workflow.flowInvalidJSON", nullptr},
      {" null", nullptr, R"({"nodes":null,"wires":null})"},
      {"{", "workflow.flowInvalidJSON", nullptr},
      {"[]", "workflow.flowInvalidJSON", nullptr},
      {"{} x", "workflow.flowInvalidJSON", nullptr},
      {R"({"nodes":[],"wires":[]})", nullptr, R"({"nodes":[],"wires":[]})"},
      {R"({"nodes":[{"id":"a","type":"pass","config":null},{"id":"b","extra":1}]})", nullptr,
       R"({"nodes":[{"id":"a","type":"pass","name":"","x":0,"y":0,"config":{}},)"
       R"({"id":"b","type":"","name":"","x":0,"y":0,"config":{}}],"wires":null})"},
      {R"({"NODES":[{"ID":"a","Config":{"k":[1]}}],"wires":[{"from":"a","out":-0,"to":"b"}]})",
       nullptr,
       R"({"nodes":[{"id":"a","type":"","name":"","x":0,"y":0,"config":{"k":[1]}}],)"
       R"("wires":[{"from":"a","out":0,"to":"b"}]})"},
      {R"({"wires":[{"from":"a","out":1.5,"to":"b"}]})", "workflow.flowInvalidJSON", nullptr},
      {R"({"nodes":[{"id":7}]})", "workflow.flowInvalidJSON", nullptr},
      {R"({"nodes":[{"id":"a","config":[]}]})", "workflow.flowInvalidJSON", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<Graph> g;
    const auto err = codedErrorOf([&] { g = Parse(c.in); });
    if (c.wantCode) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code, c.wantCode);
      EXPECT_TRUE(err->Msg.starts_with("flow is not valid JSON: ")) << err->Msg;
      ASSERT_TRUE(err->Params);
      EXPECT_EQ("flow is not valid JSON: " + std::string(err->Params->at("error").as_string()),
                err->Msg);
      continue;
    }
    ASSERT_FALSE(err) << err->Msg;
    EXPECT_EQ(json::encode(*g), c.wantEncoded);
  }
  // An empty graph is valid.
  EXPECT_NO_THROW(shapeEngine().Validate(Parse("")));
}

TEST(NodeSettings, Table) {
  const Node n = nodeWith(R"({
      "s": "text", "n": 2.9, "neg": -2.9, "padded": " 7 ", "frac": "7.5", "plus": "+7",
      "huge": 1e300, "tiny": -1e300, "hugeText": "99999999999999999999", "big": 18446744073709551615,
      "t": true, "tt": "true", "null": null, "obj": {"b": 1}, "num": 3.0, "arr": [{"a":1}, 2, "x", {"b":2}]})");
  struct Case {
    std::string_view key;
    std::string wantStr;
    std::int64_t wantNum;  // with the default 99
    bool wantFlag;
  };
  const Case cases[] = {
      {"s", "text", 99, false},
      {"n", "2.9", 2, false},
      {"neg", "-2.9", -2, false},
      {"padded", " 7 ", 7, false},
      {"frac", "7.5", 99, false},
      {"plus", "+7", 7, false},
      {"huge", std::string("1") + std::string(300, '0'), kMax, false},
      {"tiny", "-1" + std::string(300, '0'), kMin, false},
      {"hugeText", "99999999999999999999", kMax, false},
      {"big", "18446744073709552000", kMax, false},
      {"t", "true", 99, true},
      {"tt", "true", 99, false},
      {"null", "", 99, false},
      {"obj", R"({"b":1})", 99, false},
      {"num", "3", 3, false},
      {"absent", "", 99, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(n.Str(c.key), c.wantStr);
    EXPECT_EQ(n.Num(c.key, 99), c.wantNum);
    EXPECT_EQ(n.Flag(c.key), c.wantFlag);
  }
  const auto list = n.List("arr");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json::encode(*list[1]), R"({"b":2})");
  EXPECT_TRUE(n.List("obj").empty());
  EXPECT_TRUE(n.List("absent").empty());
}

TEST(Engine, RegistryAndLabels) {
  const Engine e = shapeEngine();
  EXPECT_EQ(e.opts.MaxDelay, std::chrono::seconds(300));
  EXPECT_EQ(e.HookPrefix(), "/flows/");
  const Engine custom = New({.MaxDelay = std::chrono::seconds(5), .HookPrefix = "/hooks/"});
  EXPECT_EQ(custom.opts.MaxDelay, std::chrono::seconds(5));
  EXPECT_EQ(custom.HookPrefix(), "/hooks/");

  Node unknown = nodeWith("{}");
  unknown.Type = "nope";
  EXPECT_FALSE(e.Known("nope"));
  EXPECT_EQ(e.Label(unknown), "");
  EXPECT_EQ(e.Outputs(unknown), 1);
  EXPECT_FALSE(e.IsTrigger(unknown));
  unknown.Name = "Mine";
  EXPECT_EQ(e.Label(unknown), "Mine");

  Node custom0 = nodeWith(R"({"inputs": 0, "cron": "  0 * * * *  "})");
  custom0.Type = "custom";
  Node custom1 = nodeWith(R"({"inputs": 1, "cron": "0 * * * *"})");
  custom1.Type = "custom";
  Node inject = nodeWith(R"({"cron": " @daily "})");
  inject.Type = "inject";
  Node other = nodeWith(R"({"cron": "@daily"})");
  EXPECT_TRUE(e.IsTrigger(custom0));
  EXPECT_FALSE(e.IsTrigger(custom1));
  EXPECT_EQ(e.Cron(custom0), "0 * * * *");
  EXPECT_EQ(e.Cron(custom1), "");
  EXPECT_EQ(e.Cron(inject), "@daily");
  EXPECT_EQ(e.Cron(other), "");

  // A later registration replaces a kind.
  Engine changed = shapeEngine();
  changed.Register("pass", NodeType{.Label = "Other"});
  EXPECT_EQ(changed.Label(nodeWith("{}")), "Other");
}

TEST(Validate, ReportsTheFirstFaultInOrder) {
  struct Case {
    const char* name;
    std::string_view graph;
    const char* wantCode;  // nullptr: valid
    const char* wantMsg;
    const char* wantParams;
  };
  const Case cases[] = {
      {"valid", R"({"nodes":[{"id":"a","type":"inject"},{"id":"b","type":"pass"}],
                   "wires":[{"from":"a","out":0,"to":"b"}]})",
       nullptr, nullptr, nullptr},
      {"node without id", R"({"nodes":[{"id":"","type":"pass"}]})", "workflow.nodeWithoutID",
       "node without ID", nullptr},
      {"duplicate id", R"({"nodes":[{"id":"a\"1","type":"pass"},{"id":"a\"1","type":"nope"}]})",
       "workflow.duplicateNodeID", R"(duplicate node ID "a\"1")", R"({"id":"a\"1"})"},
      {"unknown type before later nodes' checks",
       R"({"nodes":[{"id":"a","type":"nope"},{"id":"b","type":"inject","config":{"cron":"@every 1m"}}]})",
       "workflow.unknownNodeType", R"(unknown node type "nope")", R"({"type":"nope"})"},
      {"a kind's own check",
       R"({"nodes":[{"id":"a","type":"inject","config":{"cron":"@every 1m"}}]})",
       "flowNode.everyUnsupported",
       "node “Start”: @every is not supported – use e.g. */10 * * * * for every 10 minutes",
       R"({"node":"Start"})"},
      {"colliding HTTP inputs before any wire",
       R"({"nodes":[{"id":"a","type":"http-in","config":{"path":"/orders/{id}/"}},
                    {"id":"b","type":"http-in","config":{"path":"api/v1/flows/orders/{key}","method":"any"}}],
          "wires":[{"from":"x","out":0,"to":"y"}]})",
       "workflow.duplicateHook", "HTTP input /flows/orders/{id} appears twice in the flow",
       R"({"path":"/flows/orders/{id}"})"},
      {"dangling wire before its output check",
       R"({"nodes":[{"id":"d","type":"debug"}],"wires":[{"from":"d","out":5,"to":"gone"}]})",
       "workflow.wireDangling", "wire to a node that does not exist", nullptr},
      {"wire from a node without outputs",
       R"({"nodes":[{"id":"d","type":"debug"},{"id":"p","type":"pass"}],"wires":[{"from":"d","out":0,"to":"p"}]})",
       "flowNode.noSuchOutput", "node “Debug”: has no output 1", R"({"node":"Debug","output":1})"},
      {"negative output",
       R"({"nodes":[{"id":"p","type":"pass","name":"Mine"}],"wires":[{"from":"p","out":-1,"to":"p"}]})",
       "flowNode.noSuchOutput", "node “Mine”: has no output 0", R"({"node":"Mine","output":0})"},
      {"output beyond the count",
       R"({"nodes":[{"id":"f","type":"fork"},{"id":"p","type":"pass"}],
          "wires":[{"from":"f","out":1,"to":"p"},{"from":"f","out":2,"to":"p"}]})",
       "flowNode.noSuchOutput", "node “Fork”: has no output 3", R"({"node":"Fork","output":3})"},
      {"wire into a start node",
       R"({"nodes":[{"id":"p","type":"pass"},{"id":"s","type":"custom","name":"","config":{"inputs":0}}],
          "wires":[{"from":"p","out":0,"to":"s"}]})",
       "flowNode.startHasNoInput", "node “Custom node”: is a start node and has no input",
       R"({"node":"Custom node"})"},
      {"cycles and loose nodes pass",
       R"({"nodes":[{"id":"a","type":"pass"},{"id":"b","type":"pass"},{"id":"c","type":"inject"}],
          "wires":[{"from":"a","out":0,"to":"b"},{"from":"b","out":0,"to":"a"}]})",
       nullptr, nullptr, nullptr},
  };
  const Engine e = shapeEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph g = Parse(c.graph);
    const auto err = codedErrorOf([&] { e.Validate(g); });
    if (!c.wantCode) {
      EXPECT_FALSE(err) << err->Msg;
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, c.wantCode);
    EXPECT_EQ(err->Msg, c.wantMsg);
    if (c.wantParams) {
      ASSERT_TRUE(err->Params);
      EXPECT_EQ(json::encode(*err->Params), c.wantParams);
    } else {
      EXPECT_FALSE(err->Params);
    }
  }
}

TEST(Hooks, PathsMethodsAndOverlap) {
  struct PathCase {
    std::string_view config;
    std::string_view wantPath;
    std::string_view wantMethod;
  };
  const PathCase paths[] = {
      {R"({"path":" /api/v1/flows/orders/{id}/ ","method":" patch "})", "orders/{id}", "PATCH"},
      {R"({"path":"flows/flows/x"})", "flows/x", "GET"},
      {R"({"path":"//a//"})", "a", "GET"},
      {R"({"path":"api/v1/flows/"})", "api/v1/flows", "GET"},
      {R"({"path":"/api/v1/flows//x/"})", "x", "GET"},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.config);
    const Node n = nodeWith(c.config);
    EXPECT_EQ(HookPath(n), c.wantPath);
    EXPECT_EQ(HookMethod(n), c.wantMethod);
  }

  struct OverlapCase {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const OverlapCase overlaps[] = {
      {R"({"path":"o/{id}"})", R"({"path":"o/{key}"})", true},
      {R"({"path":"o/{id}","method":"GET"})", R"({"path":"o/{key}","method":"POST"})", false},
      {R"({"path":"o/{id}","method":"ANY"})", R"({"path":"o/{key}","method":"POST"})", true},
      {R"({"path":"o/{id}","method":"post"})", R"({"path":"/o/{}","method":"any"})", true},
      {R"({"path":"Orders"})", R"({"path":"orders"})", false},
      {R"({"path":"o/{rest...}"})", R"({"path":"o/{id}"})", true},
      {R"({"path":"o/x"})", R"({"path":"o/{id}"})", false},
  };
  for (const auto& c : overlaps) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ(HookOverlap(nodeWith(c.a), nodeWith(c.b)), c.want);
    EXPECT_EQ(HookOverlap(nodeWith(c.b), nodeWith(c.a)), c.want);
  }
}

TEST(ValidateCron, Schedules) {
  struct Case {
    std::string_view cron;
    const char* wantCode;  // nullptr: valid
  };
  const Case cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {"*/10 * * * *", nullptr},
      {"CRON_TZ=Europe/Berlin 0 8 * * mon-fri", nullptr},
      {"@hourly", nullptr},
      {"@every 10m", "flowNode.everyUnsupported"},
      {"0 * * * * @every", "flowNode.everyUnsupported"},
      {"61 * * * *", "flowNode.scheduleInvalid"},
      {"* * * *", "flowNode.scheduleInvalid"},
      {"TZ=Mars/Base 0 * * * *", "flowNode.scheduleInvalid"},
  };
  const Engine e = shapeEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cron);
    Node n = nodeWith("{}");
    n.Type = "inject";
    n.Config["cron"] = c.cron;
    const auto err = codedErrorOf([&] { validateCron(e, n); });
    if (!c.wantCode) {
      EXPECT_FALSE(err) << err->Msg;
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, c.wantCode);
    if (err->Code == "flowNode.scheduleInvalid") {
      const std::string reason(err->Params->at("error").as_string());
      EXPECT_EQ(err->Msg, "node “Start”: invalid schedule: " + reason);
      EXPECT_FALSE(reason.empty());
    }
  }
}

}  // namespace
}  // namespace velmora::workflows
