/*
 * Admits HTTP requests to a JSON-RPC endpoint, runs them against one of two servers, and lets
 * tools call the HTTP API in-process as the same caller. A request passes the origin check, the
 * failure count of its address, the token check and the count of its token before its body is
 * read. The accepted Caller carries token and host; it travels in TokenInfo under one key, where
 * callerFrom finds it, and API::Raw sends both again on its own request. API answers of 400 and
 * above come back as a thrown APIError built by parseAPIError.
 */
#include "mcpkit/mcpkit.hpp"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "apierr/error.hpp"
#include "http/inprocess.hpp"
#include "http/request.hpp"
#include "http/respond.hpp"
#include "http/response.hpp"
#include "http/wire.hpp"
#include "json/writer.hpp"
#include "util/ascii.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velmora::mcpkit {

namespace {

constexpr std::string_view kCallerKey = "mcpkit.caller";

// Writes the code at the top level and the message as a plain string under "error", one of the two
// error shapes parseAPIError reads.
void defaultWriteError(http::Response& w, int status, const std::string& code,
                       const std::string& message) {
  w.setStatus(status);
  w.headers().set("Content-Type", "application/json");
  std::string body;
  json::Writer jw(body);
  jw.beginObject();
  jw.key("code");
  jw.string(code);
  jw.key("error");
  jw.string(message);
  jw.endObject();
  body += '\n';
  w.write(body);
}

void plain(http::Response& w, int status, std::string_view text) {
  w.setStatus(status);
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.write(text);
  w.write("\n");
}

// The limiter's key: a fixed-length digest, so that no token is held in
// plain form whatever its length.
std::string limitKey(std::string_view source) {
  return util::hexLower(util::sha256(source).substr(0, 16));
}

// A JSON string as the writer writes it, with "<", ">" and "&" left as they
// are: tool texts are read by assistants, not embedded in pages.
void appendText(std::string& out, std::string_view s) { json::appendString(out, s, false); }

// Recurses once per nesting level and indents by one space per level, so the "a" of {"a":[1]}
// stands after one space and the 1 after two. Empty objects and arrays stay on one line; numbers,
// booleans and null go through the ordinary encoder.
void indent(std::string& out, const boost::json::value& v, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d), ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendText(out, kv.key());
        out += ": ";
        indent(out, kv.value(), depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        indent(out, e, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case boost::json::kind::string:
      appendText(out, v.get_string());
      return;
    default:
      out += json::encode(v);
  }
}

}  // namespace

// The result points into the entry held by info, so it must not be used after info is gone;
// serveProtocol keeps its TokenInfo only for the one call. Null means no info, no entry, or an
// entry of another type, since the pointer form of any_cast does not throw.
const Caller* callerFrom(const TokenInfo* info) {
  if (info == nullptr) return nullptr;
  const auto it = info->Extra.find(std::string(kCallerKey));
  if (it == info->Extra.end()) return nullptr;
  return std::any_cast<Caller>(&it->second);
}

Handler::Handler(Options o) : opts(std::move(o)), read(&impl), write(&impl) {
  // Only 0 takes the default. A negative Limit stays as it is and switches off both counters,
  // because ServeHTTP limits only when it is above 0.
  if (opts.Limit == 0) opts.Limit = 600;
  if (opts.Window.count() == 0) opts.Window = std::chrono::minutes(10);
  if (!opts.ClientIP) opts.ClientIP = [](const http::Request& r) { return r.remoteIP(); };
  if (!opts.WriteError) opts.WriteError = defaultWriteError;
  if (!opts.Now) opts.Now = [] { return std::chrono::system_clock::now(); };
  if (opts.MaxBody == 0) opts.MaxBody = 1 << 20;
  impl = {opts.Name, opts.Title, opts.Version, opts.Instructions};
  // Built last because it needs the window length after its default has been filled in.
  failed = std::make_unique<util::SlidingWindow>(opts.Window, kFailedKeys, kFailedKeys / 2);
}

std::unique_ptr<Handler> New(Options o) { return std::make_unique<Handler>(std::move(o)); }

// Both servers get the prompt, so it is there whichever one the caller's Write flag selects. The
// first call must copy, as the second moves the arguments away.
void Handler::AddPrompt(Prompt p, PromptHandler h) {
  read.AddPrompt(p, h);
  write.AddPrompt(std::move(p), std::move(h));
}

