/*
 * Checks the settings of the built-in workflow nodes, carries out the runs of the kinds that
 * route, fetch, mail, log and answer, and registers both with the engine. `registerBuiltins` ties
 * each kind's key to its check, its output count and its run function. A run function takes one
 * message and returns lists of messages by output, where an empty result sends nothing. What must
 * outlast one call lives in the `Run`: `joins` holds waiting messages, `response` the answer.
 * Failures leave as exceptions, and one already marked permanent is not marked retryable on its
 * way out.
 */
#include "workflows/nodes.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>

#include "apierr/error.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "util/ascii.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"
#include "workflows/custom.hpp"
#include "workflows/errors.hpp"
#include "workflows/placeholders.hpp"
#include "workflows/script.hpp"
#include "workflows/tables.hpp"

namespace velmora::workflows {
namespace {

namespace bj = boost::json;

// Limits the count while it is still 64 bits wide, so the narrowing to int cannot wrap: a setting
// of 5000000000 becomes 10. `low` is 1 for kinds that keep at least one output and 0 where a node
// may have none.
int clampOutputs(std::int64_t n, int low) {
  return static_cast<int>(std::clamp<std::int64_t>(n, low, kMaxOutputs));
}

[[noreturn]] void throwPermanent(std::string text) {
  std::rethrow_exception(Permanent(std::make_exception_ptr(std::runtime_error(std::move(text)))));
}

// Changes only a to z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = util::lowerASCII(c);
  return out;
}

// A pattern written by an administrator or filled from a message: errors are
// not logged, and its memory is bounded.
std::unique_ptr<RE2> userPattern(std::string_view pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  // The limit is 8 MiB. A pattern too large for it fails to compile like a malformed one, so
  // callers must ask `ok()` before matching.
  o.set_max_mem(8 << 20);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

// Gives nullptr both for a message that is no object and for one without a payload. The pointer
// leads into `msg`, so it must not be used after the message is moved or its members change.
const bj::value* payloadOf(const Msg& msg) {
  return msg.is_object() ? msg.get_object().if_contains("payload") : nullptr;
}

// Headers as a node's `headers` setting lists them: names trimmed, empty
// ones skipped, values with placeholders filled as plain text, a later entry
// of exactly the same name replacing an earlier one.
HeaderMap configuredHeaders(const Node& n, const Msg& msg) {
  HeaderMap out;
  for (const bj::object* entry : n.List("headers")) {
    const std::string name(util::trimSpace(ValueString(entry->if_contains("name"))));
    if (name.empty()) continue;
    std::string value = Interpolate(ValueString(entry->if_contains("value")), msg);
    // Checked after the placeholders are filled, because a harmless template can still receive a
    // line break from the message.
    checkHeader(name, value);
    // The map compares names byte for byte, so "Accept" and "accept" stay two entries here.
    out.insert_or_assign(name, std::move(value));
  }
  return out;
}

// JSON with line breaks and two blanks of indentation per level, keys in
// byte order, texts escaped as the compact writer escapes them.
void appendIndented(std::string& out, const bj::value& v, int depth) {
  const auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  if (v.is_object()) {
    const bj::object& o = v.get_object();
    // Without this early return an empty object would be spread over two lines, with nothing
    // between its braces.
    if (o.empty()) {
      out += "{}";
      return;
    }
    // Boost.JSON keeps members in insertion order. Sorting pointers to them gives a stable text
    // without copying values or changing the object being printed.
    std::vector<const bj::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      newline(depth + 1);
      json::appendString(out, members[i]->key());
      out += ": ";
      // Members sit one level deeper than their braces: {"b":1,"a":[]} at depth 0 prints "a": []
      // and then "b": 1, each behind two blanks, and the closing brace at the margin.
      appendIndented(out, members[i]->value(), depth + 1);
    }
    newline(depth);
    out += '}';
  } else if (v.is_array()) {
    const bj::array& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ',';
      newline(depth + 1);
      appendIndented(out, a[i], depth + 1);
    }
    newline(depth);
    out += ']';
  } else {
    // The writer can throw on a value it cannot encode, and `out` then already holds the text
    // written so far; `runDebug` discards that remainder.
    out += json::encode(v);
  }
}

}  // namespace

