/*
 * Checks how an engine runs a workflow graph, from the order of deliveries to errors, limits and
 * host hooks. A set of small node kinds is registered on a fresh engine, a JSON graph is parsed,
 * and the run is executed from one chosen node with one message. The checks then read the result:
 * its trace gives the order in which nodes ran, while status, error, failures and logs give the
 * outcome. Exact message texts and JSON previews are compared, so a change of wording or of key
 * order in the engine shows up here. Two helper functions for texts and durations, and the parsing
 * of delay settings, are checked directly at the end.
 */
#include "workflows/run.hpp"

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "json/writer.hpp"
#include "workflows/errors.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Kinds that exercise the run loop; each does one thing.
Engine runEngine() {
  // The first three kinds are registered without a Run function. The engine then hands the message
  // on unchanged, which is why graphs below can use "start" and "pass" as plain links; the wait of
  // "delay" likewise comes from the engine and not from a callback here.
  Engine e = New({});
  e.Register("start", NodeType{.Label = "Start", .Trigger = true});
  e.Register("pass", NodeType{.Label = "Pass"});
  e.Register("delay", NodeType{.Label = "Delay"});
  // Sends the message twice on output 0, with payload 1 and 2.
  e.Register("twice", NodeType{.Label = "Twice", .Run = [](Run&, const Node&, Msg& m) {
                                 // One list, because the kind has one output; both messages go
                                 // into that same list and leave in this order.
                                 OutputLists out(1);
                                 for (int i = 1; i <= 2; ++i) {
                                   m.as_object()["payload"] = i;
                                   // push_back copies the message, so overwriting the payload in
                                   // the next round leaves the first copy at 1.
                                   out[0].push_back(m);
                                 }
                                 return out;
                               }});
  // Returns three outputs though it has one.
  e.Register("extra", NodeType{.Label = "Extra", .Run = [](Run&, const Node&, Msg& m) {
                                 // Output 0 carries one message, output 1 two, output 2 none.
                                 // Tests use it both for the trace preview of every list and to
                                 // show that a wire from output 1 gets nothing.
                                 return OutputLists{{m}, {m, m}, {}};
                               }});
  // Fails: retryably, permanently, unmarked, or with a fault that is no
  // standard exception, by its "mode" setting.
  e.Register("fail", NodeType{.Label = "Fail", .Run = [](Run&, const Node& n, Msg&) -> OutputLists {
                                // A node without a "mode" setting, or with an empty one, matches
                                // none of the branches and ends at the last line, the unmarked
                                // error.
                                const std::string mode = n.Str("mode");
                                const auto boom =
                                    std::make_exception_ptr(std::runtime_error("boom"));
                                // The exception is wrapped before it is thrown, so the mark
                                // travels with it while the text stays "boom" in all three marked
                                // and unmarked cases.
                                if (mode == "retry") std::rethrow_exception(Retryable(boom));
                                if (mode == "permanent") std::rethrow_exception(Permanent(boom));
                                if (mode == "fault") throw 42;
                                std::rethrow_exception(boom);
                              }});
  // Writes "count" log lines of "size" bytes.
  e.Register("log", NodeType{.Label = "Log", .Run = [](Run& r, const Node& n, Msg& m) {
                               const std::string line(static_cast<std::size_t>(n.Num("size", 1)),
                                                      'x');
                               // With no settings the node writes one line of one byte; "count"
                               // 600 and "size" 4001 are used below to go past the log limits.
                               for (std::int64_t i = 0; i < n.Num("count", 1); ++i) {
                                 r.Log("info", &n, line);
                               }
                               return One(std::move(m));
                             }});
  // Counts the payload down and passes it on while it is above 0.
  e.Register("countdown", NodeType{.Label = "Countdown", .Run = [](Run&, const Node&, Msg& m) {
                                     auto& p = m.as_object()["payload"];
                                     // Storing the result of a double subtraction makes the value
                                     // a double, whatever number kind arrived. The get_double call
                                     // on the next line depends on that, since it accepts no other
                                     // kind.
                                     p = p.to_number<double>() - 1;
                                     // No output lists at all means nothing is delivered, so a
                                     // node wired to itself stops here. A payload of 400 gives 400
                                     // calls: the last one reaches 0 and returns empty.
                                     if (p.get_double() <= 0) return OutputLists{};
                                     return One(std::move(m));
                                   }});
  // Collects messages like a join and passes the last one on when complete.
  e.Register("join", NodeType{.Label = "Join", .Run = [](Run& r, const Node& n, Msg& m) {
                                // The waiting messages live in the run, keyed by node ID, so they
                                // last from one delivery to the next but are not shared between
                                // runs.
                                auto& waiting = r.joins[n.ID];
                                // A copy is stored, so m itself is still intact and can be passed
                                // on once the join is complete.
                                waiting.push_back(m);
                                if (static_cast<std::int64_t>(waiting.size()) < r.joinCount(n)) {
                                  return OutputLists{};
                                }
                                // Clearing the entry lets the join start a new round and keeps a
                                // completed join from being reported as incomplete when the run
                                // ends. The reference taken above is dead from here on.
                                r.joins.erase(n.ID);
                                return One(std::move(m));
                              }});
  // Changes the payload it receives.
  e.Register("mutate", NodeType{.Label = "Mutate", .Run = [](Run&, const Node&, Msg& m) {
                                  // Needs a payload that is an object, as the default message of
                                  // the run helper has; as_object throws for other kinds.
                                  m.as_object()["payload"].as_object()["x"] = "changed";
                                  return One(std::move(m));
                                }});
  // Waits on the run's context for up to 10 s, then fails.
  e.Register("slow", NodeType{.Label = "Slow", .Run = [](Run& r, const Node&, Msg&) -> OutputLists {
                                // The wait ends early when the run's deadline passes, so a run
                                // with a 50 ms limit gets here long before the 10 s are over. The
                                // error is marked retryable on purpose: it would normally be kept
                                // as a failure.
                                r.Context().waitUntil(Clock::now() + 10s);
                                std::rethrow_exception(Retryable(
                                    std::make_exception_ptr(std::runtime_error("interrupted"))));
                              }});
  e.Register("respond", NodeType{.Label = "Respond", .Run = [](Run& r, const Node&, Msg& m) {
                                   // The response is set on the run, not on the message, which
                                   // goes on unchanged. It turns up later in the result's summary.
                                   r.response = Response{.Status = 201, .Body = "created"};
                                   return One(std::move(m));
                                 }});
  e.Register("fetch", NodeType{.Label = "Fetch", .Run = [](Run& r, const Node&, Msg& m) {
                                 // Goes through the run to the host's Fetch hook. Without a hook
                                 // the call throws and the node fails; no real request is made in
                                 // either case.
                                 const FetchResult res = r.Fetch("GET", "https://x.test/", {}, {});
                                 m.as_object()["status"] = res.Status;
                                 return One(std::move(m));
                               }});
  return e;
}

