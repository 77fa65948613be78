// The publish check of a definition: keys, options, limits and patterns of
// each field, key conflicts, rules that refer to answers a visitor cannot
// have given yet, jumps that lead nowhere or backwards, and endings that
// cannot work.
#include "forms/problems.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "forms/pattern.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"

namespace velmora::forms {
namespace {

using boost::json::object;

// Where a field stands: its step, its place among all fields of the form.
struct pos {
  // Both numbers count from zero. The index runs on across steps and counts HTML blocks too, so it
  // orders any two fields of the form.
  int step = 0;
  int index = 0;
  // Points into the definition's own steps, so it is good only while the definition stays
  // unchanged.
  const Field* field = nullptr;
};

// Appends to the caller's vector, which must outlive it; problems stay in the order in which they
// were added.
class Collector {
 public:
  explicit Collector(std::vector<Problem>& out) : out_(out) {}

  // An empty step and field mark a problem of the whole form. The texts are copied, so views
  // passed in need not outlive the call.
  void add(std::string_view code, std::string message, std::string_view step,
           std::string_view field, object params = {}) {
    Problem p;
    p.Code = fmt::format("form.{}", code);
    p.Error = std::move(message);
    p.Step = std::string(step);
    p.Field = std::string(field);
    p.Params = std::move(params);
    out_.push_back(std::move(p));
  }

  // Fills in the ending's id instead of a step or field, and passes its name along for the
  // message.
  void addEnd(std::string_view code, std::string message, const End& e) {
    Problem p;
    p.Code = fmt::format("form.{}", code);
    p.Error = std::move(message);
    p.End = e.ID;
    p.Params = object{{"name", e.Name}};
    out_.push_back(std::move(p));
  }