// ---- headers ----

bool hasHeader(const HeaderMap& headers, std::string_view name) {
  // Looks at the entries one by one, since the map's own lookup would miss a name spelled in
  // another letter case.
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return util::equalFoldASCII(h.first, name); });
}

// Header names and values come from settings, placeholders and scripts, so
// visitor answers land in them: a line break or NUL would end the header and
// let the answer add headers of its own.
void checkHeader(std::string_view name, std::string_view value) {
  if (!util::isToken(name)) {
    throwPermanent(fmt::format("invalid header name {}", util::quote(name)));
  }
  // The length 3 is given explicitly because a view made from the bare literal would end before
  // the NUL and leave it out of the search.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throwPermanent(
        fmt::format("header {}: the value must not contain CR, LF or NUL", util::quote(name)));
  }
}

// ---- routing and control ----

void validateFunction(const Engine& e, const Node& n) {
  const std::int64_t outputs = n.Num("outputs", 1);
  // Compares the raw setting, not the clamped count: 11 is refused here, while the registered
  // output count would quietly turn it into 10.
  if (outputs < 1 || outputs > kMaxOutputs) {
    throw e.NodeError(n, "outputsRange", fmt::format("1 to {} outputs", kMaxOutputs),
                      {"max", kMaxOutputs});
  }
}

void validateSwitch(const Engine& e, const Node& n) {
  const auto rules = n.List("rules");
  if (rules.empty() || rules.size() > static_cast<std::size_t>(kMaxOutputs)) {
    throw e.NodeError(n, "rulesRange", fmt::format("1 to {} rules", kMaxOutputs),
                      {"max", kMaxOutputs});
  }
  for (const bj::object* rule : rules) {
    const bj::value* op = rule->if_contains("op");
    // An operator that is absent or not a text is looked up as an empty name, so it takes the same
    // path as an unknown one.
    const std::string name = op && op->is_string() ? std::string(op->get_string()) : "";
    if (std::find(switchOperators.begin(), switchOperators.end(), name) == switchOperators.end()) {
      throw e.NodeError(n, "ruleUnknown", fmt::format("unknown rule {}", util::quote(name)),
                        {"rule", name});
    }
    // Only `regex` has an argument to check in advance. The pattern is compiled as written, before
    // placeholders are filled, so the text that `runSwitch` later produces can still fail to
    // compile and is tested again in `switchMatch`.
    if (name != "regex") continue;
    const auto re = userPattern(ValueString(rule->if_contains("value")));
    if (!re->ok()) {
      throw e.NodeError(n, "regexInvalid", "invalid regular expression: " + re->error(),
                        {"error", re->error()});
    }
  }
}

