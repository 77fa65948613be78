// Signing in and linking through a real OpenID provider (tests/sso/peers),
// in-process on a real server, over plain HTTP and through a trusted proxy
// that says HTTPS.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "server/server_testing.hpp"
#include "server/sso/sso.hpp"
#include "sso/peers.hpp"
#include "util/log_capture.hpp"
#include "util/net.hpp"

namespace velmora::server {
namespace {

namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using sso::testing::NodePeer;

// browse() sends this as the Host header and client() registers callbacks under it. The start
// answer builds its redirect_uri from the request's host, so both places must use the same name or
// the provider would meet a callback address it doesn't know.
constexpr const char* kHost = "velmora.test";

json::object client(const std::string& id, bool refresh,
                    const std::vector<std::string>& providers) {
  json::array uris;
  for (const auto& p : providers) {
    for (const char* scheme : {"http", "https"}) {
      uris.push_back(json::string(std::string(scheme) + "://" + kHost + "/api/v1/auth/sso/" + p +
                                  "/callback"));
    }
  }
  json::array grants{"authorization_code"};
  // Without this grant the provider issues no refresh token, which is what the short session of
  // the "plain" provider rests on.
  if (refresh) grants.push_back("refresh_token");
  return {{"client_id", id},
          {"client_secret", "s3cret"},
          {"redirect_uris", uris},
          {"grant_types", grants},
          {"backchannel_logout_uri", "http://127.0.0.1:9/bc"},
          {"backchannel_logout_session_required", true}};
}

// The value of a cookie that an answer sets, or nothing.
std::optional<std::string> setCookie(const http::Recorded& r, const std::string& name) {
  // The match is anchored at the start and includes the equals sign, so asking for "vl_sso"
  // doesn't find "__Host-vl_sso=...". The whole line comes back with its attributes; cookieValue()
  // cuts the value out.
  for (const auto& v : r.headers.values("Set-Cookie")) {
    if (v.starts_with(name + "=")) return std::string(v);
  }
  return std::nullopt;
}

// Compares whole lines, so a test must give the exact text, address and error code included.
bool logged(const util::LogCapture& log, const std::string& line) {
  for (const auto& l : log.lines()) {
    if (l == line) return true;
  }
  return false;
}

// Joins the captured lines for a failure message, so that a missing line can be compared with what
// was logged instead.
std::string logText(const util::LogCapture& log) {
  std::string all;
  for (const auto& l : log.lines()) all += l + "\n";
  return all;
}

// Runs f and returns the code of the API error it throws, or "" when it throws none. Other
// exceptions pass through and fail the test.
std::string storeCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const apierr::Error& e) {
    return e.Code;
  }
  return "";
}

