// The MCP endpoint of the program: which tokens it takes, the tools each
// token sees, what the tools ask of the REST API and what they answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "mcpkit/mcpkit.hpp"
#include "server/mcp/mcp.hpp"
#include "server/server_testing.hpp"

namespace velmora::server {
namespace {

using testing::TestServer;

// Checks the MCP endpoint in two ways. Most tests use Endpoint, which wraps JSON-RPC messages in
// HTTP calls to a TestServer, sent with a read or a write token, and holds the tools' answers
// against the REST API of the same server. The last two tests skip HTTP and register the tools on
// a kit handler whose API just records requests, so that exact paths and queries can be compared.
// The order of the members matters: ts takes clock, and both tokens are drawn from ts.
struct Endpoint {
  testing::ManualClock clock;
  TestServer ts{clock};
  std::string reader = ts.token(false);
  std::string writer = ts.token(true);

  http::Recorded post(const boost::json::value& msg, const std::string& token) {
    http::Call c;
    c.method = "POST";
    c.target = "/mcp";
    c.headers = {{"Host", "velmora.test"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + token}};
    c.body = boost::json::serialize(msg);
    return ts.call(std::move(c));
  }
  // The status must be 200 even when the answer is a JSON-RPC error, as for a tool the token does
  // not reach. Callers therefore have to look for "error" themselves, as tool() does. A body that
  // is not JSON makes parse throw, which ends the test.
  boost::json::value rpc(std::string_view method, boost::json::value params,
                         const std::string& token) {
    const auto r =
        post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body);
  }
  // The text of a tool's result, "ERROR " in front of an error result.
  std::string tool(std::string_view name, boost::json::object args, const std::string& token) {
    const auto v = rpc("tools/call", {{"name", name}, {"arguments", std::move(args)}}, token);
    // An error answer holds no "result", so it has to be caught before the at() below would throw.
    // The prefix "RPC " keeps it apart from an error the tool itself reports.
    if (v.as_object().contains("error")) return "RPC " + boost::json::serialize(v.at("error"));
    const auto& r = v.at("result").as_object();
    std::string text(r.at("content").at(0).at("text").as_string());
    // The presence of "isError" decides, not its value, so a success must leave the member out.
    return r.contains("isError") ? "ERROR " + text : text;
  }
  // Goes out with the write token whichever token the test is about. A null body, the default,
  // leaves the call's body unset instead of sending the text "null".
  http::Recorded rest(std::string method, std::string target, const boost::json::value& body = {}) {
    http::Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.headers = {{"Authorization", "Bearer " + writer}, {"Content-Type", "application/json"}};
    if (!body.is_null()) c.body = boost::json::serialize(body);
    return ts.call(std::move(c));
  }
  boost::json::object form(std::string name) {
    const auto r = rest("POST", "/api/v1/forms", {{"name", name}});
    EXPECT_EQ(r.status, 201) << r.body;
    return boost::json::parse(r.body).as_object();
  }
};

// Searches depth first through objects and arrays and stops at the first match, so
// {"a":[{"token":1}]} has the member "token". Any other kind of value ends the descent with false.
bool hasMember(const boost::json::value& v, std::string_view key) {
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (kv.key() == key || hasMember(kv.value(), key)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (hasMember(e, key)) return true;
    }
  }
  return false;
}

// The scoped tokens are made with the same true flag as the writer, so the scope is what sets them
// apart. A ping names no tool, which keeps the tool lists out of the question.
TEST(MCP, OnlyTokensWithoutScope) {
  Endpoint e;
  const boost::json::value ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  for (const std::string scope : {"forms", "remote"}) {
    SCOPED_TRACE(scope);
    const std::string t = e.ts.token(true, scope);
    const auto r = e.post(ping, t);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "invalid token\n");
    // The same token works on the REST API.
    EXPECT_EQ(e.ts.get("/api/v1/forms", {{"Authorization", "Bearer " + t}}).status, 200);
  }
  // The counter-check: the same message with an unscoped token gets through, so the 401 above does
  // not come from the message.
  EXPECT_EQ(e.post(ping, e.reader).status, 200);
  // The program's own error body for the kit's refusals.
  http::Call c;
  c.method = "POST";
  c.target = "/mcp";
  // The call carries neither a token nor a body, yet the answer is 403 and not 401: the origin is
  // judged before the token.
  c.headers = {{"Host", "velmora.test"}, {"Origin", "https://evil.example"}};
  const auto refused = e.ts.call(std::move(c));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(testing::codeOf(refused), "mcp.originNotAllowed");
}

