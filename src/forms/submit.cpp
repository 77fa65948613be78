// Evaluation of a visitor's answers into submission data. Only what the walk
// shows the visitor is validated and stored: answers for fields that were not
// visible become empty values without an error, so a browser cannot slip data
// past the conditions.
#include "forms/submit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "forms/logic.hpp"
#include "forms/pattern.hpp"
#include "forms/texts_i18n.hpp"
#include "json/writer.hpp"
#include "util/ascii.hpp"
#include "util/fold.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::forms {

using namespace std::string_view_literals;
namespace {

using boost::json::array;
using boost::json::kind;
using boost::json::object;
using boost::json::value;

const value kAbsent;

constexpr std::size_t kMaxCustomText = 10000;
constexpr std::size_t kMaxCustomList = 200;
constexpr std::size_t kMaxCustomListText = 2000;
constexpr std::size_t kMaxCustomObjectBytes = 10000;

std::string_view textOf(const value& v) {
  return v.is_string() ? std::string_view(v.get_string()) : std::string_view();
}

// A trimmed text, empty as absent, cut to the longest answer kept.
value trimmedText(std::string_view s, std::size_t maxChars) {
  const std::string_view t = util::trimSpace(s);
  if (t.empty()) return nullptr;
  return value(util::prefixRunes(t, maxChars));
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The shapes of dates, phone numbers and mail addresses are checked by hand
// for every such answer of a form: each check reads exactly what its pattern
// (`datePattern`, `telPattern`, `emailPattern`) accepts, at a fraction of
// the cost of running the expression.

// Four digits, "-", two digits, "-", two digits.
bool dateShaped(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

// An optional "+", then at least five of: digits, blanks and "()/.-".
bool validTel(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return s.size() >= 5 && std::all_of(s.begin(), s.end(), [](char c) {
           return isDigit(c) || c == ' ' || c == '(' || c == ')' || c == '/' || c == '.' ||
                  c == '-';
         });
}

// One "@" with something before it, and a "." with something on both sides
// after it; no blanks (tab, line feed, form feed, carriage return, space)
// anywhere. Texts beyond ASCII are left to the expression, which reads them
// character by character.
bool validEmail(std::string_view s) {
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (!std::all_of(s.begin(), s.end(), ascii)) return matchesPattern(emailPattern, s);
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  if (std::any_of(s.begin(), s.end(), blank)) return false;
  const std::size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  const std::string_view domain = s.substr(at + 1);
  if (domain.find('@') != std::string_view::npos || domain.size() < 3) return false;
  return domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

// "YYYY-MM-DD" naming a day that exists.
bool validDate(std::string_view s) {
  if (!dateShaped(s)) return false;
  int y = 0, m = 0, d = 0;
  std::from_chars(s.data(), s.data() + 4, y);
  std::from_chars(s.data() + 5, s.data() + 7, m);
  std::from_chars(s.data() + 8, s.data() + 10, d);
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = m == 2 && leapYear(y) ? 29 : kDays[m - 1];
  return d <= days;
}

// Bytes kept as they are in the path, query and fragment of an answer: those
// RFC 3986 allows there.
constexpr auto kTailChars = boost::urls::pchars + '/' + '?';
// Bytes kept as they are in the authority: all of ASCII. The parser decides;
// only non-ASCII bytes are escaped, so international host names pass.
constexpr boost::urls::grammar::lut_chars kAuthorityChars([](char c) {
  return static_cast<unsigned char>(c) < 0x80;
});

// Appends `part` with every byte outside `keep` percent-encoded. "%" stays as
// it is, so the escapes the answer brings reach the parser as written.
void appendEscaped(std::string& out, std::string_view part,
                   const boost::urls::grammar::lut_chars& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : part) {
    if (c == '%' || keep(c)) {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

bool needsEscape(std::string_view part, const boost::urls::grammar::lut_chars& keep) {
  return std::any_of(part.begin(), part.end(), [&](char c) { return c != '%' && !keep(c); });
}

bool isUnreserved(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Most answers have the plain shape "http(s)://host/path": a host and a path
// of unreserved characters alone, no port, user, query or fragment. Such an
// address is valid by RFC 3986 as it stands and needs no parser. A host that
// starts with a digit is left to the parser, which reads a leading IPv4
// address as the whole host ("1.2.3.4.de" as 1.2.3.4 and the path ".de").
bool plainWebAddress(std::string_view s) {
  std::size_t i = 0;
  if (util::equalFoldASCII(s.substr(0, 7), "http://")) {
    i = 7;
  } else if (util::equalFoldASCII(s.substr(0, 8), "https://")) {
    i = 8;
  } else {
    return false;
  }
  const std::size_t host = i;
  if (i < s.size() && isDigit(s[i])) return false;
  while (i < s.size() && isUnreserved(s[i])) ++i;
  if (i == host || (i < s.size() && s[i] != '/')) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                     [](char c) { return c == '/' || isUnreserved(c); });
}

// An absolute web address: scheme http or https in any letter case, an
// authority with a host that is not empty, and every percent escape complete.
// People write addresses more loosely than RFC 3986: raw non-ASCII letters
// (international host names), blanks and the like in the path, query or
// fragment. Those bytes are percent-encoded first; what remains must parse.
bool validWebAddress(std::string_view s) {
  if (plainWebAddress(s)) return true;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || !s.substr(colon + 1).starts_with("//")) return false;
  const std::size_t start = colon + 3;
  const std::size_t tail = std::min(s.find_first_of("/?#", start), s.size());
  std::string_view rest = s.substr(tail);
  const std::size_t hash = std::min(rest.find('#'), rest.size());
  const std::string_view fragment = rest.substr(hash);
  rest = rest.substr(0, hash);
  const std::size_t question = std::min(rest.find('?'), rest.size());
  const std::string_view authority = s.substr(start, tail - start);
  const std::string_view pathPart = rest.substr(0, question);
  const std::string_view query = question < rest.size() ? rest.substr(question + 1) : "";
  const std::string_view afterHash = fragment.empty() ? "" : fragment.substr(1);

  // Most addresses need no escaping; only those that do are copied.
  std::string text;
  std::string_view parsed = s;
  if (needsEscape(authority, kAuthorityChars) || needsEscape(pathPart, kTailChars) ||
      needsEscape(query, kTailChars) || needsEscape(afterHash, kTailChars)) {
    text.reserve(s.size() + 16);
    text.append(s.substr(0, start));
    appendEscaped(text, authority, kAuthorityChars);
    appendEscaped(text, pathPart, kTailChars);
    if (question < rest.size()) {
      text += '?';
      appendEscaped(text, query, kTailChars);
    }
    if (!fragment.empty()) {
      text += '#';
      appendEscaped(text, afterHash, kTailChars);
    }
    parsed = text;
  }

  const auto u = boost::urls::parse_uri(parsed);
  if (!u) return false;
  // The parser ends the authority where its grammar stops and takes the rest
  // as the path ("http://a.de:80x" as port 80 and path "x"); after an
  // authority a path must start with "/".
  const auto path = u->encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  const std::string_view scheme = u->scheme();
  return (util::equalFoldASCII(scheme, "http") || util::equalFoldASCII(scheme, "https")) &&
         u->has_authority() && !u->encoded_host().empty();
}

// A field's own pattern; one that does not compile rejects nothing.
bool patternRejects(const std::string& pattern, std::string_view text) {
  const std::shared_ptr<const RE2> re = userPattern(pattern);
  return re->ok() && !RE2::FullMatch(text, *re);
}

value fileRecord(const FileInfo& f) {
  return object{{"name", f.Name}, {"size", f.Size}, {"type", f.Type}};
}

value fileData(const value& record) {
  const object& r = record.get_object();
  object o;
  o.emplace("url", nullptr);
  if (const value* n = r.if_contains("name")) o.emplace("name", *n);
  if (const value* s = r.if_contains("size")) o.emplace("size", *s);
  return o;
}

Verdict fail(std::string code) { return Verdict{std::move(code), {}}; }

Verdict fail(std::string code, std::string_view param, value v) {
  Verdict r{std::move(code), {}};
  r.Params.emplace(param, std::move(v));
  return r;
}

Verdict checkFile(const Field& f, const value& v) {
  if (!v.is_object()) return {};
  const object& r = v.get_object();
  const value* size = r.if_contains("size");
  const double bytes = size && size->is_number() ? size->to_number<double>() : 0;
  if (f.MaxSizeMB && bytes > *f.MaxSizeMB * 1048576.0) {
    return fail("file_too_large", "max", value(fmtNum(*f.MaxSizeMB)));
  }
  if (!f.Accept.empty()) {
    const value* name = r.if_contains("name");
    const value* type = r.if_contains("type");
    if (!AcceptOK(f.Accept, name ? textOf(*name) : "", type ? textOf(*type) : "")) {
      return fail("file_type");
    }
  }
  return {};
}

Verdict checkRating(const Field& f, const value& v) {
  if (!v.is_number()) return fail("pattern");
  const double x = v.to_number<double>();
  double lo = 1, hi = 5;
  if (f.Display == "scale") {
    lo = f.Min.value_or(1);
    hi = 10;
  }
  if (f.Max) hi = *f.Max;
  const bool whole = std::isfinite(x) && std::floor(x) == x;
  if (!whole || x < lo || x > hi) return fail("pattern");
  return {};
}

}  // namespace

// ---- canonical answers ----

Canonical normalizeCustom(const Field& f, const value& answer) {
  const std::string_view vt = f.ValueType;
  if (vt == "number") {
    if (answer.is_number() && std::isfinite(answer.to_number<double>()))
      return {answer.to_number<double>(), true};
    return {0.0, false};
  }
  if (vt == "boolean") {
    if (answer.is_bool()) return {answer.get_bool(), true};
    return {false, false};
  }
  if (vt == "list") {
    if (!answer.is_array() || answer.get_array().size() > kMaxCustomList) return {array(), false};
    for (const value& e : answer.get_array()) {
      if (!e.is_string() || util::runeCount(e.get_string()) > kMaxCustomListText) {
        return {array(), false};
      }
    }
    return {answer, true};
  }
  if (vt == "object") {
    if (!answer.is_object()) return {nullptr, false};
    if (answer.get_object().empty()) return {nullptr, true};
    // Checked before encoding: the writer refuses numbers without JSON form.
    if (!json::allFinite(answer) || json::encode(answer).size() > kMaxCustomObjectBytes) {
      return {nullptr, false};
    }
    return {answer, true};
  }
  if (!answer.is_string() || util::runeCount(answer.get_string()) > kMaxCustomText) {
    return {nullptr, false};
  }
  return {trimmedText(answer.get_string(), kMaxCustomText), true};
}

namespace {

bool isTextLike(FieldType t) {
  return t == FieldType::Text || t == FieldType::Textarea || t == FieldType::Email ||
         t == FieldType::Tel || t == FieldType::Url;
}

// `normalize` for a field whose type has been read already.
Canonical normalizeAs(FieldType t, const Field& f, const value& answer) {
  if (answer.is_null()) return {nullptr, true};
  if (t == FieldType::Custom) return normalizeCustom(f, answer);
  if (t == FieldType::Yesno || t == FieldType::Checkbox) {
    if (answer.is_bool()) return {answer.get_bool(), true};
    return {nullptr, false};
  }
  if (t == FieldType::Number || t == FieldType::Rating) {
    std::optional<double> n;
    if (answer.is_number()) {
      n = answer.to_number<double>();
    } else if (answer.is_string()) {
      if (util::trimSpace(answer.get_string()).empty()) return {nullptr, true};
      n = number(answer);
    }
    // "inf" and "nan" read as numbers, but have no JSON form: refused like
    // any other text that is no number.
    if (!n || !std::isfinite(*n)) return {nullptr, false};
    return {*n, true};
  }
  if (t == FieldType::Checkboxes) {
    if (!answer.is_array()) return {array(), false};
    std::vector<std::string_view> given;
    given.reserve(answer.get_array().size());
    for (const value& e : answer.get_array()) {
      if (!e.is_string()) return {array(), false};
      given.emplace_back(e.get_string());
    }
    std::sort(given.begin(), given.end());
    given.erase(std::unique(given.begin(), given.end()), given.end());
    array chosen;
    chosen.reserve(given.size());
    std::size_t matched = 0;
    for (const Option& o : f.Options) {
      if (std::binary_search(given.begin(), given.end(), std::string_view(o.Value)) &&
          std::find_if(chosen.begin(), chosen.end(),
                       [&](const value& c) { return c.get_string() == o.Value; }) == chosen.end()) {
        chosen.emplace_back(o.Value);
        ++matched;
      }
    }
    // Every distinct given text must have matched an option.
    return {std::move(chosen), matched == given.size()};
  }
  if (!answer.is_string()) return {nullptr, false};
  return {trimmedText(answer.get_string(), kMaxAnswerChars), true};
}

// Step one of the evaluation for one field (not "html") whose raw answer is
// `answer`: its canonical answer, or null when it has none.
Canonical normalizeField(const Field& f, FieldType t, const value& answer, const FileMap& files,
                         const HiddenValues& hidden) {
  if (t == FieldType::File) {
    // Only received files count; a value among the answers is ignored.
    if (const auto it = files.find(f.ID); it != files.end()) return {fileRecord(it->second)};
    return {};
  }
  if (t == FieldType::Hidden) {
    // Hidden values arrive by key, not by id.
    if (const auto it = hidden.find(f.Key); it != hidden.end()) {
      return {value(util::prefixRunes(it->second, kMaxHiddenChars))};
    }
    if (!f.Default.is_null()) {
      std::string text = textForm(f.Default);
      if (!text.empty()) return {value(std::move(text))};
    }
    return {};
  }
  return normalizeAs(t, f, answer);
}

}  // namespace

Canonical normalize(const Field& f, const value& answer) {
  return normalizeAs(fieldTypeOf(f.Type), f, answer);
}

NormalizedAnswers normalizeAll(const Definition& d, const Answers& answers, const FileMap& files,
                               const HiddenValues& hidden) {
  NormalizedAnswers n;
  for (const Step& s : d.Steps) {
    for (const Field& f : s.Fields) {
      const FieldType t = fieldTypeOf(f.Type);
      if (t == FieldType::Html) continue;
      const auto it = answers.find(f.ID);
      Canonical c = normalizeField(f, t, it == answers.end() ? kAbsent : it->second, files, hidden);
      if (!c.Valid) n.Invalid.insert(f.ID);
      if (!c.Value.is_null()) n.Values.insert_or_assign(f.ID, std::move(c.Value));
    }
  }
  return n;
}

// ---- checks ----

namespace {

// `check` for a field whose type has been read already.
Verdict checkAs(FieldType t, const Field& f, const value& v, bool invalid) {
  if (invalid) {
    if (t == FieldType::Date) return fail("invalid_date");
    if (t == FieldType::Number) return fail("invalid_number");
    return fail("pattern");
  }
  const bool empty = t == FieldType::Checkbox ? !(v.is_bool() && v.get_bool()) : isEmptyAnswer(v);
  if (empty) return f.Required ? fail("required") : Verdict{};

  const std::string_view s = textOf(v);
  if (t == FieldType::Tel) {
    if (!validTel(s)) return fail("invalid_tel");
  } else if (t == FieldType::Email) {
    if (!validEmail(s)) return fail("invalid_email");
  } else if (t == FieldType::Url) {
    if (!validWebAddress(s)) return fail("invalid_url");
  } else if (t == FieldType::Date) {
    if (!validDate(s)) return fail("invalid_date");
    if (!f.MinDate.empty() && s < std::string_view(f.MinDate)) {
      return fail("date_too_early", "min", value(f.MinDate));
    }
    if (!f.MaxDate.empty() && s > std::string_view(f.MaxDate)) {
      return fail("date_too_late", "max", value(f.MaxDate));
    }
  } else if (t == FieldType::Number) {
    if (v.is_number()) {
      const double x = v.to_number<double>();
      if (f.Min && x < *f.Min) return fail("too_small", "min", value(fmtNum(*f.Min)));
      if (f.Max && x > *f.Max) return fail("too_large", "max", value(fmtNum(*f.Max)));
    }
  } else if (t == FieldType::Rating) {
    return checkRating(f, v);
  } else if (t == FieldType::Select || t == FieldType::Radio) {
    const bool chosen = v.is_string() && std::any_of(f.Options.begin(), f.Options.end(),
                                                     [&](const Option& o) { return o.Value == s; });
    if (!chosen) return fail("pattern");
  } else if (t == FieldType::File) {
    return checkFile(f, v);
  }

  if (isTextLike(t) && v.is_string()) {
    if (f.MinLength || f.MaxLength) {
      const auto count = static_cast<std::int64_t>(util::runeCount(s));
      if (f.MinLength && count < *f.MinLength) return fail("too_short", "min", *f.MinLength);
      if (f.MaxLength && count > *f.MaxLength) return fail("too_long", "max", *f.MaxLength);
    }
    if (!f.Pattern.empty() && patternRejects(f.Pattern, s)) return fail("pattern");
  }
  return {};
}

}  // namespace

Verdict check(const Field& f, const value& v, bool invalid) {
  return checkAs(fieldTypeOf(f.Type), f, v, invalid);
}

std::string fmtNum(double x) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

bool AcceptOK(std::string_view accept, std::string_view name, std::string_view type) {
  const std::string n = util::toLower(name);
  const std::string t = util::toLower(type);
  while (true) {
    const std::size_t comma = accept.find(',');
    const std::string entry = util::toLower(util::trimSpace(accept.substr(0, comma)));
    if (!entry.empty()) {
      if (entry[0] == '.') {
        if (n.ends_with(entry)) return true;
      } else if (entry.ends_with("/*")) {
        if (t.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) return true;
      } else if (t == entry) {
        return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

// ---- data by key ----

namespace {

// The object that holds the last part of a dotted key, made on the way as
// `setPath` makes it; an object made for the last dot gets room for `entries`.
object& holderOf(object& o, std::string_view key, std::size_t entries) {
  object* cur = &o;
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.')) {
    // One look-up: an absent part is added as null and then made an object,
    // as is a part that holds anything but an object.
    value& inner = cur->emplace(key.substr(0, dot), nullptr).first->value();
    if (!inner.is_object()) {
      object& made = inner.emplace_object();
      if (key.find('.', dot + 1) == std::string_view::npos) made.reserve(entries);
    }
    cur = &inner.get_object();
    key.remove_prefix(dot + 1);
  }
  return *cur;
}

// The parts of a key before its last, with the last dot: "" for a key
// without dots, so "a" and ".a" have different parents.
std::string_view parentOf(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : key.substr(0, dot + 1);
}

std::string_view lastPart(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

std::string_view firstPart(std::string_view key) { return key.substr(0, key.find('.')); }

// Where the value of one keyed field goes in its object of the result.
struct Place {
  std::size_t siblings = 0;  // the run of keys with its parent, from this one on
  std::size_t last = 0;      // where the last part of the key starts
  bool sameParent = false;   // the keyed field before it in the same object has its parent
};

// Room for the objects of a result, read from the keys in form order: the
// fields of one group ("contact.name", "contact.mail") usually stand
// together, so each object is sized once instead of growing entry by entry,
// and a field of the group just written goes straight into the same object.
// A group split up by other fields grows as usual.
struct ResultRoom {
  std::size_t data = 0;
  std::size_t hidden = 0;
  std::vector<Place> places;  // by form-order position
};

ResultRoom resultRoom(const Definition& d, const std::vector<FieldType>& types) {
  ResultRoom room;
  room.places.resize(types.size());
  // The walk goes backwards through the form, once for the data and the
  // hidden values together; each keeps its own run.
  struct Run {
    std::string_view lastFirst, lastParent;
    std::size_t runEnd = 0;
    std::size_t next = 0;  // form-order position of the keyed field after the current one
    bool any = false;
  } runs[2];
  std::size_t k = types.size();
  for (auto s = d.Steps.rbegin(); s != d.Steps.rend(); ++s) {
    for (auto f = s->Fields.rbegin(); f != s->Fields.rend(); ++f) {
      const std::size_t i = --k;
      if (types[i] == FieldType::Html || f->Key.empty()) continue;
      const bool hidden = types[i] == FieldType::Hidden;
      Run& run = runs[hidden ? 1 : 0];
      const std::string_view key = f->Key;
      const std::string_view parent = parentOf(key);
      if (!run.any || parent != run.lastParent) {
        run.runEnd = 0;
      } else {
        room.places[run.next].sameParent = true;
      }
      Place& p = room.places[i];
      p.siblings = ++run.runEnd;
      p.last = parent.size();
      const std::string_view first = firstPart(key);
      if (!run.any || first != run.lastFirst) ++(hidden ? room.hidden : room.data);
      run.lastParent = parent;
      run.lastFirst = first;
      run.next = i;
      run.any = true;
    }
  }
  return room;
}

// Puts values by dotted key into one object as `setPath` does, keeping the
// object of the last key's parent: keys of one group follow each other, and
// putting into that object again leaves every object above it in place.
class PathWriter {
 public:
  explicit PathWriter(object& root) : root_(root) {}

  void put(std::string_view key, value v, const Place& p) {
    if (at_ == nullptr || !p.sameParent) at_ = &holderOf(root_, key, p.siblings);
    at_->insert_or_assign(key.substr(p.last), std::move(v));
  }

 private:
  object& root_;
  object* at_ = nullptr;
};

value emptyValueAs(FieldType t, const Field& f) {
  if (t == FieldType::Checkbox) return false;
  if (t == FieldType::Checkboxes || (t == FieldType::Custom && f.ValueType == "list"sv)) {
    return array();
  }
  return nullptr;
}

}  // namespace

void setPath(object& o, std::string_view key, value v) {
  holderOf(o, key, 0).insert_or_assign(lastPart(key), std::move(v));
}

const value* GetPath(const object& o, std::string_view key) {
  const object* cur = &o;
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.')) {
    const value* inner = cur->if_contains(key.substr(0, dot));
    if (inner == nullptr || !inner->is_object()) return nullptr;
    cur = &inner->get_object();
    key.remove_prefix(dot + 1);
  }
  return cur->if_contains(key);
}

value emptyValue(const Field& f) { return emptyValueAs(fieldTypeOf(f.Type), f); }

// ---- evaluation ----

Result Definition::EvaluateUpTo(const Answers& answers, const FileMap& files,
                                const HiddenValues& hidden, int upTo) const {
  // The state of this evaluation is kept by field slot (see FieldSlots), in
  // form order: the canonical answers, which of them were malformed, and
  // what the walk saw.
  const FieldSlots slots(*this);
  const std::vector<int>& of = slots.ofField();
  const std::vector<FieldType>& types = slots.types();
  const auto n = static_cast<std::size_t>(slots.size());
  // The result's objects are built once and then read or encoded whole, so
  // their many small keys and strings come from one block, sized for a few
  // short answers per field, that is given back in one piece.
  const boost::json::storage_ptr arena =
      boost::json::make_shared_resource<boost::json::monotonic_resource>(1024 + n * 128);
  Result r{object(arena), object(arena)};
  std::vector<const value*> raw(n, &kAbsent);
  for (const auto& [id, answer] : answers) {
    if (const int slot = slots.find(id); slot >= 0) raw[static_cast<std::size_t>(slot)] = &answer;
  }
  std::vector<value> canonical(n);
  std::vector<char> invalid(n, 0);
  // How many keyed fields read each slot, counted down as they take their value.
  std::vector<int> readers(n, 0);
  std::size_t k = 0;
  for (const Step& s : Steps) {
    for (const Field& f : s.Fields) {
      const FieldType type = types[k];
      const auto slot = static_cast<std::size_t>(of[k++]);
      if (type == FieldType::Html) continue;
      if (!f.Key.empty()) ++readers[slot];
      Canonical c = normalizeField(f, type, *raw[slot], files, hidden);
      if (!c.Valid) invalid[slot] = 1;
      // Both live in the default storage, so swapping only trades places.
      if (!c.Value.is_null()) canonical[slot].swap(c.Value);
    }
  }
  std::vector<const value*> given(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    if (!canonical[i].is_null()) given[i] = &canonical[i];
  }

  const SlotWalk w = walkSlots(*this, slots, given, upTo);
  r.Reached = w.Reached;
  if (upTo < 0 && !w.Path.empty()) {
    r.End = nextSlots(*this, slots, w.Path.back(), w).End;
    if (const forms::End* e = EndByID(r.End); e != nullptr && !r.End.empty()) {
      r.Discard = e->Discard;
    }
  }
  // The walk is over, so each canonical value moves into the result with the
  // last field that reads it (fields that share an id share it) instead of
  // being copied.
  const auto take = [&](std::size_t slot) {
    return --readers[slot] == 0 ? std::move(canonical[slot]) : value(canonical[slot]);
  };
  const ResultRoom room = resultRoom(*this, types);
  r.Data.reserve(room.data);
  r.Hidden.reserve(room.hidden);
  PathWriter dataOut(r.Data), hiddenOut(r.Hidden);
  k = 0;
  for (const Step& s : Steps) {
    for (const Field& f : s.Fields) {
      const std::size_t at = k;
      const FieldType type = types[k];
      const auto slot = static_cast<std::size_t>(of[k++]);
      if (type == FieldType::Html || f.Key.empty()) continue;
      const auto put = [&](PathWriter& o, value v) { o.put(f.Key, std::move(v), room.places[at]); };
      if (type == FieldType::Hidden) {
        put(hiddenOut, take(slot));
        continue;
      }
      if (w.Visible[slot] == 0) {
        --readers[slot];
        put(dataOut, emptyValueAs(type, f));
        continue;
      }
      const value& v = w.Working[slot] != nullptr ? *w.Working[slot] : kAbsent;
      Verdict verdict = checkAs(type, f, v, invalid[slot] != 0);
      if (!verdict.Code.empty()) {
        std::string message = Text(verdict.Code, &f, &s, verdict.Params);
        r.Errors.push_back(FieldError{f.ID, std::move(verdict.Code), std::move(message)});
      }
      if (type == FieldType::File) {
        --readers[slot];
        if (v.is_object()) {
          r.Files.insert(f.ID);
          put(dataOut, fileData(v));
        } else {
          put(dataOut, nullptr);
        }
      } else if (v.is_null()) {
        --readers[slot];
        put(dataOut, emptyValueAs(type, f));
      } else {
        // A visible field's working answer is its canonical value.
        put(dataOut, take(slot));
      }
    }
  }
  return r;
}

Result Definition::Evaluate(const Answers& answers, const FileMap& files,
                            const HiddenValues& hidden) const {
  return EvaluateUpTo(answers, files, hidden, -1);
}

Answers Definition::AnswersOf(const object& data) const {
  Answers a;
  for (const Step& s : Steps) {
    for (const Field& f : s.Fields) {
      if (f.Key.empty() || f.Type == "html"sv || f.Type == "hidden"sv || f.Type == "file"sv)
        continue;
      const value* v = GetPath(data, f.Key);
      if (v == nullptr || isEmptyAnswer(*v) || (v->is_bool() && !v->get_bool())) continue;
      a.insert_or_assign(f.ID, *v);
    }
  }
  return a;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Definition::Columns() const {
  std::pair<std::vector<std::string>, std::vector<std::string>> c;
  for (const Step& s : Steps) {
    for (const Field& f : s.Fields) {
      if (f.Type == "html"sv || f.Key.empty()) continue;
      (f.Type == "hidden"sv ? c.second : c.first).push_back(f.Key);
    }
  }
  return c;
}

}  // namespace velmora::forms