// A request without an Origin header passes. An origin that is not a full URI with a host, such as
// "null", is refused before AllowOrigin is asked.
bool Handler::originOK(const http::Request& r) const {
  const auto origin = r.headers().find("Origin");
  if (!origin) return true;
  const auto u = boost::urls::parse_uri(*origin);
  if (!u || u->encoded_host().empty()) return false;
  if (util::equalFoldASCII(u->encoded_host_and_port(), r.headers().get("Host"))) return true;
  return opts.AllowOrigin && opts.AllowOrigin(r, *origin);
}

// Yields the Caller on success and otherwise the text of the 401 answer. A missing Verify refuses
// every token.
std::variant<Caller, std::string> Handler::check(const http::Request& r) const {
  const std::string_view header = r.headers().get("Authorization");
  auto isSpace = [](char ch) {
    return std::string_view(" \t\r\n\v\f").find(ch) != std::string_view::npos;
  };
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && isSpace(header[i])) ++i;
    const std::size_t start = i;
    while (i < header.size() && !isSpace(header[i])) ++i;
    if (i > start) parts.push_back(header.substr(start, i - start));
  }
  // Exactly two words are needed: "Bearer abc" and "bearer   abc" pass this test, while "Bearer"
  // alone or "Bearer a b" do not.
  if (parts.size() != 2 || !util::equalFoldASCII(parts[0], "bearer")) {
    return std::string("no bearer token");
  }
  if (!opts.Verify) return std::string("invalid token");
  std::optional<Caller> c;
  try {
    c = opts.Verify(parts[1], r);
  } catch (const std::exception&) {
    // The check's own reason never reaches the client.
  }
  if (!c) return std::string("invalid token");
  // Set here and not left to Verify: the token is what ServeHTTP counts by, and API::Raw sends
  // both token and host again.
  c->token = std::string(parts[1]);
  c->host = std::string(r.headers().get("Host"));
  return std::move(*c);
}

void Handler::ServeHTTP(http::Response& w, http::Request& r) {
  w.headers().set("Cache-Control", "no-store");
  if (!originOK(r)) {
    opts.WriteError(w, 403, "mcp.originNotAllowed", "browser origins are not allowed for MCP");
    return;
  }
  const bool limited = opts.Limit > 0;
  // One reading of the clock serves all the counters, so the count before the token check and the
  // admission after it refer to the same moment.
  const auto now = opts.Now();
  // Failed authentications count per client address, before the token is
  // looked at: made-up tokens cannot open fresh windows, and an address that
  // used up its window is refused without a lookup.
  std::string addrKey;
  if (limited) {
    addrKey = limitKey("ip:" + opts.ClientIP(r));
    if (failed->count(addrKey, now) >= static_cast<std::size_t>(opts.Limit)) {
      opts.WriteError(w, 429, "mcp.tooMany", "too many requests, try again later");
      return;
    }
  }
  auto checked = check(r);
  if (auto* refusal = std::get_if<std::string>(&checked)) {
    // Only a refused token is charged to the address, so accepted callers behind a shared address
    // do not use up its window. Other requests from that address may have filled the window since
    // the count above, which is why this step can still end in 429.
    const util::SlidingWindow::Limit l{addrKey, opts.Limit};
    if (limited && !failed->admit({&l, 1}, now)) {
      opts.WriteError(w, 429, "mcp.tooMany", "too many requests, try again later");
      return;
    }
    plain(w, 401, *refusal);
    return;
  }
  const Caller& caller = std::get<Caller>(checked);
  // Accepted requests count per token; only accepted tokens enter the map.
  if (limited && !limit.allow(limitKey("token:" + caller.token), now, opts.Limit, opts.Window)) {
    opts.WriteError(w, 429, "mcp.tooMany", "too many requests, try again later");
    return;
  }
  serveProtocol(w, r, caller);
}

