// The MCP kit through its HTTP entry: token check, origins, limits, the
// protocol's answers, argument checks, and the in-memory REST caller.
#include "mcpkit/mcpkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "apierr/error.hpp"
#include "http/inprocess.hpp"

namespace velmora::mcpkit {
namespace {

using namespace std::chrono_literals;

struct In {
  std::string name;
  int count = 0;
};
// Besides the reading of arguments, this list shapes the tool's input schema: name, without
// omitEmpty, ends up under "required", and count does not.
constexpr auto jsonFields(const In*) {
  return std::tuple{json::field("name", &In::name),
                    json::field("count", &In::count, json::omitEmpty)};
}

// A handler with one read tool, one write tool and a clock that moves only when a test moves it.
// The Now callback keeps a pointer to this object, so a Kit must stay where it was built and not
// be moved.
struct Kit {
  std::chrono::system_clock::time_point clock{std::chrono::hours(500000)};
  std::unique_ptr<Handler> h;

  explicit Kit(Options o = {}) {
    // Replaces any Verify the test passed in. "reader", "writer" and every token starting with t
    // are accepted, which gives the limit tests as many valid tokens as they want; only "writer"
    // may write. The token doubles as the caller's ID, so an answer shows who was recognised.
    o.Verify = [](std::string_view token, const http::Request&) -> std::optional<Caller> {
      if (token != "reader" && token != "writer" && !token.starts_with("t")) return std::nullopt;
      Caller c;
      c.ID = std::string(token);
      c.Write = token == "writer";
      return c;
    };
    o.Now = [this] { return clock; };
    h = New(std::move(o));
    // Reports the caller's ID along with the arguments, which proves that what Verify returned
    // reaches the tool.
    AddRead<In>(*h, Tool{"echo", "", "Echoes.", {}, {}}, [](const CallRequest& req, const In& in) {
      return JSON(boost::json::object{
          {"name", in.name}, {"count", in.count}, {"caller", callerFrom(req)->ID}});
    });
    AddWrite<In>(*h, Tool{"change", "", "Changes.", {}, {}},
                 [](const CallRequest&, const In&) { return JSON("changed"); });
  }

  http::Recorded call(std::string body, std::string auth = "Bearer reader",
                      std::vector<std::pair<std::string, std::string>> extra = {},
                      std::string method = "POST", std::string ip = "192.0.2.1") {
    http::Call c;
    c.method = std::move(method);
    c.target = "/mcp";
    // The origin tests compare against this host and port, and the REST test expects to find it
    // passed on.
    c.headers = {{"Host", "mcp.example:8085"}, {"Content-Type", "application/json"}};
    // An empty auth leaves the header out altogether instead of sending it without a value.
    if (!auth.empty()) c.headers.emplace_back("Authorization", std::move(auth));
    for (auto& e : extra) c.headers.push_back(std::move(e));
    c.body = std::move(body);
    c.remoteIP = std::move(ip);
    return http::dispatchInProcess(
        [this](http::Response& w, http::Request& r) { h->ServeHTTP(w, r); }, std::move(c));
  }

