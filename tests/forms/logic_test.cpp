/*
 * Checks the form engine from single rules up to whole walks through a form. The rule tests feed
 * tables of JSON values to the number reader, the text form and the rule evaluator, and the
 * condition tests combine rules under each match mode. The navigation tests parse one small form
 * and ask, for given answers, which step follows, which ending applies and what a walk shows.
 * Answers are written as JSON text and turned into the engine's map first. The tests share only
 * constants, so they can run in any order.
 */
#include "forms/logic.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "json/writer.hpp"

#include "forms/forms_testing.hpp"

namespace velmora::forms {
namespace {

namespace fs = std::filesystem;
using boost::json::value;

using testing::fixtures;
using testing::readFile;

// The text must be a JSON object: malformed text or another kind of value throws, which fails the
// calling test.
Answers answersOf(std::string_view jsonText) {
  Answers a;
  const value parsed = boost::json::parse(jsonText);
  for (const auto& kv : parsed.as_object()) {
    a.emplace(std::string(kv.key()), kv.value());
  }
  return a;
}

// Turns step indices into ids so that a failed comparison is readable. Each index must lie within
// d.Steps, so the -1 that NextStep gives at the end of a form must not be passed in.
std::vector<std::string> stepIDs(const Definition& d, const std::vector<int>& path) {
  std::vector<std::string> ids;
  for (int i : path) ids.push_back(d.Steps[static_cast<std::size_t>(i)].ID);
  return ids;
}

// The rule table shared with the form page.
TEST(Rules, SharedFixture) {
  // A fixture that cannot be opened reads as empty text, which the parser refuses with an
  // exception, so a missing file fails the test.
  const value doc = boost::json::parse(readFile(fixtures() / "rules.json"));
  int n = 0;
  for (const value& c : doc.at("cases").as_array()) {
    const auto& o = c.as_object();
    SCOPED_TRACE(json::encode(o));
    Rule r;
    r.Field = "f";
    r.Op = std::string(o.at("op").as_string());
    if (const value* v = o.if_contains("value")) r.Value = *v;
    const value* answer = o.if_contains("answer");
    // A case without an answer is tried in two forms that must agree: a null value here, and a key
    // absent from the map below. An answer that is present but null does get an entry in the map.
    EXPECT_EQ(holds(r, answer ? *answer : value()), o.at("holds").as_bool());
    // The same rule through a condition, with the answer in a map.
    Answers a;
    if (answer) a.emplace("f", *answer);
    EXPECT_EQ(Holds(Condition{"", {r}}, a), o.at("holds").as_bool());
    ++n;
  }
  // Without this lower bound, a fixture with an empty or shortened case list would pass unnoticed.
  EXPECT_GT(n, 50);
}

TEST(Rules, NumberReading) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    value in;
    std::optional<double> want;
  };
  // Covers the decimal comma, trimmed Unicode spaces and hexadecimal floats. "-1,25e1" is -1.25
  // times 10, so -12.5; "0X1.8P1" is 1.5 times 2, so 3. Infinity counts as a number when spelled
  // out, but a finite text that overflows does not. Booleans, arrays and null are no numbers, not
  // even an array holding a single one.
  const Case cases[] = {
      {3, 3.0},
      {value(2.5), 2.5},
      {"1,5", 1.5},
      {" 2,5 ", 2.5},
      {"\u00a012\u2003", 12.0},
      {"-1,25e1", -12.5},
      {"1,000.5", std::nullopt},  // the first comma becomes a point: "1.000.5"
      {"1,2,3", std::nullopt},
      {".5", 0.5},
      {"5.", 5.0},
      {"+7", 7.0},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"1_000", std::nullopt},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3.0},
      {"0x1", std::nullopt},  // a hexadecimal mantissa needs its exponent
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"infin", std::nullopt},
      {"1e400", std::nullopt},  // too large for a double
      {"-1e400", std::nullopt},
      {"1e-400", 0.0},  // too small is zero
      {true, std::nullopt},
      {boost::json::array{1}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::encode(c.in));
    EXPECT_EQ(number(c.in), c.want);
  }
  // NaN is unequal to itself, so it cannot go through the table's equality check. Unlike infinity,
  // it is refused with a minus sign, and so is the form with a payload in brackets, which strtod
  // accepts.
  const std::optional<double> nan = number("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(number("nan"));
  EXPECT_FALSE(number("-nan"));
  EXPECT_FALSE(number("nan(1)"));
}

