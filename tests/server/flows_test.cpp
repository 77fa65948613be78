// Workflows bound to the server, on a clock the tests move and a queue the
// tests drive pass by pass: a submission stores its start jobs with itself,
// the run log and dead jobs after each kind of failure, the outbound web
// requests of runs, and the "abandoned" start node with its scan.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "apierr/error.hpp"
#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/inprocess.hpp"
#include "json/writer.hpp"
#include "safenet/http_stub.hpp"
#include "server/server.hpp"
#include "server/server_testing.hpp"
#include "server/workflows/engine.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"
#include "workflows/context.hpp"
#include "workflows/errors.hpp"
#include "workflows/queue.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using boost::json::value;

// In the body each delimiter line is this text with two more hyphens in front, as multipart
// requires.
constexpr std::string_view kBoundary = "----vlFlowBoundary";
// Where the clock of each test starts, in milliseconds. Tests move time by adding to clock.ms, so
// 60'000 is a minute.
constexpr std::int64_t kStart = 1'800'000'000'000;

// A loopback port that nobody listens on.
int closedPort() {
  // The zeroed address asks for port 0, so bind picks a free port and getsockname reads which one.
  // Once the socket is closed, a connection to that port is refused at once instead of timing out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order and must be turned round before it goes into an
  // address text.
  return ntohs(addr.sin_port);
}

// A graph of a start node wired into the given nodes in a row.
std::string chain(object start, std::vector<object> rest) {
  // With start "s" and the nodes "h" and "d" this gives the wires s to h and h to d, each from
  // output 0. An empty rest gives a lone start node without wires, enough for tests that just look
  // up starts.
  boost::json::array nodes{start}, wires;
  std::string from(start.at("id").as_string());
  for (object& n : rest) {
    // Copied before the node is moved into the array below, as the id is still needed for the next
    // wire.
    const std::string id(n.at("id").as_string());
    wires.push_back(object{{"from", from}, {"out", 0}, {"to", id}});
    nodes.push_back(std::move(n));
    from = id;
  }
  return boost::json::serialize(object{{"nodes", nodes}, {"wires", wires}});
}

object node(std::string id, std::string type, object config = {}) {
  return object{{"id", id}, {"type", type}, {"config", std::move(config)}};
}

// The id is fixed, so a graph can hold this node once.
object debugNode() { return node("d", "debug"); }

class FlowService : public ::testing::Test {
 protected:
  // Each test begins with a published form "contact" that has one text field "name", the field
  // that submit answers. The form is published with the stamp its creation returned, so the draft
  // counts as unchanged in between.
  FlowService() {
    forms::Definition d = forms::NewIn("en");
    forms::Field name;
    name.ID = name.Key = name.Label = "name";
    name.Type = "text";
    d.Steps[0].Fields = {name};
    const std::string def = json::encode(d);
    const store::Form f = st->CreateForm("contact", "Contact", def, "admin");
    st->PublishForm(f.ID, def, f.DraftUpdatedAt, "admin");
    formID = f.ID;
  }
  // Writes to the store directly instead of through the API. The counter keeps the names distinct,
  // and CreateFlow fills in the id that the tests go on to use.
  store::Flow flow(const std::string& graph, bool enabled = true) {
    store::Flow f;
    f.Name = "flow " + std::to_string(++made);
    f.Enabled = enabled;
    f.Graph.text = graph;
    st->CreateFlow(f);
    return f;
  }

  // Sends a submission as a browser would: it loads the form, takes the "started" value from it
  // and posts that back with the answers.
  http::Recorded submit(const std::string& key = "contact") {
    http::Call fetch;
    fetch.target = "/api/v1/public/forms/" + key;
    const auto page = ts.call(std::move(fetch));
    const std::string started(boost::json::parse(page.body).at("started").as_string());
    // Time passes between loading and sending. The clock therefore stands 4000 ms later after each
    // call, which matters to tests that compute due times from it.
    clock.ms += 4000;
    const object body{{"started", started}, {"answers", object{{"name", "Ada"}}}};
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/forms/" + key + "/submissions";
    c.headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
    // One part named "submission" holds the JSON. The blank line ends its headers, and the two
    // hyphens after the last boundary end the body.
    c.body = "--" + std::string(kBoundary) +
             "\r\nContent-Disposition: form-data; name=\"submission\"\r\n\r\n" +
             boost::json::serialize(body) + "\r\n--" + std::string(kBoundary) + "--\r\n";
    // The counter gives each submission of a test another sender address, so none is counted
    // together with an earlier one.
    c.remoteIP = "10.0.0." + std::to_string(++made);
    return ts.call(std::move(c));
  }

