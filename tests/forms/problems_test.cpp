/*
 * Pins down the problems reported for a form definition, to the exact JSON text of the list:
 * codes, messages, places, parameters and order. The usual path is definition text, Parse,
 * Problems(), json::encode and a comparison of strings, so a changed word or two swapped problems
 * fail a row. Where the order is open, or just the presence of a problem counts, the tests look at
 * the Problem objects instead. A last test takes definitions and wanted lists from a JSON fixture
 * and compares parsed values.
 */
#include "forms/problems.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "forms/forms_testing.hpp"
#include "json/writer.hpp"

namespace velmora::forms {
namespace {

// A definition with one step "s" holding the given fields, plus any further
// top-level members.
std::string withFields(std::string_view fields, std::string_view more = "") {
  // Doubled braces come out of fmt as single ones, and braces inside the arguments are left alone:
  // fields F with no more gives {"steps":[{"id":"s","fields":[F]}]}. What is passed as more lands
  // right behind the steps array, so it has to bring its own leading comma.
  return fmt::format(R"({{"steps":[{{"id":"s","fields":[{}]}}]{}}})", fields, more);
}

// An empty list comes back as "[]", and members without content do not appear: a problem with a
// jump has a step but no field and no params.
std::string problemsOf(std::string_view definition) {
  return json::encode(Parse(definition).Problems());
}

// The rows hold rules at their edges: a minimum of 5 with a maximum of 5 passes, 6 with 5 does
// not. Of two equal keys the later field gets the problem. Hidden fields need a key like the
// others, an HTML block needs none.
TEST(Problems, Fields) {
  struct Case {
    std::string_view name;
    std::string def;
    std::string_view want;
  };
  // Some rows hinge on details. Option values are trimmed first, so "x" and " x " are one value
  // and two blanks are no value. The earliest date 2026-1-5 counts as after 2026-01-10, since as
  // text "1" sorts behind "0" at the month. In the single layout the HTML block and the hidden
  // field are not questions, so q1 is the first and q2 the one too many.
  const Case cases[] = {
      {"only an HTML block", withFields(R"({"id":"h","type":"html"})"), "[]"},
      {"no fields", R"({"steps":[{"id":"a"},{"id":"b"}]})",
       R"([{"code":"form.fieldsRequired","error":"the form has no fields"}])"},
      {"no key", withFields(R"({"id":"f","type":"text","label":"Name"})"),
       R"([{"code":"form.keyRequired","error":"field has no key","field":"f","step":"s",)"
       R"("params":{"label":"Name"}}])"},
      {"a hidden field needs a key too", withFields(R"({"id":"f","type":"hidden"})"),
       R"([{"code":"form.keyRequired","error":"field has no key","field":"f","step":"s",)"
       R"("params":{"label":""}}])"},
      {"key of 65 letters",
       withFields(fmt::format(R"({{"id":"f","type":"text","key":"{}"}})", std::string(65, 'k'))),
       R"([{"code":"form.keyInvalid","error":"key \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\" is not allowed",)"
       R"("field":"f","step":"s","params":{"key":"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"}}])"},
      {"key starting with a digit", withFields(R"({"id":"f","type":"text","key":"1a"})"),
       R"([{"code":"form.keyInvalid","error":"key \"1a\" is not allowed","field":"f","step":"s",)"
       R"("params":{"key":"1a"}}])"},
      {"valid keys", withFields(R"({"id":"f","type":"text","key":"_a-b.c_d"})"), "[]"},
      {"duplicate key on the later field",
       withFields(
           R"({"id":"f","type":"email","key":"email"},{"id":"g","type":"text","key":"email"})"),
       R"([{"code":"form.keyDuplicate","error":"key \"email\" is used twice","field":"g",)"
       R"("step":"s","params":{"key":"email"}}])"},
      {"choice without options", withFields(R"({"id":"f","type":"radio","key":"r","label":"R"})"),
       R"([{"code":"form.optionsRequired","error":"choice field has no options","field":"f",)"
       R"("step":"s","params":{"label":"R"}}])"},
      {"options trimmed before comparing",
       withFields(R"({"id":"f","type":"select","key":"r","options":[
         {"value":"x","label":"X"},{"value":" x ","label":"X2"},{"value":"  ","label":"Blank"}]})"),
       R"([{"code":"form.optionValueDuplicate","error":"option value \"x\" is used twice",)"
       R"("field":"f","step":"s","params":{"value":"x"}},)"
       R"({"code":"form.optionValueRequired","error":"option has no value","field":"f",)"
       R"("step":"s","params":{"option":"Blank"}}])"},
      {"option values may repeat across fields",
       withFields(R"({"id":"f","type":"radio","key":"a","options":[{"value":"x"}]},
                     {"id":"g","type":"checkboxes","key":"b","options":[{"value":"x"}]})"),
       "[]"},
      {"min equal to max", withFields(R"({"id":"f","type":"number","key":"n","min":5,"max":5})"),
       "[]"},
      {"ranges", withFields(R"({"id":"f","type":"number","key":"n","label":"N","min":6,"max":5},
                     {"id":"g","type":"text","key":"t","label":"T","min_length":3,"max_length":2},
                     {"id":"d","type":"date","key":"d","label":"D","min_date":"2026-1-5",
                      "max_date":"2026-01-10"})"),
       R"([{"code":"form.rangeInvalid","error":"minimum is larger than maximum","field":"f",)"
       R"("step":"s","params":{"label":"N"}},)"
       R"({"code":"form.rangeInvalid","error":"minimum length is larger than maximum length",)"
       R"("field":"g","step":"s","params":{"label":"T"}},)"
       R"({"code":"form.rangeInvalid","error":"earliest date is after latest date","field":"d",)"
       R"("step":"s","params":{"label":"D"}}])"},
      {"patterns", withFields(R"({"id":"f","type":"text","key":"a","label":"A","pattern":"[a-"},
                     {"id":"g","type":"text","key":"b","pattern":"a|b"})"),
       R"([{"code":"form.patternInvalid","error":"pattern is not a valid regular expression",)"
       R"("field":"f","step":"s","params":{"label":"A"}}])"},
      {"single layout: one question per step",
       withFields(R"({"id":"h","type":"html"},{"id":"x","type":"hidden","key":"x"},
                     {"id":"q1","type":"text","key":"q1"},{"id":"q2","type":"text","key":"q2","label":"Q2"})",
                  R"(,"settings":{"layout":"single"})"),
       R"([{"code":"form.singleOneQuestion","error":"only one question per screen in this layout",)"
       R"("field":"q2","step":"s","params":{"label":"Q2"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problemsOf(c.def), c.want);
  }
}

