// The form definition model: the document that describes a form (settings,
// steps with their fields, conditions, jumps, endings), its JSON shape, the
// package's vocabulary tables, the small operations on the model, and `Parse`
// and `Clean`, which bring any definition into its normal form or refuse it.
// Visitor texts live in texts_i18n; conditions, navigation and evaluation of
// answers build on this model in their own files.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/record.hpp"
#include "util/lazy_re2.hpp"

namespace velmora::forms {

/// Visitor texts by text key (form-wide texts, step texts, field messages).
using TextMap = std::map<std::string, std::string, std::less<>>;

/// One comparison rule of a condition.
struct Rule {
  std::string Field;         ///< id of the field whose answer is tested
  std::string Op;            ///< one of `operators`
  boost::json::value Value;  ///< text, number, true/false; null when absent
};

/// A set of rules that must all hold ("" / "all") or of which one must hold
/// ("any").
struct Condition {
  std::string Match;
  std::vector<Rule> Rules;

  /// Brings the condition into its normal form; throws the first coded
  /// refusal. Used by `Clean`.
  void clean();
};

/// Where to go after a step when the condition holds.
struct Jump {
  Condition If;
  std::string To;  ///< a later step id, "end", or "end:" + an ending id
};

/// One choice of a choice field.
struct Option {
  std::string Value;
  std::string Label;
  std::int64_t Image = 0;  ///< id of a library image; 0 = none
};

/// One field of a step. Members a type does not use are emptied by `Clean`.
struct Field {
  std::string ID;
  std::string Type;
  std::string Key;
  std::string Label;
  std::string Help;
  std::string Placeholder;
  bool Required = false;
  boost::json::value Default;  ///< any JSON value; null when absent
  std::vector<Option> Options;
  std::string Display;
  std::optional<double> Min;
  std::optional<double> Max;
  std::optional<double> Step;
  std::string MinDate;
  std::string MaxDate;
  std::optional<std::int64_t> MinLength;
  std::optional<std::int64_t> MaxLength;
  std::string Pattern;
  std::string Accept;
  std::optional<double> MaxSizeMB;
  std::string HTML;
  TextMap Messages;
  std::optional<Condition> ShowIf;
  std::string Prefill;
  std::string Custom;
  std::string ValueType;
  boost::json::object Config;

  /// Checks the field's texts, messages, condition and options, empties
  /// what its type does not use and checks what it keeps; throws the first
  /// coded refusal. Used by `Clean` after the field's id was checked.
  void clean();
};

/// One screen of the form.
struct Step {
  std::string ID;
  std::string Name;
  std::string Title;
  TextMap Texts;  ///< "next", "back" and "submit" only
  std::optional<Condition> ShowIf;
  std::vector<Jump> Jumps;
  std::vector<Field> Fields;
};

/// The standard ending, and the ending part of every `End`.
struct Thanks {
  std::string Mode;  ///< "message" or "redirect"
  std::string Title;
  std::string Text;
  std::string URL;

  /// The mode is not "redirect", or the address starts with "https://" or
  /// "http://".
  bool redirectOK() const;

  /// Fills in the default mode and checks mode and lengths; throws the first
  /// coded refusal.
  void clean();
};

/// An alternative ending. Its `Thanks` members stand in the ending's own
/// JSON object.
struct End {
  std::string ID;
  std::string Name;
  forms::Thanks Thanks;
  bool Discard = false;

  /// `redirectOK` of the ending's `Thanks` members.
  bool redirectOK() const { return Thanks.redirectOK(); }
};

/// Form-wide settings.
struct Settings {
  std::string Layout;  ///< "steps" or "single"
  std::int64_t Theme = 0;
  bool Partial = false;
  bool ResumeDevice = false;
  bool ResumeLink = false;
  std::int64_t MaxSubmissions = 0;
  bool ShowRemaining = false;
  TextMap Texts;
  std::string Usage;  ///< "" or "poll"

  /// The form is only used as the attached form of a date finding or booking.
  bool PollOnly() const { return Usage == "poll"; }
  /// Partial saves are on and visitors may continue on the device or by link.
  bool Resumable() const { return Partial && (ResumeDevice || ResumeLink); }
};

struct FileInfo;
struct Problem;
struct Result;
struct Walked;
struct Destination;

/// Raw answers by field id, as a visitor's page sends them.
using Answers = std::map<std::string, boost::json::value, std::less<>>;
/// The files received for file fields, by field id.
using FileMap = std::map<std::string, FileInfo, std::less<>>;
/// The values of hidden fields by field key, as the page took them from its
/// address.
using HiddenValues = std::map<std::string, std::string, std::less<>>;

/// The whole document that describes a form.
struct Definition {
  forms::Settings Settings;
  std::vector<forms::Step> Steps;
  forms::Thanks Thanks;
  std::vector<End> Ends;