TEST(MCP, ToolsPerTokenAndThePrompt) {
  Endpoint e;
  auto names = [&](const std::string& token) {
    std::vector<std::string> out;
    const auto list = e.rpc("tools/list", {}, token);
    for (const auto& t : list.at("result").at("tools").as_array()) {
      out.emplace_back(t.at("name").as_string());
    }
    return out;
  };
  const std::vector<std::string> reading = {
      "list_forms",         "get_form",           "list_form_versions", "get_form_version",
      "search_submissions", "get_submission",     "get_stats",          "list_polls",
      "get_poll_results",   "list_booking_pages", "get_bookings",       "list_themes"};
  // Comparing vectors checks the order as well as the names, so a tool that is added, dropped or
  // moved has to be changed here too.
  EXPECT_EQ(names(e.reader), reading);
  auto writing = reading;
  // The writer's list is the reader's twelve names followed by these four. The two workflow lists
  // are among them, so a read token does not see those either.
  writing.insert(writing.end(),
                 {"list_workflows", "list_workflow_runs", "create_form", "update_form"});
  EXPECT_EQ(names(e.writer), writing);

  const auto init = e.rpc("initialize", {{"protocolVersion", "2025-06-18"}}, e.reader);
  EXPECT_EQ(init.at("result").at("serverInfo").at("name"), "velmora");
  EXPECT_TRUE(init.at("result").at("instructions").as_string().starts_with("Velmora is a"));

  // The form name a"b contains a quote to show the escaping: in the prompt it stands as "a\"b", so
  // the name cannot end its own quotes early.
  const auto prompt = e.rpc(
      "prompts/get", {{"name", "funnel_report"}, {"arguments", {{"form", "a\"b"}}}}, e.reader);
  const auto& msg = prompt.at("result").at("messages").at(0);
  EXPECT_EQ(msg.at("role"), "user");
  const std::string text(msg.at("content").at("text").as_string());
  EXPECT_TRUE(text.starts_with(
      "Analyse the funnel of the Velmora form \"a\\\"b\" over the last 30 days.\n1. get_form"))
      << text;
}