// Holds the parsed graph next to the result, so the graph the run worked on lives as long as the
// result does when a test keeps the whole object.
struct Ran {
  Graph graph;
  Result result;
};

// Parses the graph, finds the start node by ID and executes from there. The start need not be a
// trigger kind, so any node under test can be "a". The default limit of 300 s is far above what
// the tests need, and the default message has an object as payload, which "mutate" relies on.
// Graph and message must be valid JSON, as parsing comes before the run.
Ran run(const Engine& e, std::string_view graph, std::string_view start = "a",
        RunOptions o = {.Timeout = 300s}, const Context& ctx = {},
        std::string_view msg = R"({"payload":{"x":1}})") {
  // The graph is parsed into the returned object first, because the start node found below is a
  // pointer into its nodes and must stay valid during Execute.
  Ran out{Parse(graph), {}};
  const Node* from = nullptr;
  for (const Node& n : out.graph.nodes()) {
    if (n.ID == start) from = &n;
  }
  EXPECT_NE(from, nullptr);
  out.result = e.Execute(ctx, out.graph, *from, bj::parse(msg), o);
  return out;
}

// Joins the node IDs in trace order with single spaces, for example "a b d e". An empty trace
// gives an empty string, and a node that ran twice appears twice.
std::string traceNodes(const Result& r) {
  std::string s;
  for (const Trace& t : r.Trace) s += (s.empty() ? "" : " ") + t.Node;
  return s;
}

