// Reading values out of a message: paths of keys and list indexes, the text
// form of a value, numbers and emptiness, and deep copies of messages. These
// are the reference for how every node kind turns a value into text; the
// placeholder substitutions that build on them are in placeholders.hpp.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace velmora::workflows {

/// A message: a JSON object (the value always holds an object) whose numbers
/// are 64-bit floats once it has been copied with `CloneMsg`.
using Msg = boost::json::value;

/// A path of object keys and list indexes.
using Path = std::vector<std::string>;

/// The value at a path, or nullptr when the path is not found. An empty path
/// finds the value itself; a key holding null is found as null.
const boost::json::value* LookupPath(const boost::json::value& v,
                                     std::span<const std::string> path);

/// The same for a path written as segments each preceded by a point
/// (".payload.data.email"); "" finds the value itself.
const boost::json::value* lookupDotted(const boost::json::value& v, std::string_view dotted);

/// The segments of a text such as "msg.payload.data.email": white space
/// around it and a leading "msg." are dropped; "" and "msg" give the empty
/// path (the whole message).
Path MsgPath(std::string_view text);

/// The text form of a value (nullptr stands for an absent value): "" for
/// absent and null, "true"/"false", whole numbers below 1e15 without a point,
/// other numbers in their shortest exact decimal form without exponent, a
/// text as it is, lists and objects as compact JSON ("" when they cannot be
/// written).
std::string ValueString(const boost::json::value* v);
inline std::string ValueString(const boost::json::value& v) { return ValueString(&v); }

/// The value as a number: a number is itself; a text whose first comma is
/// read as a point and that, trimmed of white space, reads as a 64-bit float.
/// Anything else is no number.
std::optional<double> ToNumber(const boost::json::value* v);
inline std::optional<double> ToNumber(const boost::json::value& v) { return ToNumber(&v); }

/// Whether a value is empty: absent, null, an empty object or list, or a
/// text that is empty or only white space. Numbers and booleans never are.
bool IsEmpty(const boost::json::value* v);
inline bool IsEmpty(const boost::json::value& v) { return IsEmpty(&v); }

/// A deep copy of a message, as writing it as JSON and reading it back would
/// give: every number a 64-bit float, invalid UTF-8 as U+FFFD. A value that
/// is no object, or a message that cannot be written (a number that is not
/// finite), gives an empty object.
Msg CloneMsg(const boost::json::value& msg);

/// The copy `CloneMsg` makes, or nothing where it would give an empty object
/// instead (a value that is no object, or one that cannot be written).
std::optional<Msg> tryCloneMsg(const boost::json::value& msg);

/// The compact JSON text of a value (object keys in byte order, HTML-safe
/// escapes), or nothing when it cannot be written.
std::optional<std::string> JSONText(const boost::json::value& v);

}  // namespace velmora::workflows