// Settles the operators with rules of their own first and leaves the six relations for last.
// `else` holds for any value, so in a switch that stops at the first match it catches what the
// rules before it let through. An unknown operator holds for nothing.
bool switchMatch(std::string_view op, const bj::value* value, std::string_view arg) {
  if (op == "else") return true;
  if (op == "true" || op == "false") {
    const bool want = op == "true";
    // A boolean is compared as such, and a text must be exactly "true" or "false". An absent value
    // or a number matches neither operator.
    if (value && value->is_bool()) return value->get_bool() == want;
    return value && value->is_string() && value->get_string() == op;
  }
  if (op == "empty") return IsEmpty(value);
  if (op == "nempty") return !IsEmpty(value);
  if (op == "regex") {
    const auto re = userPattern(arg);
    // The pattern may match anywhere in the text unless it carries its own anchors. One that does
    // not compile counts as no match instead of failing the run.
    return re->ok() && RE2::PartialMatch(ValueString(value), *re);
  }
  if (op == "contains") {
    // In a list a whole entry must equal the argument, while in a text any part may: "re" is
    // contained in "red" but not in ["red","blue"].
    if (value && value->is_array()) {
      const auto& a = value->get_array();
      return std::any_of(a.begin(), a.end(),
                         [&](const bj::value& e) { return ValueString(e) == arg; });
    }
    return ValueString(value).find(arg) != std::string::npos;
  }
  const bool eq = op == "eq", neq = op == "neq", lt = op == "lt", lte = op == "lte",
             gt = op == "gt", gte = op == "gte";
  if (!(eq || neq || lt || lte || gt || gte)) return false;
  // Numbers are compared as numbers only if both sides can be read as one. With 10 tested against
  // 9, `lt` is then false, whereas the text comparison further down would put "10" before "9".
  const std::optional<double> a = ToNumber(value);
  const std::optional<double> b = ToNumber(bj::value(bj::string_view(arg.data(), arg.size())));
  if (a && b) {
    // A NaN on either side makes every relation but "not equal" false, as
    // IEEE comparisons do.
    if (eq) return *a == *b;
    if (neq) return *a != *b;
    if (lt) return *a < *b;
    if (lte) return *a <= *b;
    if (gt) return *a > *b;
    return *a >= *b;
  }
  // Text order is byte order, so capital letters come before small ones and no language's sorting
  // rules apply.
  const int cmp = ValueString(value).compare(arg);
  if (eq) return cmp == 0;
  if (neq) return cmp != 0;
  if (lt) return cmp < 0;
  if (lte) return cmp <= 0;
  if (gt) return cmp > 0;
  return cmp >= 0;
}

// Tests the rules in order against one value of the message. `tested` points into `msg`, so
// matches send copies: moving the message out at the first match would spoil the later tests and
// placeholders.
OutputLists runSwitch(Run& r, const Node& n, Msg& msg) {
  const bj::value* tested = LookupPath(msg, MsgPath(n.Str("property")));
  // The bound at 0 matters because a negative count turned into an unsigned size would ask for an
  // enormous list.
  OutputLists out(static_cast<std::size_t>(std::max(r.e.Outputs(n), 0)));
  const bool all = n.Flag("all");
  const auto rules = n.List("rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const bj::value* op = rules[i]->if_contains("op");
    const std::string_view name = op && op->is_string() ? std::string_view(op->get_string()) : "";
    const std::string arg = Interpolate(ValueString(rules[i]->if_contains("value")), msg);
    if (!switchMatch(name, tested, arg)) continue;
    // Rules beyond the outputs of a node that never passed validation match
    // without sending anything.
    if (i < out.size()) out[i].push_back(msg);
    if (!all) break;
  }
  return out;
}

void validateDelay(const Engine& e, const Node& n) {
  const std::optional<double> secs = ToNumber(n.Config.if_contains("seconds"));
  // A wait that is missing or cannot be read as a number passes this check.
  if (!secs) return;
  const double max = std::chrono::duration<double>(e.opts.MaxDelay).count();
  if (*secs < 0 || *secs > max) {
    // The limit is compared with its fractions but shown in whole seconds, rounded down.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(e.opts.MaxDelay).count();
    throw e.NodeError(n, "delayRange", fmt::format("delay 0 to {} seconds", whole),
                      {"max", static_cast<std::int64_t>(whole)});
  }
}

void validateJoin(const Engine& e, const Node& n) {
  // A count of 0, also the default, is accepted; the number a join then waits for comes from
  // `joinCount` during the run.
  const std::int64_t count = n.Num("count", 0);
  if (count < 0 || count > kMaxJoinCount) {
    throw e.NodeError(n, "countInvalid", fmt::format("invalid count {}", count), {"value", count});
  }
  const std::string mode = n.Str("mode");
  // An empty mode is allowed and collects into an array, as `runJoin` treats whatever is not
  // "object".
  if (!mode.empty() && mode != "array" && mode != "object") {
    throw e.NodeError(n, "modeUnknown", fmt::format("unknown mode {}", util::quote(mode)),
                      {"mode", mode});
  }
}