// Takes the text between the first equals sign and the first semicolon. In "vl_sso=abc; Path=/"
// these are at 6 and 10, so three characters from 7 on give "abc". Without a semicolon the count
// becomes huge and substr stops at the end, so the fallback line "=" gives an empty value.
std::string cookieValue(const std::string& line) {
  const auto eq = line.find('=');
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

// Each test gets a new server and store, while the provider is shared by the suite. What a test
// changes at the provider therefore stays for the tests after it, so account names there should
// not be reused carelessly.
class SSOSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "off" is registered at the provider like the others, so its refusal can come only from the
    // server's own settings. "plain" has a client to itself because grants belong to the client,
    // not to the callback address.
    json::object arg{
        {"clients", json::array{client("velmora", true, {"op", "corp", "strict", "off"}),
                                client("norefresh", false, {"plain"})}}};
    peer = new NodePeer("provider", json::serialize(arg));
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }

  // Needs the running provider's address as issuer, which SetUpTestSuite() has made available
  // before the first fixture is built. The five entries differ in their rules: "op" opens linked
  // accounts only, "corp" and "plain" may create accounts for example.com, "strict" admits corp.io
  // alone, and "off" isn't enabled.
  SSOSignIn() : ts(config()) {
    const std::string issuer = peer->url();
    // Pastes the JSON text together without escaping, so the arguments must be plain text, and
    // `more` must bring its own leading comma or be empty.
    const auto entry = [&](const char* id, const char* clientID, const std::string& more) {
      return std::string(R"({"id":")") + id + R"(","label":"Label )" + id + R"(","issuer":")" +
             issuer + R"(","client_id":")" + clientID + R"(","client_secret":"s3cret")" + more +
             "}";
    };
    ts.server().SetSSOEnv(ParseSSOEnv(
        "[" + entry("op", "velmora", R"(,"enabled":true)") + "," +
        entry("corp", "velmora",
              R"(,"enabled":true,"create_accounts":true,"allowed_domains":["example.com"])") +
        "," + entry("strict", "velmora", R"(,"enabled":true,"allowed_domains":["corp.io"])") + "," +
        entry("plain", "norefresh",
              R"(,"enabled":true,"create_accounts":true,"allowed_domains":["example.com"])") +
        "," + entry("off", "velmora", "") + "]"));
  }

  // The test's calls come from 127.0.0.1. Listing that address as a proxy is what makes the server
  // heed the X-Forwarded-Proto header of browse(); otherwise the HTTPS cases would behave like
  // HTTP. It is static because the constructor calls it before the members exist.
  static Config config() {
    Config c;
    c.TrustedProxies = util::parseCIDRs("127.0.0.1");
    return c;
  }

  // A request of the browser: the host, the cookies and, through the proxy,
  // the scheme it used.
  http::Recorded browse(std::string method, std::string target, const std::string& cookies,
                        bool https = false, Headers more = {}) {
    http::Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.headers = std::move(more);
    c.headers.emplace_back("Host", kHost);
    // An empty cookie string means a browser without cookies, so the header is left out rather
    // than sent empty.
    if (!cookies.empty()) c.headers.emplace_back("Cookie", cookies);
    if (https) c.headers.emplace_back("X-Forwarded-Proto", "https");
    return ts.call(std::move(c));
  }

  // Signs `account` in at the provider for the authorization address and
  // returns the callback's path and query.
  std::string loginAt(const std::string& url, const std::string& account) {
    // The peer plays the browser's part at the provider and reports the address it was finally
    // sent back to, which is the server's callback.
    const auto back = peer->call("/_login", json::object{{"url", url}, {"account", account}});
    // The parsed view points into the text, so the text must outlive it.
    const std::string location(back.at("location").as_string());
    const auto u = boost::urls::parse_uri(location);
    // Scheme and host are dropped because the callback is dispatched in-process. The encoded forms
    // are kept, so escaped characters in the query reach the server just as the provider wrote
    // them.
    return std::string(u->encoded_path()) + "?" + std::string(u->encoded_query());
  }

  // start → provider → callback; `session` is a cookie pair sent along.
  http::Recorded signIn(const std::string& provider, const std::string& account,
                        const std::string& session = "", bool https = false) {
    // The start request carries no session; one passed by the caller joins only at the callback.
    const auto start = browse("GET", "/api/v1/auth/sso/" + provider + "/start", "", https);
    EXPECT_EQ(start.status, 302);
    // The cookie's name depends on the scheme, so the callback has to send back the name that the
    // start used.
    const std::string flowName = https ? "__Host-vl_sso" : "vl_sso";
    const auto flow = setCookie(start, flowName);
    EXPECT_TRUE(flow) << start.body;
    // EXPECT doesn't stop the helper, and ASSERT can't be used in a function that returns a value.
    // The fallback "=" therefore keeps a missing cookie from being dereferenced, and the callback
    // then runs with an empty flow value.
    std::string cookies = flowName + "=" + cookieValue(flow.value_or("="));
    if (!session.empty()) cookies += "; " + session;
    return browse("GET", loginAt(std::string(start.headers.get("Location")), account), cookies,
                  https);
  }

  // Links the provider's login of `account` to the signed-in account of
  // `session` (a cookie pair).
  http::Recorded link(const std::string& provider, const std::string& account,
                      const std::string& session, const std::string& finishSession = "") {
    // Unlike the start, linking is a POST that needs the CSRF header, and it answers 200 with the
    // provider's address in JSON instead of redirecting.
    const auto start = browse("POST", "/api/v1/auth/sso/" + provider + "/link", session, false,
                              {{"X-VL-CSRF", "1"}});
    EXPECT_EQ(start.status, 200) << start.body;
    const std::string url(testing::bodyJSON(start).at("url").as_string());
    // `finishSession` replaces the session at the callback only, which lets a test change the
    // signed-in account halfway through the flow.
    const std::string cookies = "vl_sso=" + cookieValue(setCookie(start, "vl_sso").value_or("=")) +
                                "; " + (finishSession.empty() ? session : finishSession);
    return browse("GET", loginAt(url, account), cookies);
  }

  // Creates the session directly in the store, so no provider login is attached to it, and returns
  // it as a ready cookie pair.
  std::string sessionOf(std::int64_t userID) {
    return "vl_session=" + ts.store().CreateSession(userID);
  }

  static NodePeer* peer;
  testing::TestServer ts;
};
NodePeer* SSOSignIn::peer = nullptr;

