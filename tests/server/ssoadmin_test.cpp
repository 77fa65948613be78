// Single sign-on from the administrator's side and the provider's: the
// provider routes, accounts with an address, the SSO-only switch and their
// links, back-channel logout, sign-out at the provider and the periodic
// session check. A real OpenID provider (tests/sso/peers/provider.mjs) signs
// in and logs out through a real listener; the stub issuer answers token
// requests as told. The server runs on a clock the tests move.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/url/parse.hpp>

#include "http/server.hpp"
#include "server/secretbox.hpp"
#include "server/server_testing.hpp"
#include "server/sso/sso.hpp"
#include "sso/peers.hpp"
#include "util/log_capture.hpp"
#include "util/net.hpp"
#include "workflows/context.hpp"

namespace velmora::server {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::system_clock;
using sso::testing::NodePeer;
using testing::bodyJSON;
using testing::codeOf;

// Drives the single sign-on routes of a fresh server and store in each test, mostly by in-process
// calls, and reads the outcome from answers, the store and captured log lines. Logout tokens that
// the provider posts itself reach a listener, which passes them to the server in `current`.
// Providers arise in three ways: `SetSSOEnv` gives each test a locked one named env, the admin
// routes create op, and direct writes to the `sso` setting create st. The server's clock moves
// only through `advance`, and session checks run when a test calls `check`.
constexpr const char* kHost = "velmora.test";
constexpr const char* kSecret = "plain-client-secret-42";

// Returns the whole header line of the first match, attributes included; `cookieValue` cuts the
// value out. The "=" belongs to the prefix, so a cookie whose name merely begins with `name` does
// not match.
std::optional<std::string> setCookie(const http::Recorded& r, const std::string& name) {
  for (const auto& v : r.headers.values("Set-Cookie")) {
    if (v.starts_with(name + "=")) return std::string(v);
  }
  return std::nullopt;
}

// For "vl_sso=abc; Path=/" `eq` is 6 and the semicolon is at 10, so 10 - 6 - 1 = 3 characters are
// taken. Without a semicolon the length becomes huge and `substr` stops at the end. The "=" that
// callers pass for an absent cookie gives an empty value, not an exception.
std::string cookieValue(const std::string& line) {
  const auto eq = line.find('=');
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

std::string logText(const util::LogCapture& log) {
  std::string all;
  for (const auto& l : log.lines()) all += l + "\n";
  return all;
}

// The newline anchors the end of the line but not its start: text before `line` is allowed, text
// after it is not. Messages that end in a variable cause are therefore searched for with `find` on
// `logText`.
bool logged(const util::LogCapture& log, const std::string& line) {
  return logText(log).find(line + "\n") != std::string::npos;
}

// Server, store and clock belong to one test, the peers and the listener to the suite. What a test
// sets at the stub therefore outlives it, and the constructor has to put the normal token answer
// back.
class SSOAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The provider posts its logout tokens to a real listener, which hands
    // them to the server of the running test.
    listener = new http::Server("127.0.0.1:0", [](http::Response& w, http::Request& r) {
      current.load()->ServeHTTP(w, r);
    });
    listener->start();
    // Port 0 lets the system pick a port, known only once the listener has started. The provider's
    // client settings contain this address, so the listener has to come before the provider.
    const std::string back = "http://127.0.0.1:" + std::to_string(listener->port());
    json::array uris;
    for (const char* p : {"op", "lo"}) {
      uris.push_back(
          json::string(std::string("http://") + kHost + "/api/v1/auth/sso/" + p + "/callback"));
    }
    // The logout address points at the real listener, since the provider process connects to it.
    // The redirect addresses use `kHost`, to which nothing connects: `signIn` takes the path from
    // the answer and calls the server in process. The required logout session makes the provider
    // name a `sid` in its token.
    json::object client{{"client_id", "velmora"},
                        {"client_secret", kSecret},
                        {"redirect_uris", uris},
                        {"post_logout_redirect_uris", json::array{"http://velmora.test/"}},
                        {"grant_types", json::array{"authorization_code", "refresh_token"}},
                        {"backchannel_logout_uri", back + "/api/v1/auth/sso/op/backchannel"},
                        {"backchannel_logout_session_required", true}};
    provider =
        new NodePeer("provider", json::serialize(json::object{{"clients", json::array{client}}}));
    stub = new NodePeer("stub");
  }
  static void TearDownTestSuite() {
    delete listener;
    delete provider;
    delete stub;
  }

