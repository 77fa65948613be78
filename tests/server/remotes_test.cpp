// Remote instances inside one server: the address rules, and the choice of
// a remote instance per browser (its cookie, the list's "active", what
// deleting does to the choice). Talking to another instance is tested with
// two binaries (tests/process/remote_test.cpp).
#include <gtest/gtest.h>

#include "http/respond.hpp"
#include "server/remotes/remotes.hpp"
#include "server/server_testing.hpp"

namespace velmora::server {
namespace {

using testing::bodyJSON;
using testing::codeOf;
using testing::TestServer;

TEST(CleanRemoteURL, Table) {
  struct Case {
    std::string in, want;  // want "" = refused
  };
  const Case cases[] = {
      {"10.0.0.5:8085/x?y#z", "http://10.0.0.5:8085"},
      {"  Forms.Example.com  ", "https://Forms.Example.com"},
      {"[fd00::1]:8085", "http://[fd00::1]:8085"},
      {"localhost:8085", "http://localhost:8085"},
      {"172.31.1.1", "http://172.31.1.1"},
      {"172.32.1.1", "https://172.32.1.1"},
      {"HTTPS://Forms.Example.com:8443/admin", "https://Forms.Example.com:8443"},
      {"http://192.168.1.9:8085/", "http://192.168.1.9:8085"},
      {"http://example.com", ""},
      {"http://[2001:db8::1]:80", ""},
      {"https://u:p@h", ""},
      {"https://", ""},
      {"ftp://10.0.0.5", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.want.empty()) {
      // A refusal is an exception, not a return value. ADD_FAILURE is reached only when the call
      // returns, and it does not end the test, so the remaining rows still run.
      try {
        cleanRemoteURL(c.in);
        ADD_FAILURE() << "accepted";
      } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.Code, "remote.urlInvalid");
      }
    } else {
      EXPECT_EQ(cleanRemoteURL(c.in), c.want);
    }
  }
}

// The host may come with a port, with brackets or as a bare IPv6 address. Link-local addresses
// (169.254.x.x, fe80::) do not count as local, and localhost has to be the whole name:
// localhost.example is refused.
TEST(LocalHost, Table) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"LocalHost", true},    {"127.8.0.1:80", true},
      {"[::1]:8085", true},   {"::1", true},
      {"10.1.2.3", true},     {"172.16.0.1", true},
      {"192.168.0.1", true},  {"fc00::5", true},
      {"[fdff::1]", true},    {"169.254.169.254", false},
      {"8.8.8.8", false},     {"fe80::1", false},
      {"example.com", false}, {"localhost.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(localHost(c.host), c.want);
  }
}

// The exclusions compare plain text, not path segments: /api/v1/remotesx is refused along with
// /api/v1/remotes. Where a longer name has to pass, the slash belongs to the prefix, so
// /api/v1/auth/status is refused while /api/v1/authors is eligible.
TEST(RemoteEligible, PrefixesAsWritten) {
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"/api/v1/forms", true},
      {"/api/v1/system", true},
      {"/api/v1/backup", true},
      {"/api/v1/authors", true},
      {"/api/v1/publication", true},
      {"/img/i_1", true},
      {"/dl/f_1/a.pdf", true},
      {"/fonts/3.woff2", true},
      {"/fields/rating.js", true},
      {"/api/v1/auth/status", false},
      {"/api/v1/remotes", false},
      {"/api/v1/remotes/select", false},
      {"/api/v1/remotesx", false},
      {"/api/v1/docs/intro", false},
      {"/api/v1/public/forms/x", false},
      {"/api/v1/sso-providers", false},
      {"/api/v2/forms", false},
      {"/api/v1", false},
      {"/img", false},
      {"/healthz", false},
      {"/mcp", false},
      {"/f/contact", false},
      {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(remoteEligible(c.path), c.want);
  }
}

// GoogleTest builds a new fixture for each test, so a test may delete the remotes or switch the
// admin off without touching the next one.
class RemoteChoice : public ::testing::Test {
 protected:
  RemoteChoice() {
    store::Remote a{0, "A", "http://10.0.0.1:8085", "", "", 0};
    store::Remote b{0, "b", "http://10.0.0.2:8085", "", "", 0};
    // CreateRemote writes the new ID into its argument, so the ids can be read only after both
    // calls.
    ts.store().CreateRemote(a);
    ts.store().CreateRemote(b);
    idA = a.ID;
    idB = b.ID;
  }

  http::Recorded call(std::string method, std::string target, std::string body = "",
                      std::string remoteCookie = "") {
    http::Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.body = std::move(body);
    // An empty remoteCookie leaves vl_remote out altogether, which is a browser that has chosen
    // nothing, and not one that sends an empty choice.
    std::string cookie = "vl_session=" + session;
    if (!remoteCookie.empty()) cookie += "; vl_remote=" + remoteCookie;
    c.headers = {{"Cookie", cookie}, {"X-VL-CSRF", "1"}};
    if (!c.body.empty()) c.headers.push_back({"Content-Type", "application/json"});
    return ts.call(std::move(c));
  }

  TestServer ts;
  // This initializer uses ts, so ts has to stay declared above it.
  std::string session = ts.session();
  std::int64_t idA = 0, idB = 0;
};

