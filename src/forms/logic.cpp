// Rules, conditions and the walk through a definition. The visitor's page
// draws the form by the same rules, so every comparison here is spelled out
// exactly (text forms, number reading, case folding) rather than left to a
// library's taste.
#include "forms/logic.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/ascii.hpp"
#include "util/fold.hpp"
#include "util/space.hpp"

namespace velmora::forms {

using namespace std::string_view_literals;
namespace {

using boost::json::kind;
using boost::json::value;

const value kAbsent;

const value& answerOf(const Answers& answers, std::string_view id) {
  const auto it = answers.find(id);
  return it == answers.end() ? kAbsent : it->second;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return util::hexDigitValue(c) >= 0; }

// The conversion itself must not depend on the process's locale, whose
// decimal point may be a comma.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// A number as rules and hidden defaults see it: the shortest digits that
// read back exactly, with an exponent of at least two digits when the
// decimal exponent is below -4 or at least 6.
void appendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void appendText(std::string& out, const value& v) {
  switch (v.kind()) {
    case kind::null:
      out += "<nil>";
      return;
    case kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case kind::int64:
    case kind::uint64:
    case kind::double_:
      appendFloat(out, v.to_number<double>());
      return;
    case kind::string:
      out += v.get_string();
      return;
    case kind::array: {
      out += '[';
      bool first = true;
      for (const value& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        appendText(out, e);
      }
      out += ']';
      return;
    }
    case kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> entries;
      entries.reserve(o.size());
      for (const auto& kv : o) entries.push_back(&kv);
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : entries) {
        if (!first) out += ' ';
        first = false;
        out += kv->key();
        out += ':';
        appendText(out, kv->value());
      }
      out += ']';
      return;
    }
  }
}

// "gt" and "lt": numbers by value, everything else by the bytes of its text.
bool ordered(const value& answer, const value& ruleValue, bool greater) {
  const std::optional<double> a = number(answer);
  const std::optional<double> b = number(ruleValue);
  if (a && b) {
    if (std::isnan(*a) || std::isnan(*b)) return false;
    return greater ? *a > *b : *a < *b;
  }
  if (isEmptyAnswer(answer)) return false;
  const std::string t = textForm(ruleValue);
  if (t.empty()) return false;
  const int c = textForm(answer).compare(t);
  return greater ? c > 0 : c < 0;
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether `part` occurs in `text` once both are in lower case. Texts of
// ASCII alone are compared in place; others go through Unicode's lower case,
// which may map a letter beyond ASCII onto one inside it.
bool containsFolded(std::string_view text, std::string_view part) {
  if (isASCII(text) && isASCII(part)) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
             return util::lowerASCII(a) == util::lowerASCII(b);
           }) != text.end();
  }
  return util::toLower(text).find(util::toLower(part)) != std::string::npos;
}

// "contains": an element of a list answer, or a part of a text answer.
bool contains(const value& answer, const value& ruleValue) {
  std::string form;
  if (!ruleValue.is_string()) form = textForm(ruleValue);
  const std::string_view t =
      ruleValue.is_string() ? std::string_view(ruleValue.get_string()) : std::string_view(form);
  if (answer.is_array()) {
    for (const value& e : answer.get_array()) {
      if (e.is_string() ? e.get_string() == t : textForm(e) == t) return true;
    }
    return false;
  }
  if (answer.is_string() && !t.empty()) return containsFolded(answer.get_string(), t);
  return false;
}

int stepIndex(const std::vector<Step>& steps, std::string_view id) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // As views, ids of other lengths differ without comparing bytes.
    if (std::string_view(steps[i].ID) == id) return static_cast<int>(i);
  }
  return -1;
}

// Conditions and navigation are written once over a look-up of the answer of
// a field id, so walks over maps and walks by slot cannot drift apart.

template <class Lookup>
bool holdsWith(const Condition& c, const Lookup& answer) {
  const bool any = c.Match == "any";
  for (const Rule& r : c.Rules) {
    const bool h = holds(r, answer(r.Field));
    if (any && h) return true;
    if (!any && !h) return false;
  }
  return c.Rules.empty() || !any;
}

template <class Lookup>
bool holdsWith(const std::optional<Condition>& c, const Lookup& answer) {
  return !c || holdsWith(*c, answer);
}

template <class Lookup>
int firstVisibleWith(const Definition& d, int from, const Lookup& answer) {
  for (int i = std::max(from, 0); i < static_cast<int>(d.Steps.size()); ++i) {
    if (holdsWith(d.Steps[static_cast<std::size_t>(i)].ShowIf, answer)) return i;
  }
  return -1;
}

template <class Lookup>
Destination nextWith(const Definition& d, int i, const Lookup& answer) {
  if (i < 0 || i >= static_cast<int>(d.Steps.size())) return {};
  for (const Jump& j : d.Steps[static_cast<std::size_t>(i)].Jumps) {
    if (!holdsWith(j.If, answer)) continue;
    const std::string_view to = j.To;
    if (to == "end") return {};
    if (to.starts_with("end:")) {
      // A jump to an ending that no longer exists is passed over.
      if (d.EndByID(to.substr(4)) != nullptr) return {-1, std::string(to.substr(4))};
      continue;
    }
    // Only forward jumps count, so every path is finite and visits a step
    // at most once.
    const int target = stepIndex(d.Steps, to);
    if (target > i) return {firstVisibleWith(d, target, answer), ""};
  }
  return {firstVisibleWith(d, i + 1, answer), ""};
}