// A dotted key is a path: address.zip is the member zip of an object address, so address cannot
// hold a plain answer as well. The problem sits on the field with the shorter key and names the
// longer one as other, even when the two fields are in different steps.
TEST(Problems, KeyConflicts) {
  EXPECT_EQ(
      problemsOf(R"({"steps":[{"id":"s1","fields":[{"id":"f","type":"text","key":"address"}]},
    {"id":"s2","fields":[{"id":"g","type":"text","key":"address.zip"}]}]})"),
      R"([{"code":"form.keyConflict","error":"key \"address\" conflicts with \"address.zip\"",)"
      R"("field":"f","step":"s1","params":{"key":"address","other":"address.zip"}}])");

  // Three keys on one line give three conflicts, in no fixed order.
  const Definition d = Parse(withFields(R"({"id":"a","type":"text","key":"a"},
    {"id":"ab","type":"text","key":"a.b"},{"id":"abc","type":"text","key":"a.b.c"})"));
  // A multiset takes the problems in whatever order they come, yet still shows one reported twice,
  // which a plain set would swallow.
  std::multiset<std::string> got;
  for (const Problem& p : d.Problems()) {
    EXPECT_EQ(p.Code, "form.keyConflict");
    got.insert(fmt::format("{} {} {}", p.Field, std::string_view(p.Params.at("key").as_string()),
                           std::string_view(p.Params.at("other").as_string())));
  }
  // A key clashes with each longer one on its path, not just with the next: a with a.b, a with
  // a.b.c, and a.b with a.b.c, so 3 x 2 / 2 = 3 pairs.
  EXPECT_EQ(got, (std::multiset<std::string>{"a a a.b", "a a a.b.c", "ab a.b a.b.c"}));
}

