// Evaluation of answers: raw answers brought into the canonical form of each
// field type, validated along the visible path (logic) and turned into the
// submission data by key; plus the small helpers around stored data (dotted
// keys, resumed answers, columns) and the matching of file types. Storing the
// data and receiving the files are left to the callers.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "forms/definition.hpp"

namespace velmora::forms {

/// An answer in the canonical form of its field type. An invalid answer
/// still has a value (absent, an empty list, 0 or false), which is stored.
struct Canonical {
  boost::json::value Value;  ///< null when absent
  bool Valid = true;
};

/// The outcome of validating one answer: a visitor text key ("" when the
/// answer is fine) and the parameters its text fills in.
struct Verdict {
  std::string Code;
  boost::json::object Params;
};

/// The answers of every field brought into canonical form, by field id, and
/// the ids whose raw answers were malformed.
struct NormalizedAnswers {
  Answers Values;
  std::set<std::string, std::less<>> Invalid;
};

/// Longest text answer kept, in characters; longer ones are cut.
inline constexpr std::size_t kMaxAnswerChars = 50000;
/// Longest hidden value kept, in characters.
inline constexpr std::size_t kMaxHiddenChars = 2000;

/// The canonical value of a raw answer for a field of any type but "file",
/// "html" and "hidden". A number that is not finite has no JSON form and is
/// refused like any other text that is no number.
Canonical normalize(const Field& f, const boost::json::value& answer);

/// The canonical value of a raw answer (not absent) for a "custom" field, by
/// its value type.
Canonical normalizeCustom(const Field& f, const boost::json::value& answer);

/// Step one of the evaluation: every field's answer in canonical form; file
/// fields take their file record from `files` (a JSON object with "name",
/// "size" and "type"), hidden fields their value from `hidden` by key.
NormalizedAnswers normalizeAll(const Definition& d, const Answers& answers, const FileMap& files,
                               const HiddenValues& hidden);

/// The first rule the canonical value of a visible field breaks.
Verdict check(const Field& f, const boost::json::value& v, bool invalid);

/// The shortest decimal form of a number that reads back exactly, never with
/// an exponent (10^21 is a 1 and 21 zeros).
std::string fmtNum(double x);

/// Whether a file of this name and media type fits the field's accept list
/// (".ext" entries, "type/*" entries and exact media types, comma-separated).
bool AcceptOK(std::string_view accept, std::string_view name, std::string_view type);

/// Puts a value under a dotted key, creating (or replacing with) objects on
/// the way.
void setPath(boost::json::object& o, std::string_view key, boost::json::value v);

/// The value under a dotted key, or nullptr when a part is missing or holds
/// no object (an entry holding null is found).
const boost::json::value* GetPath(const boost::json::object& o, std::string_view key);

/// The value a field of this type contributes when it has no answer.
boost::json::value emptyValue(const Field& f);

}  // namespace velmora::forms