TEST(Execute, DeliveryOrderAndOutcome) {
  struct Case {
    const char* name;
    std::string_view graph;
    std::string_view wantTrace;
    std::string_view wantError;  // "" for status ok
  };
  // The order follows a queue: each message is delivered to every wire of its output before the
  // next message, so two messages to x and y give "x y x y" and not "x x y y". In error texts the
  // node's own name comes before the label of its kind, as "First" shows; an unknown kind has no
  // label, hence the empty quotes.
  const Case cases[] = {
      {"fan-out runs breadth-first in wire order",
       R"({"nodes":[{"id":"a","type":"start"},{"id":"b","type":"pass"},{"id":"d","type":"pass"},
                    {"id":"e","type":"pass"}],
          "wires":[{"from":"a","out":0,"to":"b"},{"from":"a","out":0,"to":"d"},
                   {"from":"b","out":0,"to":"e"}]})",
       "a b d e", ""},
      {"two messages to two targets make four deliveries",
       R"({"nodes":[{"id":"a","type":"twice"},{"id":"x","type":"pass"},{"id":"y","type":"pass"}],
          "wires":[{"from":"a","out":0,"to":"x"},{"from":"a","out":0,"to":"y"}]})",
       "a x y x y", ""},
      {"two identical wires deliver twice",
       R"({"nodes":[{"id":"a","type":"start"},{"id":"b","type":"pass"}],
          "wires":[{"from":"a","out":0,"to":"b"},{"from":"a","out":0,"to":"b"}]})",
       "a b b", ""},
      {"outputs beyond the count go nowhere; unusable wires are ignored",
       R"({"nodes":[{"id":"a","type":"extra"},{"id":"b","type":"pass"},{"id":"c","type":"pass"}],
          "wires":[{"from":"a","out":0,"to":"b"},{"from":"a","out":1,"to":"c"},
                   {"from":"a","out":-1,"to":"c"},{"from":"a","out":0,"to":"gone"},
                   {"from":"gone","out":0,"to":"c"}]})",
       "a b", ""},
      {"a failed node delivers nothing, other branches go on",
       R"({"nodes":[{"id":"a","type":"start"},{"id":"f","type":"fail"},{"id":"b","type":"pass"},
                    {"id":"c","type":"pass"}],
          "wires":[{"from":"a","out":0,"to":"f"},{"from":"a","out":0,"to":"b"},
                   {"from":"f","out":0,"to":"c"}]})",
       "a f b", "“Fail”: boom"},
      {"two failures count the others",
       R"({"nodes":[{"id":"a","type":"start"},{"id":"f","type":"fail","name":"First"},
                    {"id":"g","type":"fail","config":{"mode":"retry"}}],
          "wires":[{"from":"a","out":0,"to":"f"},{"from":"a","out":0,"to":"g"}]})",
       "a f g", "“First”: boom (and 1 more errors)"},
      {"an unknown kind fails its step", R"({"nodes":[{"id":"a","type":"ghost"}]})", "a",
       R"(“”: unknown node type "ghost")"},
      {"a fault that is no standard exception",
       R"({"nodes":[{"id":"a","type":"fail","config":{"mode":"fault"}}]})", "a",
       "“Fail”: unknown error"},
      {"without Fetch web requests fail", R"({"nodes":[{"id":"a","type":"fetch"}]})", "a",
       "“Fetch”: HTTP requests are not available"},
  };
  const Engine e = runEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(e, c.graph).result;
    EXPECT_EQ(traceNodes(r), c.wantTrace);
    // The expected status is derived from the expected error: a run without an error text must be
    // "ok", any other "error".
    EXPECT_EQ(r.Status, c.wantError.empty() ? "ok" : "error");
    EXPECT_EQ(r.Error, c.wantError);
  }
}