  // Expects status 200 even where the method is unknown, because protocol errors travel inside the
  // body. A null params is left out of the message.
  boost::json::value rpc(std::string_view method, boost::json::value params = {},
                         std::string auth = "Bearer reader") {
    boost::json::object m{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    const auto r = call(boost::json::serialize(m), std::move(auth));
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body);
  }
};

// Marks a failed tool call with a leading "ERROR ", judged by the presence of isError and not by
// its value. A protocol error has no "result", so at() would throw here; such cases have to use
// rpc directly.
std::string callText(Kit& k, boost::json::object args, const std::string& tool = "echo",
                     std::string auth = "Bearer reader") {
  const auto res = k.rpc("tools/call", {{"name", tool}, {"arguments", std::move(args)}}, auth);
  const auto& r = res.at("result").as_object();
  std::string text(r.at("content").at(0).at("text").as_string());
  if (r.contains("isError")) text = "ERROR " + text;
  return text;
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// An Origin must match the Host header including its port, though letter case does not matter:
// mcp.example:9 is foreign to mcp.example:8085. The 401 answers are plain text and the 403 ones
// JSON with a code. Refused or not, an answer must forbid caching and carry no WWW-Authenticate
// header.
TEST(Kit, RefusalsAndOrigins) {
  struct Case {
    std::string name, auth;
    std::vector<std::pair<std::string, std::string>> extra;
    int status;
    std::string body;  // start of the body
  } cases[] = {
      {"no header", "", {}, 401, "no bearer token\n"},
      {"other scheme", "Basic reader", {}, 401, "no bearer token\n"},
      {"three parts", "Bearer reader x", {}, 401, "no bearer token\n"},
      {"unknown token", "Bearer nope", {}, 401, "invalid token\n"},
      {"scheme in any case", "bEaReR reader", {}, 200, "{"},
      {"foreign origin",
       "Bearer reader",
       {{"Origin", "https://evil.example"}},
       403,
       R"({"code":"mcp.originNotAllowed","error":"browser origins are not allowed for MCP"})"},
      {"null origin",
       "Bearer reader",
       {{"Origin", "null"}},
       403,
       R"({"code":"mcp.originNotAllowed")"},
      {"same host, other port", "Bearer reader", {{"Origin", "http://mcp.example:9"}}, 403, "{"},
      {"own host in other case",
       "Bearer reader",
       {{"Origin", "https://MCP.Example:8085"}},
       200,
       "{"},
  };
  // One Kit serves the whole table; its four 401 cases stay far below the limit for failures from
  // one address.
  Kit k;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = k.call(kPing, c.auth, c.extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    EXPECT_FALSE(r.headers.has("WWW-Authenticate"));
  }
}

TEST(Kit, AllowOriginAdmitsWhatItChooses) {
  Options o;
  // With this callback set, an origin that differs from the host can pass, which the default rule
  // would refuse.
  o.AllowOrigin = [](const http::Request&, std::string_view origin) {
    return origin == "https://admin.example";
  };
  Kit k(o);
  EXPECT_EQ(k.call(kPing, "Bearer reader", {{"Origin", "https://admin.example"}}).status, 200);
  EXPECT_EQ(k.call(kPing, "Bearer reader", {{"Origin", "https://other.example"}}).status, 403);
}

TEST(Kit, CountsAcceptedRequestsPerToken) {
  Kit k;
  // 600 is the limit when Options leaves it unset. The clock stands still, so the requests fall
  // into one window and the 601st is the first to be refused, while t2 has a window of its own.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(k.call(kPing, "Bearer t1").status, 200) << i;
  const auto refused = k.call(kPing, "Bearer t1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("\"mcp.tooMany\""), std::string::npos);
  EXPECT_EQ(k.call(kPing, "Bearer t2").status, 200);
  // The window opens with the first request and is not extended by refusals.
  k.clock += 10min;
  EXPECT_EQ(k.call(kPing, "Bearer t1").status, 200);
}

// Failures are counted by address and not by token. Otherwise 700 invented tokens would open 700
// windows, none would ever reach its limit, and the map would grow with every guess.
TEST(Kit, MadeUpTokensShareTheirAddressWindow) {
  Kit k;
  int unauthorized = 0, tooMany = 0;
  for (int i = 0; i < 700; ++i) {
    const int s = k.call(kPing, "Bearer x" + std::to_string(i)).status;
    // The comparisons add 0 or 1, so 700 calls split into 600 answers with 401 and 100 with 429.
    unauthorized += s == 401;
    tooMany += s == 429;
  }
  EXPECT_EQ(unauthorized, 600);
  EXPECT_EQ(tooMany, 100);
  EXPECT_EQ(k.h->failedKeys(), 1u);
  // An address at its limit is refused even with a good token; another is not.
  EXPECT_EQ(k.call(kPing, "Bearer reader").status, 429);
  EXPECT_EQ(k.call(kPing, "Bearer reader", {}, "POST", "192.0.2.2").status, 200);
}

TEST(Kit, FailedAddressesStayWithinTheCap) {
  Options o;
  // As behind a trusted proxy: the client address comes from the request.
  o.ClientIP = [](const http::Request& r) { return std::string(r.headers().get("X-Client")); };
  Kit k(o);
  // Each i makes a new address, 2001:db8:0::/64, then 2001:db8:1::/64 and so on, fifty more than
  // the map may hold. The millisecond after each call gives the entries distinct ages.
  for (std::size_t i = 0; i < kFailedKeys + 50; ++i) {
    const auto r = k.call(kPing, "", {{"X-Client", fmt::format("2001:db8:{:x}::/64", i)}});
    ASSERT_EQ(r.status, 401);
    k.clock += 1ms;
  }
  EXPECT_EQ(k.h->failedKeys(), kFailedKeys);
}

// A full map makes room from addresses below the limit: an address at its
// limit keeps it, however many other addresses fail after it, even when it
// is the oldest one held.
TEST(Kit, AFullFailedMapKeepsAddressesAtTheirLimit) {
  Options o;
  o.ClientIP = [](const http::Request& r) { return std::string(r.headers().get("X-Client")); };
  Kit k(o);
  const std::vector<std::pair<std::string, std::string>> blocked = {{"X-Client", "192.0.2.99"}};
  // Brings the address exactly to its limit; the next line shows that even a good token no longer
  // helps there.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(k.call(kPing, "Bearer nope", blocked).status, 401);
  ASSERT_EQ(k.call(kPing, "Bearer reader", blocked).status, 429);
  // The blocked address already takes one place, so 51 of the addresses seen cannot be held. The
  // clock moves before each call, which leaves the blocked one the oldest and the first to go if
  // age alone decided.
  for (std::size_t i = 0; i < kFailedKeys + 50; ++i) {
    k.clock += 1ms;
    const auto r = k.call(kPing, "", {{"X-Client", fmt::format("2001:db8:{:x}::/64", i)}});
    ASSERT_EQ(r.status, 401) << i;
  }
  EXPECT_EQ(k.h->failedKeys(), kFailedKeys);
  EXPECT_EQ(k.call(kPing, "Bearer reader", blocked).status, 429);
  // Its failures leave the window in time, as they would have anyway.
  k.clock += 10min;
  EXPECT_EQ(k.call(kPing, "Bearer reader", blocked).status, 200);
}

// A negative Limit switches counting out of the way: 700 failures go past the usual 600 and still
// get 401, never 429.
TEST(Kit, NegativeLimitNeverRefuses) {
  Options o;
  o.Limit = -1;
  Kit k(o);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(k.call(kPing, "Bearer nope").status, 401);
}

TEST(Kit, Transport) {
  Kit k;
  // A known protocol version is answered with itself, an unknown one with the first entry of
  // kProtocolVersions, so the client can decide whether to go on.
  const auto init = [&](std::string_view version) {
    return std::string(k.rpc("initialize", {{"protocolVersion", version},
                                            {"capabilities", boost::json::object{}},
                                            {"clientInfo", {{"name", "t"}, {"version", "1"}}}})
                           .at("result")
                           .at("protocolVersion")
                           .as_string());
  };
  EXPECT_EQ(init("2025-06-18"), "2025-06-18");
  EXPECT_EQ(init("1999-01-01"), kProtocolVersions[0]);

  // A message without an id is a notification; it gets no JSON-RPC answer, just 202 and an empty
  // body.
  const auto note = k.call(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");

  const auto get = k.call("", "Bearer reader", {}, "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.get("Cache-Control"), "no-store");

  // The padding alone is 2 << 20 = 2097152 bytes, twice the 1048576 allowed.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")";
  big += std::string(2 << 20, 'a') + "\"}}";
  const auto large = k.call(big);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "request body exceeds 1048576 bytes\n");

  // -32601 is JSON-RPC's code for an unknown method.
  EXPECT_EQ(k.rpc("nope").at("error").at("code"), -32601);
}

TEST(Kit, ToolsPerServerAndArguments) {
  Kit k;
  // The token decides which of the two servers answers: without write right the write tool is not
  // even listed. The writer sees both tools in the order they were added.
  auto names = [&](std::string auth) {
    std::vector<std::string> out;
    const auto list = k.rpc("tools/list", {}, auth);
    for (const auto& t : list.at("result").at("tools").as_array()) {
      out.emplace_back(t.at("name").as_string());
    }
    return out;
  };
  EXPECT_EQ(names("Bearer reader"), (std::vector<std::string>{"echo"}));
  EXPECT_EQ(names("Bearer writer"), (std::vector<std::string>{"echo", "change"}));

  const auto tools = k.rpc("tools/list").at("result").at("tools");
  EXPECT_EQ(tools.at(0).at("annotations"), boost::json::parse(R"({"readOnlyHint":true})"));
  EXPECT_EQ(tools.at(0).at("inputSchema"),
            boost::json::parse(R"({"type":"object","properties":{"name":{"type":"string"},
              "count":{"type":"integer"}},"required":["name"]})"));

  // Bad arguments come back as a tool result marked as an error, so the model can read the reason
  // and try again. The good case also fixes the layout: one blank of indent, members in the order
  // given, and <, & left unescaped.
  struct Case {
    boost::json::object args;
    std::string want;  // start of the text
  } cases[] = {
      {{{"name", "a<b&c"}}, "{\n \"name\": \"a<b&c\",\n \"count\": 0,\n \"caller\": \"reader\"\n}"},
      {{{"name", 12}}, "ERROR validating \"arguments\": "},
      {{{"count", 2}}, "ERROR validating \"arguments\": "},
      {{{"name", "x"}, {"count", "2"}}, "ERROR validating \"arguments\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.args));
    EXPECT_TRUE(callText(k, c.args).starts_with(c.want)) << callText(k, c.args);
  }
  // The read server does not know the write tool.
  EXPECT_EQ(k.rpc("tools/call", {{"name", "change"}, {"arguments", {{"name", "x"}}}})
                .at("error")
                .at("code"),
            -32602);
  EXPECT_EQ(callText(k, {{"name", "x"}}, "change", "Bearer writer"), "\"changed\"");

  // The write wrapper itself refuses a caller without write right.
  Caller reader;
  // Goes straight to the write server, past the choice by token that would hide the tool. Write
  // keeps its default, which counts as no right, and the wrapper finds the caller in Extra under
  // "mcpkit.caller".
  reader.ID = "r";
  TokenInfo info;
  info.Extra.emplace("mcpkit.caller", reader);
  const auto res = k.h->Write().handle(
      "tools/call", boost::json::object{{"name", "change"}, {"arguments", {{"name", "x"}}}}, &info);
  EXPECT_EQ(res.at("content").at(0).at("text"), "auth.tokenReadOnly: this token can only read");
  EXPECT_EQ(res.at("isError"), true);
}

// An outer code wins over one inside an error object. Without any code it is built from the
// status, as in http.502. A body that is no JSON becomes the message once trimmed, but an empty
// one or one of 300 characters gives way to the status's standard phrase. An error that is present
// but empty stays empty.
TEST(Kit, ParseAPIError) {
  struct Case {
    int status;
    std::string body, code, message;
  } cases[] = {
      {404, R"({"error":"form not found","code":"form.notFound","params":{"id":3}})",
       "form.notFound", "form not found"},
      {502, "  upstream down \n", "http.502", "upstream down"},
      {500, "", "http.500", "Internal Server Error"},
      {409, R"({"error":{"code":"inner","message":"object form"}})", "inner", "object form"},
      {409, R"({"error":{"code":"inner","message":"m"},"code":"outer"})", "outer", "m"},
      {400, R"({"error":""})", "http.400", ""},
      {503, std::string(300, 'x'), "http.503", "Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const APIError e = parseAPIError(c.status, c.body);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.message);
  }
  EXPECT_EQ(parseAPIError(404, R"({"error":"x","code":"a","params":{"id":3}})").Params,
            boost::json::parse(R"({"id":3})").as_object());
}

// Errors that carry a code keep it and print as "code: message". Any other exception is reduced to
// a fixed text, so details such as the path in the runtime_error do not reach the client.
TEST(Kit, ErrorFrom) {
  // Taking err by its own type matters: make_exception_ptr copies the static type, and a base
  // class parameter would slice it.
  auto from = [](auto err) { return std::string(ErrorFrom(std::make_exception_ptr(err)).what()); };
  EXPECT_EQ(from(APIError(404, "form.notFound", "form not found")),
            "form.notFound: form not found");
  EXPECT_EQ(from(apierr::Error("common.notFound", "not found")), "common.notFound: not found");
  EXPECT_EQ(from(std::runtime_error("disk /var/x broke")), "common.internalError: internal error");
  EXPECT_EQ(from(Error("a", "b")), "a: b");
}

// The in-memory REST caller, seen from a recording router.
TEST(Kit, APIRequestsAndAnswers) {
  struct Seen {
    std::string method, target, host, peer, auth, accept, type, body;
  } seen;
  // The router below reads reply and status by reference, so a later step changes the next answer
  // just by assigning to them.
  std::string reply = R"({"ok":true})";
  int status = 200;
  API api;
  api.Prefix = "/api/v1";
  api.Header = {{"Accept", "text/plain"}};
  api.Handler = [&](http::Response& w, http::Request& r) {
    seen = {r.method(),
            r.path() + (r.rawQuery().empty() ? "" : "?" + r.rawQuery()),
            std::string(r.headers().get("Host")),
            r.remoteIP() + ":" + std::to_string(r.remotePort()),
            std::string(r.headers().get("Authorization")),
            std::string(r.headers().get("Accept")),
            std::string(r.headers().get("Content-Type")),
            r.readAll()};
    w.setStatus(status);
    w.write(reply);
  };
  EXPECT_THROW(
      {
        try {
          // Without a caller there is no token to pass on, so the call must fail. The inner
          // handler checks the text and throws again, because EXPECT_THROW sees only the type.
          api.Raw(nullptr, "GET", "/forms");
        } catch (const APIError& e) {
          EXPECT_EQ(std::string(e.what()), "auth.required: authentication required");
          throw;
        }
      },
      APIError);

  Kit k;
  std::string out;
  // The calls run inside a tool because the caller comes from a real MCP request: its host and
  // bearer token are what the router is expected to see. The tool holds api by reference, so later
  // changes to it take effect.
  AddRead<In>(*k.h, Tool{"rest", "", "", {}, {}}, [&](const CallRequest& req, const In& in) {
    const Caller* c = callerFrom(req);
    try {
      if (in.name == "get") {
        // Starts with a recognisable value, so a call that writes nothing to the target can be
        // told from one that stores null.
        boost::json::value v = "untouched";
        api.Do(c, "GET", "/forms", {{"q", "a b&c"}, {"limit", "20"}}, nullptr, &v);
        out = boost::json::serialize(v);
      } else {
        const boost::json::value body = {{"x", 1}};
        api.Raw(c, "POST", "/forms", {}, &body);
      }
    } catch (...) {
      // Turns whatever the REST call threw into the error whose text the client sees, the text
      // callText then returns after "ERROR ".
      throw ErrorFrom(std::current_exception());
    }
    return JSON(nullptr);
  });
  callText(k, {{"name", "get"}}, "rest");
  EXPECT_EQ(seen.method, "GET");
  // The prefix goes in front, parameters keep their order, and their values are percent-encoded:
  // the & inside "a b&c" becomes %26 and cannot start a new parameter.
  EXPECT_EQ(seen.target, "/api/v1/forms?q=a%20b%26c&limit=20");
  EXPECT_EQ(seen.host, "mcp.example:8085");
  // The inner request comes from the loopback address and not from the MCP client's 192.0.2.1.
  EXPECT_EQ(seen.peer, "127.0.0.1:0");
  EXPECT_EQ(seen.auth, "Bearer reader");
  EXPECT_EQ(seen.accept, "text/plain");
  // A request without a body names no content type; the POST below does.
  EXPECT_EQ(seen.type, "");
  EXPECT_EQ(out, R"({"ok":true})");

  callText(k, {{"name", "post"}}, "rest");
  EXPECT_EQ(seen.type, "application/json");
  EXPECT_EQ(seen.body, R"({"x":1})");

  // An empty 204 leaves the target as it was; a cut answer does not decode.
  status = 204;
  reply = "";
  callText(k, {{"name", "get"}}, "rest");
  EXPECT_EQ(out, "\"untouched\"");
  status = 200;
  reply = R"({"long":")" + std::string(100, 'x') + "\"}";
  // The reply is 111 bytes long, so a cut at 50 leaves an unfinished string. The decoding error
  // carries no code and therefore appears as an internal error.
  api.MaxResponse = 50;
  EXPECT_EQ(callText(k, {{"name", "get"}}, "rest"), "ERROR common.internalError: internal error");
  status = 404;
  // The limit of 50 still applies, and this body is 49 bytes long; a longer one would be cut
  // before its code could be read.
  reply = R"({"error":"form not found","code":"form.notFound"})";
  EXPECT_EQ(callText(k, {{"name", "get"}}, "rest"), "ERROR form.notFound: form not found");
}

}  // namespace
}  // namespace velmora::mcpkit