  /// Number of fields of all steps that are not "html" (hidden ones count).
  int FieldCount() const;
  /// The first ending with this id, or nullptr.
  const End* EndByID(std::string_view id) const;
  /// The id of the step that holds the field, or "".
  std::string stepOf(std::string_view fieldID) const;

  /// Brings the definition into its normal form in place; throws the first
  /// coded refusal ("form." + name). Normalisations made before a refusal
  /// stay in the object.
  void Clean();

  /// The visitor text `key` resolved for a field and step (either may be
  /// null): the field's messages, then the step's texts, then the form's,
  /// then the English default; "{name}" placeholders replaced by `params`
  /// (integers in decimal, texts unchanged). Defined in texts_i18n.cpp.
  std::string Text(std::string_view key, const Field* field, const forms::Step* step,
                   const boost::json::object& params = {}) const;

  // Conditions and step navigation, defined in logic.cpp (see logic.hpp).

  /// The first step at or after `from` whose condition holds, or -1.
  int firstVisible(int from, const Answers& answers) const;
  /// Where a visitor goes after the existing step `i`.
  Destination next(int i, const Answers& answers) const;
  /// The step part of `next`: a step index or -1.
  int NextStep(int i, const Answers& answers) const;
  /// The ending part of `next`: an ending id, "" for none.
  std::string EndAfter(int i, const Answers& answers) const;
  /// Walks the visible path up to the step `upTo` (-1: the whole form).
  Walked WalkTo(const Answers& answers, int upTo) const;
  /// `WalkTo` for the whole form.
  Walked Walk(const Answers& answers) const;
  /// The path of `Walk`: step indexes in the order visited.
  std::vector<int> Path(const Answers& answers) const;

  // Evaluation of answers, defined in submit.cpp (see submit.hpp).

  /// Validates the answers along the visible path up to the step `upTo`
  /// (-1: the whole form) and builds the submission data.
  Result EvaluateUpTo(const Answers& answers, const FileMap& files, const HiddenValues& hidden,
                      int upTo) const;
  /// `EvaluateUpTo` for the whole form.
  Result Evaluate(const Answers& answers, const FileMap& files, const HiddenValues& hidden) const;
  /// The answers by field id of a resumed visit, read from stored data.
  Answers AnswersOf(const boost::json::object& data) const;
  /// The data keys and the hidden keys, in form order.
  std::pair<std::vector<std::string>, std::vector<std::string>> Columns() const;

  // Publish problems, defined in problems.cpp (see problems.hpp).

