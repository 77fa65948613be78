// The model's small operations, the vocabulary look-ups, and reading and
// cleaning of definitions. Cleaning stops at the first refusal; what only
// blocks publishing is left to the publish check.
#include "forms/definition.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "apierr/error.hpp"
#include "forms/texts_i18n.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::forms {

// ---- vocabulary ----

bool isFieldType(std::string_view type) { return listed(fieldTypes, type); }
bool isTextLike(std::string_view type) { return listed(kTextLikeTypes, type); }
// Ties the enum to the table at compile time: each pair requires that `fieldTypes` holds the name
// at the enumerator's number, so swapping two entries in just one of them breaks the build. It
// does not look at `fieldTypeOf`, which has its own literals. A new type therefore has to go into
// the table, the enum, this list and that switch.
static_assert([] {
  constexpr std::pair<FieldType, std::string_view> names[] = {{FieldType::Text, "text"},
                                                              {FieldType::Textarea, "textarea"},
                                                              {FieldType::Email, "email"},
                                                              {FieldType::Tel, "tel"},
                                                              {FieldType::Url, "url"},
                                                              {FieldType::Number, "number"},
                                                              {FieldType::Select, "select"},
                                                              {FieldType::Radio, "radio"},
                                                              {FieldType::Checkboxes, "checkboxes"},
                                                              {FieldType::Yesno, "yesno"},
                                                              {FieldType::Checkbox, "checkbox"},
                                                              {FieldType::Date, "date"},
                                                              {FieldType::Rating, "rating"},
                                                              {FieldType::File, "file"},
                                                              {FieldType::Html, "html"},
                                                              {FieldType::Hidden, "hidden"},
                                                              {FieldType::Custom, "custom"}};
  for (const auto& [type, name] : names) {
    if (fieldTypes[static_cast<std::size_t>(type)] != name) return false;
  }
  return true;
}());

// The comparison is exact and case-sensitive. For example, "rating" has 6 bytes, so it is compared
// with "number" and "select" and then matches; "Rating" ends as Unknown.
FieldType fieldTypeOf(std::string_view type) {
  // By length first: no length names more than five types.
  switch (type.size()) {
    case 3:
      if (type == "tel") return FieldType::Tel;
      if (type == "url") return FieldType::Url;
      break;
    case 4:
      if (type == "text") return FieldType::Text;
      if (type == "date") return FieldType::Date;
      if (type == "file") return FieldType::File;
      if (type == "html") return FieldType::Html;
      break;
    case 5:
      if (type == "email") return FieldType::Email;
      if (type == "radio") return FieldType::Radio;
      if (type == "yesno") return FieldType::Yesno;
      break;
    case 6:
      if (type == "number") return FieldType::Number;
      if (type == "select") return FieldType::Select;
      if (type == "rating") return FieldType::Rating;
      if (type == "hidden") return FieldType::Hidden;
      if (type == "custom") return FieldType::Custom;
      break;
    case 8:
      if (type == "textarea") return FieldType::Textarea;
      if (type == "checkbox") return FieldType::Checkbox;
      break;
    case 10:
      if (type == "checkboxes") return FieldType::Checkboxes;
      break;
    default:
      break;
  }
  return FieldType::Unknown;
}
bool isChoiceType(std::string_view type) { return listed(choiceTypes, type); }
// The table holds `Operator` records rather than plain names, so `listed` cannot search it.
bool isOperator(std::string_view op) {
  for (const Operator& o : operators) {
    if (o.Name == op) return true;
  }
  return false;
}

// The search itself would accept a match anywhere in the text; only the ^ and $ of each pattern
// make it a whole match. A pattern passed here without both anchors would let through text that
// merely contains a match.
bool matchesPattern(const util::LazyRE2& pattern, std::string_view text) {
  return RE2::PartialMatch(text, pattern.get());
}