 private:
  std::vector<Problem>& out_;
};

// Called for the fields of all steps with the same `keys` and `keyOrder`, which is how a key
// repeated in another step is noticed. Both hold views into the definition's strings.
void fieldProblems(const Step& step, const Field& f, Collector& c,
                   std::unordered_map<std::string_view, std::string_view>& keys,
                   std::vector<std::string_view>& keyOrder) {
  auto label = [&] { return object{{"label", f.Label}}; };
  if (f.Key.empty()) {
    c.add("keyRequired", "field has no key", step.ID, f.ID, label());
  } else if (!ValidKey(f.Key)) {
    c.add("keyInvalid", fmt::format("key {} is not allowed", util::quote(f.Key)), step.ID, f.ID,
          object{{"key", f.Key}});
  } else if (keys.contains(f.Key)) {
    c.add("keyDuplicate", fmt::format("key {} is used twice", util::quote(f.Key)), step.ID, f.ID,
          object{{"key", f.Key}});
  } else {
    // Only allowed keys, and only their first use, get this far, so the later conflict check does
    // not report broken or repeated keys again. `keyOrder` is kept beside the map because an
    // unordered map would lose the form order.
    keys.emplace(f.Key, f.ID);
    keyOrder.push_back(f.Key);
  }

  if (isChoiceType(f.Type)) {
    if (f.Options.empty()) {
      c.add("optionsRequired", "choice field has no options", step.ID, f.ID, label());
    }
    // Values are compared after trimming, so "a" and " a " count as the same. Each repeat is
    // reported: three equal values give two problems.
    std::unordered_set<std::string_view> values;
    for (const Option& o : f.Options) {
      const std::string_view v = util::trimSpace(o.Value);
      if (v.empty()) {
        c.add("optionValueRequired", "option has no value", step.ID, f.ID,
              object{{"option", o.Label}});
      } else if (!values.insert(v).second) {
        c.add("optionValueDuplicate", fmt::format("option value {} is used twice", util::quote(v)),
              step.ID, f.ID, object{{"value", v}});
      }
    }
  }

  // Equal bounds pass, as does a limit set on one side only.
  if (f.Min && f.Max && *f.Min > *f.Max) {
    c.add("rangeInvalid", "minimum is larger than maximum", step.ID, f.ID, label());
  }
  if (f.MinLength && f.MaxLength && *f.MaxLength < *f.MinLength) {
    c.add("rangeInvalid", "minimum length is larger than maximum length", step.ID, f.ID, label());
  }
  // Compared as bytes, as they are stored: a date without leading zeros sorts
  // wrongly and is reported rather than guessed at.
  if (!f.MinDate.empty() && !f.MaxDate.empty() && f.MinDate > f.MaxDate) {
    // For example, "2024-9-1" to "2024-10-1" ends up here, because "9" sorts after "1".
    c.add("rangeInvalid", "earliest date is after latest date", step.ID, f.ID, label());
  }
  // A submission ignores a pattern that does not compile, so this is where a broken one must be
  // caught. The compiled expression comes from the same cache that submissions use.
  if (!f.Pattern.empty() && !userPattern(f.Pattern)->ok()) {
    c.add("patternInvalid", "pattern is not a valid regular expression", step.ID, f.ID, label());
  }
}

// The allowed-operator lists, by the built-in type whose answers a field has.
const std::vector<std::string_view>& operatorsOf(std::string_view type) {
  // The lists are built on the first call and live until the program ends, so the references
  // handed out stay valid.
  static const std::vector<std::string_view> text = {"eq",           "neq",   "contains",
                                                     "not_contains", "empty", "not_empty"};
  static const std::vector<std::string_view> ordered = {"eq", "neq",   "gt",
                                                        "lt", "empty", "not_empty"};
  static const std::vector<std::string_view> choice = {"eq", "neq", "empty", "not_empty"};
  static const std::vector<std::string_view> list = {"contains", "not_contains", "empty",
                                                     "not_empty"};
  static const std::vector<std::string_view> yesno = {"eq", "empty", "not_empty"};
  static const std::vector<std::string_view> checkbox = {"eq"};
  static const std::vector<std::string_view> file = {"empty", "not_empty"};
  static const std::vector<std::string_view> none = {};
  if (type == "number" || type == "rating" || type == "date") return ordered;
  if (type == "select" || type == "radio") return choice;
  if (type == "checkboxes") return list;
  if (type == "yesno") return yesno;
  if (type == "checkbox") return checkbox;
  if (type == "file") return file;
  if (type == "html") return none;
  // Any type not named above, hidden fields included, is compared as text.
  return text;
}

}  // namespace

const std::vector<std::string_view>& allowedOperators(const Field& f) {
  // A custom field borrows the list of the built-in type its value resembles. An object can only
  // be tested for being empty or not, like a file, and an unknown value type counts as text.
  if (f.Type != "custom") return operatorsOf(f.Type);
  const std::string_view vt = f.ValueType;
  if (vt == "number") return operatorsOf("number");
  if (vt == "boolean") return operatorsOf("yesno");
  if (vt == "list") return operatorsOf("checkboxes");
  if (vt == "object") return operatorsOf("file");
  return operatorsOf("text");
}

std::vector<Problem> Definition::Problems() const {
  std::vector<Problem> out;
  Collector c(out);
  std::unordered_map<std::string_view, std::string_view> keys;  // key -> id of its first field
  std::vector<std::string_view> keyOrder;
  const bool single = Settings.Layout == "single";
  bool anyField = false;

  for (const Step& step : Steps) {
    int questions = 0;
    for (const Field& f : step.Fields) {
      // Set before HTML blocks are skipped, so a form made only of them still counts as having
      // fields.
      anyField = true;
      // The counter stands last in the condition, so it moves only for real questions in the
      // single layout. Three questions in one step give two problems, on the second and the third.
      if (single && f.Type != "html" && f.Type != "hidden" && ++questions > 1) {
        c.add("singleOneQuestion", "only one question per screen in this layout", step.ID, f.ID,
              object{{"label", f.Label}});
      }
      if (f.Type == "html") continue;
      fieldProblems(step, f, c, keys, keyOrder);
    }
  }

  // A key that is also the prefix of a dotted key would have to hold a value
  // and an object at once.
  for (std::string_view key : keyOrder) {
    // Tries the prefixes from the longest to the shortest: "a.b.c" looks up "a.b", then "a". This
    // waits until all keys are known, since the shorter key may come later in the form. The
    // problem is placed on the field with the shorter key.
    for (std::size_t dot = key.rfind('.'); dot != std::string_view::npos;
         dot = key.rfind('.', dot - 1)) {
      const std::string_view prefix = key.substr(0, dot);
      if (const auto it = keys.find(prefix); it != keys.end()) {
        c.add("keyConflict",
              fmt::format("key {} conflicts with {}", util::quote(prefix), util::quote(key)),
              stepOf(it->second), it->second, object{{"key", prefix}, {"other", key}});
      }
      // With a dot at position 0, `dot - 1` would wrap around and the search would start again
      // from the end, without stopping.
      if (dot == 0) break;
    }
  }

  if (!anyField) c.add("fieldsRequired", "the form has no fields", "", "");

  std::vector<Problem> logic = logicProblems();
  out.insert(out.end(), std::make_move_iterator(logic.begin()),
             std::make_move_iterator(logic.end()));

  if (!Thanks.redirectOK()) {
    c.add("thanksURLInvalid", "redirect needs a web address starting with https://", "", "");
  }
  for (const End& e : Ends) {
    // Both checks run for every ending, so one ending can have two problems.
    if (Settings.PollOnly() && e.Discard) {
      c.addEnd("pollDiscardEnd",
               "forms used in date findings cannot have endings that discard the submission", e);
    }
    if (!e.redirectOK()) {
      c.addEnd("endURLInvalid", "redirect needs a web address starting with https://", e);
    }
  }
  return out;
}

// All steps and fields are indexed before any rule is read. A rule that refers to a later field is
// therefore reported as out of order, not as missing.
std::vector<Problem> Definition::logicProblems() const {
  std::vector<Problem> out;
  Collector c(out);
  std::unordered_map<std::string_view, pos> fields;
  std::unordered_map<std::string_view, int> steps;
  int index = 0;
  for (std::size_t si = 0; si < Steps.size(); ++si) {
    steps.emplace(Steps[si].ID, static_cast<int>(si));
    for (const Field& f : Steps[si].Fields) {
      // If an id occurs twice, the first field keeps its entry, but the index still advances.
      fields.emplace(f.ID, pos{static_cast<int>(si), index++, &f});
    }
  }

  // One problem at most per rule; `allowed` says whether the referenced
  // field's answer exists by the time the condition is evaluated.
  auto checkRules = [&](const Condition* cond, std::string_view stepID, std::string_view fieldID,
                        auto allowed) {
    if (cond == nullptr) return;
    for (const Rule& r : cond->Rules) {
      const auto it = fields.find(r.Field);
      if (it == fields.end()) {
        c.add("logicFieldMissing", "a rule refers to a field that no longer exists", stepID,
              fieldID);
        continue;
      }
      const Field& ref = *it->second.field;
      // Tested before the order, so a rule on an HTML block gets this message wherever the block
      // stands.
      if (ref.Type == "html") {
        c.add("logicFieldNoValue", "a rule refers to an HTML block, which has no answer", stepID,
              fieldID);
      } else if (!allowed(it->second)) {
        c.add("logicFieldOrder", "a rule may only refer to earlier answers", stepID, fieldID,
              object{{"label", ref.Label}});
      } else {
        const auto& ops = allowedOperators(ref);
        if (std::find(ops.begin(), ops.end(), r.Op) == ops.end()) {
          c.add("logicOpInvalid",
                fmt::format("comparison {} does not fit the field type {}", util::quote(r.Op),
                            util::quote(ref.Type)),
                stepID, fieldID, object{{"op", r.Op}, {"label", ref.Label}});
        }
      }
    }
  };

  for (std::size_t i = 0; i < Steps.size(); ++i) {
    const Step& step = Steps[i];
    const int si = static_cast<int>(i);
    // A step's condition is decided before the step is shown, so only answers from earlier steps
    // count. In the first step no field qualifies.
    checkRules(step.ShowIf ? &*step.ShowIf : nullptr, step.ID, "",
               [&](const pos& p) { return p.step < si; });
    for (const Jump& j : step.Jumps) {
      // A jump is decided when leaving the step, so the step's own answers may be used as well.
      checkRules(&j.If, step.ID, "", [&](const pos& p) { return p.step <= si; });
      const std::string_view to = j.To;
      if (to == "end") continue;
      if (to.starts_with("end:")) {
        // What follows "end:" is the ending's id: "end:x1" looks up "x1".
        if (EndByID(to.substr(4)) == nullptr) {
          c.add("jumpEndMissing", "a jump leads to an ending that no longer exists", step.ID, "");
        }
        continue;
      }
      const auto target = steps.find(to);
      if (target == steps.end()) {
        // The step itself is refused as a target too: from step 2, a jump must lead to step 3 or
        // beyond.
        c.add("jumpTargetMissing", "a jump leads to a step that no longer exists", step.ID, "");
      } else if (target->second <= si) {
        c.add("jumpBackwards", "a jump may only lead to a later step", step.ID, "");
      }
    }
    for (const Field& f : step.Fields) {
      const int own = fields.at(f.ID).index;
      // Earlier fields of the same step are allowed, the field itself is not. If the first step
      // has three fields, the first field of the next has index 3 and may refer to 0, 1 and 2.
      checkRules(f.ShowIf ? &*f.ShowIf : nullptr, step.ID, f.ID,
                 [&](const pos& p) { return p.index < own; });
    }
  }
  return out;
}

}  // namespace velmora::forms