TEST_F(SSOSignIn, StartSetsTheFlowCookieByScheme) {
  const auto plain = browse("GET", "/api/v1/auth/sso/op/start", "");
  EXPECT_EQ(plain.status, 302);
  EXPECT_TRUE(plain.headers.get("Location").starts_with(peer->url() + "/auth?"));
  const auto flow = setCookie(plain, "vl_sso");
  ASSERT_TRUE(flow);
  // The attributes are checked as one run of text, so their order counts too.
  EXPECT_NE(flow->find("; Path=/; Max-Age=600; HttpOnly; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(flow->find("Secure"), std::string::npos);

  const auto secure = browse("GET", "/api/v1/auth/sso/op/start", "", true);
  const auto hostFlow = setCookie(secure, "__Host-vl_sso");
  ASSERT_TRUE(hostFlow);
  EXPECT_NE(hostFlow->find("; Secure"), std::string::npos);
  // The callback address must say https although the in-process call has no TLS; the scheme comes
  // from the proxy's header alone.
  EXPECT_NE(
      secure.headers.get("Location")
          .find("redirect_uri=https%3A%2F%2Fvelmora.test%2Fapi%2Fv1%2Fauth%2Fsso%2Fop%2Fcallback"),
      std::string::npos);

  // Started over HTTP, finished over HTTPS: the secure cookie is not there.
  const std::string back = loginAt(std::string(plain.headers.get("Location")), "u");
  // The flow value is sent along, but under its plain name. An HTTPS callback looks for
  // "__Host-vl_sso", so the flow counts as missing.
  const auto done = browse("GET", back, "vl_sso=" + cookieValue(*flow), true);
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(done.headers.get("Location"), "/?sso_error=sso.flowMissing");
}

// A disabled provider and an unknown one must give the same answers. Start and callback are page
// visits, so they redirect with an error code in the address; link is an API call and answers 404
// with the code in its body.
TEST_F(SSOSignIn, DisabledOrUnknownProviders) {
  for (const char* id : {"off", "nope"}) {
    SCOPED_TRACE(id);
    for (const char* step : {"start", "callback"}) {
      const auto r = browse("GET", std::string("/api/v1/auth/sso/") + id + "/" + step, "");
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.headers.get("Location"), "/?sso_error=sso.providerUnknown");
    }
    const auto link = browse("POST", std::string("/api/v1/auth/sso/") + id + "/link",
                             sessionOf(ts.user()), false, {{"X-VL-CSRF", "1"}});
    EXPECT_EQ(link.status, 404);
    EXPECT_EQ(testing::codeOf(link), "sso.providerUnknown");
  }
}

TEST_F(SSOSignIn, AnAddressNeverOpensAnAccountAndALinkDoes) {
  util::LogCapture log;
  const auto admin = ts.store().CreateUser("admin", "password-123");
  // Gives the local account the address that the provider reports for "u", so that only the
  // missing link stands between the two.
  ts.store().SetUserEmail(admin.ID, "u@example.com");

  // The address belongs to an unlinked account: refused, also where new
  // accounts may be made.
  for (const char* provider : {"op", "corp"}) {
    SCOPED_TRACE(provider);
    const auto r = signIn(provider, "u");
    const std::string location(r.headers.get("Location"));
    EXPECT_TRUE(location.starts_with("/?sso_error=sso.linkRequired&sso_params="));
    // The details travel as JSON inside a query parameter. params() undoes the percent encoding
    // before the text is parsed.
    const auto params = json::parse(
        (*boost::urls::parse_uri_reference(location)->params().find("sso_params")).value);
    EXPECT_EQ(params.at("email").as_string(), "u@example.com");
    EXPECT_EQ(params.at("provider").as_string(), std::string("Label ") + provider);
    EXPECT_FALSE(setCookie(r, "vl_session"));
  }
  // A login without account and without account creation.
  EXPECT_TRUE(
      signIn("op", "stranger").headers.get("Location").starts_with("/?sso_error=sso.noAccount"));

  const std::string session = sessionOf(admin.ID);
  const auto linked = link("op", "u", session);
  EXPECT_EQ(linked.headers.get("Location"), "/?sso=linked#/settings/account");
  // Linking keeps the session the browser already has, so no new cookie is set.
  EXPECT_FALSE(setCookie(linked, "vl_session"));

  // Now the login opens the account, and ends the session of another
  // account that the browser still carried.
  const std::string other = sessionOf(ts.user());
  const auto r = signIn("op", "u", other);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location"), "/");
  const auto cookie = setCookie(r, "vl_session");
  ASSERT_TRUE(cookie);
  // 14 days of 86400 seconds make 1209600, the lifetime of a session that has a refresh token.
  EXPECT_NE(cookie->find("Max-Age=1209600"), std::string::npos);
  EXPECT_EQ(ts.store().SessionUser(cookieValue(*cookie)).ID, admin.ID);
  // "vl_session=" is 11 characters long, so substr leaves the bare token. The store no longer
  // knows it: the old session was ended on the server, not just replaced in the browser.
  EXPECT_EQ(storeCode([&] { ts.store().SessionSSO(other.substr(11)); }), "common.notFound");
  const auto sso = ts.store().SessionSSO(cookieValue(*cookie));
  EXPECT_EQ(sso.Provider, "op");
  EXPECT_EQ(sso.Subject, "u");
  EXPECT_FALSE(sso.SID.empty());
  EXPECT_TRUE(sso.Refresh.starts_with("v1:"));
  EXPECT_TRUE(logged(log, "sso op: login \"admin\" from 127.0.0.1")) << logText(log);
  EXPECT_TRUE(logged(log, "sso op: linked \"admin\" from 127.0.0.1"));
  EXPECT_TRUE(
      logged(log, "sso op: login denied \"u@example.com\" from 127.0.0.1 (sso.linkRequired)"));

  // The account list shows the link without issuer or subject.
  const auto users = ts.get("/api/v1/users", {{"Cookie", session}});
  const std::string body = users.body;
  EXPECT_NE(body.find("\"identities\":[{"), std::string::npos) << body;
  EXPECT_EQ(body.find("\"subject\""), std::string::npos);
  EXPECT_EQ(body.find("\"issuer\""), std::string::npos);
}

// The first login creates an account from the provider's address. After that the stored identity
// decides, not the address.
TEST_F(SSOSignIn, NewAccountsFollowTheirLinkAndSessionsLastByRefresh) {
  const auto first = signIn("corp", "newbie");
  EXPECT_EQ(first.headers.get("Location"), "/");
  const auto u = ts.store().UserByEmail("newbie@example.com");
  EXPECT_EQ(u.Username, "newbie@example.com");
  EXPECT_TRUE(u.SSOOnly);
  ASSERT_EQ(u.Identities.size(), 1u);

  // The address changes at the provider while the account id stays. The next login must still open
  // the account made above, not create a second one.
  peer->call("/_account", json::object{{"id", "newbie"}, {"email", "renamed@example.com"}});
  const auto again = signIn("corp", "newbie");
  EXPECT_EQ(ts.store().SessionUser(cookieValue(*setCookie(again, "vl_session"))).ID, u.ID);

  // A client without the refresh grant: no refresh token, a short session.
  const auto plain = signIn("plain", "shorty");
  const auto cookie = setCookie(plain, "vl_session");
  ASSERT_TRUE(cookie) << plain.headers.get("Location");
  // 12 hours of 3600 seconds make 43200, against the 14 days of a session with a refresh token.
  EXPECT_NE(cookie->find("Max-Age=43200"), std::string::npos);
  EXPECT_EQ(ts.store().SessionSSO(cookieValue(*cookie)).Refresh, "");
}

// Three ways a link can fail: another session at the callback, a login outside the provider's
// domains, and a caller without a browser session. The account's identities must still be empty
// after the first two.
TEST_F(SSOSignIn, LinkRefusals) {
  util::LogCapture log;
  const auto a = ts.store().CreateUser("a", "password-123");
  const auto b = ts.store().CreateUser("b", "password-123");
  const std::string sa = sessionOf(a.ID);
  // The browser's session changed between start and callback.
  EXPECT_EQ(link("op", "x", sa, sessionOf(b.ID)).headers.get("Location"),
            "/?sso_error=auth.required#/settings/account");
  // The provider's login is refused by the provider's rules.
  const auto refused = link("strict", "x", sa);
  // The code is followed by details, hence the trailing "&". The fragment leads back to the
  // account page, where linking began, rather than to the sign-in page.
  EXPECT_TRUE(refused.headers.get("Location").starts_with("/?sso_error=sso.domainNotAllowed&"));
  EXPECT_TRUE(refused.headers.get("Location").ends_with("#/settings/account"));
  EXPECT_TRUE(logged(log, "sso strict: link denied \"a\" from 127.0.0.1 (sso.domainNotAllowed)"))
      << logText(log);
  EXPECT_TRUE(ts.store().GetUser(a.ID).Identities.empty());

  // A remote-scope token passes the session level but is no signed-in user.
  const auto token = browse("POST", "/api/v1/auth/sso/op/link", "", false,
                            {{"Authorization", "Bearer " + ts.token(true, "remote")}});
  EXPECT_EQ(token.status, 401);
  EXPECT_EQ(testing::codeOf(token), "auth.sessionRequired");
}

TEST_F(SSOSignIn, StatusListsTheEnabledProviders) {
  ts.user();
  const auto status = testing::bodyJSON(ts.get("/api/v1/auth/status"));
  const auto& sso = status.at("sso").as_array();
  // op, corp, strict and plain; "off" is left out because it isn't enabled.
  ASSERT_EQ(sso.size(), 4u);
  // Comparing the whole object also shows that no issuer or client setting gets into this answer.
  EXPECT_EQ(sso[0], (json::object{{"id", "op"}, {"label", "Label op"}}));

  // A server without any providers must answer an empty list, not leave the field out or set it to
  // null.
  testing::TestServer bare;
  bare.user();
  EXPECT_EQ(testing::bodyJSON(bare.get("/api/v1/auth/status")).at("sso"), json::array{});
}

}  // namespace
}  // namespace velmora::server