  SSOAdmin() : ts(config()) {
    current = &ts.server();
    ts.server().SetSSOEnv(
        ParseSSOEnv(R"([{"id":"env","label":"From env","issuer":")" + stub->url() +
                    R"(","client_id":"velmora","client_secret":"env-secret","enabled":true}])"));
    admin = ts.store().CreateUser("admin", "password-123");
    session = "vl_session=" + ts.store().CreateSession(admin.ID);
    // The stub keeps its answer from the test before, which may have been 503 or 400. From here
    // each refresh succeeds and rotates the refresh token to "r2".
    stub->call("/_control",
               json::object{{"token", json::object{{"status", 200},
                                                   {"body", json::object{
                                                                {"access_token", "at"},
                                                                {"token_type", "Bearer"},
                                                                {"refresh_token", "r2"},
                                                            }}}}});
  }
  // Runs before the members are destroyed, so the listener's pointer is cleared while the server
  // still exists.
  ~SSOAdmin() override { current = nullptr; }

  Config config() {
    Config c;
    c.Now = [this] { return Clock::time_point(Clock::duration(clock.load())); };
    return c;
  }
  void advance(Clock::duration d) { clock += d.count(); }
  Clock::time_point now() const { return Clock::time_point(Clock::duration(clock.load())); }

  http::Recorded call(std::string method, std::string target, std::string body = "",
                      Headers more = {}) {
    http::Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.body = std::move(body);
    c.headers = std::move(more);
    c.headers.emplace_back("Host", kHost);
    if (!c.body.empty() && c.method != "GET") {
      bool typed = false;
      for (const auto& h : c.headers) typed = typed || h.first == "Content-Type";
      if (!typed) c.headers.emplace_back("Content-Type", "application/json");
    }
    return ts.call(std::move(c));
  }
  // A change by the signed-in administrator.
  http::Recorded as(std::string method, std::string target, const json::value& body = nullptr,
                    const std::string& cookie = "") {
    return call(std::move(method), std::move(target), body.is_null() ? "" : json::serialize(body),
                {{"Cookie", cookie.empty() ? session : cookie}, {"X-VL-CSRF", "1"}});
  }

  json::object op(json::object more = {}) {
    json::object p{{"id", "op"},
                   {"label", "Example ID"},
                   {"issuer", provider->url()},
                   {"client_id", "velmora"},
                   {"client_secret", kSecret},
                   {"enabled", true}};
    // Entries of `more` replace defaults or add fields. A PUT built this way sends the full
    // provider each time, with `client_secret` unless the test empties it.
    for (auto& [k, v] : more) p[k] = v;
    return p;
  }

  // start → provider → callback for the provider's login `account`; the
  // answer sets the session cookie.
  http::Recorded signIn(const std::string& id, const std::string& account) {
    const auto start = call("GET", "/api/v1/auth/sso/" + id + "/start");
    // The `vl_sso` cookie ties the callback to this start, so it is carried over by hand as a
    // browser would do.
    const auto flow = setCookie(start, "vl_sso");
    EXPECT_TRUE(flow) << start.headers.get("Location");
    const auto back = provider->call(
        "/_login",
        json::object{{"url", std::string(start.headers.get("Location"))}, {"account", account}});
    const std::string location(back.at("location").as_string());
    const auto u = boost::urls::parse_uri(location);
    return call("GET", std::string(u->encoded_path()) + "?" + std::string(u->encoded_query()), "",
                {{"Cookie", "vl_sso=" + cookieValue(flow.value_or("="))}});
  }
  // The session cookie pair of a sign-in of the linked login `account`.
  std::string ssoSession(const std::string& id, const std::string& account) {
    const auto r = signIn(id, account);
    const auto c = setCookie(r, "vl_session");
    EXPECT_TRUE(c) << r.headers.get("Location");
    // Has the form of `session`, ready as a Cookie header. Store calls want the bare token, which
    // the tests get with `substr(11)`, the length of "vl_session=".
    return "vl_session=" + cookieValue(c.value_or("="));
  }
  int statusWith(const std::string& cookie) {
    return call("GET", "/api/v1/forms", "", {{"Cookie", cookie}}).status;
  }

  // An SSO session made in the store, with `refresh` sealed as sign-in does.
  std::string storedSession(std::int64_t user, const std::string& provider,
                            const std::string& refresh, SecretBox* box = nullptr) {
    // The refresh token is sealed for provider and subject together, so a reader must build the
    // same context from the session. `box` seals with a different key, for sessions from before a
    // key change. The result is the bare token, without "vl_session=".
    store::SSOSession s;
    s.Provider = provider;
    s.Subject = "sub-" + std::to_string(user);
    const std::string context = ssoRefreshContext(provider, s.Subject);
    s.Refresh =
        box ? box->encryptSecret(refresh, context) : ts.server().encryptSecret(refresh, context);
    // 14 days, 1,209,600 seconds, is far more than any test advances the clock, so a session that
    // ends here did not expire.
    return ts.store().CreateSSOSession(user, s, 14 * 24 * 3600);
  }
  void check() {
    workflows::CancelContext ctx{workflows::Context()};
    ts.server().checkSSOSessions(ctx.context(), now());
  }
  // The stub counts over the whole suite, so a test compares with a number taken before its own
  // check.
  std::size_t tokenRequests() {
    std::size_t n = 0;
    const json::value requests = stub->call("/_requests");
    for (const auto& r : requests.as_array()) {
      n += r.at("path") == "/token" ? 1 : 0;
    }
    return n;
  }
  std::string logoutToken(json::object claims) {
    // By default the token names a session "s1" that no stored session has, and no subject. `iat`
    // comes from the test clock, because the server judges the token's age by it. Values in
    // `claims` replace these, null included, and the stub signs the result so that the signature
    // fits its issuer.
    json::object c{
        {"iss", stub->url()},
        {"aud", "velmora"},
        {"iat", std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count()},
        {"jti", "j1"},
        {"sid", "s1"},
        {"events",
         json::object{{"http://schemas.openid.net/event/backchannel-logout", json::object{}}}}};
    for (auto& [k, v] : claims) c[k] = v;
    return std::string(stub->call("/_sign", json::object{{"claims", c}}).at("token").as_string());
  }
  http::Recorded backchannel(const std::string& id, const std::string& form,
                             const std::string& ip = "127.0.0.1") {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/auth/sso/" + id + "/backchannel";
    c.body = form;
    c.headers = {{"Host", kHost}, {"Content-Type", "application/x-www-form-urlencoded"}};
    c.remoteIP = ip;
    return ts.call(std::move(c));
  }

  static inline std::atomic<Server*> current{nullptr};
  static inline http::Server* listener = nullptr;
  static inline NodePeer* provider = nullptr;
  static inline NodePeer* stub = nullptr;
  // Declared before `ts`, whose constructor takes a clock function that reads this value; members
  // are built in this order and destroyed in reverse. It starts at the real time because the
  // provider process dates its tokens by a clock the tests do not move.
  std::atomic<Clock::rep> clock{Clock::now().time_since_epoch().count()};
  testing::TestServer ts;
  store::User admin;
  std::string session;
};

