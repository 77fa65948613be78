/*
 * Feeds JSON texts to the form definition reader and checks both of its outcomes: Parse throws an
 * apierr::Error with a code, message and params, or returns a cleaned Definition. Refusals are
 * read through codeOf and errorOf, accepted input by encoding the definition, or a part of it,
 * back to JSON. Much of this runs over tables of cases, where an empty wanted code stands for
 * acceptance. Inputs with two faults at once pin down the order of the checks. The closing tests
 * turn to the model's own lookups, patterns and predicates and to how its records are written.
 */
#include "forms/definition.hpp"

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "apierr/error.hpp"
#include "forms/texts_i18n.hpp"
#include "json/writer.hpp"

#include "forms/forms_testing.hpp"

namespace velmora::forms {
namespace {

namespace fs = std::filesystem;

using testing::fixtures;
using testing::readFile;

// The code of the refusal, or "" when the definition is accepted.
std::string codeOf(std::string_view in) {
  // Just apierr::Error is turned into a code. An exception of another type leaves the helper and
  // fails the running test, so a refusal has to arrive in that one form.
  try {
    Parse(in);
  } catch (const apierr::Error& e) {
    return e.Code;
  }
  return "";
}

// For input that must be refused. If Parse accepts it, the failure is recorded without stopping
// the test and an error with empty code and message is returned, so the caller's own comparisons
// still run and show which case it was.
apierr::Error errorOf(std::string_view in) {
  try {
    Parse(in);
  } catch (const apierr::Error& e) {
    return e;
  }
  ADD_FAILURE() << "accepted: " << in;
  return apierr::Error("", "");
}

// Gives "" when the error carries no params, which the encoded form of a params object can't be,
// since that has at least its braces.
std::string paramsOf(const apierr::Error& e) { return e.Params ? json::encode(*e.Params) : ""; }

std::string cleaned(std::string_view in) { return json::encode(Parse(in)); }

// A definition with one step "s" holding the given fields (JSON list
// elements), plus any further top-level members.
std::string withFields(std::string_view fields, std::string_view more = "") {
  // Doubled braces are how fmt writes a single one. The second placeholder sits right behind the
  // steps list, so a non-empty `more` has to begin with a comma. With {"id":"f","type":"text"} as
  // fields the result is {"steps":[{"id":"s","fields":[{"id":"f","type":"text"}]}]}.
  return fmt::format(R"({{"steps":[{{"id":"s","fields":[{}]}}]{}}})", fields, more);
}

// `n` counts units and not bytes: a two-byte letter repeated 2000 times gives 2000 characters in
// 4000 bytes. The length tests depend on that difference.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// ---- round trips over the corpus ----

TEST(Parse, CorpusCleansToAFixedPoint) {
  // Counts the definitions really tried, because the loop skips other files and would pass without
  // a single check if the names or the folder changed.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(fixtures())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".def.json")) continue;
    SCOPED_TRACE(name);
    ++files;
    // The first pass may change the text, as cleaning drops and fills in members. The second must
    // not: a stored definition that is read and written again has to stay byte for byte the same.
    const std::string first = cleaned(readFile(entry.path()));
    const std::string second = cleaned(first);
    EXPECT_EQ(first, second);
    // The written form is plain JSON that any reader takes.
    EXPECT_NO_THROW(boost::json::parse(first));
  }
  EXPECT_GE(files, 4);
}

TEST(Parse, KitchenSinkNormalForm) {
  const std::string got = cleaned(readFile(fixtures() / "kitchen-sink.def.json"));
  // The encoder's output is compared byte for byte, so line ends at the close of the fixture file
  // are taken off first. Member order and escapes count in this comparison.
  std::string want = readFile(fixtures() / "kitchen-sink.clean.json");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(got, want);
}

// ---- size ----

TEST(Parse, SizeLimit) {
  const std::string base = R"({"steps":[{"id":"a"}]})";
  std::string exact = base;
  exact.resize(kMaxDefinitionBytes, ' ');  // trailing white space is still JSON
  // Guards the constant itself: 1048576 is 1024 x 1024, which is the 1024 KB that the message and
  // the "max" param below state. Changing the limit means changing all three.
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(codeOf(exact), "");

  // The one added blank keeps the text valid JSON, so nothing but the size can be the reason for
  // the refusal. Together with the accepted text above it shows that the limit is inclusive.
  const apierr::Error e = errorOf(exact + " ");
  EXPECT_EQ(e.Code, "form.tooLarge");
  EXPECT_EQ(e.Msg, "form definition is larger than 1024 KB");
  EXPECT_EQ(paramsOf(e), R"({"max":1024})");

  // The size is checked before the text is read at all.
  std::string junk(kMaxDefinitionBytes + 1, 'x');
  EXPECT_EQ(codeOf(junk), "form.tooLarge");
}

// ---- reading ----

TEST(Parse, Reading) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string wantCode;
  };
  // Text that is no JSON and JSON of the wrong shape share one code, while a readable object
  // without steps gets its own. Members with unknown names are passed over, so 1e999 is refused in
  // "default" but accepted in "whatever". Null counts as absent. Nesting has a bound as well: 5000
  // lists deep is read, 20000 is refused with an error instead of exhausting the stack.
  const Case cases[] = {
      {"empty object", "{}", "form.stepsRequired"},
      {"null", "null", "form.stepsRequired"},
      {"zero bytes", "", "form.definitionInvalid"},
      {"not JSON", "{steps", "form.definitionInvalid"},
      {"trailing text", R"({"steps":[{"id":"a"}]} x)", "form.definitionInvalid"},
      {"two values", R"({"steps":[{"id":"a"}]}{})", "form.definitionInvalid"},
      {"trailing white space", "{\"steps\":[{\"id\":\"a\"}]}\n\t ", ""},
      {"array at the top", "[]", "form.definitionInvalid"},
      {"text for a list", R"({"steps":"a"})", "form.definitionInvalid"},
      {"number for a text", withFields(R"({"id":"f","type":"text","label":5})"),
       "form.definitionInvalid"},
      {"text for a number", withFields(R"({"id":"f","type":"number","min":"5"})"),
       "form.definitionInvalid"},
      {"fraction in an integer", withFields(R"({"id":"f","type":"text","min_length":2.5})"),
       "form.definitionInvalid"},
      {"fraction in the theme", R"({"settings":{"theme":1.5},"steps":[{"id":"a"}]})",
       "form.definitionInvalid"},
      {"whole integer member", withFields(R"({"id":"f","type":"text","min_length":2})"), ""},
      {"number beyond a double", withFields(R"({"id":"f","type":"number","min":1e400})"),
       "form.definitionInvalid"},
      {"number beyond a double in a default",
       withFields(R"({"id":"f","type":"text","default":[1e999]})"), "form.definitionInvalid"},
      {"number beyond a double in an unknown member",
       withFields(R"({"id":"f","type":"text","whatever":1e999})"), ""},
      {"list for a config", withFields(R"({"id":"f","type":"text","config":[1]})"),
       "form.definitionInvalid"},
      {"unknown members", R"({"steps":[{"id":"a","colour":"red"}],"extra":{"x":[1,2]}})", ""},
      {"null members", R"({"settings":null,"steps":[{"id":"a","fields":null,"jumps":null}],
                            "thanks":null,"ends":null})",
       ""},
      {"deeply nested default",
       withFields(fmt::format(R"({{"id":"f","type":"text","default":{}{}}})", repeat("[", 5000),
                              repeat("]", 5000))),
       ""},
      {"nesting beyond the reader's depth",
       withFields(fmt::format(R"({{"id":"f","type":"text","default":{}{}}})", repeat("[", 20000),
                              repeat("]", 20000))),
       "form.definitionInvalid"},
      {"invalid UTF-8 in a text",
       withFields("{\"id\":\"f\",\"type\":\"text\",\"label\":\"a\xff\"}"), ""},
      {"lone surrogate escape in a text",
       withFields(R"({"id":"f","type":"text","label":"cut \ud83d"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(c.in), c.wantCode);
  }
  // A browser cuts an emoji in half when it shortens a text by UTF-16 units.
  const Definition d = Parse(withFields(R"({"id":"f","type":"text","label":"cut \ud83d"})"));
  EXPECT_EQ(d.Steps.at(0).Fields.at(0).Label, "cut \uFFFD");
}

