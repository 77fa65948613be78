// The node kinds every engine carries from `New` on: the start kinds
// `inject` and `http-in`, the routing kinds `switch`, `delay`, `join` and
// `debug`, the web and mail kinds `http-request`, `mail` and
// `http-response`, and the shape of the script kinds `function` and
// `custom`, whose work is script.hpp's. The engine does no input or output
// here: requests and mails go through the run's callbacks.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "workflows/graph.hpp"
#include "workflows/run.hpp"

namespace velmora::workflows {

/// Most outputs a function, custom or switch node may have.
inline constexpr int kMaxOutputs = 10;
/// Most messages a join may be set to collect.
inline constexpr std::int64_t kMaxJoinCount = 1000;
/// How much of an answer body an error text of a web request shows.
inline constexpr std::size_t kErrorBodyBytes = 300;

/// Registers the eleven built-in kinds; `New` calls it. A later `Register`
/// under the same key replaces one.
void registerBuiltins(Engine& e);

/// One switch rule test: the operator, the tested value (nullptr when
/// absent) and the argument as text.
bool switchMatch(std::string_view op, const boost::json::value* value, std::string_view arg);

// Settings checks; each throws a `NodeError`.
void validateFunction(const Engine& e, const Node& n);
void validateSwitch(const Engine& e, const Node& n);
void validateDelay(const Engine& e, const Node& n);
void validateJoin(const Engine& e, const Node& n);
void validateHTTPRequest(const Engine& e, const Node& n);
void validateMail(const Engine& e, const Node& n);
void validateHTTPIn(const Engine& e, const Node& n);
void validateHTTPResponse(const Engine& e, const Node& n);
void validateCustomNode(const Engine& e, const Node& n);

// Runs of the kinds; each throws the node's error.
OutputLists runSwitch(Run& r, const Node& n, Msg& msg);
OutputLists runJoin(Run& r, const Node& n, Msg& msg);
OutputLists runDebug(Run& r, const Node& n, Msg& msg);
OutputLists runHTTPRequest(Run& r, const Node& n, Msg& msg);
OutputLists runMail(Run& r, const Node& n, Msg& msg);
OutputLists runHTTPResponse(Run& r, const Node& n, Msg& msg);

/// Request or response headers as a node sends them.
using HeaderMap = std::map<std::string, std::string>;

/// Whether a header of that name is present, letter case ignored.
bool hasHeader(const HeaderMap& headers, std::string_view name);

/// Throws a permanent error when a header would not go out as one header:
/// a name that is not an HTTP token, or a value holding a carriage return, a
/// line feed or a NUL byte.
void checkHeader(std::string_view name, std::string_view value);

/// The body of a custom request body: JSON when the content type names
/// JSON (or, without one, when the template starts with "{" or "["), a form
/// body for a form content type, else plain text.
std::string interpolateBody(std::string_view tmpl, const HeaderMap& headers, const Msg& msg);

}  // namespace velmora::workflows
