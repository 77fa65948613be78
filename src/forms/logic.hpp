// Conditions and step navigation: the comparison rules, the empty answer, the
// reading of numbers and the text form of values, and the walk through a
// definition that decides which steps and fields a visitor sees and where the
// form ends. The walk works on answers by field id; turning raw answers into
// the values it expects is left to submit.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "forms/definition.hpp"

namespace velmora::forms {

/// What a walk through a definition gives.
struct Walked {
  std::vector<int> Path;  ///< step indexes in the order visited, each larger than the one before
  std::set<std::string, std::less<>> Visible;  ///< ids of the fields the visitor saw
  Answers Working;       ///< hidden fields' answers and the answers of visible fields
  bool Reached = false;  ///< the up-to step lay on the path (always true for the whole form)
};

/// Where a visitor goes after a step.
struct Destination {
  int Step = -1;    ///< the next step index; -1 when the form ends
  std::string End;  ///< the alternative ending reached; "" for the standard one
};

/// Whether the condition holds for the answers; an absent condition and one
/// without rules hold.
bool Holds(const std::optional<Condition>& c, const Answers& answers);
bool Holds(const Condition& c, const Answers& answers);

/// Whether one rule holds for the answer of its field (null when absent). An
/// unknown operator never holds.
bool holds(const Rule& r, const boost::json::value& answer);

/// Whether a value is the empty answer: absent, a text that is only white
/// space, or an empty list. false, 0 and objects are answers.
bool isEmptyAnswer(const boost::json::value& v);

/// The number a value stands for: numbers themselves, and texts that read as
/// a number once trimmed and with their first comma taken as a decimal point.
/// Not-a-number and infinities count as numbers here.
std::optional<double> number(const boost::json::value& v);

/// Reads a trimmed text as a 64-bit float: decimal and hexadecimal notation,
/// "inf", "infinity" and "nan" in any letter case. A text whose magnitude is
/// too large for a double is no number.
std::optional<double> parseNumber(std::string_view s);

/// Whether an answer equals a rule value, as "eq" compares them.
bool equal(const boost::json::value& a, const boost::json::value& b);

/// The text form of a value, as comparisons and hidden defaults use it:
/// numbers in their shortest form (with an exponent below 1e-4 and from 1e6),
/// lists as "[a b]", objects as "map[k:v]", absent as "<nil>".
std::string textForm(const boost::json::value& v);

// ---- walks by slot ----
//
// A walk keeps answers and visibility per field id. The evaluation walks
// large forms on every submission, so it numbers the ids once and keeps that
// state in vectors rather than maps; `WalkTo` runs the same walk and only
// turns its result into maps at the end.

/// The field ids of a definition, numbered for one walk: fields that share an
/// id share a slot, so state kept per slot behaves like a map by field id.
class FieldSlots {
 public:
  explicit FieldSlots(const Definition& d);

  /// The slot of a field id, or -1 when no field carries it.
  int find(std::string_view id) const;
  /// The slot of every field in form order (step by step, field by field).
  const std::vector<int>& ofField() const { return ofField_; }
  /// The type of every field in form order.
  const std::vector<FieldType>& types() const { return types_; }
  /// The form-order position of the first field of each step.
  const std::vector<int>& stepStart() const { return stepStart_; }
  /// The number of slots.
  int size() const { return size_; }

 private:
  // The ids by slot, and an open-addressed table of slot + 1 by the id's
  // hash (0 for a free place) with at least twice as many places as ids:
  // built on every evaluation, so one allocation rather than one per id.
  std::vector<std::string_view> ids_;
  std::vector<int> table_;
  std::vector<int> ofField_;
  std::vector<FieldType> types_;
  std::vector<int> stepStart_;
  int size_ = 0;
};

/// What a walk by slot gives; `Working` points into the given answers.
struct SlotWalk {
  std::vector<int> Path;
  std::vector<char> Visible;                       ///< by slot
  std::vector<const boost::json::value*> Working;  ///< by slot; nullptr when absent
  bool Reached = false;
};

/// `WalkTo` on answers by slot (nullptr when absent).
SlotWalk walkSlots(const Definition& d, const FieldSlots& slots,
                   const std::vector<const boost::json::value*>& given, int upTo);

/// `next` on the working answers of a walk by slot.
Destination nextSlots(const Definition& d, const FieldSlots& slots, int i, const SlotWalk& w);

}  // namespace velmora::forms