// The public corpus of JSON texts: the reader takes every valid text (the
// definition may then be refused for its content or shape, never as
// unreadable) and refuses every invalid one, trailing data included.
TEST(Parse, JSONCorpus) {
  // The corpus lies beside the forms fixture folder, not in it. The iterator throws if the folder
  // is missing, so its absence fails the test.
  const fs::path dir = fixtures().parent_path() / "json/test_parsing";
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string text = readFile(entry.path());
    std::optional<apierr::Error> refusal;
    try {
      Parse(text);
    } catch (const apierr::Error& e) {
      refusal = e;
    }
    // The code alone can't tell bad JSON from good JSON of the wrong shape. The message can: a
    // shape error goes on with "cannot read" after the common prefix. A valid text such as a bare
    // list may therefore be refused, but only with that wording or another code.
    const bool unreadable = refusal && refusal->Code == "form.definitionInvalid" &&
                            !refusal->Msg.starts_with("invalid form definition: cannot read");
    // The file name's prefix holds the expected verdict: y_ for valid, n_ for invalid. A file with
    // another prefix has no verdict to meet, yet Parse still runs on it, so an exception other
    // than apierr::Error would fail the test.
    if (name.starts_with("y_")) {
      EXPECT_FALSE(unreadable) << refusal->Msg;
    } else if (name.starts_with("n_")) {
      EXPECT_TRUE(unreadable) << (refusal ? refusal->Msg : "accepted");
    }
  }
}