  /// Everything that blocks publishing, in a fixed order; empty when none.
  std::vector<Problem> Problems() const;
  /// The problems of rules and jump targets, a part of `Problems`.
  std::vector<Problem> logicProblems() const;
};

/// Reads a definition from JSON bytes and cleans it; throws the first coded
/// refusal ("form.tooLarge", "form.definitionInvalid", or one of `Clean`).
Definition Parse(std::string_view bytes);

/// Largest definition `Parse` reads, in bytes.
inline constexpr std::size_t kMaxDefinitionBytes = 1 << 20;

// ---- records the engine hands back ----

/// The file received for a file field.
struct FileInfo {
  std::string Name;
  std::int64_t Size = 0;
  std::string Type;
};

/// One rejected answer: the visitor text key that names the failure and that
/// text resolved for the field.
struct FieldError {
  std::string Field;
  std::string Code;
  std::string Message;
};

/// One thing that blocks publishing.
struct Problem {
  std::string Code;
  std::string Error;
  std::string Field;
  std::string Step;
  std::string End;
  boost::json::object Params;
};

/// The outcome of evaluating answers (not written as JSON).
///
/// `Data` and `Hidden` are built in one shared block of memory that goes back
/// in one piece when the last value made from it is gone (a copy of them
/// keeps the block's storage, and the block serves one thread at a time):
/// read or encode them, or move them into the caller's own objects, rather
/// than keeping or sharing them.
struct Result {
  boost::json::object Data;     ///< submission data by key, dotted keys nested
  boost::json::object Hidden;   ///< hidden fields' values by key, nested the same way
  std::set<std::string> Files;  ///< ids of the file fields that carry a file
  std::vector<FieldError> Errors;
  bool Reached = false;
  std::string End;  ///< alternative ending reached; "" for the standard one
  bool Discard = false;
};

// ---- JSON field tables ----

constexpr auto jsonFields(const Rule*) {
  return std::tuple{json::field("field", &Rule::Field), json::field("op", &Rule::Op),
                    json::field("value", &Rule::Value, json::omitEmpty)};
}
constexpr auto jsonFields(const Condition*) {
  return std::tuple{json::field("match", &Condition::Match, json::omitEmpty),
                    json::field("rules", &Condition::Rules)};
}
constexpr auto jsonFields(const Jump*) {
  return std::tuple{json::field("if", &Jump::If), json::field("to", &Jump::To)};
}
constexpr auto jsonFields(const Option*) {
  return std::tuple{json::field("value", &Option::Value), json::field("label", &Option::Label),
                    json::field("image", &Option::Image, json::omitEmpty)};
}
constexpr auto jsonFields(const Field*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("id", &Field::ID),
                    field("type", &Field::Type),
                    field("key", &Field::Key, omitEmpty),
                    field("label", &Field::Label, omitEmpty),
                    field("help", &Field::Help, omitEmpty),
                    field("placeholder", &Field::Placeholder, omitEmpty),
                    field("required", &Field::Required, omitEmpty),
                    field("default", &Field::Default, omitEmpty),
                    field("options", &Field::Options, omitEmpty),
                    field("display", &Field::Display, omitEmpty),
                    field("min", &Field::Min, omitEmpty),
                    field("max", &Field::Max, omitEmpty),
                    field("step", &Field::Step, omitEmpty),
                    field("min_date", &Field::MinDate, omitEmpty),
                    field("max_date", &Field::MaxDate, omitEmpty),
                    field("min_length", &Field::MinLength, omitEmpty),
                    field("max_length", &Field::MaxLength, omitEmpty),
                    field("pattern", &Field::Pattern, omitEmpty),
                    field("accept", &Field::Accept, omitEmpty),
                    field("max_size_mb", &Field::MaxSizeMB, omitEmpty),
                    field("html", &Field::HTML, omitEmpty),
                    field("messages", &Field::Messages, omitEmpty),
                    field("show_if", &Field::ShowIf, omitEmpty),
                    field("prefill", &Field::Prefill, omitEmpty),
                    field("custom", &Field::Custom, omitEmpty),
                    field("value_type", &Field::ValueType, omitEmpty),
                    field("config", &Field::Config, omitEmpty)};
}
constexpr auto jsonFields(const Step*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("id", &Step::ID),
                    field("name", &Step::Name, omitEmpty),
                    field("title", &Step::Title, omitEmpty),
                    field("texts", &Step::Texts, omitEmpty),
                    field("show_if", &Step::ShowIf, omitEmpty),
                    field("jumps", &Step::Jumps, omitEmpty),
                    field("fields", &Step::Fields)};
}
constexpr auto jsonFields(const Thanks*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("mode", &Thanks::Mode), field("title", &Thanks::Title, omitEmpty),
                    field("text", &Thanks::Text, omitEmpty), field("url", &Thanks::URL, omitEmpty)};
}
constexpr auto jsonFields(const End*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("id", &End::ID), field("name", &End::Name, omitEmpty),
                    json::embed(&End::Thanks), field("discard", &End::Discard, omitEmpty)};
}
constexpr auto jsonFields(const Settings*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("layout", &Settings::Layout),
                    field("theme", &Settings::Theme, omitEmpty),
                    field("partial", &Settings::Partial, omitEmpty),
                    field("resume_device", &Settings::ResumeDevice, omitEmpty),
                    field("resume_link", &Settings::ResumeLink, omitEmpty),
                    field("max_submissions", &Settings::MaxSubmissions, omitEmpty),
                    field("show_remaining", &Settings::ShowRemaining, omitEmpty),
                    field("texts", &Settings::Texts, omitEmpty),
                    field("usage", &Settings::Usage, omitEmpty)};
}
constexpr auto jsonFields(const Definition*) {
  using json::field;
  return std::tuple{field("settings", &Definition::Settings), field("steps", &Definition::Steps),
                    field("thanks", &Definition::Thanks),
                    field("ends", &Definition::Ends, json::omitEmpty)};
}
constexpr auto jsonFields(const FileInfo*) {
  return std::tuple{json::field("name", &FileInfo::Name), json::field("size", &FileInfo::Size),
                    json::field("type", &FileInfo::Type, json::omitEmpty)};
}
constexpr auto jsonFields(const FieldError*) {
  return std::tuple{json::field("field", &FieldError::Field),
                    json::field("code", &FieldError::Code),
                    json::field("message", &FieldError::Message)};
}
constexpr auto jsonFields(const Problem*) {
  using json::field, json::omitEmpty;
  return std::tuple{field("code", &Problem::Code),
                    field("error", &Problem::Error),
                    field("field", &Problem::Field, omitEmpty),
                    field("step", &Problem::Step, omitEmpty),
                    field("end", &Problem::End, omitEmpty),
                    field("params", &Problem::Params, omitEmpty)};
}

