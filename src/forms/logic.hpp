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

}  // namespace velmora::forms