TEST_F(SSOAdmin, ProviderListRefusalsAndSecrets) {
  util::LogCapture log;
  auto created = as("POST", "/api/v1/sso/providers", op());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(bodyJSON(created).at("secret_set"), true);
  EXPECT_EQ(bodyJSON(created).at("redirect_uri"),
            "http://velmora.test/api/v1/auth/sso/op/callback");
  EXPECT_EQ(bodyJSON(created).at("backchannel_uri"),
            "http://velmora.test/api/v1/auth/sso/op/backchannel");

  struct Case {
    json::object body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {op({{"id", " OP "}}), 409, "sso.providerExists"},
      {op({{"id", "env"}}), 409, "sso.providerLocked"},
      {op({{"id", "new"}, {"create_accounts", true}}), 400, "sso.domainsRequired"},
      {op({{"id", "new"}, {"issuer", "http://10.1.2.3"}}), 400, "sso.issuerInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::serialize(c.body));
    const auto r = as("POST", "/api/v1/sso/providers", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(codeOf(r), c.code);
  }
  for (const char* method : {"PUT", "DELETE"}) {
    EXPECT_EQ(codeOf(as(method, "/api/v1/sso/providers/env", op())), "sso.providerLocked");
    EXPECT_EQ(as(method, "/api/v1/sso/providers/nope", op()).status, 404);
  }

  // Twenty stored ones; the environment's does not count.
  for (int i = 2; i <= 20; ++i) {
    // Ids p2 to p20 are 19 providers, which with op makes the 20 allowed; p21 is the first over
    // the limit.
    ASSERT_EQ(as("POST", "/api/v1/sso/providers", op({{"id", "p" + std::to_string(i)}})).status,
              201);
  }
  const auto many = as("POST", "/api/v1/sso/providers", op({{"id", "p21"}}));
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(codeOf(many), "sso.tooMany");
  EXPECT_EQ(bodyJSON(many).at("params").at("max"), 20);

  // The label alone keeps the secret; a new client id without one loses it.
  auto label =
      as("PUT", "/api/v1/sso/providers/op", op({{"label", "Renamed"}, {"client_secret", ""}}));
  // An empty `client_secret` in a PUT means unchanged. It cannot be carried to a new client id,
  // because the sealed form is bound to issuer and client id by `ssoSecretContext`.
  EXPECT_EQ(bodyJSON(label).at("secret_set"), true);
  EXPECT_EQ(bodyJSON(label).at("label"), "Renamed");
  auto client =
      as("PUT", "/api/v1/sso/providers/p2", op({{"client_id", "other"}, {"client_secret", ""}}));
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(bodyJSON(client).at("secret_set"), false);

  const auto list = call("GET", "/api/v1/sso", "", {{"Cookie", session}});
  const json::value listed = bodyJSON(list);
  const auto& providers = listed.at("providers").as_array();
  ASSERT_EQ(providers.size(), 21u);
  EXPECT_EQ(providers[0].at("id"), "env");
  EXPECT_EQ(providers[0].at("locked"), true);
  EXPECT_EQ(providers[0].at("secret_set"), true);
  EXPECT_EQ(bodyJSON(list).at("redirect_base"), "http://velmora.test");

  // Neither answers nor log lines nor the stored setting hold a plain secret.
  for (const std::string& text :
       {list.body, label.body, created.body, logText(log), ts.store().Setting("sso")}) {
    // The capture was opened at the top of the test, so the log covers every change made here. The
    // stored setting holds the secret sealed, under `secret_enc`, and the list does not show that
    // field either.
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_EQ(text.find("env-secret"), std::string::npos);
  }
  EXPECT_EQ(list.body.find("secret_enc"), std::string::npos);

  // Only a signed-in user or a remote token administers providers.
  const auto token =
      call("GET", "/api/v1/sso", "", {{"Authorization", "Bearer " + ts.token(true)}});
  EXPECT_EQ(token.status, 401);
}

TEST_F(SSOAdmin, ChangesReachSessionsAndLinks) {
  ASSERT_EQ(as("POST", "/api/v1/sso/providers", op()).status, 201);
  ts.store().LinkIdentity(admin.ID, "op", provider->url(), "u", "u@example.com");
  const std::string sso = ssoSession("op", "u");
  ASSERT_EQ(statusWith(sso), 200);

  util::LogCapture log;
  EXPECT_EQ(as("PUT", "/api/v1/sso/providers/op", op({{"enabled", false}})).status, 200);
  EXPECT_EQ(statusWith(sso), 401);
  // Only sessions made through the provider end; the password session of the same account and the
  // link itself stay. The log counts accounts, not sessions.
  EXPECT_EQ(statusWith(session), 200);
  EXPECT_EQ(ts.store().GetUser(admin.ID).Identities.size(), 1u);
  EXPECT_TRUE(logged(log, "sso op: provider changed or disabled, sessions of 1 account(s) ended"))
      << logText(log);

  EXPECT_EQ(as("PUT", "/api/v1/sso/providers/op", op({{"issuer", stub->url()}})).status, 200);
  // A subject means something only within its issuer, so a link must not carry over to a new one.
  // That is why the deletion below finds 0 links to remove.
  EXPECT_TRUE(ts.store().GetUser(admin.ID).Identities.empty());
  EXPECT_TRUE(logged(log, "sso op: issuer changed, 1 linked login(s) removed")) << logText(log);

  EXPECT_EQ(as("DELETE", "/api/v1/sso/providers/op").status, 204);
  EXPECT_TRUE(logged(log, "sso op: provider deleted, 0 linked login(s) removed"));
  EXPECT_EQ(as("DELETE", "/api/v1/sso/providers/op").status, 404);
}

TEST_F(SSOAdmin, TestDiscoversWithoutSaving) {
  const auto ok = as("POST", "/api/v1/sso/test", json::object{{"issuer", provider->url()}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(bodyJSON(ok), (json::object{{"ok", true},
                                        {"issuer", provider->url()},
                                        {"end_session", true},
                                        {"backchannel", true},
                                        {"refresh", true}}));
  // A configured provider by its id alone.
  const auto env = as("POST", "/api/v1/sso/test", json::object{{"id", "env"}});
  EXPECT_EQ(bodyJSON(env).at("issuer"), json::value(stub->url()));
  EXPECT_EQ(bodyJSON(env).at("backchannel"), false);

  const auto closed =
      as("POST", "/api/v1/sso/test", json::object{{"issuer", "http://127.0.0.1:1"}});
  // A loopback address passes the issuer check, but nothing listens on port 1: the failure lies in
  // reaching it, hence 502. The address refused below never gets that far and gives 400.
  EXPECT_EQ(closed.status, 502);
  EXPECT_EQ(codeOf(closed), "sso.discoveryFailed");
  const auto bad = as("POST", "/api/v1/sso/test", json::object{{"issuer", "http://10.1.2.3"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(codeOf(bad), "sso.issuerInvalid");
  EXPECT_EQ(ts.store().Setting("sso"), "");
}

TEST_F(SSOAdmin, ProviderLogoutEndsExactlyThatSession) {
  ASSERT_EQ(as("POST", "/api/v1/sso/providers", op()).status, 201);
  ts.store().LinkIdentity(admin.ID, "op", provider->url(), "u", "u@example.com");
  const std::string first = ssoSession("op", "u");
  const std::string second = ssoSession("op", "u");
  // Both sessions belong to one login, so only the provider's session id tells them apart; if the
  // ids were equal, the logout below would prove nothing.
  const std::string sid = ts.store().SessionSSO(first.substr(11)).SID;
  ASSERT_FALSE(sid.empty());
  ASSERT_NE(sid, ts.store().SessionSSO(second.substr(11)).SID);

  util::LogCapture log;
  provider->call("/_backchannel",
                 json::object{{"client_id", "velmora"}, {"account", "u"}, {"sid", sid}});
  EXPECT_EQ(statusWith(first), 401);
  EXPECT_EQ(statusWith(second), 200);
  EXPECT_TRUE(logged(log, "sso op: back-channel logout \"admin\" from 127.0.0.1")) << logText(log);
}

TEST_F(SSOAdmin, BackchannelRefusals) {
  ts.store().SetSetting("sso", R"([{"id":"st","label":"Stub","issuer":")" + stub->url() +
                                   R"(","client_id":"velmora","enabled":true}])");
  const std::string other = storedSession(admin.ID, "st", "r1");
  util::LogCapture log;
  // The token names the provider session "s1", which nobody here has. It is still answered with
  // 200 and an empty body: a valid token that ends nothing is no error.
  const auto valid = backchannel("st", "logout_token=" + logoutToken({}));
  EXPECT_EQ(valid.status, 200) << valid.body;
  EXPECT_EQ(valid.body, "");
  EXPECT_EQ(valid.headers.get("Cache-Control"), "no-store");

  const json::value refused =
      json::parse(R"({"error":"invalid logout token","code":"sso.logoutTokenInvalid"})");
  const std::string oldIat = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>((now() - 11min).time_since_epoch()).count());
  struct Case {
    std::string id;
    std::string form;
    std::string code;
  };
  // A logout token may not carry a nonce. A form without the field and one of over 70,000 bytes
  // get the same answer as a bad token; only the unknown provider has a code of its own.
  const Case cases[] = {
      {"st", "logout_token=" + logoutToken({{"nonce", "n"}}), "sso.logoutTokenInvalid"},
      {"st", "logout_token=" + logoutToken({{"iat", std::stoll(oldIat)}}),
       "sso.logoutTokenInvalid"},
      {"st", "other=1", "sso.logoutTokenInvalid"},
      {"st", "logout_token=" + std::string(70000, 'x'), "sso.logoutTokenInvalid"},
      {"nope", "logout_token=x", "sso.providerUnknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form.substr(0, 40));
    const auto r = backchannel(c.id, c.form);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(codeOf(r), c.code);
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    if (c.code == "sso.logoutTokenInvalid") {
      EXPECT_EQ(bodyJSON(r), refused);
    }
  }
  EXPECT_TRUE(
      logged(log, "sso st: back-channel logout rejected from 127.0.0.1 (sso.logoutTokenInvalid)"))
      << logText(log);
  for (const char* reason : {"nonce", "iat"}) {
    EXPECT_EQ(logText(log).find(reason), std::string::npos);
  }
  // The valid token named another provider session: this one stays.
  EXPECT_EQ(statusWith("vl_session=" + other), 200);

  // 60 requests per address in ten minutes; other addresses are unaffected.
  int limited = 0;
  for (int i = 0; i < 61 - 7; ++i) limited += backchannel("nope", "", "192.0.2.1").status == 429;
  EXPECT_EQ(limited, 0);
  for (int i = 0; i < 7; ++i) limited += backchannel("nope", "", "192.0.2.1").status == 429;
  EXPECT_EQ(limited, 1);
  EXPECT_EQ(codeOf(backchannel("nope", "", "192.0.2.1")), "sso.tooManyRequests");
  EXPECT_EQ(codeOf(backchannel("nope", "", "192.0.2.2")), "sso.providerUnknown");
}

// A captured logout token ends sessions once: sent again within its life it
// is refused as an invalid one, and a fresh session of that login stays. A
// token without an id is recognised by its text.
TEST_F(SSOAdmin, LogoutTokensWorkOnce) {
  ts.store().SetSetting("sso", R"([{"id":"st","label":"Stub","issuer":")" + stub->url() +
                                   R"(","client_id":"velmora","enabled":true}])");
  const std::string subject = "sub-" + std::to_string(admin.ID);
  // With a subject and no `sid` the token is meant for the login and not for one session, so it
  // would match a session made later too. The two forms differ in how they are recognised: one has
  // a `jti`, the other none.
  const std::string captured =
      "logout_token=" + logoutToken({{"sub", subject}, {"sid", nullptr}, {"jti", "once-1"}});
  const std::string bare =
      "logout_token=" + logoutToken({{"sub", subject}, {"sid", nullptr}, {"jti", nullptr}});

  for (const std::string& form : {captured, bare}) {
    SCOPED_TRACE(form.substr(0, 60));
    const std::string first = storedSession(admin.ID, "st", "r1");
    const auto ended = backchannel("st", form);
    ASSERT_EQ(ended.status, 200) << ended.body;
    EXPECT_EQ(statusWith("vl_session=" + first), 401);

    // This session has the subject the token names. If the repeated token were accepted, it would
    // end too, so its survival shows that the refusal leaves sessions untouched.
    const std::string fresh = storedSession(admin.ID, "st", "r2");
    util::LogCapture log;
    const auto again = backchannel("st", form);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(bodyJSON(again),
              json::parse(R"({"error":"invalid logout token","code":"sso.logoutTokenInvalid"})"));
    EXPECT_TRUE(logged(log,
                       "sso st: back-channel logout rejected from 127.0.0.1 "
                       "(sso.logoutTokenInvalid)"))
        << logText(log);
    EXPECT_EQ(statusWith("vl_session=" + fresh), 200);
  }
  // Another token of the provider still ends the fresh session.
  const auto next = backchannel(
      "st", "logout_token=" + logoutToken({{"sub", subject}, {"sid", nullptr}, {"jti", "once-2"}}));
  EXPECT_EQ(next.status, 200) << next.body;
}

TEST_F(SSOAdmin, SignOutContinuesAtTheProvider) {
  ASSERT_EQ(as("POST", "/api/v1/sso/providers", op({{"logout_at_provider", true}})).status, 201);
  ts.store().LinkIdentity(admin.ID, "op", provider->url(), "u", "u@example.com");
  const std::string sso = ssoSession("op", "u");
  // Read before the logout, which removes the session and the stored ID token with it.
  const std::string idToken = ts.store().SessionSSO(sso.substr(11)).IDToken;
  const auto out = call("POST", "/api/v1/auth/logout", "", {{"Cookie", sso}, {"X-VL-CSRF", "1"}});
  ASSERT_EQ(out.status, 200);
  const std::string redirect(bodyJSON(out).at("redirect").as_string());
  const auto u = boost::urls::parse_uri(redirect);
  ASSERT_TRUE(u) << redirect;
  EXPECT_TRUE(redirect.starts_with(provider->url()));
  const auto params = u->params();
  EXPECT_EQ((*params.find("id_token_hint")).value, idToken);
  EXPECT_EQ((*params.find("client_id")).value, "velmora");
  EXPECT_EQ((*params.find("post_logout_redirect_uri")).value, "http://velmora.test/");
  EXPECT_EQ(statusWith(sso), 401);

  // Without the setting the sign-out stays here.
  EXPECT_EQ(as("PUT", "/api/v1/sso/providers/op", op()).status, 200);
  const auto plain = call("POST", "/api/v1/auth/logout", "",
                          {{"Cookie", ssoSession("op", "u")}, {"X-VL-CSRF", "1"}});
  EXPECT_FALSE(bodyJSON(plain).as_object().contains("redirect"));
}

// Checks of one pass are written in groups beside the next refreshes: every
// session of the pass ends up recorded, each with its own rotated token.
TEST_F(SSOAdmin, SessionCheckRecordsEverySessionOfAPass) {
  ts.store().SetSetting("sso", R"([{"id":"st","label":"Stub","issuer":")" + stub->url() +
                                   R"(","client_id":"velmora","enabled":true}])");
  const auto u = ts.store().CreateUser("u", "password-123");
  std::vector<std::string> tokens;
  for (int i = 0; i < 12; ++i) tokens.push_back(storedSession(u.ID, "st", "r1"));
  const std::size_t before = tokenRequests();
  advance(61min);
  check();
  EXPECT_EQ(tokenRequests(), before + tokens.size());
  const auto at =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  for (const std::string& t : tokens) {
    const auto s = ts.store().SessionSSO(t);
    EXPECT_EQ(s.CheckedAt, at);
    // The sessions began with "r1" and the stub hands out "r2", so reading "r2" proves that the
    // rotated token was written and sealed in the session's own context.
    EXPECT_EQ(ts.server().decryptSecret(s.Refresh, ssoRefreshContext("st", s.Subject)), "r2");
  }
}

