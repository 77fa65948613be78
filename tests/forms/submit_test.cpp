/*
 * Checks what becomes of a submitted form. Raw answers are first brought to a canonical value by
 * field type (normalize, normalizeAll), then judged against the field's limits (check), and
 * Evaluate gathers data, hidden values, files and errors from them. Fixture cases run this whole
 * path at the start; after that, tables test the stages one at a time, followed by whole
 * evaluations again and the small helpers. Most fields are built from JSON through the parser, and
 * structured results are compared as encoded JSON text, where members stand in name order.
 */
#include "forms/submit.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "forms/logic.hpp"
#include "forms/texts_i18n.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"

#include "forms/forms_testing.hpp"

namespace velmora::forms {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::value;

using testing::fixtures;
using testing::readFile;

// Puts the field into a one-step definition and sends it through Parse, so it comes out as it
// would in a real form. The field is returned as a copy because the definition ends with this
// function; at() throws if the parser yields no field.
Field fieldOf(std::string_view jsonText) {
  const Definition d = Parse(fmt::format(R"({{"steps":[{{"id":"s","fields":[{}]}}]}})", jsonText));
  return d.Steps.at(0).Fields.at(0);
}

// Anything but an object, such as the null that runCase passes for an absent member, gives no
// answers at all.
Answers answersOf(const value& v) {
  Answers a;
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) a.emplace(std::string(kv.key()), kv.value());
  }
  return a;
}

// ---- the shared evaluation cases ----

int stepIndexOf(const Definition& d, const value& upTo) {
  if (upTo.is_int64()) return static_cast<int>(upTo.get_int64());
  for (std::size_t i = 0; i < d.Steps.size(); ++i) {
    if (d.Steps[i].ID == upTo.as_string()) return static_cast<int>(i);
  }
  // -1 is also what runCase passes when a case has no up_to. The failure recorded here keeps a
  // misspelt step id from quietly running as such a case.
  ADD_FAILURE() << "no step " << json::encode(upTo);
  return -1;
}

// Lets a fixture list its ids in any order. The other side of the comparison is read in its
// container's own order, which therefore has to be ascending.
std::vector<std::string> sortedIDs(const value& list) {
  std::vector<std::string> ids;
  for (const value& id : list.as_array()) ids.emplace_back(id.as_string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Runs one fixture case: builds the inputs, evaluates, and compares just the results that the
// case's "want" names, so a case can state only what it is about.
void runCase(const Definition& d, const object& c) {
  // Stands for an absent member. member() hands it out by reference, so it has to be declared out
  // here, where it outlives the uses below.
  const value none;
  const auto member = [&](const object& o, std::string_view k) -> const value& {
    const value* v = o.if_contains(k);
    return v ? *v : none;
  };
  const Answers answers = answersOf(member(c, "answers"));
  FileMap files;
  if (const value& f = member(c, "files"); f.is_object()) {
    for (const auto& kv : f.get_object()) {
      FileInfo info;
      json::decodeValue(kv.value(), info);
      files.emplace(std::string(kv.key()), info);
    }
  }
  HiddenValues hidden;
  if (const value& h = member(c, "hidden"); h.is_object()) {
    for (const auto& kv : h.get_object()) {
      hidden.emplace(std::string(kv.key()), std::string(kv.value().as_string()));
    }
  }
  const value& upToMember = member(c, "up_to");
  const int upTo = upToMember.is_null() ? -1 : stepIndexOf(d, upToMember);

  const Result r = d.EvaluateUpTo(answers, files, hidden, upTo);
  // The path and the visible fields are read from this separate walk, the rest from the evaluation
  // above. Both must get the same inputs and the same upTo, or the two halves of a case would
  // speak of different walks.
  const Walked w = d.WalkTo(normalizeAll(d, answers, files, hidden).Values, upTo);
  // Everything handed back has a JSON form.
  ASSERT_NO_THROW(json::encode(r.Data));
  // A failed ASSERT leaves only this function, so the cases after this one still run.
  ASSERT_NO_THROW(json::encode(r.Hidden));

  const object& want = c.at("want").as_object();
  if (const value* p = want.if_contains("path")) {
    array got;
    // Walked steps are indices; the fixtures name steps by id. The list is not sorted, so the
    // order of the walk is compared too.
    for (int i : w.Path) got.emplace_back(d.Steps[static_cast<std::size_t>(i)].ID);
    EXPECT_EQ(json::encode(got), json::encode(*p)) << "path";
  }
  if (const value* v = want.if_contains("visible")) {
    EXPECT_EQ(std::vector<std::string>(w.Visible.begin(), w.Visible.end()), sortedIDs(*v))
        << "visible";
  }
  // Encoded, so numbers compare by value and members by name.
  if (const value* v = want.if_contains("data")) {
    EXPECT_EQ(json::encode(r.Data), json::encode(*v)) << "data";
  }
  if (const value* v = want.if_contains("hidden")) {
    EXPECT_EQ(json::encode(r.Hidden), json::encode(*v)) << "hidden";
  }
  if (const value* v = want.if_contains("files")) {
    EXPECT_EQ(std::vector<std::string>(r.Files.begin(), r.Files.end()), sortedIDs(*v)) << "files";
  }
  if (const value* v = want.if_contains("errors")) {
    // Record fields are written in their order; parsed back, in name order.
    EXPECT_EQ(json::encode(boost::json::parse(json::encode(r.Errors))), json::encode(*v))
        << "errors";
  }
  if (const value* v = want.if_contains("reached")) {
    EXPECT_EQ(r.Reached, v->as_bool()) << "reached";
  }
  if (const value* v = want.if_contains("end")) {
    EXPECT_EQ(r.End, v->as_string()) << "end";
  }
  if (const value* v = want.if_contains("discard")) {
    EXPECT_EQ(r.Discard, v->as_bool()) << "discard";
  }
}

// Takes in the files ending in .case.json, in whatever order the directory gives them, so no case
// may depend on another. A definition is either written out in the file or is a string naming
// another fixture file to read.
TEST(Evaluate, SharedCases) {
  int files = 0, cases = 0;
  for (const auto& entry : fs::directory_iterator(fixtures())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".case.json")) continue;
    SCOPED_TRACE(name);
    ++files;
    const value doc = boost::json::parse(readFile(entry.path()));
    const value& def = doc.at("definition");
    const Definition d = Parse(
        def.is_string() ? readFile(fixtures() / std::string(def.get_string())) : json::encode(def));
    for (const value& c : doc.at("cases").as_array()) {
      SCOPED_TRACE(std::string(c.at("name").as_string()));
      runCase(d, c.as_object());
      ++cases;
    }
  }
  // Without these floors, a directory in which no file name matches would pass with nothing
  // tested.
  EXPECT_GE(files, 5);
  EXPECT_GE(cases, 25);
}