void Handler::serveProtocol(http::Response& w, http::Request& r, const Caller& c) {
  // Stateless: there is no event stream to open with GET and no session to
  // end with DELETE.
  if (r.method() != "POST") {
    w.headers().set("Allow", "POST");
    plain(w, 405, "method not allowed");
    return;
  }
  if (!http::isJSONType(r.headers().get("Content-Type"))) {
    plain(w, 415, "Content-Type must be application/json");
    return;
  }
  const auto tooLarge = [&] {
    // The rest of the body may still be unread on the connection, where it would be taken for the
    // start of the next request.
    w.closeConnection();
    plain(w, 413, fmt::format("request body exceeds {} bytes", opts.MaxBody));
  };
  const auto max = static_cast<std::uint64_t>(opts.MaxBody);
  // A declared length over the limit is refused before reading anything. The limit set on the body
  // below covers requests that declare no length.
  if (r.contentLength() && *r.contentLength() > max) return tooLarge();
  std::string body;
  r.limitBody(max);
  try {
    body = r.readAll();
  } catch (const http::BodyTooLarge&) {
    return tooLarge();
  }

  // Adds the "jsonrpc" member itself, so callers pass just the id and either a result or an error.
  auto answer = [&](int status, boost::json::object msg) {
    msg["jsonrpc"] = "2.0";
    w.setStatus(status);
    w.headers().set("Content-Type", "application/json");
    w.write(json::encode(boost::json::value(std::move(msg))));
    w.write("\n");
  };
  auto rpcError = [&](int status, const boost::json::value& id, int code, std::string_view text) {
    answer(status, {{"id", id}, {"error", {{"code", code}, {"message", text}}}});
  };
  boost::json::value msg;
  try {
    msg = json::parseFirst(body);
  } catch (const std::exception& e) {
    // The id is null here and in the next check because none could be read from the message.
    return rpcError(400, nullptr, -32700, fmt::format("parse error: {}", e.what()));
  }
  if (!msg.is_object()) return rpcError(400, nullptr, -32600, "invalid request");
  const auto& o = msg.get_object();
  const auto* id = o.if_contains("id");
  const auto* method = o.if_contains("method");
  // Notifications and answers to the server need no reply.
  if (id == nullptr || id->is_null() || method == nullptr) {
    // An explicit null id counts as no id, so {"id":null,"method":"tools/list"} gets an empty 202
    // and the method is not run.
    w.setStatus(202);
    return;
  }
  if (!method->is_string()) return rpcError(400, *id, -32600, "invalid request");

  // The Write flag decides which tools exist for this caller: the list below and the call further
  // down both go through the same server.
  const Server& s = c.Write ? write : read;
  // The tool list is the same for every caller of a server and is asked for
  // often: its text is made once.
  if (method->get_string() == "tools/list") {
    w.setStatus(200);
    w.headers().set("Content-Type", "application/json");
    w.write(R"({"id":)" + json::encode(*id) + R"(,"jsonrpc":"2.0","result":)" + s.toolsListJSON() +
            "}\n");
    return;
  }
  TokenInfo info;
  info.UserID = c.ID;
  info.Expiration = opts.Now() + std::chrono::hours(1);
  // Stores a copy of the caller, which handlers reach through callerFrom.
  info.Extra.emplace(std::string(kCallerKey), c);
  const boost::json::value params = o.contains("params") ? o.at("params") : boost::json::value();
  try {
    boost::json::value result = s.handle(method->get_string(), params, &info);
    answer(200, {{"id", *id}, {"result", std::move(result)}});
  } catch (const RPCError& e) {
    // The message itself was well formed, so the HTTP status stays 200 and the failure is told
    // only in the JSON-RPC error; 400 is kept for messages that could not be read as a request.
    rpcError(200, *id, e.code, e.what());
  }
}

ToolError Error(std::string code, std::string message) {
  return ToolError(std::move(code), std::move(message));
}

// Needs a non-null pointer, as rethrowing a null one is undefined. Errors that carry a code keep
// their code and message; everything else falls out of the try block to the general answer at the
// end, so its own text does not reach the client.
ToolError ErrorFrom(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const Coded& c) {
    return Error(c.ErrCode(), c.ErrMessage());
  } catch (const std::exception& e) {
    if (auto coded = apierr::As(e); coded && !coded->Code.empty()) {
      return Error(coded->Code, coded->Msg);
    }
  } catch (...) {
  }
  return Error("common.internalError", "internal error");
}