TEST_F(SSOAdmin, SessionCheckOnTheClock) {
  ts.store().SetSetting("sso", R"([{"id":"st","label":"Stub","issuer":")" + stub->url() +
                                   R"(","client_id":"velmora","enabled":true}])");
  const auto u = ts.store().CreateUser("u", "password-123");
  const std::string token = storedSession(u.ID, "st", "r1");
  util::LogCapture log;

  const std::size_t before = tokenRequests();
  // After 59 minutes nothing is due; 2 more make 61, and one refresh goes out.
  advance(59min);
  check();
  EXPECT_EQ(tokenRequests(), before);
  advance(2min);
  check();
  EXPECT_EQ(tokenRequests(), before + 1);
  // The rotated refresh token is stored sealed; the expiry stays.
  const auto checked = ts.store().SessionSSO(token);
  EXPECT_TRUE(checked.Refresh.starts_with("v1:"));
  EXPECT_EQ(ts.server().decryptSecret(checked.Refresh, ssoRefreshContext("st", checked.Subject)),
            "r2");
  EXPECT_EQ(checked.CheckedAt,
            std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());

  // An outage keeps the session for 24 hours after its last good check.
  stub->call("/_control", json::object{{"token", json::object{{"status", 503}, {"body", "down"}}}});
  // 23 hours after the good check the failed one keeps the session. Another 2 make 25, over the
  // limit of 24. The failure in between may not count as a check, or only 2 hours would have
  // passed.
  advance(23h);
  check();
  EXPECT_EQ(ts.store().SessionUser(token).ID, u.ID);
  EXPECT_NE(logText(log).find("sso st: session check failed (kept): "), std::string::npos);
  advance(2h);
  check();
  EXPECT_TRUE(logged(log, "sso st: session of \"u\" ended (unchecked_too_long)")) << logText(log);

  // A refused refresh ends it at once.
  const std::string again = storedSession(u.ID, "st", "r1");
  // A 400 with invalid_grant is a decision of the provider and not an outage, so the 24 hours do
  // not apply.
  stub->call(
      "/_control",
      json::object{{"token", json::object{{"status", 400},
                                          {"body", json::object{{"error", "invalid_grant"}}}}}});
  advance(61min);
  check();
  EXPECT_TRUE(logged(log, "sso st: session of \"u\" ended (revoked)")) << logText(log);
  EXPECT_EQ(statusWith("vl_session=" + again), 401);
}

