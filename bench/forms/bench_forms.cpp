// Reading a large form definition (100 steps, 500 fields) through `Parse`,
// which reads and cleans it, against Boost.JSON's bare parse of the same text.
// Prints the ratio of the two times per parse at the end.
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "json/writer.hpp"

namespace {

using namespace velmora;

// A definition in its normal form, as the form store keeps it: every field
// type, options, conditions, jumps, texts and endings.
std::string largeDefinition() {
  forms::Definition d = forms::NewIn("de");
  d.Steps.clear();
  const char* types[] = {"text",   "email",    "number", "select", "radio", "checkboxes", "date",
                         "rating", "textarea", "yesno",  "hidden", "html",  "custom",     "file"};
  // Numbers the fields across all steps. While a step's conditions and jumps are built, it is
  // still the number of that step's first field, 5 * s.
  int n = 0;
  for (int s = 0; s < 100; ++s) {
    forms::Step& step = d.Steps.emplace_back();
    step.ID = fmt::format("step-{}", s);
    step.Name = fmt::format("Step number {}", s);
    step.Title = "Tell us a little more about yourself and your plans";
    if (s % 10 == 0) step.Texts["next"] = "Weiter geht's";
    // Step 0 has no earlier fields, and n - 1 would be negative there. Step 1 has n = 5 and refers
    // to f4 and f3. No answers are evaluated in this benchmark, so the rules need not hold, only
    // be read.
    if (s > 0) {
      step.ShowIf = forms::Condition{
          .Match = "any",
          .Rules = {{.Field = fmt::format("f{}", n - 1), .Op = "not_empty", .Value = nullptr},
                    {.Field = fmt::format("f{}", n - 2), .Op = "eq", .Value = "yes"}}};
    }
    // Each jump skips one step, so the last one leads from step 97 to step 99. Without the bound,
    // steps 98 and 99 would point past the end of the form.
    if (s + 2 < 100) {
      step.Jumps.push_back(forms::Jump{
          .If = {.Match = "", .Rules = {{.Field = fmt::format("f{}", n), .Op = "gt", .Value = 3}}},
          .To = fmt::format("step-{}", s + 2)});
    }
    for (int k = 0; k < 5; ++k, ++n) {
      forms::Field& f = step.Fields.emplace_back();
      f.ID = fmt::format("f{}", n);
      // 14 types against five fields per step shift the types from step to step; the arrangement
      // repeats after 14 steps.
      f.Type = types[n % std::size(types)];
      f.Key = fmt::format("section{}.answer_{}", s, k);
      f.Label = fmt::format("Question {}: how would you describe your experience so far?", n);
      f.Help = "Take your time \u2013 there are no wrong answers here.";
      f.Required = n % 3 == 0;
      f.Placeholder = "Type here \u2026";
      f.HTML = "<p>Some <b>free</b> content &amp; a link.</p>";
      // The settings from here on are given to every field whatever its type. Only what the Parse
      // call at the end keeps of them gets into the measured text.
      f.Min = 0;
      f.Max = 10;
      f.Step = 0.5;
      f.MinLength = 2;
      f.MaxLength = 500;
      f.Pattern = "[A-Za-z0-9 ]+";
      f.Accept = ".pdf,image/*";
      f.MaxSizeMB = 2.5;
      f.Custom = "map-picker";
      f.ValueType = "object";
      // The inner pairs start with strings, so center becomes an object within the object, which
      // adds nesting to the text.
      f.Config = {{"zoom", 7}, {"center", {{"lat", 52.52}, {"lng", 13.405}}}, {"style", "dark"}};
      f.Messages["required"] = "Bitte ausf\u00fcllen";
      for (int o = 0; o < 6; ++o) {
        f.Options.push_back(forms::Option{.Value = fmt::format("option-{}", o),
                                          .Label = fmt::format("Option number {}", o),
                                          .Image = o == 0 ? 42 : 0});
      }
      // The first field of each step stays without a condition, so these rules refer only to the
      // field before on the same step.
      if (k > 0) {
        f.ShowIf = forms::Condition{
            .Match = "",
            .Rules = {{.Field = fmt::format("f{}", n - 1), .Op = "neq", .Value = "nothing"}}};
      }
    }
  }
  for (int e = 0; e < 5; ++e) {
    d.Ends.push_back(forms::End{.ID = fmt::format("end{}", e),
                                .Name = "Alternative ending",
                                .Thanks = {.Mode = "message",
                                           .Title = "Danke {name}!",
                                           .Text = "Wir melden uns bald bei dir.",
                                           .URL = ""},
                                .Discard = e == 4});
  }
  // Written once through `Parse`, so the text is the stored normal form.
  return json::encode(forms::Parse(json::encode(d)));
}

const std::string& text() {
  // Built on the first call, which main makes before the benchmarks run, so neither loop pays for
  // it.
  static const std::string t = largeDefinition();
  return t;
}

void BM_BoostJSONParse(benchmark::State& state) {
  for (auto _ : state) {
    // The value is destroyed at the end of each pass, so the time includes freeing the tree as
    // well as building it.
    boost::json::value v = boost::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  // Set once after the loop for the whole run. Both benchmarks read the same text, so their bytes
  // per second compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_BoostJSONParse)->Unit(benchmark::kMicrosecond);

void BM_FormsParse(benchmark::State& state) {
  for (auto _ : state) {
    forms::Definition d = forms::Parse(text());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
// The unit must match that of the other benchmark, because main divides the recorded times without
// converting them.
BENCHMARK(BM_FormsParse)->Unit(benchmark::kMicrosecond);

// Remembers the time per iteration of each benchmark besides printing it.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregate rows are skipped, and with repetitions the last one counts.
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const forms::Definition d = forms::Parse(text());
  std::size_t fields = 0;
  for (const auto& s : d.Steps) fields += s.Fields.size();
  fmt::print("definition: {} bytes, {} steps, {} fields\n", text().size(), d.Steps.size(), fields);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  // The keys are the names of the benchmark functions, so renaming a function means changing its
  // lookup here. A missing entry leaves the ratio unprinted.
  const auto bare = rec.times.find("BM_BoostJSONParse");
  // This variable hides the namespace of the same name in plain expressions, but forms:: still
  // finds the namespace, since variables are ignored before a double colon.
  const auto forms = rec.times.find("BM_FormsParse");
  if (bare != rec.times.end() && forms != rec.times.end() && bare->second > 0) {
    fmt::print("forms::Parse / bare Boost.JSON parse: {:.2f}x (goal: at most 3x)\n",
               forms->second / bare->second);
  }
  // Missing the goal does not change the exit code; the ratio has to be read from the output.
  return 0;
}
