// The admin switch: who asks the system route, the refusals of the switch,
// and what switching off and on does to sessions, sign-in and the admin page.
#include <gtest/gtest.h>

#include "assets/tree.hpp"
#include "server/server_testing.hpp"

namespace velmora::server {
namespace {

using testing::bodyJSON;
using testing::codeOf;
using testing::TestServer;

// Sets no identity of its own: the caller passes a bearer token, or a session cookie with the CSRF
// header. The content type can be changed to test its refusal.
http::Call putSystem(std::string body, std::vector<std::pair<std::string, std::string>> headers,
                     std::string type = "application/json") {
  http::Call c;
  c.method = "PUT";
  c.target = "/api/v1/system";
  c.body = std::move(body);
  c.headers = std::move(headers);
  c.headers.push_back({"Content-Type", std::move(type)});
  return c;
}

std::pair<std::string, std::string> bearer(const std::string& secret) {
  return {"Authorization", "Bearer " + secret};
}

// Counts the rows in the table itself, which tells sessions that were deleted from sessions that
// are merely refused.
std::int64_t sessionCount(store::Store& st) {
  return st.queryValue<std::int64_t>("SELECT COUNT(*) FROM sessions");
}

// Write tokens, remote tokens and signed-in users may read the system route; forms and read tokens
// get 403.
TEST(System, CallerOfEachKind) {
  TestServer ts;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string remote = ts.token(true, "remote");
  // All four tokens exist before the first request, yet remote_tokens is 1, so only the token of
  // the remote kind is counted. An empty body means that the text is not compared.
  const Case cases[] = {
      {"write token",
       {bearer(ts.token(true))},
       200,
       R"({"version":"dev","admin_enabled":true,"forced":false,"remote_tokens":1,"caller":"token"})"
       "\n"},
      {"remote token", {bearer(remote)}, 200, ""},
      {"signed-in user", {{"Cookie", "vl_session=" + ts.session()}}, 200, ""},
      {"forms token", {bearer(ts.token(false, "forms"))}, 403, ""},
      {"read token", {bearer(ts.token(false))}, 403, ""},
  };
  // Kept apart from the cases because a signed-in user's caller is the empty string, which could
  // not be told from "not checked" there.
  const std::map<std::string, std::string> wantCaller = {{"remote token", "remote"},
                                                         {"signed-in user", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ts.get("/api/v1/system", c.headers);
    EXPECT_EQ(got.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
    if (wantCaller.contains(c.name)) {
      EXPECT_EQ(bodyJSON(got).at("caller").as_string(), wantCaller.at(c.name));
    }
  }
}

TEST(System, RefusalsChangeNothing) {
  TestServer ts;
  const std::string session = ts.session();
  const std::pair<std::string, std::string> cookie{"Cookie", "vl_session=" + session};
  const std::pair<std::string, std::string> csrf{"X-VL-CSRF", "1"};
  struct Case {
    std::string name;
    http::Call call;
    int status;
    std::string code, message;
  };
  // The first request is well formed and fails only because this server has no remote token. The
  // last sends the same body as text/plain and gets 415 instead of 409, so the content type is
  // checked before the switch. A missing member and a null one give the same answer.
  const Case cases[] = {
      {"off without a remote token", putSystem(R"({"admin_enabled":false})", {cookie, csrf}), 409,
       "system.remoteTokenNeeded",
       "create an API token for remote administration first \u2013 without it nobody could switch "
       "the admin back on"},
      {"empty object", putSystem("{}", {cookie, csrf}), 400, "common.invalidJSON",
       "admin_enabled missing"},
      {"null", putSystem(R"({"admin_enabled":null})", {cookie, csrf}), 400, "common.invalidJSON",
       "admin_enabled missing"},
      {"text body", putSystem(R"({"admin_enabled":false})", {cookie, csrf}, "text/plain"), 415,
       "common.jsonRequired", "Content-Type must be application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ts.call(c.call);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(codeOf(got), c.code);
    EXPECT_EQ(bodyJSON(got).at("error").as_string(), c.message);
    // Empty means the setting was never written; after switching off and on again it would be "0".
    // The one session made above must survive each refusal.
    EXPECT_EQ(ts.store().Setting("admin_disabled"), "");
    EXPECT_FALSE(ts.server().headless());
    EXPECT_EQ(sessionCount(ts.store()), 1);
  }
}

// Follows one full round: a signed-in user switches the admin off, which ends all sessions, and a
// remote token switches it back on. The order matters, since each step checks the state the
// previous one left.
TEST(System, SwitchingOffAndBackOn) {
  const assets::File files[] = {{"index.html", "<div id=app></div>"},
                                {"assets/app.js", "console.log(1)"}};
  const assets::Tree tree(files);
  Config cfg;
  // The configuration keeps only a pointer, so the tree is declared before the server and outlives
  // it.
  cfg.AdminFS = &tree;
  TestServer ts(cfg);
  // Must be created before switching off, which is refused with 409 while there is no remote
  // token.
  const std::string remote = ts.token(true, "remote");
  const std::string other = ts.session();
  const std::string mine = ts.session();
  ASSERT_EQ(ts.get("/").status, 200);

  const auto off = ts.call(putSystem(R"({"admin_enabled":false})",
                                     {{"Cookie", "vl_session=" + mine}, {"X-VL-CSRF", "1"}}));
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(bodyJSON(off).at("admin_enabled"), false);
  EXPECT_EQ(bodyJSON(off).at("caller"), "");
  EXPECT_EQ(ts.store().Setting("admin_disabled"), "1");
  // Both sessions are gone, including the one that sent the request.
  EXPECT_EQ(sessionCount(ts.store()), 0);

  EXPECT_EQ(ts.get("/").status, 404);
  // Only the page itself disappears; the files under assets are still served.
  EXPECT_EQ(ts.get("/assets/app.js").status, 200);
  const auto status = ts.get("/api/v1/auth/status");
  EXPECT_EQ(status.status, 404);
  EXPECT_EQ(codeOf(status), "system.headless");
  // A cookie of a session made afterwards is not accepted either.
  const std::string late = ts.session();
  EXPECT_EQ(ts.get("/api/v1/system", {{"Cookie", "vl_session=" + late}}).status, 401);
  // This session lost its row in the switch, while the late one has a row and is refused all the
  // same.
  EXPECT_EQ(ts.get("/api/v1/system", {{"Cookie", "vl_session=" + other}}).status, 401);

  // A bearer token needs no CSRF header here, unlike the session cookie above.
  const auto on = ts.call(putSystem(R"({"admin_enabled":true})", {bearer(remote)}));
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(bodyJSON(on).at("admin_enabled"), true);
  EXPECT_EQ(bodyJSON(on).at("caller"), "remote");
  EXPECT_EQ(ts.store().Setting("admin_disabled"), "0");
  EXPECT_EQ(ts.get("/").status, 200);
  EXPECT_EQ(ts.get("/api/v1/auth/status").status, 200);
}

// The callback writes the setting into the store as part of the server's setup, so no request has
// switched anything. `forced` stays false, which tells the stored switch from the start option.
TEST(System, StoredSwitchAppliesFromTheStart) {
  TestServer ts(Config{}, [](store::Store& st) { st.SetSetting("admin_disabled", "1"); });
  const auto got = ts.get("/api/v1/system", {bearer(ts.token(true))});
  EXPECT_EQ(bodyJSON(got).at("admin_enabled"), false);
  EXPECT_EQ(bodyJSON(got).at("forced"), false);
  EXPECT_EQ(codeOf(ts.get("/api/v1/auth/status")), "system.headless");
}

// With the start option the route still answers, but the switch is refused in both directions,
// even for "false", which asks for the state already in force. The remote token is there so that
// the refusal cannot be the one about a missing token. The stored setting stays unwritten.
TEST(System, StartOptionRefusesBothWays) {
  Config cfg;
  cfg.Headless = true;
  TestServer ts(cfg);
  const std::string remote = ts.token(true, "remote");
  EXPECT_EQ(bodyJSON(ts.get("/api/v1/system", {bearer(remote)})).at("forced"), true);
  for (const std::string body : {R"({"admin_enabled":true})", R"({"admin_enabled":false})"}) {
    SCOPED_TRACE(body);
    const auto got = ts.call(putSystem(body, {bearer(remote)}));
    EXPECT_EQ(got.status, 409);
    EXPECT_EQ(codeOf(got), "system.headlessForced");
    EXPECT_EQ(ts.store().Setting("admin_disabled"), "");
  }
}

}  // namespace
}  // namespace velmora::server