TEST_F(SSOAdmin, SessionCheckAfterTheKeyChanged) {
  // This box has a key other than the server's, so what it seals cannot be opened there.
  SecretBox old(std::string(40, 'k'), ts.dataDir());
  ts.store().SetSetting(
      "sso", R"([{"id":"st","label":"Stub","issuer":")" + stub->url() +
                 R"(","client_id":"velmora","enabled":true,"secret_enc":")" +
                 old.encryptSecret("s", ssoSecretContext(stub->url(), "velmora")) + R"("}])");
  const auto u = ts.store().CreateUser("u", "password-123");
  // Three ways to fail: env's client secret comes in plain from its configuration, so only the
  // refresh token is unreadable; for st the client secret fails as well; the third is sealed with
  // the current key but names a provider that does not exist.
  const std::string env = storedSession(u.ID, "env", "r1", &old);
  const std::string stored = storedSession(u.ID, "st", "r1", &old);
  const std::string gone = storedSession(u.ID, "removed", "r1");
  util::LogCapture log;
  advance(61min);
  check();
  EXPECT_TRUE(logged(log, "sso env: session of \"u\" ended (refresh_unreadable)")) << logText(log);
  EXPECT_TRUE(logged(log, "sso removed: session of \"u\" ended (provider_removed)"));
  // The stored provider's own secret fails to open first: kept for now.
  EXPECT_EQ(ts.store().SessionUser(stored).ID, u.ID);
  EXPECT_NE(logText(log).find("sso st: session check failed (kept): "), std::string::npos);
  EXPECT_EQ(statusWith("vl_session=" + env), 401);
  EXPECT_EQ(statusWith("vl_session=" + gone), 401);
}