// Numbers keep their exact value from the text to the written definition.
TEST(Parse, LongDecimalsKeepTheirValue) {
  struct Case {
    std::string_view in;
    double want;
    // The number as the encoder writes it, which may differ from the input's spelling:
    // 9.999999999999999e20 comes out in full digits, without an exponent.
    std::string_view written;
  };
  const Case cases[] = {
      {"0.9800000000000001", 0.9800000000000001, "0.9800000000000001"},
      {"980003.0924056023", 980003.0924056023, "980003.0924056023"},
      {"9.999999999999999e20", 9.999999999999999e20, "999999999999999900000"},
      {"-0", -0.0, "-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The same literal goes into "max", which is held as a double, and into "default", which is
    // free JSON. Both ways through the reader and the writer must keep the value.
    const std::string in =
        withFields(fmt::format(R"({{"id":"f","type":"number","max":{0},"default":[{0}]}})", c.in));
    const Definition d = Parse(in);
    const Field& f = d.Steps.at(0).Fields.at(0);
    ASSERT_TRUE(f.Max);
    // Compares the bits and not the numbers, because -0.0 == 0.0 holds and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*f.Max), std::bit_cast<std::uint64_t>(c.want));
    const std::string first = json::encode(d);
    EXPECT_NE(first.find(fmt::format(R"("max":{})", c.written)), std::string::npos) << first;
    EXPECT_NE(first.find(fmt::format(R"("default":[{}])", c.written)), std::string::npos) << first;
    EXPECT_EQ(cleaned(first), first);
  }
}

TEST(Parse, ReaderFailureCarriesItsDescription) {
  const apierr::Error e = errorOf(R"({"steps":"a"})");
  ASSERT_TRUE(e.Params);
  // The reader's own description travels in the "error" param, and the message is the fixed prefix
  // plus that same text. The wording itself is left open here, so just its presence and its place
  // are checked.
  const std::string desc(e.Params->at("error").as_string());
  EXPECT_FALSE(desc.empty());
  EXPECT_EQ(e.Msg, "invalid form definition: " + desc);
}

// ---- settings ----

TEST(Vocabulary, FieldTypeNumbers) {
  // The position of a name in fieldTypes must equal the number of its enumerator. Inserting a type
  // in one of the two lists alone shifts the pairs behind it and fails here.
  for (std::size_t i = 0; i < fieldTypes.size(); ++i) {
    EXPECT_EQ(fieldTypeOf(fieldTypes[i]), static_cast<FieldType>(i)) << fieldTypes[i];
  }
  // Near misses of real names: other case, one letter too many, one or more too few, a hyphen. A
  // lookup that looked just at the length or at some of the letters would take some of these for a
  // known type.
  for (std::string_view other : {"", "Text", "texts", "tex", "checkboxe", "hidde", "e-mail"}) {
    EXPECT_EQ(fieldTypeOf(other), FieldType::Unknown) << other;
  }
}

TEST(Clean, Settings) {
  struct Case {
    std::string_view name;
    std::string settings;
    std::string wantCode;
    std::string wantSettings;  // the written settings when accepted
  };
  // Cleaning settings both fills in and removes. An absent layout is written as "steps". A poll
  // drops partial, resume and limit settings, and does so before the range check, so -1 passes
  // there but is refused elsewhere. Resume flags survive only with partial, and show_remaining
  // only with a limit. The limit includes its end: 1000000 is kept, 1000001 refused.
  const Case cases[] = {
      {"layout defaults to steps", "{}", "", R"({"layout":"steps"})"},
      {"single layout", R"({"layout":"single"})", "", R"({"layout":"single"})"},
      {"layout in capitals", R"({"layout":"Steps"})", "form.layoutInvalid", ""},
      {"unknown usage", R"({"usage":"survey"})", "form.usageInvalid", ""},
      {"poll turns off partial and the limit",
       R"({"usage":"poll","partial":true,"resume_device":true,"max_submissions":50,"show_remaining":true})",
       "", R"({"layout":"steps","usage":"poll"})"},
      {"poll resets a negative limit before the range check",
       R"({"usage":"poll","max_submissions":-1})", "", R"({"layout":"steps","usage":"poll"})"},
      {"resume needs partial", R"({"partial":false,"resume_link":true,"resume_device":true})", "",
       R"({"layout":"steps"})"},
      {"resume with partial", R"({"partial":true,"resume_link":true})", "",
       R"({"layout":"steps","partial":true,"resume_link":true})"},
      {"limit at its maximum", R"({"max_submissions":1000000,"show_remaining":true})", "",
       R"({"layout":"steps","max_submissions":1000000,"show_remaining":true})"},
      {"limit above its maximum", R"({"max_submissions":1000001})", "form.maxSubmissionsInvalid",
       ""},
      {"negative limit", R"({"max_submissions":-1})", "form.maxSubmissionsInvalid", ""},
      {"remaining needs a limit", R"({"show_remaining":true})", "", R"({"layout":"steps"})"},
      {"theme kept", R"({"theme":12})", "", R"({"layout":"steps","theme":12})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single step is there because a form without steps is refused, which would hide the
    // result for the settings.
    const std::string in = fmt::format(R"({{"settings":{},"steps":[{{"id":"a"}}]}})", c.settings);
    EXPECT_EQ(codeOf(in), c.wantCode);
    if (c.wantCode.empty()) {
      EXPECT_EQ(json::encode(Parse(in).Settings), c.wantSettings);
    }
  }
}

TEST(Clean, RefusalMessagesAndParams) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string wantCode;
    std::string wantMsg;
    // Left empty, this skips the params check. It doesn't assert that the error has no params.
    std::string wantParams;
  };
  const Case cases[] = {
      {"layout", R"({"settings":{"layout":"Steps"},"steps":[{"id":"a"}]})", "form.layoutInvalid",
       R"(unknown layout "Steps")", R"({"layout":"Steps"})"},
      {"limit", R"({"settings":{"max_submissions":-1},"steps":[{"id":"a"}]})",
       "form.maxSubmissionsInvalid",
       "the maximum number of submissions must be between 0 and 1000000", R"({"max":1000000})"},
      {"no steps", R"({"steps":[]})", "form.stepsRequired", "a form needs at least one step", ""},
      {"id quoted with escapes", "{\"steps\":[{\"id\":\"a\\\"b\\n\"}]}", "form.idInvalid",
       R"(invalid id "a\"b\n")", R"({"id":"a\"b\n"})"},
      {"unprintable characters escaped", "{\"steps\":[{\"id\":\"\\u00a0\\u0007\\u200b\xff\"}]}",
       "form.idInvalid", "invalid id \"\\u00a0\\a\\u200b\\xff\"", ""},
      {"step text outside the step keys", R"({"steps":[{"id":"a","texts":{"required":"x"}}]})",
       "form.textUnknown", R"(unknown text "required" in step)", R"({"key":"required"})"},
      {"unknown form text", R"({"settings":{"texts":{"nope":"x"}},"steps":[{"id":"a"}]})",
       "form.textUnknown", R"(unknown text "nope" in settings)", R"({"key":"nope"})"},
      {"unknown field message", withFields(R"({"id":"f","type":"text","messages":{"x":""}})"),
       "form.textUnknown", R"(unknown text "x" in field)", R"({"key":"x"})"},
      {"text too long",
       withFields(fmt::format(R"({{"id":"f","type":"text","help":"{}"}})", std::string(2001, 'h'))),
       "form.textTooLong", "help is longer than 2000 characters", R"({"max":2000,"what":"help"})"},
      {"field type", withFields(R"({"id":"f","type":"Text"})"), "form.fieldTypeUnknown",
       R"(unknown field type "Text")", R"({"type":"Text"})"},
      {"custom key", withFields(R"({"id":"f","type":"custom","custom":"Map","value_type":"text"})"),
       "form.customTypeInvalid", R"(invalid custom field type "Map")", R"({"type":"Map"})"},
      {"custom without value type", withFields(R"({"id":"f","type":"custom","custom":"map"})"),
       "form.customValueTypeInvalid", R"(unknown value type "")", R"({"type":""})"},
      {"prefill", withFields(R"({"id":"f","type":"text","prefill":"a b"})"), "form.prefillInvalid",
       R"(URL parameter "a b" may only contain letters, digits, _ . and - (max. 64))",
       R"({"param":"a b"})"},
      {"display", withFields(R"({"id":"f","type":"number","display":"tiles"})"),
       "form.displayInvalid", R"(unknown display "tiles")", R"({"display":"tiles"})"},
      {"match",
       withFields(
           R"({"id":"f","type":"text","show_if":{"match":"ANY","rules":[{"field":"x","op":"eq"}]}})"),
       "form.logicMatchInvalid", R"(unknown match "ANY")", R"({"match":"ANY"})"},
      {"operator",
       withFields(R"({"id":"f","type":"text","show_if":{"rules":[{"field":"x","op":"=="}]}})"),
       "form.logicOpUnknown", R"(unknown comparison "==")", R"({"op":"=="})"},
      {"rule value",
       withFields(
           R"({"id":"f","type":"text","show_if":{"rules":[{"field":"x","op":"eq","value":[1]}]}})"),
       "form.logicValueInvalid", "a rule value must be text, a number or true/false", ""},
      {"thanks mode", R"({"steps":[{"id":"a"}],"thanks":{"mode":"Redirect"}})",
       "form.thanksModeInvalid", R"(unknown thank-you mode "Redirect")", R"({"mode":"Redirect"})"},
      {"too many options",
       withFields(fmt::format(
           R"({{"id":"f","type":"text","options":[{}]}})",
           repeat(R"({"value":"v","label":"l"},)", 200) + R"({"value":"v","label":"l"})")),
       "form.tooManyOptions", "a field may have at most 200 options", R"({"max":200})"},
      {"custom config",
       withFields(fmt::format(
           R"({{"id":"f","type":"custom","custom":"map","value_type":"text","config":{{"a":"{}"}}}})",
           std::string(16000, 'x'))),
       "form.customConfigTooLarge", "the settings of the field are too large", R"({"max":16000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const apierr::Error e = errorOf(c.in);
    EXPECT_EQ(e.Code, c.wantCode);
    EXPECT_EQ(e.Msg, c.wantMsg);
    if (!c.wantParams.empty()) {
      EXPECT_EQ(paramsOf(e), c.wantParams);
    }
  }
}

// ---- counts ----

// A definition of `steps` steps whose fields are spread as `fieldsPerStep`,
// with `ends` endings; ids are unique and valid.
struct Shape {
  int steps = 1;
  int fieldsPerStep = 0;
  // May be negative: with 50 fields per step, -1 leaves the last step 49, which makes room for the
  // special last field without changing the total.
  int extraFields = 0;  // added to the last step
  int ends = 0;
  // A type other than "text", or a non-empty lastFieldID, appends one further field to the last
  // step. It comes on top of fieldsPerStep and extraFields.
  std::string lastFieldType = "text";
  std::string lastFieldID;
  // Raw JSON members for the settings object, without a comma at the end, because build adds it.
  std::string settingsTexts;
};

// Fills a Definition by hand and encodes it without going through Parse. That way a definition can
// break the rules on counts, ids and types and still reach the reader as well-formed JSON.
std::string build(const Shape& s) {
  Definition d;
  // Runs on across the steps, because field ids must be unique in the whole form: with two fields
  // per step the second step starts at f2.
  int n = 0;
  for (int i = 0; i < s.steps; ++i) {
    Step& st = d.Steps.emplace_back();
    st.ID = fmt::format("s{}", i);
    int count = s.fieldsPerStep + (i == s.steps - 1 ? s.extraFields : 0);
    for (int k = 0; k < count; ++k) {
      Field& f = st.Fields.emplace_back();
      f.ID = fmt::format("f{}", n++);
      f.Type = "text";
    }
  }
  if (!s.lastFieldID.empty() || s.lastFieldType != "text") {
    Field& f = d.Steps.back().Fields.emplace_back();
    // With just a type given, the field is named "last", which can't clash with the numbered ids.
    // With "f7" it repeats an earlier field's id on purpose, so that case has a duplicate and one
    // field too many at once.
    f.ID = s.lastFieldID.empty() ? "last" : s.lastFieldID;
    f.Type = s.lastFieldType;
  }
  for (int i = 0; i < s.ends; ++i)
    d.Ends.push_back(End{.ID = fmt::format("e{}", i), .Name = "", .Thanks = {}, .Discard = false});
  std::string out = json::encode(d);
  if (!s.settingsTexts.empty()) {
    // 12 is the length of "settings":{ with its quotes, so the insertion lands just behind the
    // opening brace. The added comma relies on the encoder writing at least one settings member
    // after it; otherwise the text would no longer be JSON.
    out.replace(out.find(R"("settings":{)") + 12, 0, s.settingsTexts + ",");
  }
  return out;
}

TEST(Clean, CountLimits) {
  struct Case {
    std::string_view name;
    Shape shape;
    std::string wantCode;
  };
  // Shapes with two faults fix the order of the checks: settings, then the number of steps, then
  // the fields, then the endings. For a field the count comes before its id. The 500th field is 9
  // x 50 + 49 + 1 = 500, so the count passes and the bad id is what gets reported; without the -1
  // it would be the 501st.
  const Case cases[] = {
      {"100 steps", {.steps = 100}, ""},
      {"101 steps", {.steps = 101}, "form.tooManySteps"},
      {"500 fields", {.steps = 10, .fieldsPerStep = 50}, ""},
      {"501st field",
       {.steps = 10, .fieldsPerStep = 50, .lastFieldID = "f7"},
       "form.tooManyFields"},
      {"501st field with an invalid id wins over the id",
       {.steps = 10, .fieldsPerStep = 50, .lastFieldID = "bad id"},
       "form.tooManyFields"},
      {"500th field with an invalid id",
       {.steps = 10, .fieldsPerStep = 50, .extraFields = -1, .lastFieldID = "bad id"},
       "form.idInvalid"},
      {"20 endings", {.ends = 20}, ""},
      {"21 endings", {.ends = 21}, "form.tooManyEnds"},
      {"21 endings and a bad field type: steps come first",
       {.ends = 21, .lastFieldType = "nope"},
       "form.fieldTypeUnknown"},
      {"501 fields and 21 endings",
       {.steps = 1, .fieldsPerStep = 501, .ends = 21},
       "form.tooManyFields"},
      {"101 steps and bad settings texts: settings come first",
       {.steps = 101, .settingsTexts = R"("texts":{"nope":"x"})"},
       "form.textUnknown"},
      {"101 steps and 21 endings", {.steps = 101, .ends = 21}, "form.tooManySteps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(build(c.shape)), c.wantCode);
  }
}

TEST(Clean, ConditionAndJumpLimits) {
  const std::string rule = R"({"field":"x","op":"eq","value":1})";
  // Joins n copies with commas, none before the first, as JSON allows no stray comma. The rules
  // are identical, since repeats among them aren't refused.
  auto rules = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + rule;
    return s;
  };
  // Repeats whatever list element it is given. The option cases further down use it as well, not
  // just the jumps.
  auto jumps = [&](int n, std::string_view one) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(one);
    return s;
  };
  struct Case {
    std::string_view name;
    std::string in;
    std::string wantCode;
  };
  // 20 rules, 20 jumps and 200 options are the last counts accepted. A condition's match is
  // checked before its rules are counted, and jumps are counted before their targets are looked
  // at. Options are counted even for yesno, a type that doesn't keep them, so the limit also holds
  // for members that cleaning would remove.
  const Case cases[] = {
      {"20 rules",
       fmt::format(R"({{"steps":[{{"id":"a","show_if":{{"rules":[{}]}}}}]}})", rules(20)), ""},
      {"21 rules",
       fmt::format(R"({{"steps":[{{"id":"a","show_if":{{"rules":[{}]}}}}]}})", rules(21)),
       "form.tooManyRules"},
      {"21 rules in a jump",
       fmt::format(R"({{"steps":[{{"id":"a","jumps":[{{"if":{{"rules":[{}]}},"to":"end"}}]}}]}})",
                   rules(21)),
       "form.tooManyRules"},
      {"21 rules with a bad match: the match comes first",
       fmt::format(R"({{"steps":[{{"id":"a","show_if":{{"match":"x","rules":[{}]}}}}]}})",
                   rules(21)),
       "form.logicMatchInvalid"},
      {"20 jumps",
       fmt::format(R"({{"steps":[{{"id":"a","jumps":[{}]}}]}})", jumps(20, R"({"to":"end"})")), ""},
      {"21 jumps",
       fmt::format(R"({{"steps":[{{"id":"a","jumps":[{}]}}]}})", jumps(21, R"({"to":"end"})")),
       "form.tooManyJumps"},
      {"21 jumps with bad targets: the count comes first",
       fmt::format(R"({{"steps":[{{"id":"a","jumps":[{}]}}]}})", jumps(21, R"({"to":"?"})")),
       "form.tooManyJumps"},
      {"200 options",
       withFields(fmt::format(R"({{"id":"f","type":"select","options":[{}]}})",
                              jumps(200, R"({"value":"v","label":"l"})"))),
       ""},
      {"201 options on a type without options",
       withFields(fmt::format(R"({{"id":"f","type":"yesno","options":[{}]}})",
                              jumps(201, R"({"value":"v","label":"l"})"))),
       "form.tooManyOptions"},
      {"all 41 texts form-wide",
       fmt::format(R"({{"settings":{{"texts":{}}},"steps":[{{"id":"a"}}]}})",
                   json::encode(TextsFor("fr"))),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(c.in), c.wantCode);
  }
}

