// Placeholders such as {{ msg.payload.data.email }} in node settings, and
// the escaping of each inserted value for the place where it lands: an
// address, an HTML mail body, mail recipients, a form-encoded or a JSON body.
// Values come from visitors, so these rules keep an answer from changing a
// request, a mail or its recipients. Also the form of an address that may
// appear in logs and errors.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "workflows/values.hpp"

namespace velmora::workflows {

/// The text with every placeholder replaced by the text form (`ValueString`)
/// of its value, unescaped; a path that is not found gives "". Inserted
/// values are not scanned again.
std::string Interpolate(std::string_view text, const Msg& msg);

/// An escaping rule: the text form of a value and the offset in the template
/// at which its placeholder starts give the text to insert.
using EscapeRule = std::function<std::string(std::string_view value, std::size_t at)>;

/// Like `Interpolate`, with each value passed through `rule`.
std::string interpolateWith(std::string_view text, const Msg& msg, const EscapeRule& rule);

/// An address with escaped values: a placeholder in the query or fragment is
/// escaped as a query component, one in the path as one path segment, one
/// before the path keeps only letters, digits, "." and "-". An address that is
/// one placeholder and nothing else takes the value unescaped.
std::string InterpolateURL(std::string_view address, const Msg& msg);

/// HTML with the values of two-brace placeholders escaped for HTML and those
/// of three-brace placeholders inserted raw, never scanned for placeholders.
std::string InterpolateHTML(std::string_view html, const Msg& msg);

/// Recipients with values inserted unescaped. Throws a permanent error when
/// an inserted value holds a comma, a semicolon, a carriage return or a line
/// feed, as it would add addresses.
std::string InterpolateRecipients(std::string_view text, const Msg& msg);

/// A form-encoded body with each value escaped as a query component.
std::string InterpolateForm(std::string_view body, const Msg& msg);

/// A JSON body with values inserted as JSON: inside a string literal as text
/// in that literal, elsewhere as the JSON of the value (null when its path is
/// not found). The body stays one valid document whatever the values hold.
std::string InterpolateJSON(std::string_view body, const Msg& msg);

/// The address without user information, query and fragment, for logs and
/// error texts; one that does not parse is cut before its first "?" or "#".
std::string redactURL(std::string_view address);

/// Escapes a query component: letters, digits and "-._~" stay, a blank
/// becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view s);

/// Escapes one path segment: letters, digits and "-._~$&+:=@" stay, every
/// other byte becomes "%XX".
std::string pathEscape(std::string_view s);

/// The value of a field template: a template that is one `{{ msg… }}`
/// placeholder and white space gives the value at that path with its own
/// JSON kind (none when the path is not found); a blank template gives none;
/// any other the text with its placeholders replaced.
std::optional<boost::json::value> templateValue(std::string_view tmpl, const Msg& msg);

}  // namespace velmora::workflows
