// Workflow administration, custom node definitions and test runs through the
// whole front: the default graph and the refusals of a stored graph, the
// conflict of stale edits, definitions with derived keys and their usage,
// test runs with their payloads, and the views of runs, jobs and values.
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "server/connections/connections.hpp"
#include "server/workflows/flows.hpp"
#include "store/store.hpp"
#include "workflows/script.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using boost::json::value;
using testing::Answer;
using testing::ServerFixture;

// Scripts need the process's one script engine, as `main` sets it up.
class ScriptEnvironment : public ::testing::Environment {
 public:
  // Google Test calls this once before the first test, so the engine is there before a fixture
  // builds its server.
  void SetUp() override {
    engine_ = std::make_unique<workflows::ScriptEngine>(std::size_t{32} << 20);
  }
  // Drops the engine after the last test instead of leaving it to the destruction of the
  // environment, which Google Test puts off until its own teardown at exit.
  void TearDown() override { engine_.reset(); }

 private:
  std::unique_ptr<workflows::ScriptEngine> engine_;
};

// The initialiser runs before main starts the tests, which is what registers the environment in
// time. Google Test takes ownership of the raw pointer, so it is not deleted here; the variable
// exists for its initialiser alone and is not read.
[[maybe_unused]] const auto* const scripts =
    ::testing::AddGlobalTestEnvironment(new ScriptEnvironment);

// Taking an object lets a call site write a braced list of pairs, which could otherwise be read as
// a JSON array.
std::string body(const object& o) { return boost::json::serialize(o); }

// A graph text of the given nodes and wires.
std::string graph(const boost::json::array& nodes, const boost::json::array& wires = {}) {
  // The result is text, so a request carries the graph as a JSON string inside its JSON body.
  // Answers give it back as a parsed object, which is why the default graph below is compared with
  // a parsed value.
  return boost::json::serialize(object{{"nodes", nodes}, {"wires", wires}});
}

// Leaves out "name", "x" and "y", which the default graph has; requests in these tests are
// accepted without them.
object node(const std::string& id, const std::string& type, const object& config = {}) {
  return object{{"id", id}, {"type", type}, {"config", config}};
}

class FlowAdminTest : public ServerFixture {
 protected:
  // Overriding SetUp replaces the one of the base, so that is called by hand, and first, before
  // setup creates the account whose result every later request passes to browser.
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
  }

  // Sends the request as the administrator. The empty default body serves GET, DELETE and the
  // retry, which send none.
  Answer as(const std::string& method, const std::string& target, const std::string& b = "") {
    return call(method, target, b, browser(admin));
  }

  // Returns the path of the new workflow, such as "/api/v1/flows/7" for id 7, so that tests can
  // append "/run" or "/jobs". EXPECT is used because ASSERT needs a function returning void; after
  // a refusal the lookup of "id" throws and ends the test.
  std::string createFlow(const object& o) {
    const auto a = as("POST", "/api/v1/flows", body(o));
    EXPECT_EQ(a.status, 201) << a.body;
    return "/api/v1/flows/" + std::to_string(a.json.at("id").as_int64());
  }

  std::string admin;
};

TEST_F(FlowAdminTest, NewWorkflowGetsTheDefaultGraph) {
  const auto a = as("POST", "/api/v1/flows", R"({"name":"A"})");
  ASSERT_EQ(a.status, 201) << a.body;
  // Compared as parsed values, so the order of the keys does not matter. The two nodes come
  // already wired, from output 0 of the start node to the debug node.
  EXPECT_EQ(a.json.at("flow"),
            boost::json::parse(
                R"({"nodes":[{"id":"n1","type":"submission","name":"","x":80,"y":120,)"
                R"("config":{"form":""}},{"id":"n2","type":"debug","name":"","x":380,"y":120,)"
                R"("config":{"property":"payload"}}],"wires":[{"from":"n1","out":0,"to":"n2"}]})"));
  // The request gave just a name, so a new workflow is switched on unless told otherwise.
  EXPECT_EQ(a.json.at("enabled"), true);
  EXPECT_EQ(a.json.at("updated_by"), "admin");

  const auto list = as("GET", "/api/v1/flows");
  ASSERT_EQ(list.status, 200);
  const auto& first = list.json.as_array().at(0).as_object();
  // List entries leave out the graph and carry counts of failures and dead jobs in its place.
  EXPECT_FALSE(first.contains("flow"));
  EXPECT_TRUE(first.contains("failed_24h"));
  EXPECT_TRUE(first.contains("dead_jobs"));
}

