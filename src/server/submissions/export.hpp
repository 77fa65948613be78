// The CSV export of a form's submissions: the cell of a JSON value with its
// guard against spreadsheet formulas, the dotted lookup of answer keys, and
// the CSV row. `exportSubmissions`, a `Server` method, is in export.cpp with
// them; the exports of other areas format their answer cells with
// `csvValue` too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace velmora::server {

/// The value under a key that may be dotted ("address.zip"): each name
/// between the dots is looked up in the object the names before it reached.
/// Null when a name is missing or what was reached is no object.
const boost::json::value* lookup(const boost::json::object& o, std::string_view key);

/// One cell: "" for no value or null, "true"/"false", a number in plain
/// digits (shortest exact, never an exponent), a text as it is, an object's
/// text "url" or else its compact JSON, a list's elements joined by ", ".
/// A result that a spreadsheet would take for a formula (it starts with
/// "=", "+", "-", "@", a tab or a carriage return and is no number) gets an
/// apostrophe in front; in a list each element and the joined text.
std::string csvValue(const boost::json::value* v);

/// Whether the whole text reads as a floating-point number within the range
/// of a double: signed decimal or hexadecimal, or inf, infinity, nan.
bool readsAsNumber(std::string_view s);

/// Appends one CSV row: cells separated by commas, each enclosed in double
/// quotes (inner quotes doubled) when it holds a comma, a quote or a line
/// break, starts with white space or is exactly "\.", and a line feed.
void appendCSVRow(std::string& out, const std::vector<std::string>& cells);

}  // namespace velmora::server