TEST(MCP, FormTools) {
  Endpoint e;
  const auto f = e.form("Contact");
  const std::int64_t id = f.at("id").as_int64();
  const std::string key(f.at("key").as_string());

  // list_forms is the REST answer, re-indented.
  const std::string listed = e.tool("list_forms", {}, e.reader);
  // The parsed values are compared, because the two texts differ in white space. The search for a
  // line break followed by a space then proves the indentation.
  EXPECT_EQ(boost::json::parse(listed), boost::json::parse(e.rest("GET", "/api/v1/forms").body));
  EXPECT_NE(listed.find("\n {"), std::string::npos);

  // The reference is trimmed and read as an ID or a key. Keys match by exact case, so "CONTACT"
  // finds nothing, and blanks alone count as no reference. "999" reads as an ID and fails with
  // common.notFound, where an unknown key gives form.notFound.
  struct Case {
    std::string ref, want;  // want: start of the text
  } cases[] = {
      {" " + std::to_string(id) + " ", "{"},
      {key, "{"},
      {"CONTACT", "ERROR form.notFound: form not found"},
      {"  ", "ERROR form.notFound: form required (ID or key)"},
      {"999", "ERROR common.notFound: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const std::string got = e.tool("get_form", {{"form", c.ref}}, e.reader);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (c.want == "{") {
      EXPECT_EQ(boost::json::parse(got).at("id"), id);
    }
  }
  // A form reference has to be a string even when it is an ID: the number 12 already fails the
  // check of the arguments.
  EXPECT_TRUE(
      e.tool("get_form", {{"form", 12}}, e.reader).starts_with("ERROR validating \"arguments\": "));

  // Writing: a read token does not reach the tool and creates nothing.
  EXPECT_TRUE(e.tool("create_form", {{"name", "Sneaky"}}, e.reader).starts_with("RPC "));
  const auto created = boost::json::parse(e.tool("create_form", {{"name", "Made"}}, e.writer));
  EXPECT_EQ(created.at("name"), "Made");
  // Two forms are "Contact" and "Made"; a form created through the read token would make it three.
  EXPECT_EQ(boost::json::parse(e.rest("GET", "/api/v1/forms").body).as_array().size(), 2u);

  const auto read = boost::json::parse(e.tool("get_form", {{"form", key}}, e.reader));
  const std::int64_t stamp = read.at("draft_updated_at").to_number<std::int64_t>();
  // A change of the draft takes a later stamp than the one read.
  e.clock.advance(std::chrono::seconds(1));
  // Both guarded updates send the same stamp. The first one matches and moves the draft's stamp
  // on, so the second is out of date and answers form.conflict.
  EXPECT_TRUE(e.tool("update_form",
                     {{"form", key}, {"draft", read.at("draft")}, {"base_updated_at", stamp}},
                     e.writer)
                  .starts_with("{"));
  EXPECT_TRUE(e.tool("update_form", {{"form", key}, {"name", "Again"}, {"base_updated_at", stamp}},
                     e.writer)
                  .starts_with("ERROR form.conflict: "));
  // Without a stamp the draft is overwritten.
  const auto last =
      boost::json::parse(e.tool("update_form", {{"form", key}, {"name", "Last"}}, e.writer));
  EXPECT_EQ(last.at("name"), "Last");
}

TEST(MCP, DateFindingsWithoutTheirLinkToken) {
  Endpoint e;
  const auto r = e.rest("POST", "/api/v1/polls",
                        {{"name", "Team day"}, {"lang", "en"}, {"timezone", "Europe/Berlin"}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::int64_t id = boost::json::parse(r.body).at("id").as_int64();

  const auto list = boost::json::parse(e.tool("list_polls", {}, e.reader));
  ASSERT_EQ(list.as_array().size(), 1u);
  // The search covers every depth, so a token nested inside a poll would be found as well.
  EXPECT_FALSE(hasMember(list, "token"));
  const auto results = boost::json::parse(e.tool("get_poll_results", {{"poll", id}}, e.reader));
  EXPECT_EQ(results.at("poll").at("name"), "Team day");
  EXPECT_TRUE(results.at("votes").is_array());
  EXPECT_FALSE(hasMember(results, "token"));
  // Members come out in byte order.
  std::string previous;
  for (const auto& kv : results.at("poll").as_object()) {
    // The comparison is strict and starts from the empty string, so a repeated or an empty key
    // would fail too.
    EXPECT_LT(previous, std::string(kv.key()));
    previous = kv.key();
  }
  // The list above held a single poll, so the next ID is free.
  EXPECT_TRUE(e.tool("get_poll_results", {{"poll", id + 1}}, e.reader)
                  .starts_with("ERROR common.notFound: "));
}

// What the tools ask of the REST API, seen from a recording router: a form
// key is looked up in the store, never by listing every form.
TEST(MCP, FormKeysAreLookedUpOneByOne) {
  TestServer ts;
  const std::int64_t id = ts.store().CreateForm("contact", "Contact", "{}", "").ID;
  std::vector<std::string> seen;
  mcpkit::API api;
  // Answers every request with "{}", so that a tool call succeeds whatever it asks for. The lambda
  // holds seen by reference, which is why seen is declared before api and kit and outlives them.
  api.Handler = [&](http::Response& w, http::Request& r) {
    seen.push_back(r.method() + " " + r.path());
    w.write("{}");
  };
  mcpkit::Options o;
  // No token is sent in this test, so a default Caller will do here; the identity comes from the
  // TokenInfo built for each case.
  o.Verify = [](std::string_view, const http::Request&) { return mcpkit::Caller{}; };
  mcpkit::Handler kit(std::move(o));
  addMCPReadTools(ts.server(), kit, api);
  addMCPWriteTools(ts.server(), kit, api);

  struct Case {
    std::string tool;
    boost::json::object args;
    std::vector<std::string> want;
  } cases[] = {
      {"get_form", {{"form", "contact"}}, {"GET /forms/" + std::to_string(id)}},
      {"list_form_versions",
       {{"form", " contact "}},
       {"GET /forms/" + std::to_string(id) + "/versions"}},
      {"get_form_version",
       {{"form", "contact"}, {"version", 2}},
       {"GET /forms/" + std::to_string(id) + "/versions/2"}},
      {"update_form", {{"form", "contact"}, {"name", "X"}}, {"PUT /forms/" + std::to_string(id)}},
      {"get_form", {{"form", "Contact"}}, {}},
  };
  // An empty want stands for a refusal before any request: "Contact" differs from the stored key
  // "contact" by its case, so the result has "isError" and nothing is recorded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + boost::json::serialize(c.args));
    seen.clear();
    mcpkit::TokenInfo info;
    mcpkit::Caller writer;
    writer.Write = true;
    // Hands the caller over under the name the tools look it up by, in place of the token check
    // that HTTP would run.
    info.Extra.emplace("mcpkit.caller", writer);
    const auto res = kit.Write().handle(
        "tools/call", boost::json::object{{"name", c.tool}, {"arguments", c.args}}, &info);
    EXPECT_EQ(res.as_object().contains("isError"), c.want.empty()) << boost::json::serialize(res);
    // The whole list is compared, so one extra request, such as a listing of the forms, would fail
    // the case.
    EXPECT_EQ(seen, c.want);
  }
}

// The query of search_submissions, seen from a recording router.
TEST(MCP, SubmissionSearchQuery) {
  TestServer ts;
  const std::int64_t contact = ts.store().CreateForm("contact", "Contact", "{}", "").ID;
  std::vector<std::string> seen;
  mcpkit::API api;
  api.Handler = [&](http::Response& w, http::Request& r) {
    seen.push_back(r.method() + " " + r.path() + "?" + r.rawQuery());
    w.write("{}");
  };
  mcpkit::Options o;
  o.Verify = [](std::string_view, const http::Request&) { return mcpkit::Caller{}; };
  mcpkit::Handler kit(std::move(o));
  addMCPReadTools(ts.server(), kit, api);

  // A limit of 0 becomes 20 and 500 is cut to 200, while 150 stays. An offset of 0 and an empty
  // status are left out, the query " x " is trimmed to "x", and the form's key is replaced by its
  // ID. The parameters keep a fixed order, since the text is compared as a whole.
  struct Case {
    boost::json::object args;
    std::string want;
  } cases[] = {
      {{{"limit", 0}, {"offset", 0}}, "GET /submissions?limit=20"},
      {{{"limit", 500}}, "GET /submissions?limit=200"},
      {{{"limit", 150}, {"offset", 3}}, "GET /submissions?limit=150&offset=3"},
      {{{"form", "contact"}, {"query", " x "}, {"status", ""}, {"unread", true}},
       "GET /submissions?form=" + std::to_string(contact) + "&q=x&unread=1&limit=20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    seen.clear();
    mcpkit::TokenInfo info;
    info.Extra.emplace("mcpkit.caller", mcpkit::Caller{});
    const auto res = kit.Read().handle(
        "tools/call", boost::json::object{{"name", "search_submissions"}, {"arguments", c.args}},
        &info);
    EXPECT_FALSE(res.as_object().contains("isError")) << boost::json::serialize(res);
    // Stops the test when nothing was recorded, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.want);
  }
}

}  // namespace
}  // namespace velmora::server