// Conditions and jumps are checked against the position of what they name. The condition of a
// field or step may look at earlier answers only, while a jump may also look at fields of its own
// step. The second table leaves positions aside and asks which operator fits which field type.
TEST(Problems, Logic) {
  // s1: a text, a number, an HTML block, a custom object and a custom number;
  // s2 and s3 refer back to them.
  constexpr std::string_view fields =
      R"({"id":"t","type":"text","key":"t","label":"T"},
         {"id":"n","type":"number","key":"n","label":"N"},
         {"id":"h","type":"html"},
         {"id":"o","type":"custom","key":"o","label":"O","custom":"map","value_type":"object"},
         {"id":"c","type":"custom","key":"c","label":"C","custom":"num","value_type":"number"})";
  struct Case {
    std::string_view name;
    // Both texts are pasted into the definition below. s1more follows the closed fields array, so
    // it is empty or starts with a comma; s2 follows a comma already written, so it must hold at
    // least one member, even if that is an empty fields array.
    std::string s1more, s2;  // more members of step s1; step s2's members
    std::string_view want;
  };
  // A problem's field is the one that carries the rule, while params.label belongs to the field
  // the rule refers to: x naming y gives field x with label Y. Of the seven jump targets four are
  // reported: s1 and s2 itself are not later, end:gone and nowhere do not exist.
  const Case cases[] = {
      {"fitting rules", "",
       R"("show_if":{"rules":[{"field":"t","op":"contains","value":"x"},
          {"field":"c","op":"gt","value":1},{"field":"o","op":"not_empty"}]})",
       "[]"},
      {"a step's condition on a field of its own step", "",
       R"("show_if":{"rules":[{"field":"x","op":"empty"}]},"fields":[{"id":"x","type":"text","key":"x","label":"X"}])",
       R"([{"code":"form.logicFieldOrder","error":"a rule may only refer to earlier answers",)"
       R"("step":"s2","params":{"label":"X"}}])"},
      {"a jump may refer to its own step", "",
       R"("fields":[{"id":"x","type":"text","key":"x"}],
          "jumps":[{"if":{"rules":[{"field":"x","op":"empty"}]},"to":"s3"}])",
       "[]"},
      {"a field may not refer to itself or a later field", "",
       R"("fields":[{"id":"x","type":"text","key":"x","label":"X",
          "show_if":{"rules":[{"field":"x","op":"empty"},{"field":"y","op":"empty"},{"field":"t","op":"empty"}]}},
          {"id":"y","type":"text","key":"y","label":"Y"}])",
       R"([{"code":"form.logicFieldOrder","error":"a rule may only refer to earlier answers",)"
       R"("field":"x","step":"s2","params":{"label":"X"}},)"
       R"({"code":"form.logicFieldOrder","error":"a rule may only refer to earlier answers",)"
       R"("field":"x","step":"s2","params":{"label":"Y"}}])"},
      {"missing field, HTML block, unfitting operators", "",
       R"("show_if":{"rules":[{"field":"gone","op":"eq","value":"x"},{"field":"h","op":"empty"},
          {"field":"n","op":"contains","value":"1"},{"field":"o","op":"eq","value":"x"}]})",
       R"([{"code":"form.logicFieldMissing","error":"a rule refers to a field that no longer exists","step":"s2"},)"
       R"({"code":"form.logicFieldNoValue","error":"a rule refers to an HTML block, which has no answer","step":"s2"},)"
       R"({"code":"form.logicOpInvalid","error":"comparison \"contains\" does not fit the field type \"number\"",)"
       R"("step":"s2","params":{"label":"N","op":"contains"}},)"
       R"({"code":"form.logicOpInvalid","error":"comparison \"eq\" does not fit the field type \"custom\"",)"
       R"("step":"s2","params":{"label":"O","op":"eq"}}])"},
      {"jump targets", "",
       R"("jumps":[{"if":{},"to":"s1"},{"if":{},"to":"s2"},{"if":{},"to":"end:gone"},
          {"if":{},"to":"nowhere"},{"if":{},"to":"end"},{"if":{},"to":"s3"},{"if":{},"to":"end:vip"}])",
       R"([{"code":"form.jumpBackwards","error":"a jump may only lead to a later step","step":"s2"},)"
       R"({"code":"form.jumpBackwards","error":"a jump may only lead to a later step","step":"s2"},)"
       R"({"code":"form.jumpEndMissing","error":"a jump leads to an ending that no longer exists","step":"s2"},)"
       R"({"code":"form.jumpTargetMissing","error":"a jump leads to a step that no longer exists","step":"s2"}])"},
      {"a step's jump rules before its targets, before its fields",
       R"(,"jumps":[{"if":{"rules":[{"field":"z","op":"empty"}]},"to":"s1"}])", R"("fields":[])",
       R"([{"code":"form.logicFieldMissing","error":"a rule refers to a field that no longer exists","step":"s1"},)"
       R"({"code":"form.jumpBackwards","error":"a jump may only lead to a later step","step":"s1"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed frame around a row: s3 is there as a later step to jump to and vip as an existing
    // ending. s3 has no fields, which is no problem as long as another step has some.
    const std::string def =
        fmt::format(R"({{"steps":[{{"id":"s1","fields":[{}]{}}},{{"id":"s2",{}}},{{"id":"s3"}}],)"
                    R"("ends":[{{"id":"vip"}}]}})",
                    fields, c.s1more, c.s2);
    EXPECT_EQ(problemsOf(def), c.want);
  }

  // Operators by field type.
  struct OpCase {
    std::string_view field, op;
    // True when the definition has no problem at all, not merely no unfit operator. So the choice
    // rows carry an option; without one, form.optionsRequired would be reported and spoil the
    // result.
    bool ok;
  };
  // What fits depends on the kind of value: several choices take contains but not eq, and a date
  // can be ordered but not searched. A custom field goes by its value_type, so a custom list takes
  // contains as checkboxes do.
  const OpCase ops[] = {
      {R"("type":"hidden")", "contains", true},
      {R"("type":"date")", "gt", true},
      {R"("type":"date")", "contains", false},
      {R"("type":"select","options":[{"value":"a"}])", "gt", false},
      {R"("type":"radio","options":[{"value":"a"}])", "neq", true},
      {R"("type":"checkboxes","options":[{"value":"a"}])", "eq", false},
      {R"("type":"checkboxes","options":[{"value":"a"}])", "contains", true},
      {R"("type":"yesno")", "neq", false},
      {R"("type":"checkbox")", "eq", true},
      {R"("type":"checkbox")", "empty", false},
      {R"("type":"file")", "not_empty", true},
      {R"("type":"file")", "eq", false},
      {R"("type":"rating")", "lt", true},
      {R"("type":"custom","custom":"c","value_type":"boolean")", "eq", true},
      {R"("type":"custom","custom":"c","value_type":"boolean")", "neq", false},
      {R"("type":"custom","custom":"c","value_type":"list")", "contains", true},
      {R"("type":"custom","custom":"c","value_type":"text")", "not_contains", true},
  };
  for (const auto& c : ops) {
    SCOPED_TRACE(fmt::format("{} {}", c.field, c.op));
    const Definition d =
        Parse(fmt::format(R"({{"steps":[{{"id":"s1","fields":[{{"id":"f","key":"f",{}}}]}},)"
                          R"({{"id":"s2","show_if":{{"rules":[{{"field":"f","op":"{}"}}]}}}}]}})",
                          c.field, c.op));
    const auto problems = d.Problems();
    // The list is printed on failure, since the flag alone would not tell which problem turned up.
    EXPECT_EQ(problems.empty(), c.ok) << json::encode(problems);
  }
}