TEST_F(FlowAdminTest, RefusesBadNamesAndGraphs) {
  const std::string path = createFlow({{"name", "A"}});
  struct Case {
    std::string name;
    object body;
    std::string code;
  };
  // Each body names one thing, the name or the graph, so a single check decides each case. The
  // long name has 121 characters against a limit of 120, and the blank one shows that spaces do
  // not count as a name. In "wire into start" both ends are submission nodes, and the target takes
  // no input.
  const std::vector<Case> cases{
      {"blank name", {{"name", "  "}}, "common.nameRequired"},
      {"long name", {{"name", std::string(121, 'x')}}, "form.nameTooLong"},
      {"inject", {{"flow", graph({node("a", "inject")})}}, "flow.nodeUnsupported"},
      {"not JSON", {{"flow", "{"}}, "workflow.flowInvalidJSON"},
      {"unknown form",
       {{"flow", graph({node("s", "submission", {{"form", "nope"}})})}},
       "flow.formUnknown"},
      {"wire into start",
       {{"flow", graph({node("s", "submission"), node("t", "submission")},
                       {object{{"from", "s"}, {"out", 0}, {"to", "t"}}})}},
       "flowNode.startHasNoInput"},
      {"missing custom",
       {{"flow", graph({node("c", "custom", {{"node", "gone"}})})}},
       "flowNode.customMissing"},
  };
  // The cases can share one workflow because each is refused and so leaves it as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = as("PUT", path, body(c.body));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
  // Sent again for the parts beside the code: the English text and the parameters that a
  // translated message can be filled with.
  const auto inject = as("PUT", path, body({{"flow", graph({node("a", "inject")})}}));
  EXPECT_EQ(inject.json.at("error"), "node type \"inject\" is not available in Velmora");
  EXPECT_EQ(inject.json.at("params").at("type"), "inject");
  const auto tooLong = as("PUT", path, body({{"name", std::string(121, 'x')}}));
  EXPECT_EQ(tooLong.json.at("params").at("max"), 120);
}