  // Runs the jobs due now, once.
  void pass() { srv->queue->RunDue(workflows::Context()); }

  // Queues a start message for the flow's node "s" directly.
  void enqueue(const store::Flow& f) {
    // Nothing here asks whether the workflow exists or is switched on, so jobs can be queued that
    // a submission would not create.
    srv->queue->Enqueue(workflows::Context(), std::to_string(f.ID), "s",
                        startMsg(object{{"form", object{{"key", "contact"}}}}, "submission"));
  }

  // The order of these members matters: the server is built on the clock, and the two pointers are
  // taken from the server. All of them are ready before the constructor body uses the store.
  testing::ManualClock clock{kStart};
  testing::TestServer ts{clock};
  store::Store* const st = &ts.store();
  Server* const srv = &ts.server();
  std::int64_t formID = 0;
  int made = 0;
};

TEST_F(FlowService, ASubmissionStartsEachMatchingStartNodeOnce) {
  // Two start nodes for this form in one workflow (one names it, one takes
  // every form); another form's node, and a switched-off workflow, get none.
  const store::Flow both = flow(boost::json::serialize(object{
      {"nodes",
       {node("s1", "submission", {{"form", "contact"}}), node("s2", "submission"), debugNode()}},
      {"wires",
       {object{{"from", "s1"}, {"out", 0}, {"to", "d"}},
        object{{"from", "s2"}, {"out", 0}, {"to", "d"}}}}}));
  const store::Flow other =
      flow(chain(node("s", "submission", {{"form", "other"}}), {debugNode()}));
  const store::Flow off = flow(chain(node("s", "submission"), {debugNode()}), false);

  const auto r = submit();
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id(boost::json::parse(r.body).at("id").as_string());

  // Nothing has run yet, since the queue moves when a test calls pass. The jobs are those the
  // submission stored, one for each matching start node.
  const auto jobs = st->FlowJobs(both.ID);
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& j : jobs) {
    const value msg = boost::json::parse(j.Msg.text);
    EXPECT_EQ(msg.at("topic"), "submission");
    EXPECT_EQ(msg.at("payload").at("submission").at("id").as_string(), id);
    EXPECT_EQ(msg.at("payload").at("form").at("key"), "contact");
    // The message carries the same data twice. A node that replaces the payload leaves the copy
    // under "submission" for those after it.
    EXPECT_EQ(msg.at("submission"), msg.at("payload"));
  }
  EXPECT_TRUE(st->FlowJobs(other.ID).empty());
  EXPECT_TRUE(st->FlowJobs(off.ID).empty());

  pass();
  const auto runs = st->ListRuns(both.ID, 10);
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    EXPECT_EQ(run.Status, "ok") << run.Error;
    EXPECT_EQ(run.Trigger, "submission");
    EXPECT_EQ(run.SubmissionID, id);
  }
  // Jobs that succeeded are removed; what remains of them is the run log.
  EXPECT_TRUE(st->FlowJobs(both.ID).empty());
}