auto mapLookup(const Answers& answers) {
  return [&answers](std::string_view id) -> const value& { return answerOf(answers, id); };
}

auto slotLookup(const FieldSlots& slots, const SlotWalk& w) {
  return [&slots, &w](std::string_view id) -> const value& {
    const int s = slots.find(id);
    if (s < 0) return kAbsent;
    const value* v = w.Working[static_cast<std::size_t>(s)];
    return v != nullptr ? *v : kAbsent;
  };
}

}  // namespace

// ---- values ----

bool isEmptyAnswer(const value& v) {
  switch (v.kind()) {
    case kind::null:
      return true;
    case kind::string:
      return util::trimSpace(v.get_string()).empty();
    case kind::array:
      return v.get_array().empty();
    default:
      return false;
  }
}

std::optional<double> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  const bool sign = s[0] == '+' || s[0] == '-';
  if (sign) i = 1;
  const std::string_view rest = s.substr(i);
  if (util::equalFoldASCII(rest, "inf") || util::equalFoldASCII(rest, "infinity")) {
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (!sign && util::equalFoldASCII(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The syntax is checked here, so the conversion below sees nothing that it
  // would read differently (a hexadecimal mantissa without exponent, "nan(…)").
  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  std::size_t j = hex ? 2 : 0;
  bool digits = false;
  bool point = false;
  for (; j < rest.size(); ++j) {
    const char c = rest[j];
    if (c == '.' && !point) {
      point = true;
    } else if (hex ? isHexDigit(c) : isDigit(c)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  const bool exponent = j < rest.size() && (hex ? (rest[j] == 'p' || rest[j] == 'P')
                                                : (rest[j] == 'e' || rest[j] == 'E'));
  if (exponent) {
    ++j;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    const std::size_t start = j;
    while (j < rest.size() && isDigit(rest[j])) ++j;
    if (j == start) return std::nullopt;
  } else if (hex) {
    return std::nullopt;
  }
  if (j != rest.size()) return std::nullopt;

  if (!hex) {
    // from_chars reads decimal text to the same nearest double without a
    // copy or a locale; what it leaves (a magnitude out of range, a form it
    // does not take) goes on to strtod as before.
    const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    double d = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec == std::errc() && end == digits.data() + digits.size()) return d;
  }
  const std::string text(s);
  char* end = nullptr;
  const double d = strtod_l(text.c_str(), &end, cLocale());
  if (end != text.c_str() + text.size() || std::isinf(d)) return std::nullopt;
  return d;
}

std::optional<double> number(const value& v) {
  if (v.is_number()) return v.to_number<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string_view trimmed = util::trimSpace(v.get_string());
  const std::size_t comma = trimmed.find(',');
  if (comma == std::string_view::npos) return parseNumber(trimmed);
  std::string s(trimmed);
  s[comma] = '.';
  return parseNumber(s);
}

std::string textForm(const value& v) {
  if (v.is_string()) return std::string(v.get_string());
  std::string out;
  appendText(out, v);
  return out;
}

bool equal(const value& a, const value& b) {
  if (isEmptyAnswer(a)) return isEmptyAnswer(b);
  if (a.is_bool()) {
    const bool bb = b.is_bool() ? b.get_bool() : textForm(b) == "true";
    return a.get_bool() == bb;
  }
  if (a.is_number()) {
    const std::optional<double> n = number(b);
    return n && a.to_number<double>() == *n;
  }
  if (a.is_string() && b.is_string()) {
    return util::equalFold(util::trimSpace(a.get_string()), util::trimSpace(b.get_string()));
  }
  return util::equalFold(util::trimSpace(textForm(a)), util::trimSpace(textForm(b)));
}

// ---- rules and conditions ----

bool holds(const Rule& r, const value& answer) {
  const std::string_view op = r.Op;
  if (op == "eq") return equal(answer, r.Value);
  if (op == "neq") return !equal(answer, r.Value);
  if (op == "empty") return isEmptyAnswer(answer);
  if (op == "not_empty") return !isEmptyAnswer(answer);
  if (op == "gt") return ordered(answer, r.Value, true);
  if (op == "lt") return ordered(answer, r.Value, false);
  if (op == "contains") return contains(answer, r.Value);
  if (op == "not_contains") return !contains(answer, r.Value);
  return false;
}

bool Holds(const Condition& c, const Answers& answers) { return holdsWith(c, mapLookup(answers)); }

bool Holds(const std::optional<Condition>& c, const Answers& answers) {
  return holdsWith(c, mapLookup(answers));
}

// ---- navigation ----

int Definition::firstVisible(int from, const Answers& answers) const {
  return firstVisibleWith(*this, from, mapLookup(answers));
}

Destination Definition::next(int i, const Answers& answers) const {
  return nextWith(*this, i, mapLookup(answers));
}

int Definition::NextStep(int i, const Answers& answers) const { return next(i, answers).Step; }

std::string Definition::EndAfter(int i, const Answers& answers) const {
  return next(i, answers).End;
}

// ---- walks ----

namespace {

// Field ids are short and the table is built on every evaluation: FNV-1a
// with a final fold costs a fraction of the library's string hash. The
// table holds only the form's own ids, so answers naming other ids only
// probe it and cannot crowd it.
std::size_t slotHash(std::string_view id) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : id) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace

FieldSlots::FieldSlots(const Definition& d) {
  std::size_t fields = 0;
  for (const Step& s : d.Steps) fields += s.Fields.size();
  std::size_t places = 8;
  while (places < 2 * fields) places *= 2;
  table_.assign(places, 0);
  ids_.reserve(fields);
  ofField_.reserve(fields);
  types_.reserve(fields);
  stepStart_.reserve(d.Steps.size());
  const std::size_t mask = places - 1;
  for (const Step& s : d.Steps) {
    stepStart_.push_back(static_cast<int>(ofField_.size()));
    for (const Field& f : s.Fields) {
      const std::string_view id = f.ID;
      std::size_t i = slotHash(id) & mask;
      while (table_[i] != 0 && ids_[static_cast<std::size_t>(table_[i] - 1)] != id) {
        i = (i + 1) & mask;
      }
      if (table_[i] == 0) {
        ids_.push_back(id);
        table_[i] = ++size_;
      }
      ofField_.push_back(table_[i] - 1);
      types_.push_back(fieldTypeOf(f.Type));
    }
  }
}

int FieldSlots::find(std::string_view id) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = slotHash(id) & mask;; i = (i + 1) & mask) {
    const int place = table_[i];
    if (place == 0) return -1;
    if (ids_[static_cast<std::size_t>(place - 1)] == id) return place - 1;
  }
}

SlotWalk walkSlots(const Definition& d, const FieldSlots& slots,
                   const std::vector<const value*>& given, int upTo) {
  SlotWalk w;
  const auto n = static_cast<std::size_t>(slots.size());
  w.Visible.assign(n, 0);
  w.Working.assign(n, nullptr);
  const std::vector<int>& of = slots.ofField();
  const std::vector<FieldType>& types = slots.types();
  const auto answer = slotLookup(slots, w);
  // Conditions see hidden values from the start; every other answer only
  // once its field has been shown.
  for (std::size_t k = 0; k < of.size(); ++k) {
    const auto slot = static_cast<std::size_t>(of[k]);
    if (types[k] == FieldType::Hidden && given[slot] != nullptr) w.Working[slot] = given[slot];
  }
  int b = firstVisibleWith(d, 0, answer);
  while (b != -1) {
    w.Path.push_back(b);
    auto k = static_cast<std::size_t>(slots.stepStart()[static_cast<std::size_t>(b)]);
    for (const Field& f : d.Steps[static_cast<std::size_t>(b)].Fields) {
      const FieldType type = types[k];
      const auto slot = static_cast<std::size_t>(of[k++]);
      if (type == FieldType::Hidden || type == FieldType::Html) continue;
      if (!holdsWith(f.ShowIf, answer)) continue;
      w.Visible[slot] = 1;
      if (given[slot] != nullptr) w.Working[slot] = given[slot];
    }
    if (b == upTo) {
      w.Reached = true;
      return w;
    }
    b = nextWith(d, b, answer).Step;
  }
  w.Reached = upTo < 0;
  return w;
}

Destination nextSlots(const Definition& d, const FieldSlots& slots, int i, const SlotWalk& w) {
  return nextWith(d, i, slotLookup(slots, w));
}

Walked Definition::WalkTo(const Answers& answers, int upTo) const {
  const FieldSlots slots(*this);
  const std::vector<int>& of = slots.ofField();
  std::vector<const value*> given(static_cast<std::size_t>(slots.size()), nullptr);
  std::size_t k = 0;
  for (const Step& s : Steps) {
    for (const Field& f : s.Fields) {
      const auto it = answers.find(f.ID);
      if (it != answers.end() && !it->second.is_null())
        given[static_cast<std::size_t>(of[k])] = &it->second;
      ++k;
    }
  }
  SlotWalk sw = walkSlots(*this, slots, given, upTo);
  Walked w;
  w.Path = std::move(sw.Path);
  w.Reached = sw.Reached;
  k = 0;
  for (const Step& s : Steps) {
    for (const Field& f : s.Fields) {
      const auto slot = static_cast<std::size_t>(of[k++]);
      if (sw.Visible[slot] != 0) w.Visible.insert(f.ID);
      if (sw.Working[slot] != nullptr) w.Working.insert_or_assign(f.ID, *sw.Working[slot]);
    }
  }
  return w;
}

Walked Definition::Walk(const Answers& answers) const { return WalkTo(answers, -1); }

std::vector<int> Definition::Path(const Answers& answers) const { return WalkTo(answers, -1).Path; }

}  // namespace velmora::forms