TEST(Execute, TraceEntries) {
  const Engine e = runEngine();
  // Node f has no wire leading to it, so it must not run although it is part of the graph; the
  // trace therefore ends after the two deliveries to x.
  const Ran ran = run(e, R"({"nodes":[{"id":"a","type":"twice"},{"id":"x","type":"extra"},
                                      {"id":"f","type":"fail"}],
                             "wires":[{"from":"a","out":0,"to":"x"}]})");
  const Result& r = ran.result;
  ASSERT_EQ(traceNodes(r), "a x x");
  EXPECT_EQ(r.Trace[0].In, R"({"payload":{"x":1}})");
  // The outputs are optional and missing for a failed node, so this must hold before they are
  // dereferenced.
  ASSERT_TRUE(r.Trace[0].Out);
  // One string per output: a single message is shown as it is, several as a JSON array, none as an
  // empty string. Here one output holds two messages, so there is one string with an array.
  EXPECT_EQ(*r.Trace[0].Out, std::vector<std::string>({R"([{"payload":1},{"payload":2}])"}));
  EXPECT_EQ(r.Trace[1].In, R"({"payload":1})");
  EXPECT_EQ(r.Trace[2].In, R"({"payload":2})");
  // Three outputs previewed: one message, a list of two, nothing.
  EXPECT_EQ(*r.Trace[1].Out,
            std::vector<std::string>({R"({"payload":1})", R"([{"payload":1},{"payload":1}])", ""}));
  // A step that succeeded leaves the key out of its JSON altogether instead of writing an empty
  // text.
  EXPECT_EQ(json::encode(r.Trace[1]).find("\"error\""), std::string::npos);

  const Result failed = run(e, R"({"nodes":[{"id":"f","type":"fail"}]})", "f").result;
  ASSERT_EQ(failed.Trace.size(), 1u);
  EXPECT_FALSE(failed.Trace[0].Out);
  EXPECT_EQ(failed.Trace[0].Error, "boom");
  // A failed step writes null for its outputs, which keeps it apart from a step that ran and sent
  // nothing. The entry's error is the bare "boom", without the node label that the run's own error
  // carries.
  EXPECT_EQ(json::encode(failed.Trace[0]).find(R"("out":null)") != std::string::npos, true);
  EXPECT_EQ(failed.Summary(), "");
}

TEST(Execute, FailuresKeepTheMessageOnlyWhenRetryable) {
  struct Case {
    const char* mode;
    bool wantRetryable;
  };
  // The empty mode stands for an error without a mark, which must be treated like a permanent one.
  const Case cases[] = {{"retry", true}, {"permanent", false}, {"", false}};
  const Engine e = runEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Doubled braces are how fmt writes a literal brace; the single pair in the "mode" setting is
    // the only placeholder.
    const std::string graph = fmt::format(
        R"({{"nodes":[{{"id":"a","type":"start"}},{{"id":"f","type":"fail","config":{{"mode":"{}"}}}}],
            "wires":[{{"from":"a","out":0,"to":"f"}}]}})",
        c.mode);
    const Result r = run(e, graph).result;
    ASSERT_EQ(r.Failures.size(), 1u);
    const Failure& f = r.Failures[0];
    EXPECT_EQ(f.Node, "f");
    EXPECT_EQ(f.Error, "boom");
    EXPECT_EQ(f.Retryable, c.wantRetryable);
    // The message is kept just for failures that can be retried, and it is the one the failed node
    // received, so the step could be run again with the same input.
    EXPECT_EQ(f.Msg.has_value(), c.wantRetryable);
    if (f.Msg) {
      EXPECT_EQ(json::encode(*f.Msg), R"({"payload":{"x":1}})");
    }
    ASSERT_FALSE(r.Logs.empty());
    // Each failure is also logged, here as the last entry, with the node's label in front of the
    // text.
    EXPECT_EQ(r.Logs.back().Level, "error");
    EXPECT_EQ(r.Logs.back().Node, "f");
    EXPECT_EQ(r.Logs.back().Label, "Fail");
    EXPECT_EQ(r.Logs.back().Message, "“Fail”: boom");
  }
}