// The starts are read from an index kept in memory; every way a workflow
// changes in the store must reach the next event, whichever path changed it.
TEST_F(FlowService, StartsFollowEveryChangeOfTheWorkflows) {
  // Asks afresh each time, so an index that missed a change shows up in the very next count.
  auto starts = [&] { return srv->flowStartsFor("submission", "contact").size(); };
  ASSERT_EQ(starts(), 0u);  // an index of no workflows is built and kept

  const std::string forContact = chain(node("s", "submission", {{"form", "contact"}}), {});
  const std::string forOther = chain(node("s", "submission", {{"form", "other"}}), {});
  store::Flow f = flow(forContact);
  EXPECT_EQ(starts(), 1u) << "created";

  struct Step {
    const char* what;
    std::string graph;
    bool enabled;
    std::size_t want;
  };
  // Each step that should give 0 is followed by one that should give 1, so an index that stopped
  // updating cannot pass. The graph "{" is stored while switched on and must count as having no
  // starts, without an error for the event.
  const Step steps[] = {
      {"moved to another form", forOther, true, 0}, {"restored", forContact, true, 1},
      {"switched off", forContact, false, 0},       {"switched on", forContact, true, 1},
      {"a graph that does not read", "{", true, 0}, {"mended", forContact, true, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    f.Graph.text = step.graph;
    f.Enabled = step.enabled;
    // A base of 0 saves without comparing stamps, unlike the refused save below.
    st->UpdateFlow(f, 0);
    EXPECT_EQ(starts(), step.want);
  }

  // A save refused for its stale stamp changes nothing.
  store::Flow stale = f;
  stale.Enabled = false;
  EXPECT_ANY_THROW(st->UpdateFlow(stale, f.UpdatedAt - 1));
  EXPECT_EQ(starts(), 1u);

  // Another server on the same store changes it through the API.
  Config cfg;
  // The second server shares the store but not the index of the first, which is not told of the
  // delete. The first can notice it just through the store.
  cfg.DataDir = ts.dir().string();
  auto other = New(*st, std::move(cfg));
  const std::string token = st->CreateAPIToken("admin", true, "", 0).secret;
  http::Call del;
  del.method = "DELETE";
  del.target = "/api/v1/flows/" + std::to_string(f.ID);
  del.headers = {{"Authorization", "Bearer " + token}};
  // Calls the other server directly in this process, so it needs no port of its own.
  const auto r = http::dispatchInProcess(
      [&](http::Response& w, http::Request& q) { other->ServeHTTP(w, q); }, std::move(del));
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(starts(), 0u) << "deleted";
}

// Starts come in list order (name without case, then id) and graph order,
// those naming the form and those for every form interleaved as they stand.
TEST_F(FlowService, StartsKeepListAndGraphOrder) {
  auto named = [&](std::string name, std::string graph) {
    store::Flow f;
    f.Name = std::move(name);
    f.Enabled = true;
    f.Graph.text = std::move(graph);
    st->CreateFlow(f);
    return std::to_string(f.ID);
  };
  // The nodes "a" and "b" take the given forms, where "" stands for every form. The node "c"
  // starts on another event and must not appear among the submissions.
  const auto two = [](const char* first, const char* second) {
    return boost::json::serialize(
        object{{"nodes",
                {node("a", "submission", {{"form", first}}),
                 node("b", "submission", {{"form", second}}), node("c", "partial")}},
               {"wires", boost::json::array()}});
  };
  // Created in the order c, A, b, so that neither the ids nor a comparison by bytes of names in
  // creation order gives the expected list.
  const std::string c = named("c", two("", "contact"));
  const std::string a = named("A", two("contact", "other"));
  const std::string b = named("b", two("other", ""));

  std::vector<std::string> got;
  for (const flowStart& s : srv->flowStartsFor("submission", "contact")) {
    got.push_back(s.flow + "/" + s.node);
  }
  // In "A" node a names the form. In "b" node a names another and node b takes all. In "c" both
  // match, and the one for every form stays in front because the graph has it there.
  EXPECT_EQ(got, (std::vector<std::string>{a + "/a", b + "/b", c + "/a", c + "/b"}));
  // The "partial" nodes name no form, so all three workflows match even for "other", a form that
  // does not exist here.
  EXPECT_EQ(srv->flowStartsFor("partial", "other").size(), 3u);
  EXPECT_TRUE(srv->flowStartsFor("submission-changed", "contact").empty());
}

// Events keep matching while workflows are saved beside them; once the
// saves have ended, the next event sees the last one.
TEST_F(FlowService, StartsRaceWithSavesAndEndCurrent) {
  store::Flow f = flow(chain(node("s", "submission", {{"form", "contact"}}), {}));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  // Four threads look up starts while this one saves. They may see either state, so they can check
  // no more than that there is at most one start.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) EXPECT_LE(srv->flowStartsFor("submission", "contact").size(), 1u);
    });
  }
  // An even number of switches ends as it began, switched on. The save after the loop is therefore
  // a real change, and the last lookup fails if the index kept an older state.
  for (int i = 0; i < 60; ++i) {
    f.Enabled = !f.Enabled;
    st->UpdateFlow(f, 0);
  }
  f.Enabled = false;
  st->UpdateFlow(f, 0);
  done = true;
  // The threads use the flag and the server by reference, so they must have ended before the test
  // returns.
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(srv->flowStartsFor("submission", "contact").empty());
}