// Keeps the messages of one join under its node ID in the run and returns nothing until enough
// have arrived. With a needed number of 3, the first two calls only store and the third sends. The
// caller's message is moved away in either case.
OutputLists runJoin(Run& r, const Node& n, Msg& msg) {
  auto waiting = r.joins.find(n.ID);
  if (waiting == r.joins.end()) waiting = r.joins.emplace(n.ID, std::vector<Msg>{}).first;
  waiting->second.push_back(std::move(msg));
  if (static_cast<std::int64_t>(waiting->second.size()) < r.joinCount(n)) return {};

  // A later message starts a new collection.
  const std::vector<Msg> collected = std::move(waiting->second);
  // The messages were moved out before this point, as erasing the entry destroys the vector that
  // `waiting` refers to.
  r.joins.erase(waiting);
  // The last message supplies all fields other than the payload. It is cloned because its own
  // payload is still read for the collection below.
  Msg out = CloneMsg(collected.back());
  bj::value payload;
  if (n.Str("mode") == "object") {
    bj::object& byKey = payload.emplace_object();
    for (std::size_t i = 0; i < collected.size(); ++i) {
      const bj::object& m = collected[i].as_object();
      std::string key = ValueString(m.if_contains("topic"));
      // A message without a topic gets its position, counted from 0, as key. Topics "a", "" and
      // "a" give the keys "a" and "1", where "a" holds the third payload because a later one
      // replaces an earlier.
      if (key.empty()) key = std::to_string(i);
      const bj::value* p = m.if_contains("payload");
      byKey[key] = p ? *p : bj::value(nullptr);
    }
  } else {
    bj::array& list = payload.emplace_array();
    for (const Msg& m : collected) {
      const bj::value* p = m.as_object().if_contains("payload");
      // A missing payload becomes null instead of being skipped, so the list has one entry per
      // message, in order of arrival.
      list.push_back(p ? *p : bj::value(nullptr));
    }
  }
  out.as_object()["payload"] = std::move(payload);
  return One(std::move(out));
}

OutputLists runDebug(Run& r, const Node& n, Msg& msg) {
  const std::string property = n.Str("property");
  // The setting "msg" selects the whole message and an empty setting the payload; anything else is
  // looked up as a path.
  const bj::value* v =
      property == "msg" ? &msg : LookupPath(msg, MsgPath(property.empty() ? "payload" : property));
  std::string text;
  // A text is logged as it is, without quotes or escapes. An absent value is shown as null.
  if (v && v->is_string()) {
    text = v->get_string();
  } else {
    try {
      appendIndented(text, v ? *v : bj::value(nullptr), 0);
    } catch (const json::EncodeError&) {
      // Encoding may stop halfway, so the partial text is dropped and the log entry is written
      // empty.
      text.clear();
    }
  }
  r.Log("debug", &n, text);
  return {};
}

// ---- web requests ----

void validateHTTPRequest(const Engine& e, const Node& n) {
  if (util::trimSpace(n.Str("url")).empty()) throw e.NodeError(n, "urlMissing", "URL missing");
}

std::string interpolateBody(std::string_view tmpl, const HeaderMap& headers, const Msg& msg) {
  // Of several spellings of Content-Type, the first in byte order decides.
  std::string type;
  for (const auto& [name, value] : headers) {
    if (util::equalFoldASCII(name, "Content-Type")) {
      // An empty Content-Type value leaves `type` empty, which counts below as having none.
      type = lowerASCII(value);
      break;
    }
  }
  const std::string_view trimmed = util::trimSpace(tmpl);
  const bool startsJSON = trimmed.starts_with('{') || trimmed.starts_with('[');
  // A named type outweighs the look of the template: a body starting with "{" under text/plain is
  // filled as plain text, and the same body without a type as JSON. The choice matters because it
  // decides how filled values are escaped.
  if (type.find("json") != std::string::npos || (type.empty() && startsJSON)) {
    return InterpolateJSON(tmpl, msg);
  }
  if (type.find("x-www-form-urlencoded") != std::string::npos) return InterpolateForm(tmpl, msg);
  return Interpolate(tmpl, msg);
}