// ---- vocabulary ----

/// The 17 field types, in the order the editor offers them.
inline constexpr std::array<std::string_view, 17> fieldTypes = {
    "text",  "textarea", "email", "tel",    "url",  "number", "select", "radio", "checkboxes",
    "yesno", "checkbox", "date",  "rating", "file", "html",   "hidden", "custom"};
/// The field types as numbers, in the order of `fieldTypes`; Unknown for any
/// other text. Code that dispatches on the type of every field of a large
/// form reads each type once instead of comparing texts again and again.
enum class FieldType : unsigned char {
  Text,
  Textarea,
  Email,
  Tel,
  Url,
  Number,
  Select,
  Radio,
  Checkboxes,
  Yesno,
  Checkbox,
  Date,
  Rating,
  File,
  Html,
  Hidden,
  Custom,
  Unknown
};
static_assert(static_cast<std::size_t>(FieldType::Unknown) == fieldTypes.size());
/// The number of a field type.
FieldType fieldTypeOf(std::string_view type);
/// The types with options.
inline constexpr std::array<std::string_view, 3> choiceTypes = {"select", "radio", "checkboxes"};
/// The type without key and answer.
inline constexpr std::array<std::string_view, 1> noValueTypes = {"html"};
/// The types whose answer is a free text with length limits and a pattern.
inline constexpr std::array<std::string_view, 5> kTextLikeTypes = {"text", "textarea", "email",
                                                                   "tel", "url"};
/// The value types of custom fields.
inline constexpr std::array<std::string_view, 5> valueTypes = {"text", "number", "boolean", "list",
                                                               "object"};

/// A comparison operator and how the editor reads it.
struct Operator {
  std::string_view Name;
  std::string_view Reads;
};
/// The 8 comparison operators of rules.
inline constexpr std::array<Operator, 8> operators = {{{"eq", "is"},
                                                       {"neq", "is not"},
                                                       {"contains", "contains"},
                                                       {"not_contains", "does not contain"},
                                                       {"gt", "is greater than"},
                                                       {"lt", "is less than"},
                                                       {"empty", "is empty"},
                                                       {"not_empty", "is not empty"}}};

/// Whether a name is listed in one of the tables above.
template <std::size_t N>
constexpr bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  for (std::string_view t : table) {
    if (t == name) return true;
  }
  return false;
}
bool isFieldType(std::string_view type);
bool isTextLike(std::string_view type);
bool isChoiceType(std::string_view type);
bool isOperator(std::string_view op);

// Patterns in RE2 syntax, anchored at both ends.
inline const util::LazyRE2 idPattern{"^[A-Za-z0-9_-]{1,40}$"};
inline const util::LazyRE2 keyPattern{R"(^[A-Za-z_][A-Za-z0-9_-]*(\.[A-Za-z_][A-Za-z0-9_-]*)*$)"};
inline const util::LazyRE2 prefillPattern{"^[A-Za-z0-9_.-]{1,64}$"};
inline const util::LazyRE2 customTypePattern{"^[a-z0-9][a-z0-9-]{0,63}$"};
inline const util::LazyRE2 emailPattern{R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)"};
inline const util::LazyRE2 telPattern{R"(^\+?[0-9 ()/.-]{5,}$)"};
inline const util::LazyRE2 datePattern{R"(^\d{4}-\d{2}-\d{2}$)"};

/// Whether a text matches one of the patterns above as a whole.
bool matchesPattern(const util::LazyRE2& pattern, std::string_view text);

/// Whether a text matches `idPattern` (checked without the expression, as
/// ids are checked for every step, field and rule).
bool validID(std::string_view id);

/// Whether a key has at most 64 bytes and matches `keyPattern`.
bool ValidKey(std::string_view key);

}  // namespace velmora::forms