TEST(Clean, TooManyTexts) {
  std::string texts;
  // Builds "k0":"","k1":"" and so on up to k60. Just the first entry goes without a comma.
  for (int i = 0; i < 61; ++i) texts += fmt::format(R"({}"k{}":"")", i ? "," : "", i);
  // The keys are unknown too, so this message shows that the count is checked before a single key
  // is looked up. The code is the same as for an unknown text, but the "key" param is empty, as no
  // one key is to blame.
  const apierr::Error e =
      errorOf(fmt::format(R"({{"settings":{{"texts":{{{}}}}},"steps":[{{"id":"a"}}]}})", texts));
  EXPECT_EQ(e.Code, "form.textUnknown");
  EXPECT_EQ(e.Msg, "too many texts");
  EXPECT_EQ(paramsOf(e), R"({"key":""})");
}

// ---- ids ----

TEST(Clean, Ids) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string wantCode;
    // The value expected in the "id" param. For a jump it is the whole target, such as "end:x y",
    // and not just the part after the colon.
    std::string wantID;
  };
  // Steps and fields share one set of ids, compared with case, and a clash with a step further on
  // counts too. Endings have a set of their own, so an ending may be called like a step or a
  // field. Ids may be 40 characters long. A jump's target is checked for its form only:
  // "end:nowhere" passes here although no such ending exists.
  const Case cases[] = {
      {"field id equals a step id", R"({"steps":[{"id":"a","fields":[{"id":"a","type":"text"}]}]})",
       "form.idDuplicate", "a"},
      {"field id equals a later step id",
       R"({"steps":[{"id":"a","fields":[{"id":"b","type":"text"}]},{"id":"b"}]})",
       "form.idDuplicate", "b"},
      {"two steps", R"({"steps":[{"id":"a"},{"id":"a"}]})", "form.idDuplicate", "a"},
      {"fields in different steps",
       R"({"steps":[{"id":"a","fields":[{"id":"x","type":"text"}]},{"id":"b","fields":[{"id":"x","type":"text"}]}]})",
       "form.idDuplicate", "x"},
      {"ids differ in case", R"({"steps":[{"id":"a"},{"id":"A"}]})", "", ""},
      {"ending shares a step id", R"({"steps":[{"id":"a"}],"ends":[{"id":"a"}]})", "", ""},
      {"ending shares a field id",
       R"({"steps":[{"id":"a","fields":[{"id":"f","type":"text"}]}],"ends":[{"id":"f"}]})", "", ""},
      {"two endings", R"({"steps":[{"id":"a"}],"ends":[{"id":"e"},{"id":"e"}]})",
       "form.idDuplicate", "e"},
      {"invalid ending id", R"({"steps":[{"id":"a"}],"ends":[{"id":""}]})", "form.idInvalid", ""},
      {"empty step id", R"({"steps":[{}]})", "form.idInvalid", ""},
      {"id of 40", fmt::format(R"({{"steps":[{{"id":"{}"}}]}})", std::string(40, 'a')), "", ""},
      {"id of 41", fmt::format(R"({{"steps":[{{"id":"{}"}}]}})", std::string(41, 'a')),
       "form.idInvalid", std::string(41, 'a')},
      {"id with a dot", R"({"steps":[{"id":"a.b"}]})", "form.idInvalid", "a.b"},
      {"rule field",
       withFields(
           R"({"id":"f","type":"text","show_if":{"rules":[{"field":"no good","op":"eq"}]}})"),
       "form.idInvalid", "no good"},
      {"jump to end: alone", R"({"steps":[{"id":"a","jumps":[{"to":"end:"}]}]})", "form.idInvalid",
       "end:"},
      {"jump to an unknown ending is fine here",
       R"({"steps":[{"id":"a","jumps":[{"to":"end:nowhere"}]}]})", "", ""},
      {"jump with a bad target", R"({"steps":[{"id":"a","jumps":[{"to":"end:x y"}]}]})",
       "form.idInvalid", "end:x y"},
      {"jump to an empty target", R"({"steps":[{"id":"a","jumps":[{"if":{}}]}]})", "form.idInvalid",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case ends here, because errorOf below would record a failure for a definition
    // that parses.
    if (c.wantCode.empty()) {
      EXPECT_EQ(codeOf(c.in), "");
      continue;
    }
    const apierr::Error e = errorOf(c.in);
    EXPECT_EQ(e.Code, c.wantCode);
    ASSERT_TRUE(e.Params);
    EXPECT_EQ(e.Params->at("id").as_string(), c.wantID);
  }
}