TEST_F(RemoteChoice, SelectSetsAndClearsTheCookie) {
  const auto chosen =
      call("POST", "/api/v1/remotes/select", R"({"id":)" + std::to_string(idB) + "}");
  EXPECT_EQ(chosen.status, 204);
  // The whole header is compared, so a changed attribute or a different order of attributes fails
  // here too.
  EXPECT_EQ(chosen.headers.get("Set-Cookie"),
            "vl_remote=" + std::to_string(idB) + "; Path=/; HttpOnly; SameSite=Lax");
  const auto cleared = call("POST", "/api/v1/remotes/select", R"({"id":0})");
  EXPECT_EQ(cleared.status, 204);
  EXPECT_EQ(cleared.headers.get("Set-Cookie"),
            "vl_remote=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  const auto missing = call("POST", "/api/v1/remotes/select", R"({"id":999})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(codeOf(missing), "common.notFound");
  EXPECT_FALSE(missing.headers.has("Set-Cookie"));

  // Behind a trusted proxy that says HTTPS, the cookie is Secure.
  Config cfg;
  // The config goes in at construction, so this case needs a second server. The fixture's session
  // belongs to ts, hence the bearer token made by tls itself; with it the request needs no
  // X-VL-CSRF header.
  cfg.TrustedProxies = util::parseCIDRs("127.0.0.1");
  TestServer tls(cfg);
  http::Call c;
  c.method = "POST";
  c.target = "/api/v1/remotes/select";
  c.body = R"({"id":0})";
  c.headers = {{"Authorization", "Bearer " + tls.token(true, "remote")},
               {"Content-Type", "application/json"},
               {"X-Forwarded-Proto", "https"}};
  EXPECT_EQ(tls.call(c).headers.get("Set-Cookie"),
            "vl_remote=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(RemoteChoice, ListFollowsTheCookie) {
  // The second remote is the chosen one, so an "active" that merely named the first entry would
  // fail.
  const auto list = call("GET", "/api/v1/remotes", "", std::to_string(idB));
  ASSERT_EQ(list.status, 200);
  const auto body = bodyJSON(list);
  EXPECT_EQ(body.at("active"), idB);
  // By name without regard to case; no sealed token, so none to show.
  EXPECT_EQ(body.at("remotes").at(0).at("name"), "A");
  EXPECT_EQ(body.at("remotes").at(1).at("name"), "b");
  EXPECT_EQ(body.at("remotes").at(0).at("has_token"), false);
  EXPECT_FALSE(body.at("remotes").at(0).as_object().contains("token_enc"));

  struct Case {
    std::string name, cookie;
    bool bearer;
    std::int64_t want;
  };
  // In these cases the answer is 200-style data with "active" 0, not an error. The last row sends
  // a valid id and a valid session, so the Authorization header alone makes the choice not count.
  const Case cases[] = {
      {"unknown id", "999", false, 0},
      {"not a number", "x1", false, 0},
      {"zero", "0", false, 0},
      {"with an Authorization header", std::to_string(idB), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Call call;
    call.target = "/api/v1/remotes";
    std::string cookie = "vl_remote=" + c.cookie + "; vl_session=" + session;
    call.headers = {{"Cookie", cookie}};
    if (c.bearer) call.headers.push_back({"Authorization", "Bearer " + ts.token(true, "remote")});
    EXPECT_EQ(bodyJSON(ts.call(call)).at("active"), c.want);
  }
}

// The order matters: the first call deletes a remote that is not the chosen one and must leave the
// cookie alone, the second deletes the chosen one, and the third repeats that id to meet a row
// that is already gone.
TEST_F(RemoteChoice, DeletingTheChosenOneClearsTheChoice) {
  const auto other =
      call("DELETE", "/api/v1/remotes/" + std::to_string(idA), "", std::to_string(idB));
  EXPECT_EQ(other.status, 204);
  EXPECT_FALSE(other.headers.has("Set-Cookie"));
  const auto chosen =
      call("DELETE", "/api/v1/remotes/" + std::to_string(idB), "", std::to_string(idB));
  EXPECT_EQ(chosen.status, 204);
  EXPECT_EQ(chosen.headers.get("Set-Cookie"),
            "vl_remote=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(codeOf(call("DELETE", "/api/v1/remotes/" + std::to_string(idB))), "common.notFound");
  EXPECT_EQ(codeOf(call("DELETE", "/api/v1/remotes/x")), "common.invalidID");
}

TEST_F(RemoteChoice, ActiveRemoteNeedsASessionAndTheAdmin) {
  // The remote cookie is the same in each request; only the session differs, so the session
  // decides the first two results.
  auto request = [&](std::string sessionCookie) {
    http::Call c;
    c.headers = {{"Cookie", "vl_remote=" + std::to_string(idB) + "; vl_session=" + sessionCookie}};
    return http::makeRequest(std::move(c));
  };
  const auto active = ts.server().activeRemote(request(session));
  // An ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Name, "b");
  EXPECT_FALSE(ts.server().activeRemote(request("unknown")));
  ts.server().adminOff.store(true);
  EXPECT_FALSE(ts.server().activeRemote(request(session)));
}

}  // namespace
}  // namespace velmora::server