APIError parseAPIError(int status, std::string_view body) {
  // Starting values for whatever the body does not supply: a 404 with an empty body gives the code
  // "http.404" and the standard reason phrase.
  APIError out(status, fmt::format("http.{}", status), http::wire::reasonPhrase(status));
  boost::json::value v;
  try {
    v = json::parseFirst(body);
  } catch (const std::exception&) {
  }
  if (!v.is_object()) {
    const std::string_view rest = util::trimASCIISpace(body);
    // A body that is not a JSON object becomes the message only up to 299 bytes; a longer one,
    // such as a whole error page, leaves the reason phrase in place.
    if (!rest.empty() && rest.size() < 300) out.Message = std::string(rest);
    return APIError(out.Status, out.Code, out.Message);
  }
  const auto& o = v.get_object();
  if (const auto* e = o.if_contains("error")) {
    if (e->is_object()) {
      const auto* c = e->get_object().if_contains("code");
      if (c != nullptr && c->is_string() && !c->get_string().empty()) {
        out.Code = std::string(c->get_string());
      }
      const auto* m = e->get_object().if_contains("message");
      if (m != nullptr && m->is_string() && !m->get_string().empty()) {
        out.Message = std::string(m->get_string());
      }
    } else if (e->is_string()) {
      out.Message = std::string(e->get_string());
    }
  }
  // Comes after the nested "error" object on purpose: when both hold a code, the top-level one
  // wins.
  if (const auto* c = o.if_contains("code");
      c != nullptr && c->is_string() && !c->get_string().empty()) {
    out.Code = std::string(c->get_string());
  }
  if (const auto* p = o.if_contains("params"); p != nullptr && p->is_object()) {
    out.Params = p->get_object();
  }
  return APIError(out.Status, out.Code, out.Message, out.Params);
}

// The whole value becomes the text of a single content item, laid out by indent.
ToolResult JSON(const boost::json::value& v) {
  ToolResult r;
  r.Content.push_back({"text", ""});
  indent(r.Content.back().Text, v, 0);
  return r;
}

Response API::Raw(const Caller* c, std::string_view method, std::string_view path,
                  const Query& query, const boost::json::value* body) const {
  if (c == nullptr) throw APIError(401, "auth.required", "authentication required");
  http::Call call;
  call.method = std::string(method);
  // The path is appended as given, so it must already be percent-encoded; only query names and
  // values are encoded here, "a b&c" becoming "a%20b%26c".
  call.target = Prefix + std::string(path);
  if (!query.empty()) {
    call.target += '?';
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (i > 0) call.target += '&';
      call.target += boost::urls::encode(query[i].first, boost::urls::unreserved_chars);
      call.target += '=';
      call.target += boost::urls::encode(query[i].second, boost::urls::unreserved_chars);
    }
  }
  if (!c->host.empty()) call.headers.emplace_back("Host", c->host);
  call.headers.emplace_back("Authorization", "Bearer " + c->token);
  call.headers.emplace_back("Accept", "application/json");
  if (body != nullptr) {
    call.body = json::encode(*body);
    call.headers.emplace_back("Content-Type", "application/json");
  }
  // Configured headers replace those set above, whatever their case, instead of standing beside
  // them. This includes Authorization and Host, so an entry with either name overrides the
  // caller's own.
  for (const auto& [name, value] : Header) {
    std::erase_if(call.headers, [&](const auto& h) { return util::equalFoldASCII(h.first, name); });
    call.headers.emplace_back(name, value);
  }
  call.remoteIP = "127.0.0.1";
  call.remotePort = 0;
  http::Recorded rec = http::dispatchInProcess(Handler, std::move(call));
  // Without a positive MaxResponse the cap is 16 << 20, that is 16777216 bytes. A longer body is
  // cut and not refused, after the call has already gathered it whole.
  const auto cap = static_cast<std::size_t>(MaxResponse > 0 ? MaxResponse : 16 << 20);
  if (rec.body.size() > cap) rec.body.resize(cap);
  Response res{rec.status, std::move(rec.headers), std::move(rec.body)};
  // Callers therefore see only statuses below 400 as a return value; redirects are among them and
  // are not followed here.
  if (res.Status >= 400) throw parseAPIError(res.Status, res.Body);
  return res;
}

}  // namespace velmora::mcpkit
