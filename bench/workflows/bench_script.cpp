// Runs of a workflow of one function node whose code is `return msg`, on
// the message of a submission with fifteen answers: each run makes a fresh
// global, compiles the node, carries the message into the script and back.
// Runs per second on one thread and on four, and the time of one run, whose
// goal is at most 200 µs on one core.
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "workflows/graph.hpp"
#include "workflows/run.hpp"
#include "workflows/script.hpp"

namespace {

using namespace velmora;
using namespace velmora::workflows;
namespace bj = boost::json;

constexpr double kGoalMicros = 200;

Msg submission() {
  std::string data;
  for (int i = 0; i < 12; ++i) {
    data += fmt::format(R"("question_{}":"An answer of a few words to question {}",)", i, i);
  }
  data += R"("email":"ada@example.org","plan":"pro","seats":12)";
  return bj::parse(fmt::format(
      R"({{"topic":"submission","payload":{{"form":"contact","submission":"01JD4Z8Q6E5W",)"
      R"("created":"2026-12-16T05:22:16Z","data":{{{}}},"meta":{{"language":"en",)"
      R"("referrer":"https://example.org/pricing","files":[]}}}}}})",
      data));
}

struct Setup {
  Engine engine = New({});
  Graph graph = Parse(R"({"nodes":[{"id":"f","type":"function","config":{"code":"return msg"}}]})");
  Msg msg = submission();
  RunOptions opts{.Timeout = std::chrono::seconds(300)};
};

const Setup& setup() {
  static const Setup s;
  return s;
}

Result runOnce() {
  const Setup& s = setup();
  return s.engine.Execute(Context{}, s.graph, s.graph.nodes().front(), s.msg, s.opts);
}

void BM_FunctionRun(benchmark::State& state) {
  // The thread's context is made once, as a worker's would be.
  benchmark::DoNotOptimize(runOnce());
  for (auto _ : state) {
    Result r = runOnce();
    benchmark::DoNotOptimize(r);
  }
  state.counters["runs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FunctionRun)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // As in the server: the engine starts before any other thread.
  const ScriptEngine scripts;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Result probe = runOnce();
  if (probe.Status != "ok" || probe.Trace.size() != 1 || !probe.Trace[0].Out ||
      probe.Trace[0].Out->front().empty()) {
    fmt::print(stderr, "the benchmark graph did not run as meant: {} {}\n", probe.Status,
               probe.Error);
    return 1;
  }
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  const auto one = rec.times.find("BM_FunctionRun/real_time/threads:1");
  if (one != rec.times.end()) {
    fmt::print("one run on one core: {:.1f} µs (goal at most {:.0f} µs)\n", one->second,
               kGoalMicros);
  }
  return 0;
}
