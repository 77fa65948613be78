// Evaluating a visitor's answers to a large form (100 steps, 500 fields,
// conditions on most fields and steps, a few jumps) against Boost.JSON's bare
// parse of the same answers. Prints evaluations per second of both and the
// ratio of the two times at the end.
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "forms/definition.hpp"
#include "forms/logic.hpp"
#include "forms/submit.hpp"
#include "forms/texts_i18n.hpp"
#include "json/writer.hpp"

namespace {

using namespace velmora;
using boost::json::value;

// Fields are numbered f0 to f499 across the form, and step s starts at field 5 * s. The test n % 5
// != 4 in largeDefinition assumes five fields per step and has to change with kFieldsPerStep.
constexpr int kSteps = 100;
constexpr int kFieldsPerStep = 5;

// A field's type follows from its number alone, modulo these 15 entries, so f17 is a number field
// like f2.
const char* const kTypes[] = {"text",       "email", "number",   "select",   "radio",
                              "checkboxes", "date",  "rating",   "textarea", "yesno",
                              "tel",        "url",   "checkbox", "hidden",   "text"};

std::string fieldID(int n) { return fmt::format("f{}", n); }

// A rule on an earlier field that holds for the answers below.
forms::Rule ruleOn(int n) {
  // The type comes from the number and not from the definition, because a jump asks for a field
  // that has not been added yet. n must not be negative.
  const std::string_view type = kTypes[n % std::size(kTypes)];
  forms::Rule r{fieldID(n), "not_empty", nullptr};
  if (type == "number" || type == "rating") r = {fieldID(n), "gt", 0};
  if (type == "select" || type == "radio") r = {fieldID(n), "neq", "none"};
  if (type == "checkboxes") r = {fieldID(n), "contains", "option-1"};
  if (type == "yesno" || type == "checkbox") r = {fieldID(n), "eq", true};
  if (type == "text" || type == "textarea") r = {fieldID(n), "not_contains", "forbidden"};
  return r;
}

forms::Definition largeDefinition() {
  forms::Definition d = forms::NewIn("de");
  d.Steps.clear();
  int n = 0;
  for (int s = 0; s < kSteps; ++s) {
    forms::Step& step = d.Steps.emplace_back();
    step.ID = fmt::format("step-{}", s);
    // Step 1 starts at n = 5 and so tests f4 and f3, the last two fields of step 0. Step 0 itself
    // has no earlier fields to test.
    if (s > 0 && s % 4 != 0) {
      step.ShowIf = forms::Condition{"any", {ruleOn(n - 1), ruleOn(n - 2)}};
    }
    if (s % 10 == 5) {
      // A jump that does not apply, then one to the next step.
      step.Jumps.push_back({{"", {{fieldID(n), "eq", "nobody says this"}}}, "end"});
      // n is still the number of this step's first field: step 5 has n = 25, so its jumps test f25
      // and f26. The last step with jumps is 95, so the target step exists.
      step.Jumps.push_back({{"", {ruleOn(n + 1)}}, fmt::format("step-{}", s + 1)});
    }
    for (int k = 0; k < kFieldsPerStep; ++k, ++n) {
      forms::Field& f = step.Fields.emplace_back();
      f.ID = fieldID(n);
      f.Type = kTypes[n % std::size(kTypes)];
      f.Key = fmt::format("section{}.answer_{}", s, k);
      f.Label = fmt::format("Question {}", n);
      // 15 types divide evenly by 3, so the same types are required throughout, and a hidden field
      // never is.
      f.Required = n % 3 == 0;
      if (f.Type == "number") {
        f.Min = 0;
        f.Max = 1000;
      }
      if (f.Type == "text" || f.Type == "textarea") {
        f.MinLength = 2;
        f.MaxLength = 500;
        if (n % 20 == 0) f.Pattern = "[A-Za-z0-9 ]+";
      }
      if (f.Type == "date") {
        f.MinDate = "2020-01-01";
        f.MaxDate = "2030-12-31";
      }
      if (f.Type == "hidden") f.Default = "web";
      if (forms::isChoiceType(f.Type)) {
        // These values must cover what answersText picks: option-0 to option-5 through n % 6, and
        // option-1 and option-3 for checkboxes.
        for (int o = 0; o < 6; ++o) {
          f.Options.push_back({fmt::format("option-{}", o), fmt::format("Option {}", o), 0});
        }
      }
      // Conditions on four of five fields: the previous field, or the one
      // before it on the same step as well.
      if (n > 0 && n % 5 != 4) {
        // The first field of a step depends on the last one of the step before. So f5 to f8 each
        // hang on their predecessor, back to f4, and f9 starts anew without a condition.
        f.ShowIf = forms::Condition{"", {ruleOn(n - 1)}};
        if (n % 7 == 0 && n > 1) f.ShowIf->Rules.push_back(ruleOn(n - 2));
      }
    }
  }
  return forms::Parse(json::encode(d));
}

// Answers as a visitor's page sends them: every field answered, texts for
// numbers now and then, a few answers that fail their checks.
std::string answersText(const forms::Definition& d) {
  boost::json::object a;
  // Counted along instead of read from the IDs, so it matches the field numbers only while Parse
  // keeps every field in order.
  int n = 0;
  for (const auto& s : d.Steps) {
    for (const auto& f : s.Fields) {
      const std::string_view t = f.Type;
      value v;
      // Odd fields send text with a decimal comma: f17 sends "17,5", while f2 sends the number 3.
      if (t == "number") v = n % 2 ? value(fmt::format("{},5", n)) : value(n + 1);
      if (t == "rating") v = 1 + n % 5;
      if (t == "select" || t == "radio") v = fmt::format("option-{}", n % 6);
      if (t == "checkboxes") v = boost::json::array{"option-1", "option-3"};
      if (t == "date") v = "2025-06-15";
      if (t == "yesno" || t == "checkbox") v = true;
      if (t == "email") v = fmt::format("person{}@example.org", n);
      if (t == "tel") v = "+49 30 1234567";
      if (t == "url") v = "https://example.org/page";
      if (t == "text" || t == "textarea") {
        // This gives "x" to f0, f150, f300 and f450, one character where MinLength is 2.
        v = n % 50 == 0 ? "x" : fmt::format("An answer of some length to question {}", n);
      }
      // Hidden fields match none of the types above, so v stays null and they are left out of the
      // answers.
      if (!v.is_null()) a.emplace(f.ID, std::move(v));
      ++n;
    }
  }
  return json::encode(a);
}

const forms::Definition& definition() {
  // Built on the first call. main calls this and text() before the benchmarks run, which keeps the
  // building out of the measured times.
  static const forms::Definition d = largeDefinition();
  return d;
}

const std::string& text() {
  static const std::string t = answersText(definition());
  return t;
}

forms::Answers answersFrom(const value& v) {
  forms::Answers a;
  for (const auto& kv : v.as_object()) a.emplace(std::string(kv.key()), kv.value());
  return a;
}

void BM_AnswersParse(benchmark::State& state) {
  for (auto _ : state) {
    value v = boost::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AnswersParse)->Unit(benchmark::kMicrosecond);

void BM_Evaluate(benchmark::State& state) {
  // Parsing and converting happen before the loop, so the ratio sets evaluation alone against
  // parsing alone.
  const forms::Answers answers = answersFrom(boost::json::parse(text()));
  // Named by the field's Key, not its ID: step 2, position 3 is field 2 * 5 + 3 = 13, the first
  // hidden one.
  const forms::HiddenValues hidden = {{"section2.answer_3", "newsletter"}};
  for (auto _ : state) {
    forms::Result r = definition().Evaluate(answers, {}, hidden);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMicrosecond);

// Remembers the time per iteration of each benchmark besides printing it.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Skips aggregate rows such as the mean. With repetitions, the last one overwrites those
      // before it.
      if (r.run_type == Run::RT_Iteration) {
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
        cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
        units[r.benchmark_name()] = benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> units;
  std::map<std::string, double> cpu;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const forms::Definition& d = definition();
  const forms::Result r =
      d.Evaluate(answersFrom(boost::json::parse(text())), {}, {{"section2.answer_3", "x"}});
  std::size_t fields = 0, conditions = 0;
  for (const auto& s : d.Steps) {
    fields += s.Fields.size();
    conditions += s.ShowIf ? 1 : 0;
    for (const auto& f : s.Fields) conditions += f.ShowIf ? 1 : 0;
  }
  const forms::Walked w =
      d.Walk(forms::normalizeAll(d, answersFrom(boost::json::parse(text())), {}, {}).Values);
  fmt::print(
      "form: {} steps, {} fields, {} conditions; answers: {} bytes; path: {} steps, {} fields "
      "visible, {} errors\n",
      d.Steps.size(), fields, conditions, text().size(), w.Path.size(), w.Visible.size(),
      r.Errors.size());
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  const auto bare = rec.times.find("BM_AnswersParse");
  const auto eval = rec.times.find("BM_Evaluate");
  // A benchmark left out by a command-line filter has no entry, and then no ratio is printed.
  if (bare != rec.times.end() && eval != rec.times.end() && bare->second > 0) {
    // The multiplier is units per second, 1e6 for microseconds, so 200 per iteration gives 5000
    // evaluations per second.
    auto perSecond = [&](const auto& it) { return rec.units[it->first] / it->second; };
    fmt::print(
        "evaluations per second: {:.0f}; bare parses of the same answers per second: {:.0f}\n",
        perSecond(eval), perSecond(bare));
    fmt::print("Evaluate / bare Boost.JSON parse of the answers: {:.2f}x\n",
               eval->second / bare->second);
    // On a loaded machine wall time mostly measures waiting for a core.
    fmt::print("the same in CPU time: {:.2f}x (ceiling 3x)\n",
               rec.cpu[eval->first] / rec.cpu[bare->first]);
  }
  // The ceiling is only printed; a ratio above it does not change the exit code.
  return 0;
}