TEST_F(FlowService, ASubmissionWhoseJobsCannotBeWrittenIsNotStored) {
  flow(chain(node("s", "submission"), {debugNode()}));
  {
    // A connection of its own adds the trigger, and the block closes it before the submission is
    // sent.
    auto db = store::testing::openRaw(ts.dir() / "velmora.db");
    db.exec(
        "CREATE TRIGGER no_jobs BEFORE INSERT ON flow_jobs "
        "BEGIN SELECT RAISE(ABORT, 'no jobs today'); END");
  }
  const auto r = submit();
  EXPECT_EQ(r.status, 500) << r.body;
  store::SubmissionQuery q;
  q.FormID = formID;
  // The submission and its start jobs are written together: when the jobs fail, the submission
  // goes too, and the sender gets an error instead of a success that starts nothing.
  EXPECT_EQ(st->ListSubmissions(q).Total, 0);
}

TEST_F(FlowService, AMailWithoutSettingsLeavesADeadJobAtTheStart) {
  const store::Flow f =
      flow(chain(node("s", "submission"), {node("m", "mail", {{"to", "ada@example.com"}})}));
  // Accepted although the mail cannot go out, because the run comes later, in the pass.
  ASSERT_EQ(submit().status, 201);
  pass();
  const auto runs = st->ListRuns(f.ID, 10);
  ASSERT_EQ(runs.size(), 1u);
  // Dead after a single pass: missing settings are not retried.
  EXPECT_EQ(runs[0].Status, "dead");
  EXPECT_NE(runs[0].Error.find("no email delivery set up"), std::string::npos) << runs[0].Error;
  const auto jobs = st->FlowJobs(f.ID);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].Dead);
  // The job stays at the start node and not at "m", where the run failed, so a retry by hand goes
  // through the whole workflow again.
  EXPECT_EQ(jobs[0].Node, "s");
  EXPECT_EQ(jobs[0].LastError, runs[0].Error);
  EXPECT_EQ(st->GetFlow(f.ID).DeadJobs, 1);
}

TEST_F(FlowService, AnUnreachableAddressIsRetriedAtItsNodeAfterAMinute) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/hook";
  const store::Flow f = flow(
      chain(node("s", "submission"), {node("h", "http-request", {{"url", url}}), debugNode()}));
  ASSERT_EQ(submit().status, 201);
  pass();
  const auto runs = st->ListRuns(f.ID, 10);
  ASSERT_EQ(runs.size(), 1u);
  // The status is "error" and not "dead", as a failed connection may succeed later.
  EXPECT_EQ(runs[0].Status, "error");
  const auto jobs = st->FlowJobs(f.ID);
  ASSERT_EQ(jobs.size(), 1u);
  // The job has moved to the node that failed, so the next attempt does not repeat the nodes
  // before it.
  EXPECT_EQ(jobs[0].Node, "h");
  EXPECT_EQ(jobs[0].Attempt, 1);
  EXPECT_FALSE(jobs[0].Dead);
  // The clock has not moved since the submission, so the due time is exactly one minute after the
  // pass.
  EXPECT_EQ(jobs[0].NextAt, clock.ms + 60'000);
}