TEST(Execute, EachBranchGetsItsOwnCopy) {
  const Engine e = runEngine();
  // The wire to m comes first, so the payload is changed before b gets its message. If both
  // branches shared one object, b would receive "changed" instead of 1.
  const Result r = run(e, R"({"nodes":[{"id":"a","type":"start"},{"id":"m","type":"mutate"},
                                       {"id":"b","type":"pass"}],
                              "wires":[{"from":"a","out":0,"to":"m"},{"from":"a","out":0,"to":"b"}]})")
                       .result;
  ASSERT_EQ(traceNodes(r), "a m b");
  EXPECT_EQ(r.Trace[2].In, R"({"payload":{"x":1}})");
}

TEST(Execute, StopsAtTheStepLimit) {
  const Engine e = runEngine();
  // The node feeds itself and never runs dry, so only the step limit can end the run.
  const Result r = run(e, R"({"nodes":[{"id":"a","type":"pass","name":"Loop"}],
                              "wires":[{"from":"a","out":0,"to":"a"}]})")
                       .result;
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, "“Loop”: more than 1000 steps – loop in the flow?");
  // Trace entries stop at 300 while steps go on to 1000. Reaching the limit sets the run's error
  // but is not recorded as a failure of the node.
  EXPECT_EQ(r.Trace.size(), 300u);
  EXPECT_TRUE(r.Failures.empty());
}

TEST(Execute, KeepsThreeHundredTraceEntriesOfFourHundredSteps) {
  Engine e = runEngine();
  int steps = 0;
  // Wraps "countdown" to count real calls, since the trace alone cannot show steps beyond its cap.
  // The callback refers to the engine and the counter by reference, so both must outlive the run.
  // Run is qualified because inside a test body the plain name finds a member of the GoogleTest
  // base class.
  e.Register("counted",
             NodeType{.Label = "Counted", .Run = [&](workflows::Run& r, const Node& n, Msg& m) {
                        ++steps;
                        return e.findType("countdown")->Run(r, n, m);
                      }});
  const Result r =
      run(e, R"({"nodes":[{"id":"a","type":"counted"}],"wires":[{"from":"a","out":0,"to":"a"}]})",
          "a", {.Timeout = 300s}, {}, R"({"payload":400})")
          .result;
  EXPECT_EQ(steps, 400);
  EXPECT_EQ(r.Status, "ok");
  // A full trace drops later entries without stopping the run or changing its status: 400 steps
  // stay below the limit of 1000.
  EXPECT_EQ(r.Trace.size(), 300u);
}

TEST(Execute, KeepsFiveHundredLogEntriesAndANotice) {
  const Engine e = runEngine();
  const Result r = run(e, R"({"nodes":[{"id":"a","type":"log","config":{"count":600}}]})").result;
  ASSERT_EQ(r.Logs.size(), 501u);
  EXPECT_EQ(r.Logs[499].Level, "info");
  EXPECT_EQ(r.Logs[499].Node, "a");
  EXPECT_EQ(r.Logs[499].Label, "Log");
  const Log& notice = r.Logs[500];
  EXPECT_EQ(notice.Level, "warn");
  EXPECT_EQ(notice.Node, "");
  EXPECT_EQ(notice.Label, "");
  EXPECT_EQ(notice.Message, "… further output discarded (max. 500)");
  EXPECT_EQ(r.Status, "ok");

  const Result longLine =
      run(e, R"({"nodes":[{"id":"a","type":"log","config":{"size":4001}}]})").result;
  ASSERT_EQ(longLine.Logs.size(), 1u);
  // One byte over the limit of 4000 is enough: the line is cut there and the mark is added on top,
  // so the stored text is longer than 4000 bytes.
  EXPECT_EQ(longLine.Logs[0].Message, std::string(4000, 'x') + " …");
}