OutputLists runHTTPRequest(Run& r, const Node& n, Msg& msg) {
  std::string method = upperASCII(n.Str("method"));
  // The method is in capitals before the comparisons below, so "get" is treated like "GET".
  if (method.empty()) method = "GET";
  const std::string url = InterpolateURL(n.Str("url"), msg);
  HeaderMap headers = configuredHeaders(n, msg);

  std::optional<std::string> body;
  const std::string kind = n.Str("body");
  // "custom" fills the template and "none" sends no body. An empty setting depends on the method:
  // GET, HEAD and DELETE go without a body, while others such as POST carry the payload, as does
  // any other setting.
  if (kind == "custom") {
    body = interpolateBody(n.Str("bodyTemplate"), headers, msg);
  } else if (kind != "none" &&
             !(kind.empty() && (method == "GET" || method == "HEAD" || method == "DELETE"))) {
    // Without a payload member `body` stays unset, which differs from a null payload, sent as the
    // JSON text null.
    if (const bj::value* payload = payloadOf(msg)) {
      if (payload->is_string()) {
        body = std::string(payload->get_string());
      } else {
        body = JSONText(*payload).value_or("null");
        // Only a payload turned into JSON gets a default type. The test ignores letter case, so a
        // configured "content-type" is not joined by a second header.
        if (!hasHeader(headers, "Content-Type")) headers["Content-Type"] = "application/json";
      }
    }
  }

  FetchResult res;
  try {
    res = r.Fetch(method, url, headers, body);
  } catch (...) {
    const std::exception_ptr cause = std::current_exception();
    std::exception_ptr err = std::make_exception_ptr(
        apierr::wrap(fmt::format("{} {}: ", method, redactURL(url)), cause));
    // A failure is marked retryable only if the run has a `Fetch` callback and the cause is not
    // already permanent. The test looks at `cause`, the error from before the method and redacted
    // address were put in front.
    if (r.opts.Fetch && !IsPermanent(cause)) err = Retryable(err);
    std::rethrow_exception(err);
  }

  // Without `failOnError` an answer such as 404 is no failure: it travels on in the message, and
  // later nodes can test `statusCode`.
  if (n.Flag("failOnError") && res.Status >= 400) {
    std::exception_ptr err = std::make_exception_ptr(
        std::runtime_error(fmt::format("{} {}: HTTP {} {}", method, redactURL(url), res.Status,
                                       Truncate(res.Body, kErrorBodyBytes))));
    // Server errors, too many requests (429) and request timeout (408) may pass with time. Other
    // codes, such as 404, are thrown without the retry mark.
    if (res.Status >= 500 || res.Status == 429 || res.Status == 408) err = Retryable(err);
    std::rethrow_exception(err);
  }

  bj::object answerHeaders;
  std::string contentType;
  for (const auto& [name, values] : res.Headers) {
    // Keys are lowered so that scripts and placeholders can rely on one spelling. Names that
    // differ only in letter case therefore meet under one key and are joined below.
    const std::string key = lowerASCII(name);
    if (key == "content-type" && contentType.empty() && !values.empty()) {
      contentType = lowerASCII(values.front());
    }
    std::string joined;
    // Several values become one text: "a" and "b" give "a, b". No comma is written while the text
    // is still empty, so a leading empty value leaves no trace.
    for (const std::string& v : values) joined += (joined.empty() ? "" : ", ") + v;
    if (auto* earlier = answerHeaders.if_contains(key)) {
      std::string both(earlier->get_string());
      if (!joined.empty()) both += (both.empty() ? "" : ", ") + joined;
      *earlier = both;
    } else {
      answerHeaders[key] = joined;
    }
  }

  const std::string ret = n.Str("ret");
  bj::value payload;
  // "json" demands JSON and "text" prevents parsing. Any other setting goes by the answer's
  // content type and, if parsing fails, falls back to the plain text instead of an error.
  if (ret == "json" || (ret != "text" && contentType.find("json") != std::string::npos)) {
    boost::system::error_code ec;
    payload = json::parse(res.Body, ec);
    if (ec) {
      if (ret == "json") {
        throw std::runtime_error(
            fmt::format("response from {} is not JSON: {}", redactURL(url), ec.message()));
      }
      payload = bj::string(res.Body);
    }
  } else {
    payload = bj::string(res.Body);
  }

  // Replaces these three members and leaves the rest of the message, so fields set by earlier
  // nodes survive the request.
  bj::object& m = msg.as_object();
  m["statusCode"] = res.Status;
  m["headers"] = std::move(answerHeaders);
  m["payload"] = std::move(payload);
  return One(std::move(msg));
}

