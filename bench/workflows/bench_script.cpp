// Runs of a workflow of one function node whose code is `return msg`, on
// the message of a submission with fifteen answers: each run makes a fresh
// global, compiles the node, carries the message into the script and back.
// Runs per second on one thread and on four, and the time of one run, whose
// goal is at most 200 µs on one core. Beside it, in the same run, the bare
// engine doing the same on a thread of its own: a fresh global in a shared
// zone, the same function compiled, the message read with the engine's JSON
// reader, called, and the result written with its JSON writer. On a busy
// machine both slow down alike, so their ratio says what the host adds.
#include <map>
#include <string>
#include <thread>

// The engine roots a value by linking the stack object that holds it into a
// list on the context; GCC 12 takes that link for a dangling pointer.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Initialization.h>
#include <js/JSON.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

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

const JSClass kBareGlobal = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

bool appendUtf16(const char16_t* buf, std::uint32_t len, void* data) {
  static_cast<std::u16string*>(data)->append(buf, len);
  return true;
}

// The bare engine's run of the node's script on the message, on a thread of
// its own: the engine allows one context per thread, and the benchmark's
// thread already holds the workflow engine's.
void BM_BareEngineCall(benchmark::State& state) {
  const std::string msgText = bj::serialize(setup().msg);
  const std::string code = R"((function(msg){"use strict";return msg
}))";
  std::thread worker([&] {
    JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (!cx || !JS::InitSelfHostedCode(cx)) {
      state.SkipWithError("no script context");
      return;
    }
    {
      JS::RealmOptions zoneOptions;
      JS::RootedObject zone(cx, JS_NewGlobalObject(cx, &kBareGlobal, nullptr,
                                                   JS::DontFireOnNewGlobalHook, zoneOptions));
      std::size_t outBytes = 0;
      for (auto _ : state) {
        JS::RealmOptions options;
        options.creationOptions().setNewCompartmentInExistingZone(zone);
        JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kBareGlobal, nullptr,
                                                       JS::DontFireOnNewGlobalHook, options));
        JSAutoRealm realm(cx, global);
        JS::CompileOptions co(cx);
        co.setFileAndLine("function", 1);
        JS::SourceText<mozilla::Utf8Unit> text;
        JS::RootedValue fn(cx), arg(cx), rv(cx);
        JS::RootedString msg(
            cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(msgText.data(), msgText.size())));
        std::u16string out;
        const bool ok =
            text.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed) &&
            JS::Evaluate(cx, co, text, &fn) && msg && JS_ParseJSON(cx, msg, &arg) &&
            JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(arg), &rv) &&
            JS_Stringify(cx, &rv, nullptr, JS::NullHandleValue, appendUtf16, &out);
        if (!ok) {
          state.SkipWithError("the bare call failed");
          break;
        }
        outBytes += out.size();
        JS_MaybeGC(cx);
      }
      benchmark::DoNotOptimize(outBytes);
    }
    JS_DestroyContext(cx);
  });
  worker.join();
}
BENCHMARK(BM_BareEngineCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration) {
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
        cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> cpu;  // of the thread that ran the iterations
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
  const std::string one = "BM_FunctionRun/real_time/threads:1";
  const std::string bare = "BM_BareEngineCall/real_time";
  if (rec.times.contains(one)) {
    fmt::print(
        "one run on one core: {:.1f} µs, {:.1f} µs of its thread's CPU time (goal at most "
        "{:.0f} µs on a quiet machine)\n",
        rec.times[one], rec.cpu[one], kGoalMicros);
  }
  if (rec.times.contains(one) && rec.times.contains(bare) && rec.cpu[bare] > 0) {
    fmt::print("the bare engine's call of the same script: {:.1f} µs, {:.1f} µs of CPU time\n",
               rec.times[bare], rec.cpu[bare]);
    // A loaded machine stretches wall time by how often a thread waits for a
    // core, which differs between the two threads; CPU time is stretched by
    // the load alike for both, so its ratio is the figure to compare.
    fmt::print("one run / bare engine call: {:.2f}x in CPU time ({:.2f}x in wall time)\n",
               rec.cpu[one] / rec.cpu[bare], rec.times[one] / rec.times[bare]);
  }
  return 0;
}