TEST_F(FlowAdminTest, ConnectionNodesNameAConnectionOfTheirProduct) {
  const std::string path = createFlow({{"name", "A"}});
  const auto made =
      as("POST", "/api/v1/connections",
         body({{"type", "tabulo"}, {"name", "DB"}, {"url", "http://127.0.0.1:9"}, {"token", "t"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  // The id of a connection is a string, unlike the numeric ids of workflows and node definitions.
  const std::string tabulo(made.json.at("id").as_string());
  struct Case {
    std::string name;
    std::string type;
    std::string connection;
    std::string code;  // "" when the connection passes
  };
  // The codes show the order of the checks. An id that does not exist and one of another product
  // get the same answer. With a fitting connection the check moves on to the missing table, which
  // proves the connection was accepted. An empty id has a code of its own.
  const std::vector<Case> cases{
      {"unknown", "tbu-record", "c_000000000000", "flow.connectionUnknown"},
      {"other product", "cms-item", tabulo, "flow.connectionUnknown"},
      {"its product", "tbu-record", tabulo, "flowNode.tableMissing"},
      {"none named", "tbu-record", "", "flowNode.connectionMissing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node stands wired behind a start node, so that the node itself decides the answer.
    const auto a = as("PUT", path,
                      body({{"flow", graph({node("s", "submission"),
                                            node("w", c.type, {{"connection", c.connection}})},
                                           {object{{"from", "s"}, {"out", 0}, {"to", "w"}}})}}));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
}

TEST_F(FlowAdminTest, StaleBaseIsAConflict) {
  const std::string path = createFlow({{"name", "A"}});
  // A change without "base_updated_at" is not compared with the stored stamp and goes through.
  const auto first = as("PUT", path, R"({"enabled":false})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json.at("enabled"), false);
  const std::int64_t now = first.json.at("updated_at").as_int64();
  // One less than the current stamp stands for an editor that loaded an earlier state. The name
  // "B" in the same body must not be saved.
  const auto stale = as("PUT", path, body({{"name", "B"}, {"base_updated_at", now - 1}}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json.at("code"), "flow.conflict");
  EXPECT_EQ(stale.json.at("conflict"), true);
  // The refusal carries the current stamp, so a client learns which state it collided with.
  EXPECT_EQ(stale.json.at("updated_at"), now);
  EXPECT_EQ(stale.json.at("error"), "the form was changed in the meantime");
}

TEST_F(FlowAdminTest, CustomNodeDefinitions) {
  // Just the name is sent, so the rest shows the defaults: one output with an empty label, no
  // parameters, one input, and code that passes the message on. The key comes from the name in
  // lower case with a hyphen for the space.
  const auto hello = as("POST", "/api/v1/flow-nodes", R"({"name":"Hello World"})");
  ASSERT_EQ(hello.status, 201) << hello.body;
  EXPECT_EQ(hello.json.at("key"), "hello-world");
  EXPECT_EQ(hello.json.at("outputs"), boost::json::parse(R"([""])"));
  EXPECT_EQ(hello.json.at("params"), boost::json::array());
  EXPECT_EQ(hello.json.at("inputs"), 1);
  EXPECT_EQ(hello.json.at("code"), "return msg");

  // The same name derives the same key. That is a conflict; no number is added to make the key
  // unique.
  const auto again = as("POST", "/api/v1/flow-nodes", R"({"name":"Hello World"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "flowNode.keyTaken");
  EXPECT_EQ(again.json.at("params").at("key"), "hello-world");

  // Ä becomes "ae", ß becomes "ss", and the run of space, ampersand and space between them shrinks
  // to one hyphen, giving "ae-ss".
  const auto umlaut = as("POST", "/api/v1/flow-nodes", R"({"name":"Ä & ß"})");
  EXPECT_EQ(umlaut.json.at("key"), "ae-ss");

  boost::json::array eleven;
  // Builds the labels o0 to o10, eleven in all, which is more than a definition may have.
  for (int i = 0; i < 11; ++i) eleven.emplace_back("o" + std::to_string(i));
  const auto many = as("POST", "/api/v1/flow-nodes", body({{"name", "M"}, {"outputs", eleven}}));
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.code(), "flowNode.tooManyOutputs");

  // A change keeps the key and what it does not name.
  const std::string path = "/api/v1/flow-nodes/" + std::to_string(hello.json.at("id").as_int64());
  // The "key" in the body is passed over without an error. Graphs refer to a definition by its
  // key, as the "node" entry below does, so a key that followed the name would break them.
  const auto renamed = as("PUT", path, R"({"name":"Greeting","key":"other"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json.at("key"), "hello-world");
  EXPECT_EQ(renamed.json.at("code"), "return msg");
  const auto stale = as("PUT", path, body({{"name", "X"}, {"base_updated_at", 1}}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json.at("code"), "flow.conflict");

  // In use by two workflows: named in name order, and the delete refused.
  const std::string g = graph({node("c", "custom", {{"node", "hello-world"}})});
  // "Zeta" is created first and would also come first in byte order, where capitals precede small
  // letters. Getting "alpha" first therefore needs a comparison without case.
  createFlow({{"name", "Zeta"}, {"flow", g}});
  createFlow({{"name", "alpha"}, {"flow", g}});
  const auto usage = as("GET", path + "/usage");
  EXPECT_EQ(usage.json, boost::json::parse(R"(["alpha","Zeta"])"));
  const auto del = as("DELETE", path);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.code(), "flowNode.inUse");
  EXPECT_EQ(del.json.at("error"), "still used in: alpha, Zeta");

  // The same node was accepted twice above; the "cron" entry, which makes it a start, is what gets
  // it refused, for a definition that has one input.
  const auto start =
      as("POST", "/api/v1/flows",
         body({{"name", "S"},
               {"flow",
                graph({node("c", "custom", {{"node", "hello-world"}, {"cron", "* * * * *"}})})}}));
  EXPECT_EQ(start.code(), "flowNode.customStart");
}

TEST_F(FlowAdminTest, TestOfADefinition) {
  // The definition travels in the request and need not be stored. It names no outputs, and the
  // answer holds one entry for the single default output.
  const auto ok = as("POST", "/api/v1/flow-nodes/test",
                     R"({"node":{"code":"node.warn('hi'); msg.payload = 2; return msg"},)"
                     R"("msg":{"payload":1}})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json.at("status"), "ok");
  EXPECT_EQ(ok.json.at("outputs").as_array().size(), 1u);

  // The unclosed parenthesis keeps the code from compiling. That is answered as a bad request and
  // not as a run with an error status.
  const auto broken = as("POST", "/api/v1/flow-nodes/test", R"({"node":{"code":"return ("}})");
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(broken.code(), "flow.invalid");
}

TEST_F(FlowAdminTest, TestRunsOfAWorkflow) {
  // The function node comes first in the list and has no wires, while the start node comes second.
  // A run that simply took the first node would start in the wrong place.
  const std::string path =
      createFlow({{"name", "T"},
                  {"flow", graph({node("f", "function", {{"code", "return msg"}}),
                                  node("s", "submission"), node("d", "debug")},
                                 {object{{"from", "s"}, {"out", 0}, {"to", "d"}}})}});
  // Naming a node that exists but is no start is refused, and leaves no entry in the run log
  // counted below.
  const auto noStart = as("POST", path + "/run", R"({"node":"f"})");
  EXPECT_EQ(noStart.status, 400);
  EXPECT_EQ(noStart.code(), "flow.noStartNode");

  // Without "node" the run finds the start node by itself. It is recorded with the trigger "test"
  // although the node is a submission start.
  const auto run = as("POST", path + "/run", R"({"payload":{"a":1}})");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json.at("run").at("trigger"), "test");
  EXPECT_EQ(run.json.at("run").at("attempt"), 0);
  EXPECT_EQ(run.json.at("run").at("status"), "ok");
  EXPECT_FALSE(run.json.at("trace").as_array().empty());

  // Without submissions anywhere: the empty frame of the wanted status.
  const auto sample = as("POST", path + "/run", "{}");
  ASSERT_EQ(sample.status, 200) << sample.body;
  const auto one =
      as("GET", path + "/runs/" + std::to_string(sample.json.at("run").at("id").as_int64()));
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(one.json.as_object().contains("logs"));

  // Two entries, for the runs that took place. The logs, present in the single view above, are
  // left out of the list.
  const auto list = as("GET", path + "/runs");
  ASSERT_EQ(list.json.as_array().size(), 2u);
  EXPECT_FALSE(list.json.as_array().at(0).as_object().contains("logs"));

  // The run exists, but under another workflow. The path has to match both, so a run id alone is
  // not enough to read it.
  const auto other = createFlow({{"name", "O"}});
  EXPECT_EQ(as("GET", other + "/runs/" + std::to_string(sample.json.at("run").at("id").as_int64()))
                .status,
            404);
}

TEST_F(FlowAdminTest, JobsAndStoredValues) {
  const std::string path = createFlow({{"name", "J"}});
  // Takes the number after the last slash, since the store calls below need the bare id.
  const std::int64_t id = std::stoll(path.substr(path.rfind('/') + 1));
  store::FlowJob job;
  job.ID = "job-1";
  job.FlowID = id;
  job.Node = "n2";
  job.Msg.text = R"({"payload":{"secret":1}})";
  job.NextAt = 1;
  // Saving the job and then killing it gives a dead job without a run that fails.
  st->SaveJob(job);
  st->KillJob(job);

  const auto jobs = as("GET", path + "/jobs");
  ASSERT_EQ(jobs.status, 200);
  ASSERT_EQ(jobs.json.as_array().size(), 1u);
  // The message can hold submitted data, here "secret", and the list does not show it.
  EXPECT_FALSE(jobs.json.as_array().at(0).as_object().contains("msg"));
  EXPECT_EQ(jobs.json.as_array().at(0).at("dead"), true);

  // A retry replaces the dead job with a fresh one under a new id. The old id is then unknown, so
  // deleting it answers 404.
  EXPECT_EQ(as("POST", path + "/jobs/job-1/retry").status, 204);
  EXPECT_EQ(as("DELETE", path + "/jobs/job-1").status, 404);
  // The new job keeps the node it stopped at and counts its attempts from 0 again.
  const auto after = st->FlowJobs(id);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.at(0).ID, "job-1");
  EXPECT_EQ(after.at(0).Attempt, 0);
  EXPECT_EQ(after.at(0).Node, "n2");

  // Values are kept as JSON text and answered as JSON: the text "1" comes back as the number 1,
  // not as a string.
  st->FlowKVSet(id, "x", "1");
  st->FlowKVSet(id, "y", R"({"a":2})");
  const auto kv = as("GET", path + "/store");
  EXPECT_EQ(kv.json, boost::json::parse(R"([{"key":"x","value":1},{"key":"y","value":{"a":2}}])"));
  EXPECT_EQ(as("DELETE", path + "/store?key=x").status, 204);
  // Deleting an unknown key succeeds too, so repeating a delete does no harm.
  EXPECT_EQ(as("DELETE", path + "/store?key=unknown").status, 204);
  EXPECT_EQ(st->FlowKVKeys(id), std::vector<std::string>{"y"});
  // Without "key" the same address empties the whole store of the workflow.
  EXPECT_EQ(as("DELETE", path + "/store").status, 204);
  EXPECT_TRUE(st->FlowKVKeys(id).empty());
}

TEST_F(FlowAdminTest, RunListShowsTheNewestHundredWithoutLogs) {
  const std::string path = createFlow({{"name", "R"}});
  const std::int64_t id = std::stoll(path.substr(path.rfind('/') + 1));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 150; ++i) {
    store::FlowRun run;
    run.FlowID = id;
    run.Trigger = "submission";
    run.Status = "ok";
    run.Logs.text = R"([{"level":"info","msg":"run )" + std::to_string(i) + R"("}])";
    st->AddRun(run);
    // AddRun writes the new id into the run it is given, so it can be read here, after the call.
    ids.push_back(run.ID);
  }
  const auto list = as("GET", path + "/runs");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto& runs = list.json.as_array();
  ASSERT_EQ(runs.size(), 100u);
  // The newest run comes first. Of the indices 0 to 149 the list holds 149 down to 50, which makes
  // 100, so the last entry is index 50.
  EXPECT_EQ(runs.front().at("id"), ids.back());
  EXPECT_EQ(runs.back().at("id"), ids.at(50));
  for (const auto& r : runs) {
    EXPECT_FALSE(r.as_object().contains("logs")) << boost::json::serialize(r);
  }
  // The oldest run, no longer listed, is still answered with its logs.
  const auto oldest = as("GET", path + "/runs/" + std::to_string(ids.front()));
  ASSERT_EQ(oldest.status, 200) << oldest.body;
  EXPECT_EQ(oldest.json.at("logs").at(0).at("msg"), "run 0");
}

TEST_F(FlowAdminTest, TestRunsBeyondTheBoundAreRefused) {
  const std::string path = createFlow({{"name", "B"}});
  // Sets the counter by hand to its bound, as if that many tests were under way, so no slow
  // scripts are needed.
  srv->flowTests.running = kMaxTestRuns;
  struct Case {
    std::string name;
    std::string target;
    std::string body;
  };
  // Both kinds of test draw on the same counter, so each must be refused when it is full.
  const std::vector<Case> cases{
      {"workflow", path + "/run", R"({"payload":{"a":1}})"},
      {"custom node", "/api/v1/flow-nodes/test", R"({"node":{"code":"return msg"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto busy = as("POST", c.target, c.body);
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(busy.code(), "flow.testBusy");
    EXPECT_EQ(busy.json.at("params").at("max"), kMaxTestRuns);
  }
  // A refused test records no run and gives its place back.
  EXPECT_TRUE(as("GET", path + "/runs").json.as_array().empty());
  EXPECT_EQ(srv->flowTests.running.load(), kMaxTestRuns);
  // Frees one place. The two requests run one after the other, so the second succeeds only if the
  // first gave the place back; the counter must end where it started.
  srv->flowTests.running = kMaxTestRuns - 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as("POST", c.target, c.body).status, 200);
  }
  EXPECT_EQ(srv->flowTests.running.load(), kMaxTestRuns - 1);
}

TEST_F(FlowAdminTest, StorageFailureDuringAChangeIsInternal) {
  const std::string flow = createFlow({{"name", "F"}});
  const auto made = as("POST", "/api/v1/flow-nodes", R"({"name":"N"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string nodePath =
      "/api/v1/flow-nodes/" + std::to_string(made.json.at("id").as_int64());
  // Naming a form makes the check of the graph read the forms table, which two of the cases rename
  // away.
  const std::string withForm = graph({node("s", "submission", {{"form", "contact"}})});
  struct Case {
    std::string name;
    std::string breaks;  // SQL that makes the change fail in the store
    std::string repairs;
    std::string method;
    std::string target;
    std::string body;
  };
  // The triggers abort the write itself, and the renamed table makes a read fail while the graph
  // is checked. In both places a storage failure must not pass for a mistake in the request, which
  // would be a 400.
  const std::vector<Case> cases{
      {"workflow save",
       "CREATE TRIGGER fail BEFORE UPDATE ON flows BEGIN SELECT RAISE(ABORT, 'disk gone'); END",
       "DROP TRIGGER fail", "PUT", flow, R"({"name":"G"})"},
      {"workflow check reads forms", "ALTER TABLE forms RENAME TO forms_away",
       "ALTER TABLE forms_away RENAME TO forms", "PUT", flow, body({{"flow", withForm}})},
      {"new workflow checks forms", "ALTER TABLE forms RENAME TO forms_away",
       "ALTER TABLE forms_away RENAME TO forms", "POST", "/api/v1/flows",
       body({{"name", "H"}, {"flow", withForm}})},
      {"custom node save",
       "CREATE TRIGGER fail BEFORE UPDATE ON flow_nodes BEGIN SELECT RAISE(ABORT, 'disk gone'); "
       "END",
       "DROP TRIGGER fail", "PUT", nodePath, R"({"name":"M"})"},
      {"new custom node",
       "CREATE TRIGGER fail BEFORE INSERT ON flow_nodes BEGIN SELECT RAISE(ABORT, 'disk gone'); "
       "END",
       "DROP TRIGGER fail", "POST", "/api/v1/flow-nodes", R"({"name":"Other"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st->exec(c.breaks);
    const auto a = as(c.method, c.target, c.body);
    // Repaired before the checks, so that the next case starts from a working store and can create
    // a trigger of the same name.
    st->exec(c.repairs);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.code(), "common.internalError");
    // The text stays general: "disk gone" from the trigger does not reach the client.
    EXPECT_EQ(a.json.at("error"), "internal error");
  }
  // Nothing was changed.
  EXPECT_EQ(as("GET", flow).json.at("name"), "F");
  EXPECT_EQ(as("GET", nodePath).json.at("name"), "N");
}

}  // namespace
}  // namespace velmora::server