// ---- mail ----

void validateMail(const Engine& e, const Node& n) {
  if (util::trimSpace(n.Str("to")).empty()) {
    throw e.NodeError(n, "recipientMissing", "recipient missing");
  }
}

OutputLists runMail(Run& r, const Node& n, Msg& msg) {
  if (!r.opts.Mail) throw std::runtime_error("sending email is not available");
  workflows::Mail mail;
  mail.To = InterpolateRecipients(n.Str("to"), msg);
  mail.ReplyTo = InterpolateRecipients(n.Str("replyTo"), msg);
  mail.Subject = Interpolate(n.Str("subject"), msg);
  mail.HTML = n.Flag("html");
  const std::string body = n.Str("body");
  // A blank body setting means the payload itself is the mail's text.
  if (util::trimSpace(body).empty()) {
    // The payload holds visitor answers: in an HTML mail it is escaped as
    // any placeholder value would be.
    mail.Body = mail.HTML ? InterpolateHTML("{{ msg.payload }}", msg) : ValueString(payloadOf(msg));
  } else {
    mail.Body = mail.HTML ? InterpolateHTML(body, msg) : Interpolate(body, msg);
  }
  try {
    r.opts.Mail(r.Context(), mail);
  } catch (...) {
    const std::exception_ptr err = std::current_exception();
    // A permanent error is passed on as it is; any other failure of the callback is marked
    // retryable.
    if (IsPermanent(err)) throw;
    std::rethrow_exception(Retryable(err));
  }
  // Without this line a run that mailed looks, in its log, like one that did not.
  r.Log("info", &n, "mail sent to " + mail.To);
  return One(std::move(msg));
}

// ---- HTTP input and response ----