// In the long definition ending e1 gives two problems, first for discarding in a poll, then for a
// redirect without an address, so the problems of one ending stay together. e3 has an ftp address
// like e2 but is not reported, because its mode is message.
TEST(Problems, EndingsAndOrder) {
  EXPECT_EQ(problemsOf(withFields(R"({"id":"f","type":"text","key":"k"})",
                                  R"(,"thanks":{"mode":"redirect","url":"http://x.org"})")),
            "[]");
  // The whole list in its order: fields, key conflicts, no-fields (absent
  // here), logic, the thank-you page, then each ending.
  EXPECT_EQ(
      problemsOf(R"({"settings":{"usage":"poll"},"steps":[
        {"id":"s1","fields":[{"id":"f","type":"text","key":"a.b","show_if":{"rules":[{"field":"f","op":"empty"}]}},
                             {"id":"g","type":"text","key":"a"}],
         "jumps":[{"if":{},"to":"s1"}]}],
        "thanks":{"mode":"redirect","url":"example.org"},
        "ends":[{"id":"e1","name":"Gone","discard":true,"mode":"redirect"},
                {"id":"e2","mode":"redirect","url":"ftp://x"},
                {"id":"e3","mode":"message","url":"ftp://x"}]})"),
      R"([{"code":"form.keyConflict","error":"key \"a\" conflicts with \"a.b\"","field":"g","step":"s1",)"
      R"("params":{"key":"a","other":"a.b"}},)"
      R"({"code":"form.jumpBackwards","error":"a jump may only lead to a later step","step":"s1"},)"
      R"({"code":"form.logicFieldOrder","error":"a rule may only refer to earlier answers","field":"f",)"
      R"("step":"s1","params":{"label":""}},)"
      R"({"code":"form.thanksURLInvalid","error":"redirect needs a web address starting with https://"},)"
      R"({"code":"form.pollDiscardEnd","error":"forms used in date findings cannot have endings that discard the submission",)"
      R"("end":"e1","params":{"name":"Gone"}},)"
      R"({"code":"form.endURLInvalid","error":"redirect needs a web address starting with https://",)"
      R"("end":"e1","params":{"name":"Gone"}},)"
      R"({"code":"form.endURLInvalid","error":"redirect needs a web address starting with https://",)"
      R"("end":"e2","params":{"name":""}}])");
}

// The admin's editor checks drafts in the browser by the same cases.
TEST(Problems, SharedCorpus) {
  const auto doc = boost::json::parse(testing::readFile(testing::fixtures() / "problems.json"));
  for (const auto& c : doc.at("cases").as_array()) {
    SCOPED_TRACE(std::string(c.at("name").as_string()));
    const std::string def = json::encode(c.at("definition"));
    // Compared as parsed values, where the order of members does not count, unlike in the tables
    // above; the order of the problems still does.
    EXPECT_EQ(boost::json::parse(problemsOf(def)), c.at("want"));
  }
}

}  // namespace
}  // namespace velmora::forms