TEST(Execute, IncompleteJoinOnlyWarns) {
  const Engine e = runEngine();
  // Node p never runs, yet its wire still counts towards k, which has no "count" setting. Both
  // messages that complete k come from a: the count looks at the number of messages, not at who
  // sent them.
  const Result r =
      run(e, R"({"nodes":[{"id":"a","type":"twice"},{"id":"j","type":"join","config":{"count":3}},
                                       {"id":"k","type":"join"},{"id":"p","type":"pass"}],
                              "wires":[{"from":"a","out":0,"to":"j"},{"from":"a","out":0,"to":"k"},
                                       {"from":"p","out":0,"to":"k"}]})")
          .result;
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Error, "");
  // k waits for one message per wire (2) and passes on; j keeps 2 of 3.
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].Level, "warn");
  EXPECT_EQ(r.Logs[0].Node, "j");
  EXPECT_EQ(r.Logs[0].Message, "only 2 of 3 messages arrived – nothing passed on");
}

TEST(Execute, TimeLimits) {
  const Engine e = runEngine();
  // The delay of 300 s is as long as the run limit used with it, so a test that had to sit it out
  // would be plainly noticed.
  const std::string_view delayed =
      R"({"nodes":[{"id":"a","type":"start"},{"id":"d","type":"delay","config":{"seconds":300}},
                   {"id":"b","type":"pass"}],
          "wires":[{"from":"a","out":0,"to":"d"},{"from":"d","out":0,"to":"b"}]})";

  // The caller's deadline comes first; the message names the run's limit.
  {
    SCOPED_TRACE("deadline inside a delay");
    // The run must obey whichever deadline is earlier, here the caller's 50 ms and not its own 300
    // s. The delay node is already in the trace when it is cut short; b never gets a message.
    CancelContext caller(Context{}, Clock::now() + 50ms);
    const Result r = run(e, delayed, "a", {.Timeout = 300s}, caller.context()).result;
    EXPECT_EQ(traceNodes(r), "a d");
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Error, "time limit exceeded (5m0s)");
    EXPECT_TRUE(r.Failures.empty());
  }
  {
    SCOPED_TRACE("a node failing after the deadline is no failure");
    const Result r =
        run(e, R"({"nodes":[{"id":"a","type":"slow"}]})", "a", {.Timeout = 50ms}).result;
    ASSERT_EQ(r.Trace.size(), 1u);
    // The trace still shows what the node threw, but once the deadline has passed the run reports
    // the time limit instead. Even a retryable error is then not kept in the failures.
    EXPECT_EQ(r.Trace[0].Error, "interrupted");
    EXPECT_EQ(r.Error, "time limit exceeded (50ms)");
    EXPECT_TRUE(r.Failures.empty());
  }
  {
    SCOPED_TRACE("no time at all");
    // The limit is checked before the first node, so with zero time not even the start runs. The
    // time limit appears in the error and not in the log.
    const Result r = run(e, delayed, "a", {.Timeout = 0s}).result;
    EXPECT_TRUE(r.Trace.empty());
    EXPECT_EQ(r.Error, "time limit exceeded (0s)");
    EXPECT_TRUE(r.Logs.empty());
  }
  {
    SCOPED_TRACE("a cancelled caller stops the run without an error");
    CancelContext caller{Context{}};
    // Cancelled before the run starts, so nothing is executed. Cancelling differs from a passed
    // deadline: the status stays "ok".
    caller.cancel();
    const Result r = run(e, delayed, "a", {.Timeout = 300s}, caller.context()).result;
    EXPECT_TRUE(r.Trace.empty());
    EXPECT_EQ(r.Status, "ok");
  }
  {
    SCOPED_TRACE("a short delay is waited for");
    // The setting is text with a decimal comma and means 20 ms.
    const std::string_view shortDelay =
        R"({"nodes":[{"id":"a","type":"start"},{"id":"d","type":"delay","config":{"seconds":"0,02"}},
                     {"id":"b","type":"pass"},{"id":"c","type":"pass"}],
            "wires":[{"from":"a","out":0,"to":"d"},{"from":"d","out":0,"to":"b"},
                     {"from":"a","out":0,"to":"c"}]})";
    const Result r = run(e, shortDelay).result;
    // This is also the order the queue alone would give; the point is that b still gets its
    // message after the wait and the run does not end while a delay is pending.
    EXPECT_EQ(traceNodes(r), "a d c b");
    EXPECT_EQ(r.Status, "ok");
  }
}

