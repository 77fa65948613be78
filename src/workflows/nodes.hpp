// The node kinds every engine carries from `New` on: the start kinds
// `inject` and `http-in`, the routing kinds `switch`, `delay`, `join` and
// `debug`, the web and mail kinds `http-request`, `mail` and
// `http-response`, and the shape of the script kinds `function` and
// `custom`, whose work is script.hpp's and custom.hpp's. The engine does no input or output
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

/// The settings check of `function`: 1 to 10 outputs.
void validateFunction(const Engine& e, const Node& n);
/// The settings check of `switch`: 1 to 10 rules of known operators, each
/// regular expression compiling.
void validateSwitch(const Engine& e, const Node& n);
/// The settings check of `delay`: a wait from 0 to the engine's longest.
void validateDelay(const Engine& e, const Node& n);
/// The settings check of `join`: a count from 0 to 1000 and a known mode.
void validateJoin(const Engine& e, const Node& n);
/// The settings check of `http-request`: an address.
void validateHTTPRequest(const Engine& e, const Node& n);
/// The settings check of `mail`: a recipient.
void validateMail(const Engine& e, const Node& n);
/// The settings check of `http-in`: a known method and a path of valid
/// segments.
void validateHTTPIn(const Engine& e, const Node& n);
/// The settings check of `http-response`: no status, or one from 100 to 599.
void validateHTTPResponse(const Engine& e, const Node& n);
/// The settings check of `custom`: the key of a definition, and a valid
/// schedule for a start node.
void validateCustomNode(const Engine& e, const Node& n);

/// The run of `switch`: the message on the output of each rule that holds
/// (only the first unless `all`).
OutputLists runSwitch(Run& r, const Node& n, Msg& msg);
/// The run of `join`: collects messages until the needed number arrived,
/// then sends the last one with the collected payloads.
OutputLists runJoin(Run& r, const Node& n, Msg& msg);
/// The run of `debug`: logs the chosen value; sends nothing.
OutputLists runDebug(Run& r, const Node& n, Msg& msg);
/// The run of `http-request`: one request through the run's `Fetch`, its
/// answer put into the message.
OutputLists runHTTPRequest(Run& r, const Node& n, Msg& msg);
/// The run of `mail`: one mail handed to the run's `Mail`.
OutputLists runMail(Run& r, const Node& n, Msg& msg);
/// The run of `http-response`: sets the run's answer once; sends nothing.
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