TEST_F(FlowService, JobsThatCannotRunDieAtOnce) {
  // A workflow switched off after its job was queued.
  const store::Flow off = flow(chain(node("s", "submission"), {debugNode()}));
  // Queued while the workflow is still on; switching it off afterwards must reach a job already
  // waiting.
  enqueue(off);
  store::Flow changed = off;
  changed.Enabled = false;
  st->UpdateFlow(changed, 0);
  // An address whose scheme is written in capitals.
  const store::Flow upper = flow(
      chain(node("s", "submission"), {node("h", "http-request", {{"url", "HTTP://127.0.0.1/"}})}));
  enqueue(upper);
  // A workflow that does not exist (any more).
  store::Flow gone;
  // An id well past the last one created, so no workflow has it.
  gone.ID = upper.ID + 100;
  enqueue(gone);

  pass();
  struct Case {
    std::int64_t flowID;
    std::string runError;
    std::string jobError;
  };
  // The run keeps the plain reason, while for the first and the last case the error of the job
  // also begins with "flow" and the id. The texts are searched for, not compared whole.
  const Case cases[] = {
      {off.ID, "workflow is switched off",
       "flow " + std::to_string(off.ID) + ": workflow is switched off"},
      {upper.ID, "only absolute http(s) addresses are allowed", "only absolute http(s)"},
      {gone.ID, "workflow " + std::to_string(gone.ID) + ": not found",
       "flow " + std::to_string(gone.ID) + ": workflow " + std::to_string(gone.ID) + ": not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runError);
    const auto runs = st->ListRuns(c.flowID, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].Error.find(c.runError), std::string::npos) << runs[0].Error;
    EXPECT_EQ(runs[0].Status, "dead");
    const auto jobs = st->FlowJobs(c.flowID);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].Dead);
    EXPECT_NE(jobs[0].LastError.find(c.jobError), std::string::npos) << jobs[0].LastError;
  }
  // Switching the workflow on again does not revive its dead job.
  changed.Enabled = true;
  // A second run would show that the pass had picked the dead job up again.
  st->UpdateFlow(changed, 0);
  pass();
  EXPECT_EQ(st->ListRuns(off.ID, 10).size(), 1u);
}