TEST(ValidID, AgreesWithThePattern) {
  // The id with a zero byte needs its length spelled out: built from the plain literal, the view
  // would stop at the zero and hold just "a". The two rows of digits are 40 and 41 long, one on
  // each side of the limit.
  const std::string_view ids[] = {"a",
                                  "A-_9",
                                  "",
                                  std::string_view("a\0b", 3),
                                  "a b",
                                  "ä",
                                  "-",
                                  "_",
                                  "a.b",
                                  "0123456789012345678901234567890123456789",
                                  "01234567890123456789012345678901234567890",
                                  "end:x"};
  for (std::string_view id : ids) {
    SCOPED_TRACE(id);
    // The rule for ids exists twice, as a function and as a pattern, and this keeps the two in
    // step. PartialMatch also finds a match inside a longer text, so agreement on "a b" needs a
    // pattern anchored at both ends.
    EXPECT_EQ(validID(id), RE2::PartialMatch(id, idPattern.get()));
  }
}

// ---- conditions and jumps ----

TEST(Clean, ConditionsAndJumps) {
  struct Case {
    std::string_view name;
    std::string step;  // members after "id"
    std::string want;  // the written step
  };
  // A missing rule list means different things in two places. A show_if without rules is dropped
  // whole, so its bad match is never refused. A jump without rules always applies and is written
  // with an empty list. "all" is the default match and is left out. Values are dropped for empty
  // and not_empty, and a null value isn't written, while false and "" are.
  const Case cases[] = {
      {"show-if without rules disappears", R"("show_if":{"match":"bogus","rules":[]})",
       R"({"id":"a","fields":[]})"},
      {"match all is written without match",
       R"("show_if":{"match":"all","rules":[{"field":"x","op":"eq","value":"y"}]})",
       R"({"id":"a","show_if":{"rules":[{"field":"x","op":"eq","value":"y"}]},"fields":[]})"},
      {"empty and not_empty lose their value",
       R"("show_if":{"match":"any","rules":[{"field":"x","op":"empty","value":"y"},{"field":"x","op":"not_empty","value":[1]}]})",
       R"({"id":"a","show_if":{"match":"any","rules":[{"field":"x","op":"empty"},{"field":"x","op":"not_empty"}]},"fields":[]})"},
      {"values of every kind",
       R"("show_if":{"rules":[{"field":"x","op":"eq","value":2.5},{"field":"x","op":"eq","value":false},{"field":"x","op":"eq","value":""},{"field":"x","op":"eq","value":null}]})",
       R"({"id":"a","show_if":{"rules":[{"field":"x","op":"eq","value":2.5},{"field":"x","op":"eq","value":false},{"field":"x","op":"eq","value":""},{"field":"x","op":"eq"}]},"fields":[]})"},
      {"jump without rules always applies, whatever its match",
       R"("jumps":[{"if":{"match":"nonsense"},"to":"end"},{"to":"b"}])",
       R"({"id":"a","jumps":[{"if":{"rules":[]},"to":"end"},{"if":{"rules":[]},"to":"b"}],"fields":[]})"},
      {"jump with rules is cleaned",
       R"("jumps":[{"if":{"match":"all","rules":[{"field":"x","op":"not_empty","value":1}]},"to":"end:e"}])",
       R"({"id":"a","jumps":[{"if":{"rules":[{"field":"x","op":"not_empty"}]},"to":"end:e"}],"fields":[]})"},
      {"step name and title are kept as they are", R"("name":"  n  ","title":" t ")",
       R"({"id":"a","name":"  n  ","title":" t ","fields":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Definition d = Parse(fmt::format(R"({{"steps":[{{"id":"a",{}}}]}})", c.step));
    // Encodes just the step, so settings and thanks, which cleaning fills in, don't clutter the
    // wanted texts.
    EXPECT_EQ(json::encode(d.Steps.at(0)), c.want);
  }
}

// ---- fields ----

TEST(Clean, FieldsKeepOnlyWhatTheirTypeUses) {
  // Every member set, so each type shows what it keeps.
  const std::string all =
      R"("key":"k","label":"L","help":"H","placeholder":"P","required":true,"default":"d",)"
      R"("options":[{"value":"v","label":"l"}],"display":"","min":0,"max":9,"step":1,)"
      R"("min_date":"2025-01-01","max_date":"2025-12-31","min_length":0,"max_length":5,)"
      R"("pattern":"x+","accept":".pdf","max_size_mb":1.5,"html":"<b>","messages":{"yes":"Y"},)"
      R"("prefill":"p","custom":"c","value_type":"text","config":{"a":1})";
  struct Case {
    std::string type;
    std::string want;  // members after id and type
  };
  const Case cases[] = {
      {"text",
       R"("key":"k","label":"L","help":"H","placeholder":"P","required":true,"default":"d","min_length":0,"max_length":5,"pattern":"x+","messages":{"yes":"Y"},"prefill":"p")"},
      {"number",
       R"("key":"k","label":"L","help":"H","placeholder":"P","required":true,"default":"d","min":0,"max":9,"step":1,"messages":{"yes":"Y"},"prefill":"p")"},
      {"select",
       R"("key":"k","label":"L","help":"H","placeholder":"P","required":true,"default":"d","options":[{"value":"v","label":"l"}],"messages":{"yes":"Y"},"prefill":"p")"},
      {"checkboxes",
       R"("key":"k","label":"L","help":"H","required":true,"default":"d","options":[{"value":"v","label":"l"}],"messages":{"yes":"Y"},"prefill":"p")"},
      {"yesno",
       R"("key":"k","label":"L","help":"H","required":true,"default":"d","messages":{"yes":"Y"},"prefill":"p")"},
      {"date",
       R"("key":"k","label":"L","help":"H","placeholder":"P","required":true,"default":"d","min_date":"2025-01-01","max_date":"2025-12-31","messages":{"yes":"Y"},"prefill":"p")"},
      {"rating",
       R"("key":"k","label":"L","help":"H","required":true,"default":"d","min":0,"max":9,"step":1,"messages":{"yes":"Y"},"prefill":"p")"},
      {"file",
       R"("key":"k","label":"L","help":"H","required":true,"default":"d","accept":".pdf","max_size_mb":1.5,"messages":{"yes":"Y"})"},
      {"html", R"("label":"L","default":"d","html":"\u003cb\u003e","messages":{"yes":"Y"})"},
      {"hidden", R"("key":"k","default":"d","messages":{"yes":"Y"})"},
      {"custom",
       R"("key":"k","label":"L","help":"H","required":true,"messages":{"yes":"Y"},"prefill":"p","custom":"c","value_type":"text","config":{"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Definition d =
        Parse(withFields(fmt::format(R"({{"id":"f","type":"{}",{}}})", c.type, all)));
    // The wanted text is put together with the same id and type in front, so the comparison covers
    // the whole field and an extra member fails just as a missing one does.
    EXPECT_EQ(json::encode(d.Steps.at(0).Fields.at(0)),
              fmt::format(R"({{"id":"f","type":"{}",{}}})", c.type, c.want));
  }
}

TEST(Clean, Fields) {
  struct Case {
    std::string_view name;
    std::string field;
    std::string wantCode;
    // Empty together with an empty code means that acceptance is enough, as for the config of
    // exactly 16000 bytes, whose written form isn't compared.
    std::string want;  // the written field when accepted
  };
  // A member is checked only where the type keeps it: the prefill "a b" is refused for text but
  // dropped unread for hidden and for a custom object, and an oversized config goes unnoticed on a
  // text field. The config is measured as written: 15992 letters plus 8 bytes of frame are 16000
  // and pass, 15993 make 16001 and are refused.
  const Case cases[] = {
      {"min 0 is kept", R"({"id":"f","type":"number","min":0})", "",
       R"({"id":"f","type":"number","min":0})"},
      {"absent min is not written", R"({"id":"f","type":"number"})", "",
       R"({"id":"f","type":"number"})"},
      {"rating with display list", R"({"id":"f","type":"rating","display":"list"})", "",
       R"({"id":"f","type":"rating","display":"list"})"},
      {"number with display input", R"({"id":"f","type":"number","display":"input"})", "",
       R"({"id":"f","type":"number","display":"input"})"},
      {"number with display tiles", R"({"id":"f","type":"number","display":"tiles"})",
       "form.displayInvalid", ""},
      {"radio with display input", R"({"id":"f","type":"radio","display":"input"})",
       "form.displayInvalid", ""},
      {"select drops its display", R"({"id":"f","type":"select","display":"tiles"})", "",
       R"({"id":"f","type":"select"})"},
      {"text drops even a bad display", R"({"id":"f","type":"text","display":"??"})", "",
       R"({"id":"f","type":"text"})"},
      {"hidden drops a bad prefill", R"({"id":"f","type":"hidden","prefill":"a b"})", "",
       R"({"id":"f","type":"hidden"})"},
      {"text refuses a bad prefill", R"({"id":"f","type":"text","prefill":"a b"})",
       "form.prefillInvalid", ""},
      {"prefill of 64",
       fmt::format(R"({{"id":"f","type":"text","prefill":"{}"}})", std::string(64, 'p')), "",
       fmt::format(R"({{"id":"f","type":"text","prefill":"{}"}})", std::string(64, 'p'))},
      {"prefill of 65",
       fmt::format(R"({{"id":"f","type":"text","prefill":"{}"}})", std::string(65, 'p')),
       "form.prefillInvalid", ""},
      {"custom object drops its prefill",
       R"({"id":"f","type":"custom","custom":"geo","value_type":"object","prefill":"a b"})", "",
       R"({"id":"f","type":"custom","custom":"geo","value_type":"object"})"},
      {"custom text keeps its prefill and loses placeholder and default",
       R"({"id":"f","type":"custom","custom":"geo","value_type":"text","prefill":"q","placeholder":"p","default":"d"})",
       "", R"({"id":"f","type":"custom","prefill":"q","custom":"geo","value_type":"text"})"},
      {"custom with an unknown value type",
       R"({"id":"f","type":"custom","custom":"geo","value_type":"date"})",
       "form.customValueTypeInvalid", ""},
      {"custom key of 64",
       fmt::format(R"({{"id":"f","type":"custom","custom":"{}","value_type":"list"}})",
                   std::string(64, 'c')),
       "",
       fmt::format(R"({{"id":"f","type":"custom","custom":"{}","value_type":"list"}})",
                   std::string(64, 'c'))},
      {"custom key starting with a dash",
       R"({"id":"f","type":"custom","custom":"-geo","value_type":"list"})",
       "form.customTypeInvalid", ""},
      {"text drops a large config",
       fmt::format(R"({{"id":"f","type":"text","config":{{"a":"{}"}}}})", std::string(20000, 'x')),
       "", R"({"id":"f","type":"text"})"},
      {"config size counts the escapes",  // 8 bytes of frame + 2666 x 6 bytes = 16004
       fmt::format(
           R"({{"id":"f","type":"custom","custom":"m","value_type":"text","config":{{"a":"{}"}}}})",
           repeat("<", 2666)),
       "form.customConfigTooLarge", ""},
      {"config of exactly 16000 bytes",  // {"a":"…"} is 8 bytes of frame
       fmt::format(
           R"({{"id":"f","type":"custom","custom":"m","value_type":"text","config":{{"a":"{}"}}}})",
           std::string(15992, 'x')),
       "", ""},
      {"config of 16001 bytes",
       fmt::format(
           R"({{"id":"f","type":"custom","custom":"m","value_type":"text","config":{{"a":"{}"}}}})",
           std::string(15993, 'x')),
       "form.customConfigTooLarge", ""},
      {"field show-if without rules disappears",
       R"({"id":"f","type":"text","show_if":{"match":"any"}})", "", R"({"id":"f","type":"text"})"},
      {"option values are not trimmed",
       R"({"id":"f","type":"radio","options":[{"value":" a ","label":" A "}]})", "",
       R"({"id":"f","type":"radio","options":[{"value":" a ","label":" A "}]})"},
      {"default 0 and empty text are kept", R"({"id":"f","type":"number","default":0})", "",
       R"({"id":"f","type":"number","default":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = withFields(c.field);
    EXPECT_EQ(codeOf(in), c.wantCode);
    if (c.wantCode.empty() && !c.want.empty()) {
      EXPECT_EQ(json::encode(Parse(in).Steps.at(0).Fields.at(0)), c.want);
    }
  }
}

TEST(Clean, HiddenFields) {
  // The letter takes two bytes, so 2000 of them fill 4000 bytes. That this label passes shows that
  // the limit counts characters.
  const std::string label2000 = repeat("\xc3\xa4", 2000);  // "ä"
  const std::string label2001 = repeat("\xc3\xa4", 2001);
  struct Case {
    std::string_view name;
    std::string field;
    std::string wantCode;
    std::string want;
  };
  // Text lengths are checked before a hidden field sheds its members, so a label of 2001
  // characters is refused although it would not be kept. Display and prefill are handled the other
  // way round: they are dropped before their check, so a bad one does no harm.
  const Case cases[] = {
      {"keeps id, type, key, default, messages and condition only",
       R"({"id":"h","type":"hidden","key":"utm.source","label":"L","help":"H","placeholder":"P",)"
       R"("required":true,"default":3,"options":[{"value":"a","label":"b"}],"display":"list",)"
       R"("min":1,"max_length":3,"pattern":"x","accept":"*","html":"<p>","prefill":"src",)"
       R"("custom":"x","value_type":"text","config":{"a":1},"messages":{"required":"R"},)"
       R"("show_if":{"rules":[{"field":"x","op":"empty"}]}})",
       "",
       R"({"id":"h","type":"hidden","key":"utm.source","default":3,"messages":{"required":"R"},"show_if":{"rules":[{"field":"x","op":"empty"}]}})"},
      {"label of 2000 characters is accepted and dropped",
       fmt::format(R"({{"id":"h","type":"hidden","label":"{}"}})", label2000), "",
       R"({"id":"h","type":"hidden"})"},
      {"label of 2001 characters is refused though it would be dropped",
       fmt::format(R"({{"id":"h","type":"hidden","label":"{}"}})", label2001), "form.textTooLong",
       ""},
      {"an over-long pattern is refused though it would be dropped",
       fmt::format(R"({{"id":"h","type":"hidden","pattern":"{}"}})", std::string(501, 'x')),
       "form.textTooLong", ""},
      {"a bad display is dropped", R"({"id":"h","type":"hidden","display":"wild"})", "",
       R"({"id":"h","type":"hidden"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = withFields(c.field);
    EXPECT_EQ(codeOf(in), c.wantCode);
    if (c.wantCode.empty()) {
      EXPECT_EQ(json::encode(Parse(in).Steps.at(0).Fields.at(0)), c.want);
    }
  }
  const apierr::Error e =
      errorOf(withFields(fmt::format(R"({{"id":"h","type":"hidden","label":"{}"}})", label2001)));
  EXPECT_EQ(paramsOf(e), R"({"max":2000,"what":"label"})");
}

// ---- lengths in characters ----

TEST(Clean, TextLengthsCountCharacters) {
  // One letter each of one, two, three and four bytes.
  const std::string_view letters[] = {"a", "\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  // One spot in a definition that holds a text: the name expected in the "what" param, the longest
  // length allowed, and a function that builds a definition with the given text in that spot.
  struct Place {
    std::string_view what;
    std::size_t limit;
    std::function<std::string(const std::string&)> in;
  };
  // The texts go into the JSON unescaped, which works because none of the test letters needs an
  // escape. Even the largest limit stays clear of the size check: 100000 letters of four bytes are
  // about 400 KB, well under 1024 KB. So a refusal here comes from the length and not from the
  // size.
  const Place places[] = {
      {"name", 80,
       [](const std::string& t) {
         return fmt::format(R"({{"steps":[{{"id":"a","name":"{}"}}]}})", t);
       }},
      {"title", 2000,
       [](const std::string& t) {
         return fmt::format(R"({{"steps":[{{"id":"a","title":"{}"}}]}})", t);
       }},
      {"label", 2000,
       [](const std::string& t) {
         return withFields(fmt::format(R"({{"id":"f","type":"text","label":"{}"}})", t));
       }},
      {"pattern", 500,
       [](const std::string& t) {
         return withFields(fmt::format(R"({{"id":"f","type":"text","pattern":"{}"}})", t));
       }},
      {"html", 100000,
       [](const std::string& t) {
         return withFields(fmt::format(R"({{"id":"f","type":"html","html":"{}"}})", t));
       }},
      {"option label", 2000,
       [](const std::string& t) {
         return withFields(fmt::format(
             R"({{"id":"f","type":"radio","options":[{{"value":"v","label":"{}"}}]}})", t));
       }},
      {"rule value", 2000,
       [](const std::string& t) {
         return fmt::format(
             R"({{"steps":[{{"id":"a","show_if":{{"rules":[{{"field":"x","op":"eq","value":"{}"}}]}}}}]}})",
             t);
       }},
      {"next", 2000,
       [](const std::string& t) {
         // Texts with a key are reported under that key, here "next", and not under the step that
         // holds them.
         return fmt::format(R"({{"steps":[{{"id":"a","texts":{{"next":"{}"}}}}]}})", t);
       }},
      {"required", 2000,
       [](const std::string& t) {
         return withFields(
             fmt::format(R"({{"id":"f","type":"text","messages":{{"required":"{}"}}}})", t));
       }},
      {"thanks.text", 100000,
       [](const std::string& t) {
         return fmt::format(R"({{"steps":[{{"id":"a"}}],"thanks":{{"text":"{}"}}}})", t);
       }},
      {"thanks.url", 2000,
       [](const std::string& t) {
         // The address is placed on an ending and still reported as "thanks.url": an ending has
         // the same thank-you members as the form and uses the same names for them.
         return fmt::format(R"({{"steps":[{{"id":"a"}}],"ends":[{{"id":"e","url":"{}"}}]}})", t);
       }},
      {"end name", 80,
       [](const std::string& t) {
         // Surrounding white space is trimmed before counting.
         return fmt::format(
             R"({{"steps":[{{"id":"a"}}],"ends":[{{"id":"e","name":"  {}\u3000"}}]}})", t);
       }},
  };
  // Tries each spot with letters of one to four bytes, at the limit and one above. Counting bytes
  // would refuse "ä" at half the limit, and counting UTF-16 units would do the same to the
  // four-byte letter.
  for (const auto& p : places) {
    for (std::string_view letter : letters) {
      SCOPED_TRACE(fmt::format("{} with {}-byte letters", p.what, letter.size()));
      EXPECT_EQ(codeOf(p.in(repeat(letter, p.limit))), "");
      const apierr::Error e = errorOf(p.in(repeat(letter, p.limit + 1)));
      EXPECT_EQ(e.Code, "form.textTooLong");
      if (e.Params) {
        EXPECT_EQ(e.Params->at("what").as_string(), p.what);
        // as_int64 throws unless the value is held as a signed integer, so this also fixes the
        // kind of number stored in the param.
        EXPECT_EQ(e.Params->at("max").as_int64(), static_cast<std::int64_t>(p.limit));
      }
    }
  }
  // An invalid byte counts as one character.
  EXPECT_EQ(codeOf(withFields(
                fmt::format(R"({{"id":"f","type":"text","label":"{}"}})", repeat("\xff", 2000)))),
            "");
  EXPECT_EQ(codeOf(withFields(
                fmt::format(R"({{"id":"f","type":"text","label":"{}"}})", repeat("\xff", 2001)))),
            "form.textTooLong");
}

TEST(Clean, EndingsAndThanks) {
  const Definition d = Parse(
      R"({"steps":[{"id":"a"}],"thanks":{"mode":""},)"
      R"("ends":[{"id":"e","name":" \u00a0 Late \t","discard":true,"mode":"redirect","url":"ftp://x"}]})");
  EXPECT_EQ(json::encode(d.Thanks), R"({"mode":"message"})");
  EXPECT_EQ(json::encode(d.Ends.at(0)),
            R"({"id":"e","name":"Late","mode":"redirect","url":"ftp://x","discard":true})");
  // The address of a redirect is a publish question, not a refusal.
  EXPECT_FALSE(d.Ends.at(0).redirectOK());
}

// ---- model operations ----

TEST(Model, Operations) {
  const Definition d = Parse(R"({"steps":[
      {"id":"s1","fields":[{"id":"h1","type":"html"},{"id":"h2","type":"html"}]},
      {"id":"s2","fields":[{"id":"hid","type":"hidden"},{"id":"t","type":"text"}]}],
    "ends":[{"id":"x","title":"first"},{"id":"s1"}]})");
  // Four fields are defined but two are counted: the html blocks don't count, while the hidden
  // field does.
  EXPECT_EQ(d.FieldCount(), 2);
  EXPECT_EQ(d.stepOf("t"), "s2");
  EXPECT_EQ(d.stepOf("h1"), "s1");
  // stepOf looks for fields only. A step's own id finds nothing and gives "", the same answer as
  // an unknown id would.
  EXPECT_EQ(d.stepOf("s2"), "");
  // EndByID gives null when no ending has the id, so the pointer is tested with ASSERT before the
  // next line follows it.
  ASSERT_NE(d.EndByID("x"), nullptr);
  EXPECT_EQ(d.EndByID("x")->Thanks.Title, "first");
  EXPECT_EQ(d.EndByID("s2"), nullptr);  // a step id only
  // The ending called "s1" is found although a step has the same id, as the search covers endings
  // alone.
  EXPECT_NE(d.EndByID("s1"), nullptr);

  Settings s;
  EXPECT_FALSE(s.PollOnly());
  s.Usage = "poll";
  EXPECT_TRUE(s.PollOnly());
  // Resuming needs two things at once: partial saving and a way back in. Partial alone isn't
  // enough, and neither is the link once Partial is off again.
  s.Partial = true;
  EXPECT_FALSE(s.Resumable());
  s.ResumeLink = true;
  EXPECT_TRUE(s.Resumable());
  s.Partial = false;
  EXPECT_FALSE(s.Resumable());
}

TEST(Model, RedirectOK) {
  struct Case {
    std::string mode, url;
    bool want;
  };
  const Case cases[] = {
      {"message", "", true},
      {"message", "javascript:x", true},
      {"redirect", "https://a", true},
      {"redirect", "http://a", true},
      {"redirect", "", false},
      {"redirect", "ftp://a", false},
      {"redirect", "HTTPS://a", false},
      {"redirect", "example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.url);
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // commas in the initializer would split it into several macro arguments.
    EXPECT_EQ((Thanks{.Mode = c.mode, .Title = "", .Text = "", .URL = c.url}.redirectOK()), c.want);
  }
}

TEST(Model, ValidKey) {
  struct Case {
    std::string key;
    bool want;
  };
  // A key is made of parts joined by single dots, and a part starts with a letter or an
  // underscore. So "a.1b", "a..b" and "a." fail, while "a-" passes because a dash is fine after
  // the first character. The 64 characters apply to the whole key, and letters beyond ASCII are
  // refused.
  const Case cases[] = {
      {"email", true},
      {"_a-b.c_d", true},
      {"address.zip", true},
      {std::string(64, 'k'), true},
      {std::string(65, 'k'), false},
      {"", false},
      {"1abc", false},
      {"a..b", false},
      {"a.1b", false},
      {"a.", false},
      {".a", false},
      {"a b", false},
      {"a-", true},
      {"ä", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ValidKey(c.key), c.want);
  }
}

TEST(Model, Patterns) {
  struct Case {
    const util::LazyRE2& pattern;
    std::string text;
    bool want;
  };
  // The patterns check the form and not the sense: 30 February passes as a date because its digits
  // are in place, while 2025-2-3 lacks the leading zeros. The id with a line break at its end must
  // fail, which a loosely anchored pattern would let through.
  const Case cases[] = {
      {emailPattern, "a@b.c", true},      {emailPattern, "a@b", false},
      {emailPattern, "a b@c.d", false},   {telPattern, "+49 (30) 123-45", true},
      {telPattern, "1234", false},        {datePattern, "2025-02-30", true},
      {datePattern, "2025-2-3", false},   {prefillPattern, "utm.source-1_x", true},
      {customTypePattern, "map-2", true}, {customTypePattern, "Map", false},
      {keyPattern, "a.b", true},          {idPattern, "a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(matchesPattern(c.pattern, c.text), c.want);
  }
}

TEST(Model, Vocabulary) {
  // The sizes are fixed on purpose: a new field type or operator fails here until someone changes
  // the number, a reminder to look at the other places that depend on the lists.
  EXPECT_EQ(fieldTypes.size(), 17u);
  for (std::string_view t : fieldTypes) EXPECT_TRUE(isFieldType(t)) << t;
  EXPECT_FALSE(isFieldType("Text"));
  EXPECT_EQ(operators.size(), 8u);
  EXPECT_TRUE(isOperator("not_contains"));
  EXPECT_FALSE(isOperator("ge"));
  // The groups are narrower than their names suggest: a url counts as text-like but a date
  // doesn't, and yesno is no choice type although it offers two answers.
  EXPECT_TRUE(isTextLike("url"));
  EXPECT_FALSE(isTextLike("date"));
  EXPECT_TRUE(isChoiceType("checkboxes"));
  EXPECT_FALSE(isChoiceType("yesno"));
}

TEST(Model, RecordsHandedBack) {
  Problem p{.Code = "form.keyRequired",
            .Error = "field has no key",
            .Field = "f",
            .Step = "",
            .End = "",
            .Params = {{"label", ""}}};
  // Empty texts are left out, so step and end vanish from the output. Inside params nothing is
  // filtered: the empty label is still written. In the next record the params map is empty and the
  // member disappears altogether.
  EXPECT_EQ(
      json::encode(p),
      R"({"code":"form.keyRequired","error":"field has no key","field":"f","params":{"label":""}})");
  p = Problem{.Code = "form.fieldsRequired",
              .Error = "the form has no fields",
              .Field = "",
              .Step = "",
              .End = "",
              .Params = {}};
  EXPECT_EQ(json::encode(p), R"({"code":"form.fieldsRequired","error":"the form has no fields"})");
  // A size of 0 is written, since an empty file is a real answer, but an empty type is left out.
  EXPECT_EQ(json::encode(FileInfo{.Name = "a.pdf", .Size = 0, .Type = ""}),
            R"({"name":"a.pdf","size":0})");
  // Here the empty message is written, unlike the empty texts of a Problem, so a reader of this
  // record can count on the member being there.
  EXPECT_EQ(json::encode(FieldError{.Field = "f", .Code = "required", .Message = ""}),
            R"({"field":"f","code":"required","message":""})");
}

}  // namespace
}  // namespace velmora::forms