// ---- canonical answers ----

TEST(Normalize, ByFieldType) {
  // valid is false for a malformed answer, not for an empty one: blank text becomes null and stays
  // valid.
  struct Case {
    std::string_view field;
    value answer;
    std::string_view want;  // the canonical value as JSON
    bool valid;
  };
  const std::string long60k(60000, 'x');
  // The rows show how far an answer is bent to fit. A number may come as text with a decimal
  // comma, "1,5" giving 1.5, but "1,000.5" is refused. Checkbox answers are put in option order
  // without repeats, so b, a, b gives a, b; an unknown choice is dropped and makes the answer
  // invalid. Custom values are taken more strictly: the text "2" is no number there, and list
  // entries keep their blanks and repeats. A malformed custom number, boolean or list falls back
  // to 0, false or an empty list.
  const Case cases[] = {
      {R"({"id":"f","type":"text"})", nullptr, "null", true},
      {R"({"id":"f","type":"text"})", "  hi\u3000", R"("hi")", true},
      {R"({"id":"f","type":"text"})", " \u00a0", "null", true},
      {R"({"id":"f","type":"email"})", 5, "null", false},
      {R"({"id":"f","type":"select"})", true, "null", false},
      {R"({"id":"f","type":"date"})", "2025-01-01", R"("2025-01-01")", true},
      {R"({"id":"f","type":"yesno"})", false, "false", true},
      {R"({"id":"f","type":"checkbox"})", "true", "null", false},
      {R"({"id":"f","type":"number"})", 3, "3", true},
      {R"({"id":"f","type":"number"})", "1,5", "1.5", true},
      {R"({"id":"f","type":"number"})", "1,000.5", "null", false},
      {R"({"id":"f","type":"number"})", "  ", "null", true},
      {R"({"id":"f","type":"number"})", array{1}, "null", false},
      {R"({"id":"f","type":"number"})", "inf", "null", false},
      {R"({"id":"f","type":"number"})", value(std::numeric_limits<double>::infinity()), "null",
       false},
      {R"({"id":"f","type":"rating"})", " 4 ", "4", true},
      {R"({"id":"f","type":"checkboxes","options":[{"value":"a"},{"value":"b"}]})",
       array{"b", "a", "b"}, R"(["a","b"])", true},
      {R"({"id":"f","type":"checkboxes","options":[{"value":"a"},{"value":"b"}]})", array{"b", "x"},
       R"(["b"])", false},
      {R"({"id":"f","type":"checkboxes","options":[{"value":"a"},{"value":"b"}]})", array{"a", 1},
       "[]", false},
      {R"({"id":"f","type":"checkboxes","options":[{"value":"a"},{"value":"b"}]})", "a", "[]",
       false},
      {R"({"id":"f","type":"checkboxes","options":[{"value":"a"}]})", array{}, "[]", true},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"number"})", 2.5, "2.5", true},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"number"})", "2", "0", false},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"boolean"})", true, "true", true},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"boolean"})", 1, "false", false},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"list"})", array{" a ", "a"},
       R"([" a ","a"])", true},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"list"})", array{"a", 1}, "[]",
       false},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"list"})", "a", "[]", false},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"object"})", object{}, "null", true},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"object"})", object{{"a", 1}},
       R"({"a":1})", true},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"object"})", array{}, "null", false},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"text"})", " t ", R"("t")", true},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"text"})", "  ", "null", true},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"text"})", 1, "null", false},
  };
  for (const auto& c : cases) {
    // One row holds an infinite double, which has no JSON form. Boost's serializer still writes a
    // text for it, so the trace can be built.
    SCOPED_TRACE(fmt::format("{} {}", c.field, boost::json::serialize(c.answer)));
    const Canonical got = normalize(fieldOf(c.field), c.answer);
    EXPECT_EQ(json::encode(got.Value), c.want);
    EXPECT_EQ(got.Valid, c.valid);
  }

  // Long texts: answers are cut, custom texts are refused, counted in characters.
  const Canonical cut = normalize(fieldOf(R"({"id":"f","type":"text"})"), value(long60k));
  EXPECT_EQ(cut.Value.as_string().size(), 50000u);
  // Despite its name this is 20,000 plain letters. It has as many bytes as the 10,000 two-byte
  // characters built next, so the pair shows what is counted: the same 20,000 bytes pass as 10,000
  // characters and are refused as 20,000.
  const std::string umlauts(10000 * 2, 'x');
  std::string tenThousandChars;
  for (int i = 0; i < 10000; ++i) tenThousandChars += "\u00e4";
  const Field custom = fieldOf(R"({"id":"f","type":"custom","custom":"x","value_type":"text"})");
  EXPECT_TRUE(normalize(custom, value(tenThousandChars)).Valid);
  EXPECT_FALSE(normalize(custom, value(tenThousandChars + "x")).Valid);
  EXPECT_FALSE(normalize(custom, value(umlauts)).Valid);

  // Custom lists: at most 200 entries of at most 2,000 characters.
  const Field list = fieldOf(R"({"id":"f","type":"custom","custom":"x","value_type":"list"})");
  // Round brackets matter: this makes 200 entries, while braces would make an array of the two
  // values 200 and "x".
  array many(200, value("x"));
  EXPECT_TRUE(normalize(list, many).Valid);
  many.emplace_back("x");
  EXPECT_FALSE(normalize(list, many).Valid);
  EXPECT_TRUE(normalize(list, array{value(std::string(2000, 'y'))}).Valid);
  EXPECT_FALSE(normalize(list, array{value(std::string(2001, 'y'))}).Valid);

  // Custom objects: at most 10,000 bytes encoded, with <, > and & as escapes.
  const Field obj = fieldOf(R"({"id":"f","type":"custom","custom":"x","value_type":"object"})");
  // The frame {"k":""} takes 8 bytes, so 9,992 letters bring the encoded object to exactly 10,000;
  // the next line adds one and is over.
  const std::string fits(10000 - std::string_view(R"({"k":""})").size(), 'z');
  EXPECT_TRUE(normalize(obj, object{{"k", fits}}).Valid);
  EXPECT_FALSE(normalize(obj, object{{"k", fits + "z"}}).Valid);
  // The text has 9,987 letters and a "<", which is written as a six-byte escape: 8 + 9,987 + 6 =
  // 10,001, one too many. Counted as a single byte it would come to 9,996 and pass.
  EXPECT_FALSE(normalize(obj, object{{"k", fits.substr(5) + "<"}}).Valid);
  // Small enough, but NaN has no JSON form; the check has to find it inside a nested array too.
  EXPECT_FALSE(
      normalize(obj, object{{"k", array{1, std::numeric_limits<double>::quiet_NaN()}}}).Valid);
}