// Decimal texts read to the double strtod gives, bit for bit, also at the
// edges: the sign of zero, subnormals, halfway cases and the largest values.
TEST(Rules, NumberReadingAsStrtod) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even
  // 9007199254740992. The two texts near 2.47e-324 lie on either side of half the smallest
  // subnormal: the first becomes zero, the second that subnormal. Of the three near 1.797e308,
  // only the last overflows.
  const char* const texts[] = {"-0",
                               "+0.0",
                               "0.1",
                               "9007199254740993",
                               "0.30000000000000001665",
                               "4.9e-324",
                               "2.4703282292062327e-324",
                               "2.4703282292062328e-324",
                               "2.2250738585072011e-308",
                               "1.7976931348623157e308",
                               "1.7976931348623158e308",
                               "1.7976931348623159e308",
                               "-1e-400",
                               "123456789012345678901234567890e-10",
                               "00012.50",
                               "1E5"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const double want = std::strtod(text, nullptr);
    const std::optional<double> got = number(text);
    // No text here spells out infinity, so an infinite result means overflow. This is the one
    // place where the two readers differ: strtod returns infinity, number returns nothing.
    if (std::isinf(want)) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    // Comparing bits tells -0 from +0, which == treats as equal; "-0" and "-1e-400" depend on
    // this.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want));
  }
}

TEST(Rules, TextForm) {
  struct Case {
    value in;
    std::string_view want;
  };
  // Integers and doubles of the same value give the same text: 1000000 and 1e6 both become
  // "1e+06". Small numbers switch to an exponent between 0.0001 and 2.5e-05. Object members come
  // out sorted by key, so b before a in the input still prints a first.
  const Case cases[] = {
      {"as is ", "as is "},
      {1000000, "1e+06"},
      {value(1e6), "1e+06"},
      {value(2.5e-5), "2.5e-05"},
      {1234567, "1.234567e+06"},
      {123456, "123456"},
      {value(0.0001), "0.0001"},
      {-3, "-3"},
      {value(2.5), "2.5"},
      {value(1e21), "1e+21"},
      {value(1e-7), "1e-07"},
      {value(-0.0), "-0"},
      {value(std::numeric_limits<double>::infinity()), "+Inf"},
      {true, "true"},
      {false, "false"},
      {nullptr, "<nil>"},
      {boost::json::array{"a", "b"}, "[a b]"},
      {boost::json::array{}, "[]"},
      {boost::json::array{1, nullptr, true}, "[1 <nil> true]"},
      {boost::json::object{{"b", 1}, {"a", "x"}}, "map[a:x b:1]"},
      {boost::json::object{{"o", boost::json::object{{"k", boost::json::array{}}}}},
       "map[o:map[k:[]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(textForm(c.in), c.want);
  }
}

TEST(Conditions, MatchModes) {
  const Rule yes{"a", "eq", "1"};
  const Rule no{"a", "eq", "2"};
  const Answers a = answersOf(R"({"a": "1"})");
  struct Case {
    std::string_view name;
    Condition c;
    bool want;
  };
  // A condition without rules holds in either mode, even under "any", where no rule could hold.
  // The mode is case-sensitive: "ANY" falls back to all, so {no, yes} fails although "any" would
  // accept it.
  const Case cases[] = {
      {"all without rules", {"", {}}, true},
      {"any without rules", {"any", {}}, true},
      {"all, one fails", {"", {yes, no}}, false},
      {"all, all hold", {"", {yes, yes}}, true},
      {"any, the second holds", {"any", {no, yes}}, true},
      {"any, none holds", {"any", {no, no}}, false},
      {"an unknown match means all", {"ANY", {no, yes}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Holds(c.c, a), c.want);
  }
  // A condition that is not set at all holds, like one without rules.
  EXPECT_TRUE(Holds(std::optional<Condition>(), a));
}

// Three steps; the second shows a field whose rule refers to a later field
// of the same step, and the third is reached only by a jump.
constexpr std::string_view kJumps = R"({"steps": [
  {"id": "s1", "fields": [{"id": "q", "type": "text", "key": "q"}, {"id": "h", "type": "hidden", "key": "h"}],
   "jumps": [
     {"if": {"rules": [{"field": "q", "op": "eq", "value": "back"}]}, "to": "s1"},
     {"if": {"rules": [{"field": "q", "op": "eq", "value": "x"}]}, "to": "end:missing"},
     {"if": {"rules": [{"field": "q", "op": "eq", "value": "x"}]}, "to": "s3"},
     {"if": {"rules": [{"field": "q", "op": "eq", "value": "vip"}]}, "to": "end:vip"},
     {"if": {"rules": [{"field": "q", "op": "eq", "value": "stop"}]}, "to": "end"},
     {"if": {"rules": [{"field": "h", "op": "eq", "value": "jump"}]}, "to": "s3"}
   ]},
  {"id": "s2", "fields": [
    {"id": "early", "type": "text", "key": "early", "show_if": {"rules": [{"field": "late", "op": "not_empty"}]}},
    {"id": "late", "type": "text", "key": "late"}
  ]},
  {"id": "s3", "fields": [{"id": "last", "type": "text", "key": "last"}]}],
  "ends": [{"id": "vip"}]})";

