// Runs per second of a 20-node workflow on one thread: a switch that sends a
// submission down two branches of seven nodes, a join of both, two more
// nodes and a debug node. Next to it, the deep copies of the message that the
// run's deliveries make (one per wire a message travels), which is the floor
// for any run. Prints the ratio of the two times at the end.
//
// The switch, join and debug kinds here are small stand-ins doing the same
// kind of work (path look-ups, placeholders, collecting, logging JSON).
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "util/alloc.hpp"
#include "workflows/graph.hpp"
#include "workflows/placeholders.hpp"
#include "workflows/run.hpp"

namespace {

using namespace velmora;
using namespace velmora::workflows;
namespace bj = boost::json;

// Numbers are compared by value when both sides convert to one; otherwise the value's text must
// equal the argument exactly.
bool textEqual(const bj::value* v, const std::string& arg) {
  const auto a = ToNumber(v);
  const auto b = ToNumber(bj::value(arg));
  if (a && b) return *a == *b;
  return ValueString(v) == arg;
}

// Registers the five kinds that graphText names in its "type" fields, so a new type in the graph
// needs an entry here too.
Engine benchEngine() {
  Engine e = New({});
  e.Register("start", NodeType{.Label = "Start", .Trigger = true});
  e.Register("pass", NodeType{.Label = "Pass"});
  e.Register("set", NodeType{.Label = "Set", .Run = [](Run&, const Node& n, Msg& m) {
                               m.as_object()["stage"] = n.ID;
                               return One(std::move(m));
                             }});
  e.Register(
      "switch",
      NodeType{.Label = "Switch",
               .Outputs = [](const Node& n) { return static_cast<int>(n.List("rules").size()); },
               .Run =
                   [](Run&, const Node& n, Msg& m) {
                     const auto rules = n.List("rules");
                     // One list per rule, in rule order, matching the count that Outputs reports.
                     // Rule 0 therefore feeds the wires with "out":0 (branch a) and rule 1 those
                     // with "out":1 (branch b).
                     OutputLists out(rules.size());
                     const bj::value* v = LookupPath(m, MsgPath(n.Str("property")));
                     for (std::size_t i = 0; i < rules.size(); ++i) {
                       const bj::value* op = rules[i]->if_contains("op");
                       const bj::value* arg = rules[i]->if_contains("value");
                       // The rule's value may hold placeholders, filled from this message before
                       // comparing. In this graph the "eq" value names the same path as the
                       // property, so the plan is compared with its own text.
                       const std::string a = Interpolate(ValueString(arg), m);
                       const bool hit = op && op->is_string() &&
                                        ((op->get_string() == "eq" && textEqual(v, a)) ||
                                         (op->get_string() == "nempty" && !IsEmpty(v)));
                       if (!hit) continue;
                       // Copies the message instead of moving it: `v` points into `m`, and later
                       // rules still read both.
                       out[i].push_back(m);
                       // Without "all" the first matching rule wins. The benchmark graph sets it,
                       // so the plan "pro" can match both rules and go down both branches.
                       if (!n.Flag("all")) break;
                     }
                     return out;
                   }});
  e.Register("join", NodeType{.Label = "Join", .Run = [](Run& r, const Node& n, Msg& m) {
                                // The collected messages live in the run under the node's ID, so
                                // they persist from one arrival at this node to the next.
                                auto& waiting = r.joins[n.ID];
                                waiting.push_back(m);
                                // Until the last expected message is in, an arrival ends here and
                                // sends nothing on.
                                if (static_cast<std::int64_t>(waiting.size()) < r.joinCount(n)) {
                                  return OutputLists{};
                                }
                                bj::array payloads;
                                // Payloads are gathered in order of arrival. A message without one
                                // adds null, so the array has an entry for each message.
                                for (const Msg& w : waiting) {
                                  const bj::value* p = w.as_object().if_contains("payload");
                                  payloads.push_back(p ? *p : nullptr);
                                }
                                // The clone has to come before the erase, because `waiting` refers
                                // to the map entry that the erase destroys. Everything but the
                                // payload comes from the message that arrived last.
                                Msg out = CloneMsg(waiting.back());
                                r.joins.erase(n.ID);
                                out.as_object()["payload"] = std::move(payloads);
                                return One(std::move(out));
                              }});
  e.Register("debug", NodeType{.Label = "Debug",
                               .Outputs = [](const Node&) { return 0; },
                               .Run =
                                   [](Run& r, const Node& n, Msg& m) {
                                     const bj::value* p = m.as_object().if_contains("payload");
                                     // Adds one log entry per message that arrives, which is what
                                     // the probe in main counts.
                                     r.Log("debug", &n, p ? ValueString(p) : "null");
                                     return OutputLists{};
                                   }});
  return e;
}

// Builds 2 + 2 * 7 + 4 = 20 nodes. There are also 20 wires: one into the switch, eight per branch
// (one in, six between its nodes, one to the join) and three after the join.
std::string graphText() {
  std::string nodes =
      R"({"id":"in","type":"start"},)"
      R"({"id":"route","type":"switch","config":{"property":"msg.payload.data.plan",)"
      R"("all":true,"rules":[{"op":"eq","value":"{{ msg.payload.data.plan }}"},)"
      R"({"op":"nempty"}]}},)";
  std::string wires = R"({"from":"in","out":0,"to":"route"},)";
  for (int branch = 0; branch < 2; ++branch) {
    const char letter = branch == 0 ? 'a' : 'b';
    for (int i = 1; i <= 7; ++i) {
      // The third and sixth node of a branch write to the message (a3, a6, b3, b6); the other five
      // are "pass".
      nodes +=
          fmt::format(R"({{"id":"{}{}","type":"{}"}},)", letter, i, i % 3 == 0 ? "set" : "pass");
      // The first node hangs on the switch output of its branch, the others on output 0 of the
      // node before: "route" out 1 leads to b1, then b1 out 0 to b2.
      const std::string from = i == 1 ? "route" : fmt::format("{}{}", letter, i - 1);
      wires += fmt::format(R"({{"from":"{}","out":{},"to":"{}{}"}},)", from, i == 1 ? branch : 0,
                           letter, i);
    }
    wires += fmt::format(R"({{"from":"{}7","out":0,"to":"merge"}},)", letter);
  }
  // The pieces appended in the loop each end in a comma, so these last entries must not, or the
  // JSON would be invalid.
  nodes += R"({"id":"merge","type":"join"},{"id":"after1","type":"set"},)"
           R"({"id":"after2","type":"pass"},{"id":"log","type":"debug"})";
  wires += R"({"from":"merge","out":0,"to":"after1"},{"from":"after1","out":0,"to":"after2"},)"
           R"({"from":"after2","out":0,"to":"log"})";
  return "{\"nodes\":[" + nodes + "],\"wires\":[" + wires + "]}";
}

// A start message as the host builds it for a submission of a form with
// fifteen answers.
Msg submission() {
  std::string data;
  for (int i = 0; i < 12; ++i) {
    data += fmt::format(R"("question_{}":"An answer of a few words to question {}",)", i, i);
  }
  // Three more answers make fifteen, and close the list without a trailing comma.
  data += R"("email":"ada@example.org","plan":"pro","seats":12)";
  return bj::parse(fmt::format(
      R"({{"topic":"submission","payload":{{"form":"contact","submission":"01JD4Z8Q6E5W",)"
      R"("created":"2026-12-16T05:22:16Z","data":{{{}}},"meta":{{"language":"en",)"
      R"("referrer":"https://example.org/pricing","files":[]}}}}}})",
      data));
}

// Member order matters: `start` points into `graph`, so `graph` has to be initialised first. A
// copy's `start` would still point into the graph it was copied from.
struct Setup {
  Engine engine = benchEngine();
  Graph graph = Parse(graphText());
  Msg msg = submission();
  RunOptions opts{.Timeout = std::chrono::seconds(300)};
  const Node* start = &graph.nodes().front();
};

// Built on the first call, which is the probe in main, so parsing and registering stay out of the
// measured times.
const Setup& setup() {
  static const Setup s;
  return s;
}

// Every run shares the same constant engine, graph and message, and gets a fresh context.
Result runOnce() {
  const Setup& s = setup();
  return s.engine.Execute(Context{}, s.graph, *s.start, s.msg, s.opts);
}

// Deliveries of one run: every step but the first is one message copied
// along one wire.
std::size_t deliveries() {
  // Counted once from a real run and then kept. The subtraction is unsigned and so needs a trace
  // of at least one step.
  static const std::size_t n = runOnce().Trace.size() - 1;
  return n;
}

// An iteration covers the whole run and also the release of its result, since `r` dies inside the
// loop.
void BM_Run(benchmark::State& state) {
  for (auto _ : state) {
    Result r = runOnce();
    benchmark::DoNotOptimize(r);
  }
  state.counters["runs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Run)->Unit(benchmark::kMicrosecond);

// One iteration makes as many copies as one run has deliveries, so its time can be set directly
// against an iteration of BM_Run. The message and the count are fetched before the loop to keep
// them untimed.
void BM_MessageCopies(benchmark::State& state) {
  const Msg& msg = setup().msg;
  const std::size_t n = deliveries();
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      Msg copy = CloneMsg(msg);
      benchmark::DoNotOptimize(copy);
    }
  }
}
BENCHMARK(BM_MessageCopies)->Unit(benchmark::kMicrosecond);

// Remembers the time per iteration of each benchmark besides printing it.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Skips aggregate rows such as means. With repetitions, the last one reported stays in the
      // map. Times are in each benchmark's own unit, so both must keep the same unit for the ratio
      // to hold.
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Checks the graph before timing it: exactly one log entry means that the debug node was reached
  // once, with the branches joined into a single message.
  const Result probe = runOnce();
  if (probe.Status != "ok" || probe.Logs.size() != 1) {
    fmt::print(stderr, "the benchmark graph did not run as meant: {} {}\n", probe.Status,
               probe.Error);
    return 1;
  }
  fmt::print("graph: {} nodes, {} steps per run, {} message copies; message {} bytes as JSON\n",
             setup().graph.nodes().size(), probe.Trace.size(), deliveries(),
             JSONText(setup().msg).value_or("").size());
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  // The keys are the full reported names. Options such as UseRealTime or Threads add a suffix to
  // them, and these look-ups would have to follow. A filter on the command line can leave either
  // benchmark out, and then no ratio is printed.
  const auto run = rec.times.find("BM_Run");
  const auto copies = rec.times.find("BM_MessageCopies");
  if (run != rec.times.end() && copies != rec.times.end() && copies->second > 0) {
    fmt::print("run / message copies alone: {:.2f}x\n", run->second / copies->second);
  }
  return 0;
}