// Hidden values are looked up by key and come from the hidden map or the default, so the two
// entries under the id h1 change nothing and the default 3 arrives as the text "3". A hidden value
// is cut at 2,000 characters and not trimmed, and an empty default counts as no value. Files are
// the other way round: they are looked up by field id.
TEST(Normalize, HiddenValuesAndFiles) {
  const Definition d = Parse(R"({"steps":[{"id":"s","fields":[
    {"id":"h1","type":"hidden","key":"a.src","default":3},
    {"id":"h2","type":"hidden","key":"big"},
    {"id":"h3","type":"hidden","key":"blank","default":""},
    {"id":"h4","type":"hidden","key":"spaced","default":" x "},
    {"id":"up","type":"file","key":"up"}]}]})");
  const std::string long2500(2500, 'h');
  const Answers answers = {{"h1", "by id"}, {"up", "not a file"}};
  const NormalizedAnswers n =
      normalizeAll(d, answers, {{"up", FileInfo{"a.pdf", 12, "application/pdf"}}},
                   {{"big", long2500}, {"h1", "by id"}});
  EXPECT_EQ(json::encode(n.Values.at("h1")), R"("3")");
  EXPECT_EQ(n.Values.at("h2").as_string().size(), 2000u);
  EXPECT_FALSE(n.Values.contains("h3"));
  EXPECT_EQ(json::encode(n.Values.at("h4")), R"(" x ")");
  EXPECT_EQ(json::encode(n.Values.at("up")),
            R"({"name":"a.pdf","size":12,"type":"application/pdf"})");
  EXPECT_TRUE(n.Invalid.empty());

  // Without a received file, a value among the answers is ignored.
  const Result r = d.Evaluate(answers, {}, {});
  EXPECT_EQ(json::encode(r.Data), R"({"up":null})");
  EXPECT_TRUE(r.Files.empty());
  // Fields without a value still get their member, as null, and the key a.src opens an object a.
  EXPECT_EQ(json::encode(r.Hidden), R"({"a":{"src":"3"},"big":null,"blank":null,"spaced":" x "})");
}