TEST_F(SSOAdmin, AccountAddressSSOOnlyAndLinks) {
  const auto other = ts.store().CreateUser("other", "password-123");
  ts.store().SetUserEmail(other.ID, "taken@example.com");
  const auto u = ts.store().CreateUser("u", "password-123");
  const auto link = ts.store().LinkIdentity(u.ID, "env", stub->url(), "sub-" + std::to_string(u.ID),
                                            "u@example.com");
  const std::string password = "vl_session=" + ts.store().CreateSession(u.ID);
  const std::string sso = "vl_session=" + storedSession(u.ID, "env", "r1");
  const std::string path = "/api/v1/users/" + std::to_string(u.ID);

  const auto on = as("PUT", path, json::object{{"sso_only", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(bodyJSON(on).at("sso_only"), true);
  EXPECT_EQ(bodyJSON(on).at("identities").as_array().size(), 1u);
  // The switch ends the password session at once and refuses the right password from then on; the
  // SSO session goes on.
  EXPECT_EQ(statusWith(password), 401);
  EXPECT_EQ(statusWith(sso), 200);
  const auto login =
      call("POST", "/api/v1/auth/login", R"({"username":"u","password":"password-123"})");
  EXPECT_EQ(login.status, 401);

  struct Case {
    std::string method;
    std::string target;
    json::value body;
    int status;
    std::string code;
  };
  const std::string linkPath = path + "/identities/" + std::to_string(link.ID);
  // The rows build on the state above: the account is still SSO-only with one link, so removing
  // that link would leave no way to sign in. A link is looked up under the user in the path, so
  // another user's path gives 404. Addresses are compared without regard to case, and ids have to
  // be positive numbers.
  const Case cases[] = {
      {"PUT", path, json::object{{"email", "TAKEN@example.com"}}, 409, "user.emailTaken"},
      {"PUT", path, json::object{{"email", "no-at"}}, 400, "user.emailInvalid"},
      {"DELETE", linkPath, nullptr, 400, "user.ssoOnlyNoLogin"},
      {"DELETE",
       "/api/v1/users/" + std::to_string(other.ID) + "/identities/" + std::to_string(link.ID),
       nullptr, 404, "common.notFound"},
      {"PUT", "/api/v1/users/0", json::object{}, 400, "common.invalidID"},
      {"PUT", "/api/v1/users/-1", json::object{}, 400, "common.invalidID"},
      {"PUT", "/api/v1/users/x", json::object{}, 400, "common.invalidID"},
      {"DELETE", path + "/identities/x", nullptr, 400, "common.invalidID"},
      {"DELETE", "/api/v1/auth/identities/0", nullptr, 400, "common.invalidID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto r = as(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code);
  }

  // The address and the switch in one go: the address stays even when the
  // switch is refused.
  const auto bare = ts.store().CreateUser("bare", "password-123");
  // No login is linked to this account, so the switch is refused although the address is valid.
  const auto refused = as("PUT", "/api/v1/users/" + std::to_string(bare.ID),
                          json::object{{"email", "bare@example.com"}, {"sso_only", true}});
  EXPECT_EQ(codeOf(refused), "user.ssoOnlyNoLogin");
  EXPECT_EQ(ts.store().GetUser(bare.ID).Email, "bare@example.com");

  // Off again, then the own link goes through the own route.
  const auto off = as("PUT", path, json::object{{"email", ""}, {"sso_only", false}});
  EXPECT_EQ(bodyJSON(off).at("email"), "");
  EXPECT_EQ(bodyJSON(off).at("sso_only"), false);
  util::LogCapture log;
  // The cookie is that of the user and not of the administrator. Removing the link ends the very
  // session that asked for it.
  EXPECT_EQ(as("DELETE", "/api/v1/auth/identities/" + std::to_string(link.ID), nullptr, sso).status,
            204);
  EXPECT_TRUE(ts.store().GetUser(u.ID).Identities.empty());
  EXPECT_EQ(statusWith(sso), 401);
  EXPECT_TRUE(logged(log, "sso env: unlinked \"u\" from 127.0.0.1")) << logText(log);

  // The own address: a signed-in user, never a token.
  const auto mine = as("PUT", "/api/v1/auth/email", json::object{{"email", "Me@Example.com"}});
  EXPECT_EQ(bodyJSON(mine).at("email"), "me@example.com");
  // The token has the remote scope but stands for no account, so there is no address of its own to
  // change.
  const auto remote = call("PUT", "/api/v1/auth/email", R"({"email":"x@example.com"})",
                           {{"Authorization", "Bearer " + ts.token(true, "remote")}});
  EXPECT_EQ(remote.status, 401);
  EXPECT_EQ(codeOf(remote), "auth.sessionRequired");
}

TEST_F(SSOAdmin, StartDropsLinksOfAChangedIssuer) {
  const std::string setting = R"([{"id":"st","label":"Stub","issuer":"ISSUER","client_id":"c"}])";
  const auto with = [&](const std::string& issuer) {
    std::string s = setting;
    return s.replace(s.find("ISSUER"), 6, issuer);
  };
  ts.store().SetSetting("sso", with(stub->url()));
  ts.store().LinkIdentity(admin.ID, "st", stub->url(), "s", "a@example.com");
  util::LogCapture log;
  // `SetSSOEnv` compares links with the providers now configured, so calling it again acts like a
  // start of the server. While issuer and link agree, it removes and logs nothing.
  ts.server().SetSSOEnv({});
  EXPECT_EQ(ts.store().GetUser(admin.ID).Identities.size(), 1u);
  EXPECT_EQ(logText(log), "");

  // Changed while stopped, as a restore would.
  ts.store().SetSetting("sso", with(provider->url()));
  ts.server().SetSSOEnv({});
  EXPECT_TRUE(ts.store().GetUser(admin.ID).Identities.empty());
  EXPECT_TRUE(logged(log, "sso: 1 linked login(s) removed (provider deleted or issuer changed)"))
      << logText(log);
}

}  // namespace
}  // namespace velmora::server