TEST(Execute, HostHooksAndResponse) {
  const Engine e = runEngine();
  std::atomic<int> fetched = 0;
  RunOptions o{.Timeout = 300s};
  o.Fetch = [&](const Context& ctx, const std::string& method, const std::string& url,
                const std::map<std::string, std::string>&, const std::optional<std::string>&) {
    // The hook gets a context that carries the run's deadline, although the caller passed none, so
    // a host can limit its request to the time left.
    EXPECT_TRUE(ctx.deadline().has_value());
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(url, "https://x.test/");
    ++fetched;
    return FetchResult{.Status = 204};
  };
  // Stored as a std::string on purpose: any_cast needs the exact type, and a bare literal would be
  // held as a const char pointer and make the cast in Setup throw.
  o.App = std::string("host value");
  std::string seen;
  o.Setup = [&](workflows::Run& r) { seen = std::any_cast<std::string>(r.App); };
  const Result r = run(e, R"({"nodes":[{"id":"a","type":"fetch"},{"id":"b","type":"respond"}],
                              "wires":[{"from":"a","out":0,"to":"b"}]})",
                       "a", o)
                       .result;
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(seen, "host value");
  // The second node's input shows that the status from the hook was added to the message beside
  // the untouched payload.
  EXPECT_EQ(r.Trace[1].In, R"({"payload":{"x":1},"status":204})");
  EXPECT_EQ(r.Summary(), "HTTP 201\ncreated");

  RunOptions failing{.Timeout = 300s};
  // Setup runs before the first node, so an exception from it leaves the trace empty. Its text
  // becomes the run's error without a node label in front, as no node is involved.
  failing.Setup = [](workflows::Run&) { throw std::runtime_error("no interpreter"); };
  const Result refused = run(e, R"({"nodes":[{"id":"a","type":"pass"}]})", "a", failing).result;
  EXPECT_TRUE(refused.Trace.empty());
  EXPECT_EQ(refused.Error, "no interpreter");
}

TEST(Helpers, TruncateAndDurations) {
  // A text exactly as long as the limit is returned unchanged; the mark appears from one byte
  // more.
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abcd", 3), "abc …");
  EXPECT_EQ(Truncate("äb", 1), "\xc3 …");  // bytes, not characters

  struct Case {
    std::chrono::nanoseconds in;
    std::string_view want;
  };
  // From one minute up the smaller units are written even when zero, as in "1h0m0s"; 3723 s is
  // 3600 + 120 + 3, so "1h2m3s". Below one second the unit changes to ms, µs or ns, and trailing
  // zeros of a fraction are dropped.
  const Case cases[] = {
      {300s, "5m0s"},    {15s, "15s"},     {0s, "0s"},       {1h, "1h0m0s"},
      {3723s, "1h2m3s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {1500us, "1.5ms"},
      {2us, "2µs"},      {7ns, "7ns"},     {-5s, "-5s"},     {61s + 5ms, "1m1.005s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(compactDuration(c.in), c.want);
  }

  Node n;
  struct DelayCase {
    bj::value seconds;
    std::chrono::nanoseconds want;
  };
  // Numbers and numeric text are both accepted, the text also with a comma. Unreadable, negative
  // or null values fall back to 1 s, while 0 is a valid setting and means no wait.
  const DelayCase delays[] = {
      {0.5, 500ms}, {"2,5", 2500ms}, {"soon", 1s}, {-1, 1s}, {nullptr, 1s}, {0, 0s},
  };
  for (const auto& c : delays) {
    SCOPED_TRACE(json::encode(c.seconds));
    // The same node is reused, and each round overwrites the one setting, so no case sees the
    // value before it.
    n.Config["seconds"] = c.seconds;
    EXPECT_EQ(delayOf(n), c.want);
  }
}

}  // namespace
}  // namespace velmora::workflows