// ---- checks ----

TEST(Check, Codes) {
  struct Case {
    std::string_view field;
    value v;
    // Tells check that normalizing found the answer malformed. v then says nothing about why, so
    // the code follows from the type alone: invalid_date, invalid_number, or pattern for the other
    // types listed.
    bool invalid;
    std::string_view wantCode;
    std::string_view wantParams = "{}";
  };
  // These samples separate the ways a file can fit. The pdf has a type that matches nothing, so it
  // passes by its extension alone; the png has no extension and passes by its type alone; the txt
  // fits neither. 3,000,000 bytes lie above a limit of 2.5 MB but not above one of 3 MB.
  const value pdf = object{{"name", "Report.pdf"}, {"size", 3000000}, {"type", "x/y"}};
  const value txt = object{{"name", "notes.txt"}, {"size", 10}, {"type", "text/plain"}};
  const value png = object{{"name", "p"}, {"size", 10}, {"type", "image/png"}};
  // The rows also fix the order of the checks. Emptiness comes first: a required text reports
  // required, not too_short, and an optional one skips its minimum length. An unticked checkbox is
  // empty, while false for yesno and 0 for a number are answers, so 0 goes on to fail a minimum of
  // 1. The format comes before length and pattern, so "nope" gives invalid_email. A pattern must
  // match the whole text: abc1 fails [a-z]+|[0-9]+. One that does not compile rejects nothing.
  const Case cases[] = {
      // Malformed answers, by type.
      {R"({"id":"f","type":"date"})", nullptr, true, "invalid_date"},
      {R"({"id":"f","type":"number"})", nullptr, true, "invalid_number"},
      {R"({"id":"f","type":"rating"})", nullptr, true, "pattern"},
      {R"({"id":"f","type":"text"})", nullptr, true, "pattern"},
      {R"({"id":"f","type":"checkboxes","options":[{"value":"a"}]})", array{}, true, "pattern"},
      // Empty answers.
      {R"({"id":"f","type":"text","required":true})", nullptr, false, "required"},
      {R"({"id":"f","type":"text","required":true,"min_length":3})", nullptr, false, "required"},
      {R"({"id":"f","type":"text","min_length":3})", nullptr, false, ""},
      {R"({"id":"f","type":"checkbox","required":true})", false, false, "required"},
      {R"({"id":"f","type":"checkbox","required":true})", true, false, ""},
      {R"({"id":"f","type":"yesno","required":true})", false, false, ""},
      {R"({"id":"f","type":"number","required":true,"min":1})", 0, false, "too_small",
       R"({"min":"1"})"},
      {R"({"id":"f","type":"checkboxes","required":true,"options":[{"value":"a"}]})", array{},
       false, "required"},
      // Formats.
      {R"({"id":"f","type":"tel"})", "1234", false, "invalid_tel"},
      {R"({"id":"f","type":"tel"})", "+49 (30) 123-45", false, ""},
      {R"({"id":"f","type":"email"})", "a@b", false, "invalid_email"},
      {R"({"id":"f","type":"email"})", "a@b.de", false, ""},
      {R"({"id":"f","type":"url"})", "HTTPS://Example.com/a b?x#y", false, ""},
      {R"({"id":"f","type":"url"})", "http://user:pw@b\u00fccher.de:8080", false, ""},
      {R"({"id":"f","type":"url"})", "http://[::1]:80/", false, ""},
      {R"({"id":"f","type":"url"})", "mailto:a@b.de", false, "invalid_url"},
      {R"({"id":"f","type":"url"})", "http://", false, "invalid_url"},
      {R"({"id":"f","type":"url"})", "http:///path", false, "invalid_url"},
      {R"({"id":"f","type":"url"})", "https:example.com", false, "invalid_url"},
      {R"({"id":"f","type":"url"})", "example.com", false, "invalid_url"},
      {R"({"id":"f","type":"url"})", "http://exa mple.com", false, "invalid_url"},
      {R"({"id":"f","type":"url"})", "http://a.de:80x", false, "invalid_url"},
      {R"({"id":"f","type":"url"})", "https://example.com/p?q=1&r=%C3%A9#top", false, ""},
      {R"({"id":"f","type":"url"})", "http://a.de/x#y#z", false, ""},
      {R"({"id":"f","type":"url"})", "http://a.de/%zz", false, "invalid_url"},
      // Dates.
      {R"({"id":"f","type":"date"})", "2025-02-30", false, "invalid_date"},
      {R"({"id":"f","type":"date"})", "2024-02-29", false, ""},
      {R"({"id":"f","type":"date"})", "2100-02-29", false, "invalid_date"},
      {R"({"id":"f","type":"date"})", "2025-13-01", false, "invalid_date"},
      {R"({"id":"f","type":"date"})", "2025-1-01", false, "invalid_date"},
      {R"({"id":"f","type":"date","min_date":"2025-03-01"})", "2025-02-28", false, "date_too_early",
       R"({"min":"2025-03-01"})"},
      {R"({"id":"f","type":"date","max_date":"2025-03-01"})", "2025-03-02", false, "date_too_late",
       R"({"max":"2025-03-01"})"},
      {R"({"id":"f","type":"date","min_date":"2025-03-01","max_date":"2025-03-01"})", "2025-03-01",
       false, ""},
      // Numbers.
      {R"({"id":"f","type":"number","min":0.5})", 0.25, false, "too_small", R"({"min":"0.5"})"},
      {R"({"id":"f","type":"number","max":1e21})", value(2e21), false, "too_large",
       R"({"max":"1000000000000000000000"})"},
      {R"({"id":"f","type":"number","min":1,"max":1})", 1, false, ""},
      // Ratings.
      {R"({"id":"f","type":"rating","display":"stars"})", 5, false, ""},
      {R"({"id":"f","type":"rating","display":"stars"})", 6, false, "pattern"},
      {R"({"id":"f","type":"rating","display":"stars"})", 0, false, "pattern"},
      {R"({"id":"f","type":"rating","display":"stars"})", value(2.5), false, "pattern"},
      {R"({"id":"f","type":"rating","display":"stars","min":0})", 0, false, "pattern"},
      {R"({"id":"f","type":"rating","display":"scale","min":0})", 0, false, ""},
      {R"({"id":"f","type":"rating","display":"scale","min":0})", 10, false, ""},
      {R"({"id":"f","type":"rating","display":"scale"})", 0, false, "pattern"},
      {R"({"id":"f","type":"rating","display":"scale","max":7})", 8, false, "pattern"},
      {R"({"id":"f","type":"rating","max":7})", 7, false, ""},
      // Choices.
      {R"({"id":"f","type":"select","options":[{"value":"a"}]})", "a", false, ""},
      {R"({"id":"f","type":"radio","options":[{"value":"a"}]})", "A", false, "pattern"},
      // Files.
      {R"({"id":"f","type":"file","max_size_mb":2.5})", pdf, false, "file_too_large",
       R"({"max":"2.5"})"},
      {R"({"id":"f","type":"file","max_size_mb":3})", pdf, false, ""},
      {R"({"id":"f","type":"file","accept":".PDF, image/*"})", pdf, false, ""},
      {R"({"id":"f","type":"file","accept":".PDF, image/*"})", png, false, ""},
      {R"({"id":"f","type":"file","accept":".PDF, image/*"})", txt, false, "file_type"},
      {R"({"id":"f","type":"file","required":true})", nullptr, false, "required"},
      // Lengths and patterns of text-like answers, in characters.
      {R"({"id":"f","type":"text","min_length":3})", "\u00e4\u00f6", false, "too_short",
       R"({"min":3})"},
      {R"({"id":"f","type":"text","max_length":2})", "\u00e4\u00f6", false, ""},
      {R"({"id":"f","type":"textarea","max_length":2})", "abc", false, "too_long", R"({"max":2})"},
      {R"({"id":"f","type":"text","pattern":"[a-z]+|[0-9]+"})", "abc", false, ""},
      {R"({"id":"f","type":"text","pattern":"[a-z]+|[0-9]+"})", "abc1", false, "pattern"},
      {R"({"id":"f","type":"text","pattern":"[a-z"})", "abc1", false, ""},
      {R"({"id":"f","type":"email","pattern":"[a-z]+","max_length":3})", "nope", false,
       "invalid_email"},
      {R"({"id":"f","type":"email","max_length":3})", "a@b.de", false, "too_long", R"({"max":3})"},
      {R"({"id":"f","type":"date","pattern":"x"})", "2025-01-01", false, ""},
      {R"({"id":"f","type":"custom","custom":"x","value_type":"text","required":true})", nullptr,
       false, "required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.field, json::encode(c.v)));
    const Verdict got = check(fieldOf(c.field), c.v, c.invalid);
    EXPECT_EQ(got.Code, c.wantCode);
    EXPECT_EQ(json::encode(got.Params), c.wantParams);
  }
}

// A limit and an answer written with the same long decimal are the same
// number, whichever reader took each of them in.
TEST(Check, LongDecimalLimitsReadExactly) {
  for (const std::string_view limit :
       {"0.9800000000000001", "980003.0924056023", "9.999999999999999e20"}) {
    SCOPED_TRACE(limit);
    // {0} fills both limits with the same text, so just one double passes. The limit is read by
    // Parse and the answer by parseFirst; if they differed in the last bit, one of the three
    // checks would fail.
    const Field f =
        fieldOf(fmt::format(R"({{"id":"f","type":"number","min":{0},"max":{0}}})", limit));
    const value answer = json::parseFirst(limit);
    EXPECT_EQ(check(f, answer, false).Code, "");
    // The next double upwards. The second argument only gives the direction and has to lie above
    // all three limits, the largest of which is just under 1e21.
    const double above = std::nextafter(answer.as_double(), 2e21);
    EXPECT_EQ(check(f, value(above), false).Code, "too_large");
    EXPECT_EQ(check(f, value(std::nextafter(answer.as_double(), 0.0)), false).Code, "too_small");
  }
}

TEST(Check, WebAddresses) {
  struct Case {
    std::string in;
    bool valid;
  };
  const Case cases[] = {
      // Written loosely, as people do: raw letters anywhere, blanks and the
      // like after the host.
      {"http://b\u00fccher.de", true},
      {"https://b%C3%BCcher.de/%E2%82%AC", true},
      {"http://example.com/\u00e4?\u00f6=1#\u00fc", true},
      {"http://example.com/path[1]{x}|y^z`\"q\"", true},
      {"http://example.com/a?b=c&d=e#one#two", true},
      {"http://example.com/?", true},
      {"http://a.de:", true},
      {"http://127.0.0.1:8080/x", true},
      // Escapes must be complete, wherever they are.
      {"http://ex%zzample.com", false},
      {"http://ex%4gample.com", false},
      {"http://example.com%4", false},
      {"http://example.com/%zz", false},
      {"http://example.com/a?q=%", false},
      {"http://example.com/#%4", false},
      {"http://us%er@example.com", false},
      // The authority follows the grammar.
      {"http://a\\b.com", false},
      {"http://a<b>.com", false},
      {"http://[::1", false},
      {"http://[::1]x/", false},
      {"http://a.de:x", false},
      {"http://user@", false},
      {"http://:80", false},
      {"http://exam\tple.com", false},
      {"ftp://example.com", false},
      {"javascript://example.com/%0Aalert(1)", false},
      // The plain shape, host and path of letters, digits and -._~ alone,
      // and what falls just outside it.
      {"https://example.org/page", true},
      {"HTTP://EXAMPLE.ORG", true},
      {"hTTpS://a", true},
      {"http://./", true},
      {"http://-/a//b~c_d-e.f/", true},
      {"http://a.de/a b", true},
      {"http://12.de/x", true},
      {"http://1.2.3.4/x", true},
      {"http://1.2.3.4.de", false},
      {"http://1.2.3.4a", false},
      {"http://", false},
      {"https:///x", false},
      {"http:/a.de", false},
      {"http://a.de/x\x7f", false},
      {"http://a.de\\x", false},
      {"httpx://a.de", false},
  };
  const Field f = fieldOf(R"({"id":"f","type":"url"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(check(f, value(c.in), false).Code, c.valid ? "" : "invalid_url");
  }
}

// Dates, phone numbers and mail addresses are accepted exactly when their
// patterns match (and, for dates, the day exists).
TEST(Check, ShapesAsTheirPatterns) {
  struct Case {
    std::string_view type;
    // Refers to the pattern itself, not to a copy of its text, so when the pattern changes, what
    // the test expects changes with it.
    const util::LazyRE2& pattern;
    std::string_view code;
    std::vector<std::string> texts;
  };
  // The texts are near misses: a digit too many, a trailing newline, full-width digits, raw bytes
  // outside ASCII. A date such as 2025-02-30 has no place here, because it matches the pattern and
  // is refused all the same for naming no day.
  const Case cases[] = {
      {"date",
       datePattern,
       "invalid_date",
       {"2025-06-15", "1999-12-31", "2025-6-15", "2025-06-150", "12025-06-15", "2025/06/15",
        "2025-06-1x", "\uff12025-06-15", "2025-06-15\n", " 2025-06-15", "--2025-06-15"}},
      {"tel",
       telPattern,
       "invalid_tel",
       {"+49 30 1234567", "12345", "1234", "+1234", "++12345", "(030) 123/45.6-7", "     1",
        "030 1234567\n", "0301234567+", "\uff10\uff13\uff10\uff11\uff12\uff13", "12345a", "+",
        "1-2-3"}},
      {"email", emailPattern, "invalid_email", {"a@b.c",       "person1@example.org",
                                                "a@b",         "a@.b",
                                                "a@b.",        "@b.c",
                                                "a@@b.c",      "a@b@c.d",
                                                "a b@c.d",     "a\t@b.c",
                                                "a@b.c\v",     "a@b.c\n",
                                                "a@b..c",      "a.b@c.d",
                                                "a@b.c.",      "a@.",
                                                "\x7f@b.c",    "\u00e4@b.c",
                                                "a@b\u00e4.c", "a@b.\u00e4",
                                                "a@b\u00a0.c", "\u00e4@\u3000.c",
                                                "a@b.c\r",     "a@b\f.c"}},
  };
  for (const Case& c : cases) {
    const Field f = fieldOf(fmt::format(R"({{"id":"f","type":"{}"}})", c.type));
    for (const std::string& text : c.texts) {
      SCOPED_TRACE(fmt::format("{} {}", c.type, text));
      const bool matches = matchesPattern(c.pattern, text);
      EXPECT_EQ(check(f, value(text), false).Code, matches ? "" : c.code);
    }
  }
}

// Compiled patterns are shared between evaluations: checked from several
// threads at once, every verdict is still the one of the field's own pattern.
TEST(Check, PatternsSharedAcrossThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. wrong is
    // captured by reference, which holds because all threads are joined before it goes out of
    // scope.
    threads.emplace_back([t, &wrong] {
      Field f;
      f.ID = "f";
      f.Type = "text";
      for (int i = 0; i < 400; ++i) {
        // 7 and 150 share no factor, so a thread meets all 150 patterns within 150 rounds, and 400
        // rounds meet each at least twice. The offset starts the threads at 0, 13, 26 and 39, so
        // they ask for the same patterns at different moments.
        const int p = (i * 7 + t * 13) % 150;
        f.Pattern = fmt::format("p{}-[0-9]+", p);
        if (!check(f, value(fmt::format("p{}-42", p)), false).Code.empty()) ++wrong;
        // With p = 4 the text p5-42 must fail p4-[0-9]+. Together with the line before, this
        // catches a verdict taken from another field's pattern, whether it accepts too much or too
        // little.
        if (check(f, value(fmt::format("p{}-42", p + 1)), false).Code != "pattern") ++wrong;
        f.Pattern = fmt::format("p{}-[0-9", p);  // does not compile: rejects nothing
        if (!check(f, value("anything"), false).Code.empty()) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Three errors take their wording from three places: n from the form's French texts, t from the
// field's own messages, and m from the English fallback, since its text is erased below. The
// limits are filled in for {min}, and the answer "1" is turned into a number before it is compared
// with 2.5.
TEST(Evaluate, ErrorsInTheFormsLanguage) {
  Definition d = NewIn("fr");
  d.Steps[0].Fields = {fieldOf(R"({"id":"n","type":"number","key":"n","min":2.5})"),
                       fieldOf(R"({"id":"t","type":"text","key":"t","min_length":4,
                                   "messages":{"too_short":"Au moins {min} !"}})"),
                       fieldOf(R"({"id":"m","type":"text","key":"m","required":true})")};
  d.Settings.Texts.erase("required");  // falls back to English
  const Result r = d.Evaluate({{"n", "1"}, {"t", "abc"}}, {}, {});
  EXPECT_EQ(json::encode(r.Errors),
            R"([{"field":"n","code":"too_small","message":"Veuillez saisir 2.5 ou plus."},)"
            R"({"field":"t","code":"too_short","message":"Au moins 4 !"},)"
            R"({"field":"m","code":"required","message":"Please fill in this field."}])");
}

TEST(Evaluate, ClashingKeysLaterFieldWins) {
  const Definition d = Parse(R"({"steps":[{"id":"s","fields":[
    {"id":"a","type":"text","key":"a"},{"id":"ab","type":"text","key":"a.b"},
    {"id":"z","type":"text","key":"address.zip"},{"id":"c","type":"text","key":"address.city"}]}]})");
  const Result r = d.Evaluate({{"a", "x"}, {"ab", "y"}, {"z", "1"}, {"c", "B"}}, {}, {});
  // a first stores "x", then a.b needs an object there and replaces it, so "x" is lost. zip and
  // city share one object without a clash.
  EXPECT_EQ(json::encode(r.Data), R"({"a":{"b":"y"},"address":{"city":"B","zip":"1"}})");
}

// The data is built as setPath would build it field by field in form order,
// also where groups are split up, keys clash both ways, a key starts with a
// dot, and two fields share an id (both store the answer; parsing refuses
// such a definition, a definition built in code may have one).
TEST(Evaluate, DataAsPathsInFormOrder) {
  Definition d = Parse(R"({"steps":[{"id":"step","fields":[
    {"id":"a","type":"text","key":"g.x"},{"id":"b","type":"text","key":"h.y"},
    {"id":"c","type":"text","key":"g.z"},{"id":"d","type":"text","key":"g"},
    {"id":"e","type":"text","key":"g.w"},{"id":"f","type":"text","key":".v"},
    {"id":"v","type":"text","key":"v"},{"id":"m","type":"hidden","key":"meta.src"},
    {"id":"s","type":"text","key":"same.one"}]}]})");
  Field twin = d.Steps[0].Fields.back();
  twin.Key = "same.two";
  d.Steps[0].Fields.push_back(twin);
  // Both twins must end up with this text. If it were moved out for same.one instead of copied,
  // nothing would be left for same.two.
  const std::string shared = "an answer long enough to live outside the value itself";
  const Result r = d.Evaluate({{"a", "1"},
                               {"b", "2"},
                               {"c", "3"},
                               {"d", "4"},
                               {"e", "5"},
                               {"f", "6"},
                               {"v", "7"},
                               {"s", value(shared)}},
                              {}, {{"meta.src", "ad"}});
  // Traced for g: x is 1 and z is 3, then the key g replaces the object with "4", and g.w replaces
  // that with a new object holding just w. The key .v splits into an empty name and v, so it does
  // not meet the plain key v.
  EXPECT_EQ(json::encode(r.Data), fmt::format(R"({{"":{{"v":"6"}},"g":{{"w":"5"}},"h":{{"y":"2"}},)"
                                              R"("same":{{"one":"{0}","two":"{0}"}},"v":"7"}})",
                                              shared));
  EXPECT_EQ(json::encode(r.Hidden), R"({"meta":{"src":"ad"}})");
}

// ---- helpers ----

TEST(Helpers, FmtNum) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Numbers are written without an exponent however large or small, 1e-7 as 0.0000001, and with no
  // more digits than needed, 0.1 as 0.1.
  const Case cases[] = {
      {5, "5"},       {2.5, "2.5"},        {0.00001, "0.00001"}, {1e21, "1000000000000000000000"},
      {-0.5, "-0.5"}, {1e-7, "0.0000001"}, {0.1, "0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fmtNum(c.in), c.want);
  }
}

TEST(Helpers, AcceptOK) {
  struct Case {
    std::string_view accept, name, type;
    bool want;
  };
  const Case cases[] = {
      {".PDF,image/*", "Report.pdf", "", true},
      {".PDF,image/*", "x", "image/png", true},
      {".PDF,image/*", "notes.txt", "text/plain", false},
      {" , .txt ,", "A.TXT", "", true},
      {"application/pdf", "a", "APPLICATION/PDF", true},
      {"application/pdf", "a", "application/pdfx", false},
      {"image/*", "a", "image", false},
      {"", "a.pdf", "application/pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.accept, c.name, c.type));
    EXPECT_EQ(AcceptOK(c.accept, c.name, c.type), c.want);
  }
}

TEST(Helpers, Paths) {
  object o;
  setPath(o, "a.b.c", 1);
  setPath(o, "a.d", "x");
  setPath(o, "s", "v");
  setPath(o, "s.t", 2);  // a value on the way is replaced by an object
  EXPECT_EQ(json::encode(o), R"({"a":{"b":{"c":1},"d":"x"},"s":{"t":2}})");
  // Setting a path to null keeps the member but drops the whole object that was there, b and d
  // included.
  setPath(o, "a", nullptr);
  EXPECT_EQ(json::encode(o), R"({"a":null,"s":{"t":2}})");

  const object data = boost::json::parse(R"({"a":{"b":null,"c":1},"x":5})").as_object();
  // A stored null gives a pointer to a null value, a missing member gives nullptr. ASSERT is
  // needed because the next line follows the pointer.
  ASSERT_NE(GetPath(data, "a.b"), nullptr);
  EXPECT_TRUE(GetPath(data, "a.b")->is_null());
  EXPECT_EQ(GetPath(data, "a.c")->as_int64(), 1);
  EXPECT_EQ(GetPath(data, "a.z"), nullptr);
  // x holds the number 5, so the path cannot go on into it; that counts as missing, not as an
  // error.
  EXPECT_EQ(GetPath(data, "x.y"), nullptr);
  EXPECT_EQ(GetPath(data, "q.y"), nullptr);
}

TEST(Helpers, AnswersOfAndColumns) {
  const Definition d = Parse(R"({"steps":[{"id":"s","fields":[
    {"id":"fa","type":"text","key":"a"},{"id":"fb","type":"number","key":"b"},
    {"id":"fc","type":"yesno","key":"c"},{"id":"fd","type":"checkboxes","key":"d"},
    {"id":"fe","type":"text","key":"g.e"},{"id":"ff","type":"file","key":"f"},
    {"id":"fh","type":"hidden","key":"h"},{"id":"fx","type":"html"},
    {"id":"fn","type":"text"},{"id":"fm","type":"text","key":"missing"}]}]})");
  const object data = boost::json::parse(
                          R"({"a":"","b":0,"c":false,"d":[],"g":{"e":"x"},
                              "f":{"name":"n"},"h":"hid"})")
                          .as_object();
  // AnswersOf goes back from stored data to answers by field id, so the nested g.e becomes fe. 0
  // is kept, while the empty text, false, the empty list, the file and the hidden value are left
  // out.
  EXPECT_EQ(json::encode(d.AnswersOf(data)), R"({"fb":0,"fe":"x"})");
  const auto [dataKeys, hiddenKeys] = d.Columns();
  // Columns go by the definition alone, in form order, so missing is listed although the data has
  // no such member. The HTML block and the field without a key give no column, and hidden keys are
  // kept apart.
  EXPECT_EQ(dataKeys, (std::vector<std::string>{"a", "b", "c", "d", "g.e", "f", "missing"}));
  EXPECT_EQ(hiddenKeys, (std::vector<std::string>{"h"}));
}

}  // namespace
}  // namespace velmora::forms