TEST_F(FlowService, FetchBoundsAnswersAndNamesItself) {
  // 10485760 is 10 times 1024 times 1024. The stub answers with exactly that many bytes and with
  // one more, and otherwise sends back the user agent it received.
  safenet::testing::HttpStub stub([](const safenet::testing::StubRequest& req, const auto&) {
    if (req.target == "/exact") return safenet::testing::reply(200, std::string(10485760, 'a'));
    if (req.target == "/over") return safenet::testing::reply(200, std::string(10485761, 'a'));
    return safenet::testing::reply(200, req.header("user-agent"));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(stub.port());
  const workflows::Context ctx;

  EXPECT_EQ(srv->flowFetch(ctx, "GET", base + "/exact", {}, std::nullopt).Body.size(), 10485760u);
  try {
    srv->flowFetch(ctx, "GET", base + "/over", {}, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // Permanent errors are the ones a queue need not try again, as the answer would be too large
    // the next time as well.
    EXPECT_TRUE(workflows::IsPermanent(e));
    EXPECT_TRUE(apierr::hasCode(e, "flow.responseTooLarge"));
    EXPECT_STREQ(e.what(), "response larger than 10 MB");
  }
  EXPECT_EQ(srv->flowFetch(ctx, "GET", base + "/ua", {}, std::nullopt).Body, "Velmora/dev");
  // A header given by the caller replaces the built-in one even in lower case; the stub must not
  // see both.
  EXPECT_EQ(srv->flowFetch(ctx, "GET", base + "/ua", {{"user-agent", "mine"}}, std::nullopt).Body,
            "mine");
  // The scheme is compared with its case, so "Https" is refused just like another scheme or a
  // relative address.
  for (const std::string url : {"ftp://127.0.0.1/", "Https://127.0.0.1/", "/relative"}) {
    SCOPED_TRACE(url);
    try {
      srv->flowFetch(ctx, "GET", url, {}, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(workflows::IsPermanent(e));
      EXPECT_TRUE(apierr::hasCode(e, "flow.urlInvalid"));
    }
  }
}

TEST_F(FlowService, AnAbandonedPartialSubmissionIsReportedOnce) {
  const store::Flow f =
      flow(chain(node("s", "abandoned", {{"form", "contact"}, {"minutes", 1}}), {debugNode()}));
  store::Submission s = store::testing::newSubmission(formID, "partial");
  st->CreateSubmission(s);

  // One second short of the configured minute nothing may be reported; one second later, at
  // exactly 60 seconds, it must be.
  clock.ms += 59'000;
  srv->scanAbandoned(workflows::Context());
  EXPECT_TRUE(st->FlowJobs(f.ID).empty());

  clock.ms += 1'000;
  srv->scanAbandoned(workflows::Context());
  // The second scan finds the first job still waiting and must not add another. The scan after the
  // run has ended must not either, so the report is remembered beyond the life of the job.
  srv->scanAbandoned(workflows::Context());
  ASSERT_EQ(st->FlowJobs(f.ID).size(), 1u);
  pass();
  clock.ms += 120'000;
  srv->scanAbandoned(workflows::Context());
  pass();

  const auto runs = st->ListRuns(f.ID, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "ok") << runs[0].Error;
  EXPECT_EQ(runs[0].Trigger, "abandoned");
  EXPECT_EQ(runs[0].SubmissionID, s.ID);
  // Asked for this workflow and node, the store no longer offers the submission, whatever time has
  // passed.
  EXPECT_TRUE(st->AbandonedCandidates(f.ID, "s", formID, 1, 100).empty());
}

TEST_F(FlowService, AbandonedMinutesAreChecked) {
  struct Case {
    value minutes;  // null: not set
    bool valid;
  };
  // The upper bound is 10080, which is 7 times 24 times 60, and 10081 is refused. Digits in a
  // string pass, even with spaces around them, and so does a fraction. A word, a boolean, zero and
  // a negative number do not.
  const Case cases[] = {{0, false},   {10081, false},  {"abc", false}, {true, false},  {"45", true},
                        {45.9, true}, {nullptr, true}, {10080, true},  {" 12 ", true}, {-5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.minutes));
    object config;
    // A null case leaves the entry out altogether, so it tests the default and not a JSON null.
    if (!c.minutes.is_null()) config["minutes"] = c.minutes;
    workflows::Graph g = workflows::Parse(chain(node("s", "abandoned", config), {debugNode()}));
    try {
      srv->flowEngine.Validate(g);
      // Reached when Validate did not throw. A failed EXPECT does not throw here, so it does not
      // land in the handler below.
      EXPECT_TRUE(c.valid);
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.valid);
      EXPECT_TRUE(apierr::hasCode(e, "flowNode.minutesInvalid")) << e.what();
    }
  }
  // Without the entry the node waits 30 minutes. The parsed graph is a temporary that lives until
  // the end of this statement, so its node can be passed on directly.
  EXPECT_EQ(abandonedMinutes(workflows::Parse(chain(node("s", "abandoned"), {})).nodes()[0]), 30);
}

TEST_F(FlowService, ThePartialSaveHookAddsTheStepToThePayload) {
  const store::Flow f = flow(chain(node("s", "partial"), {debugNode()}));
  store::Submission s = store::testing::newSubmission(formID, "partial");
  // The callback changes the payload after the submission has been put into it and before the job
  // is written, so the stored message already holds the step.
  srv->storeSubmission(s, false, "contact", "partial",
                       [](object& payload) { payload["submission"].as_object()["step"] = 2; });
  const auto jobs = st->FlowJobs(f.ID);
  ASSERT_EQ(jobs.size(), 1u);
  const value msg = boost::json::parse(jobs[0].Msg.text);
  EXPECT_EQ(msg.at("topic"), "partial");
  EXPECT_EQ(msg.at("payload").at("submission").at("step").to_number<int>(), 2);
  EXPECT_EQ(msg.at("payload").at("submission").at("id").as_string(), s.ID);
}

}  // namespace
}  // namespace velmora::server