TEST(Navigation, Jumps) {
  const Definition d = Parse(kJumps);
  struct Case {
    std::string_view answers;
    int wantStep;
    std::string_view wantEnd;
  };
  // wantStep is an index into Steps, or -1 when the form ends. An empty wantEnd fits both a form
  // that goes on and a plain "end", so the two must be read together. For q = "x" the second and
  // third jumps both match; the second names an ending that is not defined, so the third leads to
  // s3, index 2.
  const Case cases[] = {
      {R"({})", 1, ""},
      {R"({"q": "back"})", 1, ""},  // backwards: passed over
      {R"({"q": "x"})", 2, ""},     // the missing ending is passed over
      {R"({"q": "vip"})", -1, "vip"},
      {R"({"q": "stop"})", -1, ""},
      {R"({"h": "jump"})", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    const Answers a = answersOf(c.answers);
    EXPECT_EQ(d.NextStep(0, a), c.wantStep);
    EXPECT_EQ(d.EndAfter(0, a), c.wantEnd);
  }
  EXPECT_EQ(d.NextStep(2, {}), -1);
  // Index 3 is one past the last step; the search must answer -1 there rather than read beyond the
  // list.
  EXPECT_EQ(d.firstVisible(3, {}), -1);
}

TEST(Navigation, WalkSeesOnlyWhatWasShown) {
  const Definition d = Parse(kJumps);
  // The hidden value counts from the start; the later field of the same step
  // stays hidden although it was answered.
  const Walked w = d.Walk(answersOf(
      R"({"q": "a", "h": "hid", "early": "typed", "late": "typed", "last": "z", "ghost": 1})"));
  EXPECT_EQ(stepIDs(d, w.Path), (std::vector<std::string>{"s1", "s2", "s3"}));
  // The hidden field h is not counted as visible, although its value is among the working answers
  // below. The key ghost belongs to no field and appears in neither.
  EXPECT_EQ(w.Visible, (std::set<std::string, std::less<>>{"q", "late", "last"}));
  // The comparison is on text, so it also relies on the keys being written in sorted order.
  EXPECT_EQ(json::encode(w.Working), R"({"h":"hid","last":"z","late":"typed","q":"a"})");
  EXPECT_TRUE(w.Reached);

  // A jump over the second step: its answers never reach the working answers.
  const Walked j = d.WalkTo(answersOf(R"({"q": "x", "late": "typed"})"), 1);
  EXPECT_EQ(stepIDs(d, j.Path), (std::vector<std::string>{"s1", "s3"}));
  // The target, step 1, is jumped over, so it is not reached, yet the path still runs on to s3.
  EXPECT_FALSE(j.Reached);
  EXPECT_FALSE(j.Visible.contains("late"));
  EXPECT_FALSE(j.Working.contains("late"));
  EXPECT_EQ(d.Path(answersOf(R"({"q": "x"})")), (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace velmora::forms