void validateHTTPIn(const Engine& e, const Node& n) {
  const std::string method = HookMethod(n);
  if (std::find(hookMethods.begin(), hookMethods.end(), method) == hookMethods.end()) {
    throw e.NodeError(n, "methodUnknown", "unknown method " + method, {"method", method});
  }
  const std::string path = HookPath(n);
  if (path.empty()) throw e.NodeError(n, "pathMissing", "path missing");
  const RE2& segmentPattern = hookSegmentPattern.get();
  std::string_view rest = path;
  // Checks the path piece by piece between slashes. For "files/{rest...}" the first segment is
  // "files" and the last "{rest...}"; in "{rest...}/x" the placeholder is not last and is refused,
  // since it stands for the whole remainder of a path.
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    const bool ok =
        RE2::FullMatch(re2::StringPiece(segment.data(), segment.size()), segmentPattern) &&
        (last || !segment.ends_with("...}"));
    if (!ok) {
      const std::string shown(segment);
      // In the format string doubled braces print as single ones, so the reader sees {id} and
      // {rest...}.
      throw e.NodeError(n, "pathSegmentInvalid",
                        fmt::format("invalid path segment {} \u2013 allowed are letters, digits, "
                                    ". _ ~ - and placeholders like {{id}} ({{rest...}} only at "
                                    "the end)",
                                    util::quote(shown)),
                        {"segment", shown});
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
}

void validateHTTPResponse(const Engine& e, const Node& n) {
  const std::int64_t status = n.Num("status", 0);
  // 0 stands for no fixed status and leaves the choice to `runHTTPResponse`.
  if (status != 0 && (status < 100 || status > 599)) {
    throw e.NodeError(n, "statusInvalid", fmt::format("invalid status {}", status),
                      {"status", status});
  }
}

OutputLists runHTTPResponse(Run& r, const Node& n, Msg& msg) {
  // The first response node reached decides the answer; a later one logs a warning and changes
  // nothing.
  if (r.response) {
    r.Log("warn", &n, "response was already sent in this run \u2013 ignored");
    return {};
  }
  auto status = static_cast<int>(n.Num("status", 0));
  // The node's own status comes first, then the message's `statusCode`, then 200.
  if (status == 0) {
    status = 200;
    if (const auto code = ToNumber(msg.as_object().if_contains("statusCode"))) {
      const double whole = std::trunc(*code);
      // The range is tested before the conversion, as turning a NaN or an oversized double into an
      // int is undefined. 404.9 becomes 404, while 99.9 is cut to 99 and leaves the status at 200.
      if (whole >= 100 && whole <= 599) status = static_cast<int>(whole);
    }
  }
  // A bad header throws here, before `r.response` is set, so the run does not keep a half-built
  // answer.
  Response res{.Status = status, .Headers = configuredHeaders(n, msg)};
  // A missing or null payload gives an empty body and adds no Content-Type.
  if (const bj::value* payload = payloadOf(msg); payload && !payload->is_null()) {
    const char* type = nullptr;
    if (payload->is_string()) {
      res.Body = payload->get_string();
      type = "text/plain; charset=utf-8";
    } else {
      res.Body = JSONText(*payload).value_or("null");
      type = "application/json; charset=utf-8";
    }
    if (!hasHeader(res.Headers, "Content-Type")) res.Headers["Content-Type"] = type;
  }
  r.response = std::move(res);
  return {};
}

// ---- custom nodes ----

void validateCustomNode(const Engine& e, const Node& n) {
  if (util::trimSpace(n.Str("node")).empty()) {
    throw e.NodeError(n, "customWithoutDefinition", "custom node without definition");
  }
  validateCron(e, n);
}

// ---- the registry ----

void registerBuiltins(Engine& e) {
  // Shared by the kinds that end a path: with no outputs, nothing can follow them.
  const auto none = [](const Node&) { return 0; };
  e.Register("inject", NodeType{.Label = "Start", .Trigger = true, .Validate = validateCron});
  e.Register("http-in",
             NodeType{.Label = "HTTP input", .Trigger = true, .Validate = validateHTTPIn});
  e.Register("function",
             NodeType{.Label = "Function",
                      .Outputs = [](const Node& n) { return clampOutputs(n.Num("outputs", 1), 1); },
                      .Validate = validateFunction,
                      .Run = runFunction});
  // Whether a custom node starts runs depends on its settings: one with `inputs` 0 is a trigger.
  // Its outputs may go down to 0, unlike those of a function.
  e.Register("custom",
             NodeType{.Label = "Custom node",
                      .IsTrigger = [](const Node& n) { return n.Num("inputs", 1) == 0; },
                      .Outputs = [](const Node& n) { return clampOutputs(n.Num("outputs", 1), 0); },
                      .Validate = validateCustomNode,
                      .Run = runCustom});
  e.Register("switch", NodeType{.Label = "Switch",
                                .Outputs =
                                    [](const Node& n) {
                                      const auto rules =
                                          static_cast<std::int64_t>(n.List("rules").size());
                                      // A switch without rules still shows one output, although
                                      // its check refuses such a node.
                                      return clampOutputs(rules, 1);
                                    },
                                .Validate = validateSwitch,
                                .Run = runSwitch});
  e.Register(
      "http-request",
      NodeType{.Label = "HTTP request", .Validate = validateHTTPRequest, .Run = runHTTPRequest});
  // The run loop holds back what a delay node sends; the node itself passes
  // the message on unchanged.
  e.Register("delay", NodeType{.Label = "Delay", .Validate = validateDelay});
  e.Register("join", NodeType{.Label = "Join", .Validate = validateJoin, .Run = runJoin});
  e.Register("mail", NodeType{.Label = "Email", .Validate = validateMail, .Run = runMail});
  e.Register("http-response", NodeType{.Label = "HTTP response",
                                       .Outputs = none,
                                       .Validate = validateHTTPResponse,
                                       .Run = runHTTPResponse});
  e.Register("debug", NodeType{.Label = "Debug", .Outputs = none, .Run = runDebug});
}

}  // namespace velmora::workflows