// Must accept the same ids as `idPattern`: 1 to 40 characters. The size counts bytes, which equals
// characters here because the loop lets only ASCII through. Change both together.
bool validID(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// `keyPattern` sets no length limit, so the size is tested apart, and first, which spares
// over-long keys the expression. "address.city" passes; "a..b", "1a" and the empty key fail.
bool ValidKey(std::string_view key) { return key.size() <= 64 && matchesPattern(keyPattern, key); }

// ---- small operations ----

bool Thanks::redirectOK() const {
  if (Mode != "redirect") return true;
  return URL.starts_with("https://") || URL.starts_with("http://");
}

// This differs from the limit in `Clean`, which counts "html" fields too: a form with 500 fields,
// 10 of them "html", passes that limit and gives 490 here.
int Definition::FieldCount() const {
  int n = 0;
  for (const auto& s : Steps) {
    for (const auto& f : s.Fields) {
      if (f.Type != "html") ++n;
    }
  }
  return n;
}

// The pointer leads into `Ends` and is lost when that vector changes. After `Clean` the ids of
// endings are unique, so the first match is the sole one.
const End* Definition::EndByID(std::string_view id) const {
  for (const auto& e : Ends) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

// An empty result cannot be mistaken for a step of a cleaned definition, since `validID` refuses
// empty ids.
std::string Definition::stepOf(std::string_view fieldID) const {
  for (const auto& s : Steps) {
    for (const auto& f : s.Fields) {
      if (f.ID == fieldID) return s.ID;
    }
  }
  return "";
}

// ---- refusals ----

namespace {

using boost::json::object;

// Every refusal in this file goes through here and leaves by exception, so callers need no return
// path after it. The name gets the prefix "form.", and `params` carries the values that the
// message mentions.
[[noreturn]] void refuse(std::string_view name, std::string msg,
                         std::optional<object> params = std::nullopt) {
  throw apierr::Error(fmt::format("form.{}", name), std::move(msg), std::move(params));
}

// "a form may have at most 100 steps" and its kin.
[[noreturn]] void refuseMax(std::string_view name, std::string_view owner, std::int64_t max,
                            std::string_view items) {
  refuse(name, fmt::format("a {} may have at most {} {}", owner, max, items), object{{"max", max}});
}

// Serves ids being defined as well as ids being referred to, such as a rule's field or a jump's
// target.
[[noreturn]] void idInvalid(std::string_view id) {
  refuse("idInvalid", fmt::format("invalid id {}", util::quote(id)), object{{"id", id}});
}

// The limit counts characters, not bytes: a step name of 50 two-byte letters takes 100 bytes, so
// it fails the quick test against 80, but its count of 50 lets it pass.
void checkLen(std::string_view text, std::size_t limit, std::string_view what) {
  // A text of at most `limit` bytes cannot hold more characters than that.
  if (text.size() <= limit || util::runeCount(text) <= limit) return;
  refuse("textTooLong", fmt::format("{} is longer than {} characters", what, limit),
         object{{"what", what}, {"max", static_cast<std::int64_t>(limit)}});
}

// A null `allowed` admits every known text key; otherwise the key must also stand in the given
// list, as for the step texts.
bool listedKey(std::string_view key, const std::array<std::string_view, 3>* allowed) {
  if (!isTextKey(key)) return false;
  return allowed == nullptr || listed(*allowed, key);
}

void cleanTexts(const TextMap& texts, const std::array<std::string_view, 3>* allowed,
                std::string_view place) {
  // An excess of texts shares the code "textUnknown" with unknown keys, with an empty key as its
  // parameter.
  if (texts.size() > 60) refuse("textUnknown", "too many texts", object{{"key", ""}});
  for (const auto& [key, text] : texts) {
    if (!listedKey(key, allowed)) {
      refuse("textUnknown", fmt::format("unknown text {} in {}", util::quote(key), place),
             object{{"key", key}});
    }
    checkLen(text, 2000, key);
  }
}

// After this a condition is either absent or has at least one rule. A condition without rules is
// dropped before its match word is looked at, so an unknown word there is not refused.
void cleanCondition(std::optional<Condition>& c) {
  if (!c || c->Rules.empty()) {
    c.reset();
    return;
  }
  c->clean();
}

// Checks only how a target is written, not whether that step or ending exists. "end:abc" has "abc"
// checked as an id, and a bare "end:" leaves an empty id, which is refused.
void cleanJumps(Step& step) {
  if (step.Jumps.size() > 20) refuseMax("tooManyJumps", "step", 20, "jumps");
  for (Jump& j : step.Jumps) {
    const std::string_view to = j.To;
    if (to != "end") {
      const bool ok = to.starts_with("end:") ? validID(to.substr(4)) : validID(to);
      if (!ok) idInvalid(to);
    }
    if (!j.If.Rules.empty()) {
      j.If.clean();
    } else {
      // `If` is not optional, so a condition without rules is emptied in place instead of being
      // removed.
      j.If.Match.clear();
      j.If.Rules.clear();
    }
  }
}

}  // namespace

// ---- cleaning ----

void Condition::clean() {
  // "all" and the empty text mean the same; storing only the empty one gives each condition a
  // single form, which is also left out of the JSON.
  if (Match == "all") {
    Match.clear();
  } else if (!Match.empty() && Match != "any") {
    refuse("logicMatchInvalid", fmt::format("unknown match {}", util::quote(Match)),
           object{{"match", Match}});
  }
  if (Rules.size() > 20) refuseMax("tooManyRules", "condition", 20, "rules");
  for (Rule& r : Rules) {
    // Only the spelling of the id is checked; a rule naming a field that does not exist gets
    // through.
    if (!validID(r.Field)) idInvalid(r.Field);
    if (!isOperator(r.Op)) {
      refuse("logicOpUnknown", fmt::format("unknown comparison {}", util::quote(r.Op)),
             object{{"op", r.Op}});
    }
    // These two operators take no operand. Dropping the value before the check below means that
    // even an object given with "empty" is discarded rather than refused.
    if (r.Op == "empty" || r.Op == "not_empty") r.Value = nullptr;
    switch (r.Value.kind()) {
      case boost::json::kind::string:
        checkLen(r.Value.get_string(), 2000, "rule value");
        break;
      case boost::json::kind::array:
      case boost::json::kind::object:
        // `refuse` does not return, so this case cannot run on into the default, which accepts
        // numbers, true/false and null.
        refuse("logicValueInvalid", "a rule value must be text, a number or true/false");
      default:
        break;
    }
  }
}

// Runs for the standard ending and for the part inside each `End`. A missing mode becomes
// "message".
void Thanks::clean() {
  if (Mode.empty()) {
    Mode = "message";
  } else if (Mode != "message" && Mode != "redirect") {
    refuse("thanksModeInvalid", fmt::format("unknown thank-you mode {}", util::quote(Mode)),
           object{{"mode", Mode}});
  }
  checkLen(Title, 2000, "thanks.title");
  checkLen(Text, 100000, "thanks.text");
  checkLen(URL, 2000, "thanks.url");
}

void Field::clean() {
  // The type is settled first because everything dropped or checked further down depends on it.
  if (!isFieldType(Type)) {
    refuse("fieldTypeUnknown", fmt::format("unknown field type {}", util::quote(Type)),
           object{{"type", Type}});
  }
  // Lengths are checked before unused members are dropped, so an over-long
  // text is refused even where the type would not keep it.
  checkLen(Label, 2000, "label");
  checkLen(Help, 2000, "help");
  checkLen(Placeholder, 2000, "placeholder");
  checkLen(Accept, 2000, "accept");
  checkLen(MinDate, 2000, "min_date");
  checkLen(MaxDate, 2000, "max_date");
  checkLen(Pattern, 500, "pattern");
  checkLen(HTML, 100000, "html");
  cleanTexts(Messages, nullptr, "field");
  cleanCondition(ShowIf);
  if (Options.size() > 200) refuseMax("tooManyOptions", "field", 200, "options");
  for (const Option& o : Options) {
    checkLen(o.Value, 2000, "option value");
    checkLen(o.Label, 2000, "option label");
  }

  const std::string_view t = Type;
  const bool html = t == "html";
  const bool hidden = t == "hidden";
  const bool textLike = isTextLike(t);
  // From here on, members the type does not use are emptied without complaint, and only what
  // remains is checked further down. A new member needs its own line here, or values left from an
  // earlier type will stay in the definition.
  if (html) Key.clear();
  if (html || hidden) {
    Help.clear();
    Placeholder.clear();
    Required = false;
  }
  if (!html) HTML.clear();
  if (hidden) Label.clear();
  if (!isChoiceType(t)) Options.clear();
  if (t != "radio" && t != "checkboxes" && t != "rating" && t != "number") Display.clear();
  if (t != "number" && t != "rating") {
    Min.reset();
    Max.reset();
    Step.reset();
  }
  if (t != "date") {
    MinDate.clear();
    MaxDate.clear();
  }
  if (!textLike) {
    MinLength.reset();
    MaxLength.reset();
    Pattern.clear();
  }
  if (!textLike && t != "number" && t != "date" && t != "select") Placeholder.clear();
  if (t != "file") {
    Accept.clear();
    MaxSizeMB.reset();
  }
  // Reads `ValueType`, which is still unchecked here; an unknown one on a custom field is refused
  // a few lines below.
  if (html || hidden || t == "file" || (t == "custom" && ValueType == "object")) Prefill.clear();
  if (t != "custom") {
    Custom.clear();
    ValueType.clear();
    Config.clear();
  }

  if (t == "custom") {
    if (!matchesPattern(customTypePattern, Custom)) {
      refuse("customTypeInvalid", fmt::format("invalid custom field type {}", util::quote(Custom)),
             object{{"type", Custom}});
    }
    if (!listed(valueTypes, ValueType)) {
      refuse("customValueTypeInvalid", fmt::format("unknown value type {}", util::quote(ValueType)),
             object{{"type", ValueType}});
    }
    // Measured in bytes of the encoded JSON, not in characters or entries.
    if (json::encode(Config).size() > 16000) {
      refuse("customConfigTooLarge", "the settings of the field are too large",
             object{{"max", 16000}});
    }
    Placeholder.clear();
    Default = nullptr;
  }
  // Comes after the dropping above, so a malformed parameter on a file field vanishes instead of
  // causing a refusal.
  if (!Prefill.empty() && !matchesPattern(prefillPattern, Prefill)) {
    refuse("prefillInvalid",
           fmt::format("URL parameter {} may only contain letters, digits, _ . and - (max. 64)",
                       util::quote(Prefill)),
           object{{"param", Prefill}});
  }
  // Types without a display were emptied above and pass here. Radio, checkboxes and rating share
  // one list, so a radio field may say "stars", while a number field accepts only "input" or
  // nothing.
  const std::string_view d = Display;
  const bool displayOK =
      t == "number" ? (d.empty() || d == "input")
                    : (d.empty() || d == "list" || d == "scale" || d == "tiles" || d == "stars");
  if (!displayOK) {
    refuse("displayInvalid", fmt::format("unknown display {}", util::quote(Display)),
           object{{"display", Display}});
  }
}

void Definition::Clean() {
  // The member `Settings` hides the type of the same name inside this class, hence the qualified
  // name.
  forms::Settings& s = Settings;
  if (s.Layout.empty()) {
    s.Layout = "steps";
  } else if (s.Layout != "steps" && s.Layout != "single") {
    refuse("layoutInvalid", fmt::format("unknown layout {}", util::quote(s.Layout)),
           object{{"layout", s.Layout}});
  }
  if (!s.Usage.empty() && s.Usage != "poll") {
    refuse("usageInvalid", fmt::format("unknown usage {}", util::quote(s.Usage)),
           object{{"usage", s.Usage}});
  }
  // Has to come before the two steps below: switching off `Partial` here makes the next block
  // clear both resume flags, and a poll's out-of-range maximum is zeroed rather than refused.
  if (s.Usage == "poll") {
    s.Partial = false;
    s.MaxSubmissions = 0;
    s.ShowRemaining = false;
  }
  if (!s.Partial) {
    s.ResumeDevice = false;
    s.ResumeLink = false;
  }
  if (s.MaxSubmissions < 0 || s.MaxSubmissions > 1000000) {
    refuse("maxSubmissionsInvalid",
           fmt::format("the maximum number of submissions must be between 0 and {}", 1000000),
           object{{"max", 1000000}});
  }
  if (s.MaxSubmissions == 0) s.ShowRemaining = false;
  cleanTexts(s.Texts, nullptr, "settings");

  if (Steps.empty()) refuse("stepsRequired", "a form needs at least one step");
  if (Steps.size() > 100) refuseMax("tooManySteps", "form", 100, "steps");

  // Steps and fields share one set of ids, seen in document order.
  std::unordered_set<std::string_view> seen;
  // The set holds views into the ids themselves, so neither the ids nor the vectors holding them
  // may change while the loop runs. The reserve allows for eight ids per step.
  seen.reserve(Steps.size() * 8);
  auto checkID = [&](std::string_view id) {
    if (!validID(id)) idInvalid(id);
    if (!seen.insert(id).second) {
      refuse("idDuplicate", fmt::format("id {} is used twice", util::quote(id)),
             object{{"id", id}});
    }
  };
  std::size_t fields = 0;
  for (forms::Step& step : Steps) {
    checkID(step.ID);
    checkLen(step.Name, 80, "name");
    checkLen(step.Title, 2000, "title");
    cleanTexts(step.Texts, &stepTextKeys, "step");
    cleanCondition(step.ShowIf);
    cleanJumps(step);
    for (Field& f : step.Fields) {
      // Counts across all steps and includes "html" fields; the 501st is refused before its own
      // contents are checked.
      if (++fields > 500) refuseMax("tooManyFields", "form", 500, "fields");
      checkID(f.ID);
      f.clean();
    }
  }

  Thanks.clean();

  if (Ends.size() > 20) refuseMax("tooManyEnds", "form", 20, "endings");
  // Endings have their own set, so an ending may share its id with a step or field; jumps tell
  // them apart by the "end:" prefix.
  std::unordered_set<std::string_view> endIDs;
  for (End& e : Ends) {
    if (!validID(e.ID)) idInvalid(e.ID);
    if (!endIDs.insert(e.ID).second) {
      refuse("idDuplicate", fmt::format("id {} is used twice", util::quote(e.ID)),
             object{{"id", e.ID}});
    }
    // Trimmed before the length check, so surrounding spaces do not count towards the 80
    // characters. The new string is built in full before it replaces the text that `name` points
    // into.
    const std::string_view name = util::trimSpace(e.Name);
    if (name.size() != e.Name.size()) e.Name = std::string(name);
    checkLen(e.Name, 80, "end name");
    e.Thanks.clean();
  }
}

// ---- reading ----

namespace {

[[noreturn]] void unreadable(std::string_view description) {
  refuse("definitionInvalid", fmt::format("invalid form definition: {}", description),
         object{{"error", description}});
}

// The reader gives an infinity for a number too large for a double; such a
// value has no JSON form, so the definition could never be written again.
bool finite(const std::optional<double>& d) { return !d || std::isfinite(*d); }

bool finiteCondition(const std::optional<Condition>& c) {
  if (!c) return true;
  for (const Rule& r : c->Rules) {
    if (!json::allFinite(r.Value)) return false;
  }
  return true;
}

// Visits each place of the model that can hold a floating-point number: rule values, defaults,
// custom settings and the optional limits of fields. A new member of that kind must be added here.
bool finiteNumbers(const Definition& d) {
  for (const Step& s : d.Steps) {
    if (!finiteCondition(s.ShowIf)) return false;
    for (const Jump& j : s.Jumps) {
      for (const Rule& r : j.If.Rules) {
        if (!json::allFinite(r.Value)) return false;
      }
    }
    for (const Field& f : s.Fields) {
      if (!finite(f.Min) || !finite(f.Max) || !finite(f.Step) || !finite(f.MaxSizeMB) ||
          !json::allFinite(f.Default) || !finiteCondition(f.ShowIf)) {
        return false;
      }
      for (const auto& kv : f.Config) {
        if (!json::allFinite(kv.value())) return false;
      }
    }
  }
  return true;
}

}  // namespace

Definition Parse(std::string_view bytes) {
  // Exactly 1048576 bytes are still accepted. The 1024 in the message and in the parameter is this
  // limit in KB and has to change along with `kMaxDefinitionBytes`.
  if (bytes.size() > kMaxDefinitionBytes) {
    refuse("tooLarge", fmt::format("form definition is larger than {} KB", 1024),
           object{{"max", 1024}});
  }
  Definition d;
  {
    // The parsed tree lives only until it has been copied into the model,
    // so one arena holds all of it.
    boost::json::monotonic_resource arena;
    boost::system::error_code ec;
    std::size_t used = 0;
    // `v` is declared after the arena and so is destroyed before it, which it needs because its
    // memory lies there.
    const boost::json::value v = json::parse(bytes, ec, &arena, &used);
    if (ec == boost::json::error::incomplete) unreadable("unexpected end of JSON input");
    if (ec) unreadable(fmt::format("{} at offset {}", ec.message(), used));
    try {
      // A value of the wrong shape is reported with the same code as broken JSON, so callers see
      // one kind of refusal for unreadable input.
      json::decodeValue(v, d);
    } catch (const json::DecodeError& e) {
      unreadable(e.what());
    }
  }
  // Runs before `Clean`, which encodes custom settings to measure them. As nothing has been
  // dropped yet, an infinite number is refused even in a member the field's type would not keep.
  if (!finiteNumbers(d)) unreadable("number out of range");
  d.Clean();
  return d;
}

}  // namespace velmora::forms
