// The relying-party client against a real OpenID provider (peers/provider.mjs)
// and against a scriptable issuer that forges what a real one never sends
// (peers/stub.mjs).
#include "sso/client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "http/inprocess.hpp"
#include "sso/peers.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace velmora::sso {
namespace {

using testing::NodePeer;
namespace json = boost::json;

// Runs the client through whole sign-ins, refreshes and sign-outs against two Node processes, one
// per fixture, each started once for its suite. A sign-in has a fixed order: Begin writes the flow
// cookie and returns an address with state and nonce, a callback request brings state and cookie
// back, and Finish trades the code for an ID token. The helpers below take these values out of one
// answer and put them into the next request. Stub's tests set the issuer's answers by control
// calls and move the client's clock; its SetUp resets those answers and makes a new client before
// each test.
const std::string kRedirect = "http://127.0.0.1:9/cb";

// Keys and values come out percent-decoded, so tests can compare them with plain text such as
// kRedirect. The address must be a valid absolute URI; of a repeated key, emplace keeps the first
// value.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> q;
  for (const auto& p : boost::urls::parse_uri(url)->params()) q.emplace(p.key, p.value);
  return q;
}

// The flow cookie's value from the answer of `Begin`, or "".
std::string flowCookie(const http::Response& w, const std::string& name) {
  for (const auto& v : w.headers().values("Set-Cookie")) {
    // The "=" belongs to the match, or a cookie whose longer name merely begins with `name` would
    // be taken too.
    if (v.starts_with(name + "=")) {
      // For "sso_flow=abc; Path=/" the name has 8 characters and the ';' stands at 12, so 12 - 8 -
      // 1 = 3 characters from position 9 give "abc".
      return std::string(v.substr(name.size() + 1, v.find(';') - name.size() - 1));
    }
  }
  return "";
}

// One line per Set-Cookie header. An empty result means that the answer left the browser's cookies
// alone, which FinishRefusesBeforeTheExchange relies on.
std::string setCookies(const http::Response& w) {
  std::string all;
  for (const auto& v : w.headers().values("Set-Cookie")) all += std::string(v) + "\n";
  return all;
}

// The callback request the browser makes: `query` after "?", with the
// cookie when one is given.
http::Request callback(const std::string& query, const std::string& cookie) {
  http::Call c;
  c.target = "/cb?" + query;
  // Without a cookie the header is left out altogether, rather than sent empty.
  if (!cookie.empty()) c.headers.emplace_back("Cookie", cookie);
  return http::makeRequest(std::move(c));
}

// Gives the code of the client's own Error, or "" when `f` returns normally, so a wanted "" means
// accepted. Other exceptions pass through and fail the test; tests that expect a transport failure
// therefore catch for themselves.
std::string codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Code;
  }
  return "";
}

Options options(std::function<std::chrono::system_clock::time_point()> now = {}) {
  Options o;
  // Every client made here has the same 32-byte key. A cookie that one client refuses from another
  // is thus refused for something other than its key.
  o.Key = std::string(32, 'k');
  o.Now = std::move(now);
  return o;
}

// ---- The real provider ----

class RealProvider : public ::testing::Test {
 protected:
  // The process serves the whole suite, so accounts and logins made by one test are still there in
  // the next.
  static void SetUpTestSuite() {
    // The id, the secret and the redirect address must agree with provider() and kRedirect, or the
    // provider would turn the sign-ins down.
    json::object client{{"client_id", "velmora"},
                        {"client_secret", "s3cret"},
                        {"redirect_uris", json::array{kRedirect}},
                        {"grant_types", json::array{"authorization_code", "refresh_token"}},
                        {"backchannel_logout_uri", "http://127.0.0.1:9/bc"},
                        {"backchannel_logout_session_required", true}};
    json::object arg{{"clients", json::array{client}}};
    peer = new NodePeer("provider", json::serialize(arg));
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  // Built on each call because the issuer contains the port, known only once the peer runs. Tests
  // change their own copy.
  Provider provider() const {
    Provider p;
    p.ID = "op";
    p.Label = "OP";
    p.Issuer = peer->url();
    p.ClientID = "velmora";
    p.ClientSecret = "s3cret";
    return p;
  }
  // Signs `account` in at the provider and finishes the sign-in.
  Identity signIn(Client& c, const Provider& p, const std::string& account, std::string& data) {
    http::Response begun;
    // Finish needs the cookie that this answer sets, so `begun` is kept until the callback request
    // is built.
    const std::string url = c.Begin(begun, p, kRedirect, "back-to");
    const auto back = peer->call("/_login", json::object{{"url", url}, {"account", account}});
    const std::string location(back.at("location").as_string());
    // The query is taken still encoded, since callback() pastes it into the request target as it
    // is; decoded, a "&" or "%" inside a value would change its meaning.
    http::Request r = callback(std::string(boost::urls::parse_uri(location)->encoded_query()),
                               c.cookieName() + "=" + flowCookie(begun, c.cookieName()));
    http::Response w;
    return c.Finish(w, r, p, data);
  }

  static NodePeer* peer;
};
NodePeer* RealProvider::peer = nullptr;

TEST_F(RealProvider, DiscoveryShowsBackChannelAndRefresh) {
  auto c = Client::New(options());
  const Discovery d = c->Discover(provider());
  EXPECT_TRUE(d.BackchannelLogout);
  EXPECT_TRUE(d.Refresh());
  EXPECT_EQ(d.Issuer, peer->url());
  EXPECT_EQ(d.EndSessionEndpoint, peer->url() + "/session/end");
}

TEST_F(RealProvider, BeginSendsPKCEStateNonceAndTheFlowCookie) {
  auto c = Client::New(options());
  Provider p = provider();
  p.Scopes = {"groups"};
  http::Response w;
  const auto q = queryOf(c->Begin(w, p, kRedirect, ""));
  EXPECT_EQ(q.at("code_challenge_method"), "S256");
  // The S256 challenge is a SHA-256 digest in base64url without padding: 256 bits at 6 bits a
  // character round up to 43.
  EXPECT_EQ(q.at("code_challenge").size(), 43u);
  EXPECT_EQ(q.at("state").size(), 32u);
  EXPECT_EQ(q.at("nonce").size(), 32u);
  EXPECT_EQ(q.at("response_type"), "code");
  EXPECT_EQ(q.at("redirect_uri"), kRedirect);
  // The provider's own scopes follow the fixed ones, and the whole string is compared, so the
  // order counts as well.
  EXPECT_EQ(q.at("scope"), "openid email profile offline_access groups");
  EXPECT_EQ(q.count("hd"), 0u);
  const std::string cookies = setCookies(w);
  EXPECT_NE(cookies.find("sso_flow="), std::string::npos);
  // Matched as one piece, so the order of the attributes is fixed too. Max-Age=600 is ten minutes;
  // the Stub case "eleven minutes later" lies just beyond it.
  EXPECT_NE(cookies.find("; Path=/; Max-Age=600; HttpOnly; SameSite=Lax"), std::string::npos)
      << cookies;

  // Only offline_access drops out; the extra scope "groups" stays.
  p.NoOfflineAccess = true;
  http::Response w2;
  EXPECT_EQ(queryOf(c->Begin(w2, p, kRedirect, "")).at("scope"), "openid email profile groups");
}

TEST_F(RealProvider, SignInRefreshAndRevocation) {
  auto c = Client::New(options());
  const Provider p = provider();
  // The blanks around the address are deliberate: Identity::Email must come back trimmed, while
  // the raw claim keeps them.
  peer->call("/_account", json::object{{"id", "alice"}, {"email", " Alice@Example.com "}});
  std::string data;
  const Identity id = signIn(*c, p, "alice", data);
  EXPECT_EQ(data, "back-to");
  EXPECT_EQ(id.Provider, "op");
  EXPECT_EQ(id.Subject, "alice");
  // The provider puts the address only into the user-info answer.
  EXPECT_EQ(id.Email, "Alice@Example.com");
  EXPECT_TRUE(id.EmailVerified);
  EXPECT_FALSE(id.SessionID.empty());
  EXPECT_FALSE(id.RefreshToken.empty());
  EXPECT_FALSE(id.IDToken.empty());
  EXPECT_GT(id.Expiry, 0);
  EXPECT_EQ(id.Claims.at("email").as_string(), " Alice@Example.com ");

  // The last argument is the subject that the login belongs to. The next refresh uses the returned
  // token, as a provider may replace the old one on use.
  const std::string next = c->Refresh(p, id.RefreshToken, "alice");
  EXPECT_FALSE(next.empty());
  // A refresh that names someone else proves nothing about this login.
  EXPECT_EQ(codeOf([&] { c->Refresh(p, next, "bob"); }), "sso.revoked");

  const auto logout = queryOf(c->LogoutURL(p, id.IDToken, "http://127.0.0.1:9/"));
  EXPECT_EQ(logout.at("client_id"), "velmora");
  EXPECT_EQ(logout.at("id_token_hint"), id.IDToken);
  EXPECT_EQ(logout.at("post_logout_redirect_uri"), "http://127.0.0.1:9/");

  // A second sign-in yields a refresh token that no refresh has touched, so its refusal below
  // comes from the revocation and not from earlier use.
  std::string data2;
  const Identity again = signIn(*c, p, "alice", data2);
  peer->call("/_revoke", json::object{});
  EXPECT_EQ(codeOf([&] { c->Refresh(p, again.RefreshToken, "alice"); }), "sso.revoked");
}

// ---- The scriptable issuer ----

class Stub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer = new NodePeer("stub"); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override {
    // A control call changes just the settings it names, and the process outlives the test, so
    // each setting that a test may have changed is put back here.
    peer->call("/_control",
               json::object{{"doc", json::object{}},
                            {"docStatus", 0},
                            {"hops", 0},
                            {"redirectTo", ""},
                            {"bigDoc", 0},
                            {"delay", 0},
                            {"token", json::object{{"status", 200},
                                                   {"body", json::object{{"access_token", "at"}}}}},
                            {"userinfo", json::object{{"status", 200}, {"body", json::object{}}}}});
    // The lambda reads `clock` at each call, so a test that moves the member moves the client's
    // time with it. A new client also starts without the discovery and keys that an earlier one
    // had cached.
    client = Client::New(options([this] { return clock; }));
  }
  Provider provider() const {
    Provider p;
    p.ID = "stub";
    p.Label = "Stub";
    p.Issuer = peer->url();
    p.ClientID = "velmora";
    p.ClientSecret = "s3cret";
    return p;
  }
  // Seconds of the test's clock, not of the system's. Token times must come from here, or they
  // would drift from the client's checks once a case has moved the clock.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.time_since_epoch()).count();
  }
  // Valid ID-token claims for this client.
  json::object claims(const std::string& nonce) const {
    return {{"iss", peer->url()}, {"aud", "velmora"},      {"sub", "s1"},
            {"nonce", nonce},     {"exp", now() + 300},    {"iat", now()},
            {"email", "a@b.io"},  {"email_verified", true}};
  }
  // The issuer does the signing, and `alg` picks how: besides RS256 the tests ask for "none",
  // "HS256pub" and "RS256other", which the client must refuse.
  std::string sign(const json::object& c, const std::string& alg = "RS256") const {
    return std::string(
        peer->call("/_sign", json::object{{"claims", c}, {"alg", alg}}).at("token").as_string());
  }
  // A begun sign-in: its state, nonce and cookie header.
  struct Begun {
    // `state` goes back in the callback's query, `nonce` into the ID token, and `cookie` is the
    // complete header value, name included.
    std::string state, nonce, cookie;
  };
  Begun begin(const Provider& p, Client& c) {
    http::Response w;
    // "d" is the flow's data, which Finish hands back once the answer has been verified.
    const auto q = queryOf(c.Begin(w, p, kRedirect, "d"));
    return {q.at("state"), q.at("nonce"), c.cookieName() + "=" + flowCookie(w, c.cookieName())};
  }
  // The token endpoint's next answer carries this ID token.
  void answerWith(const std::string& idToken, json::object extra = {}) {
    extra["access_token"] = "at";
    // An empty `idToken` is still sent, as an empty string; the case "no ID token" works this way.
    extra["id_token"] = idToken;
    peer->call("/_control",
               json::object{{"token", json::object{{"status", 200}, {"body", extra}}}});
  }

  static NodePeer* peer;
  // Declared before `client`, so it is destroyed after it: the client's time function reads this
  // member.
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();
  std::unique_ptr<Client> client;
};
NodePeer* Stub::peer = nullptr;

// A call of the client ends by its own deadline, however many requests it
// makes: here five, each well within the client's time-out of 10 seconds,
// that together take longer than the call may.
TEST_F(Stub, EachCallEndsByItsOwnDeadline) {
  using namespace std::chrono_literals;
  // Four redirects and the document make five requests of 400 ms each, 2000 ms in all. A deadline
  // of one second therefore passes during the third, although no single request is slow.
  peer->call("/_control",
             json::object{{"hops", 4},
                          {"delay", 400},
                          {"doc", json::object{{"end_session_endpoint", peer->url() + "/end"}}}});
  const Provider p = provider();
  try {
    client->Discover(p, within(1s));
    ADD_FAILURE() << "the discovery outlived its deadline";
  } catch (const Error& e) {
    EXPECT_EQ(e.Code, "sso.discoveryFailed");
    EXPECT_NE(e.Msg.find("timed out after"), std::string::npos) << e.Msg;
  }
  // LogoutURL reports a failed discovery as an empty address, where Discover and Begin throw. A
  // failure is not cached either: each of these calls tries again and runs out of time itself.
  EXPECT_EQ(client->LogoutURL(p, "hint", kRedirect, within(1s)), "");
  http::Response w;
  EXPECT_EQ(codeOf([&] { client->Begin(w, p, kRedirect, "d", within(1s)); }),
            "sso.discoveryFailed");
  // Without a deadline of its own the same discovery passes, and the
  // sign-out address is then built from the cache at once.
  EXPECT_NO_THROW(client->Discover(p));
  // The redirects and delays are still set, so a new discovery could not finish within this
  // second.
  EXPECT_NE(client->LogoutURL(p, "hint", kRedirect, within(1s)), "");

  // The refresh's one request to the token endpoint, slower than its call
  // may take: a failure of the transport, not a refusal of the login.
  peer->call("/_control", json::object{{"delay", 1500}});
  try {
    // The deadline of 500 ms ends well before the answer, which comes after 1500 ms.
    client->Refresh(p, "r1", "s1", within(500ms));
    ADD_FAILURE() << "the refresh outlived its deadline";
  } catch (const Error& e) {
    // A coded Error would mean that the login itself was refused, so it is told apart from the
    // plain exception wanted below.
    ADD_FAILURE() << "refused as " << e.Code;
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("timed out after"), std::string::npos) << e.what();
  }
}

// Each case spoils one part of a good callback. None of them sets up an ID token, because Finish
// must stop before it asks for one.
TEST_F(Stub, FinishRefusesBeforeTheExchange) {
  const Provider p = provider();
  // Same key as `client` but another cookie name, which the second case needs.
  auto secure = Client::New([] {
    Options o = options();
    o.Secure = true;
    return o;
  }());
  EXPECT_EQ(secure->cookieName(), "__Host-sso_flow");

  struct Case {
    std::string name;
    std::function<http::Request(const Begun&)> request;
    std::string wantCode;
    std::string wantMsg;
    // True where Finish must send no Set-Cookie. That holds while the callback is not yet tied to
    // the flow: cookie missing, invalid or expired, or state wrong. Once the state matches, even a
    // refusal answers with a cookie header.
    bool cookieKept;
  };
  const Case cases[] = {
      {"no cookie", [](const Begun& b) { return callback("state=" + b.state, ""); },
       "sso.flowMissing", "no login in progress (cookie missing)", true},
      {"sealed for the other name",
       [&](const Begun& b) {
         const Begun other = begin(p, *secure);
         // Cut at the first "=", so that any later one stays part of the sealed value. The value
         // then travels under the name this client expects, and only the name it was sealed for is
         // wrong.
         const std::string value = other.cookie.substr(other.cookie.find('=') + 1);
         return callback("state=" + b.state, "sso_flow=" + value);
       },
       "sso.flowMissing", "no login in progress (cookie invalid)", true},
      {"eleven minutes later",
       [this](const Begun& b) {
         // The clock is not set back. Later cases begin their flow at the moved time, so theirs is
         // fresh again.
         clock += std::chrono::minutes(11);
         return callback("state=" + b.state, b.cookie);
       },
       "sso.flowExpired", "the login took too long, please try again", true},
      {"wrong state", [](const Begun& b) { return callback("state=x" + b.state, b.cookie); },
       "sso.stateMismatch", "the login does not match the one started here", true},
      {"cancelled",
       [](const Begun& b) {
         return callback("state=" + b.state + "&error=access_denied", b.cookie);
       },
       "sso.cancelled", "the login was cancelled at the provider", false},
      {"provider error cut to 64 bytes",
       [](const Begun& b) {
         return callback("state=" + b.state + "&error=" + std::string(100, 'e'), b.cookie);
       },
       "sso.providerError", "the provider reported an error: " + std::string(64, 'e'), false},
      {"another issuer",
       [this](const Begun& b) {
         return callback(
             "state=" + b.state + "&iss=http%3A%2F%2Flocalhost%3A" + std::to_string(peer->port()),
             b.cookie);
       },
       "sso.stateMismatch", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new flow for each case, so one case's answer cannot affect the next one's state or cookie.
    const Begun b = begin(p, *client);
    http::Request r = c.request(b);
    http::Response w;
    // Filled beforehand to show that Finish empties it even when it refuses, rather than leaving
    // the caller's old value.
    std::string data = "left";
    try {
      client->Finish(w, r, p, data);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.Code, c.wantCode);
      // An empty wantMsg leaves the text unchecked; the case "another issuer" uses this.
      if (!c.wantMsg.empty()) {
        EXPECT_EQ(e.Msg, c.wantMsg);
      }
      if (e.Code == "sso.providerError") {
        EXPECT_EQ(e.Params->at("error").as_string(), std::string(64, 'e'));
      }
    }
    EXPECT_EQ(data, "");
    EXPECT_EQ(setCookies(w).empty(), c.cookieKept) << setCookies(w);
  }
}

TEST_F(Stub, FinishVerifiesTheIDToken) {
  const Provider p = provider();
  struct Case {
    std::string name;
    // A function and not a finished token, because the nonce exists only after begin() has run for
    // the case.
    std::function<std::string(const std::string& nonce)> token;
    std::string wantCode;
  };
  // Valid claims with one change: null removes the claim, any other value replaces it.
  const auto with = [this](const std::string& nonce, const char* key, json::value v) {
    json::object c = claims(nonce);
    if (v.is_null()) {
      c.erase(key);
    } else {
      c[key] = std::move(v);
    }
    return c;
  };
  // An `exp` ten seconds past is already refused, so the check allows less leeway than that. The
  // last case sends the text "false" in place of a boolean, and it must count as unverified.
  const Case cases[] = {
      {"valid", [this](const std::string& n) { return sign(claims(n)); }, ""},
      {"alg none", [this](const std::string& n) { return sign(claims(n), "none"); },
       "sso.tokenInvalid"},
      {"HS256 keyed with the public key",
       [this](const std::string& n) { return sign(claims(n), "HS256pub"); }, "sso.tokenInvalid"},
      {"a key never published",
       [this](const std::string& n) { return sign(claims(n), "RS256other"); }, "sso.tokenInvalid"},
      {"wrong audience",
       [&](const std::string& n) { return sign(with(n, "aud", json::array{"other"})); },
       "sso.tokenInvalid"},
      {"audience list",
       [&](const std::string& n) {
         // A list is accepted when this client's id is one of its entries, whatever else it names.
         return sign(with(n, "aud", json::array{"x", "velmora"}));
       },
       ""},
      {"wrong nonce",
       [&](const std::string& n) { return sign(with(n, "nonce", json::string("x" + n))); },
       "sso.tokenInvalid"},
      {"wrong issuer", [&](const std::string& n) { return sign(with(n, "iss", "http://x")); },
       "sso.tokenInvalid"},
      {"expired", [&](const std::string& n) { return sign(with(n, "exp", now() - 10)); },
       "sso.tokenInvalid"},
      {"no subject", [&](const std::string& n) { return sign(with(n, "sub", nullptr)); },
       "sso.tokenInvalid"},
      {"no ID token", [](const std::string&) { return std::string(); }, "sso.tokenInvalid"},
      {"unverified address refused by Check",
       [&](const std::string& n) { return sign(with(n, "email_verified", "false")); },
       "sso.emailUnverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: begin() creates the nonce, the token is signed over it, and the issuer
    // must hold that token before Finish asks for it.
    const Begun b = begin(p, *client);
    answerWith(c.token(b.nonce));
    // The issuer given back with a trailing slash is the same issuer.
    http::Request r = callback(
        "state=" + b.state +
            "&code=c&iss=" + boost::urls::encode(peer->url() + "/", boost::urls::unreserved_chars),
        b.cookie);
    http::Response w;
    std::string data;
    EXPECT_EQ(codeOf([&] { client->Finish(w, r, p, data); }), c.wantCode);
    // The flow's data comes back once the answer is verified, refused or not.
    EXPECT_EQ(data, c.wantCode.empty() || c.wantCode == "sso.emailUnverified" ? "d" : "");
  }
}

TEST_F(Stub, ExchangeAuthenticatesAsTheDiscoveryOffers) {
  Provider p = provider();
  // The first round runs on the stub's ordinary document and expects the Authorization header; the
  // second offers only client_secret_post and expects the credentials in the form.
  for (const bool form : {false, true}) {
    SCOPED_TRACE(form ? "form" : "basic");
    if (form) {
      peer->call("/_control",
                 json::object{{"doc", json::object{{"token_endpoint_auth_methods_supported",
                                                    json::array{"client_secret_post"}}}}});
      // The first round left its discovery in the cache, and without this the second would go on
      // using the header. The added slash shows that Forget finds the issuer in either spelling.
      client->Forget(p.Issuer + "/");
    }
    const Begun b = begin(p, *client);
    answerWith(sign(claims(b.nonce)));
    http::Request r = callback("state=" + b.state + "&code=the-code", b.cookie);
    http::Response w;
    std::string data;
    client->Finish(w, r, p, data);
    const json::value reqs = peer->call("/_requests");
    // The log also holds earlier token requests, so the loop runs to the end and keeps the latest.
    json::object last;
    for (const auto& r : reqs.as_array()) {
      if (r.at("path") == "/token") last = r.as_object();
    }
    const std::string body(last.at("body").as_string());
    EXPECT_NE(body.find("grant_type=authorization_code"), std::string::npos);
    EXPECT_NE(body.find("code=the-code"), std::string::npos);
    EXPECT_NE(body.find("code_verifier="), std::string::npos);
    // The two checks together show that the secret travels in one place only: header empty and
    // body filled for the form, the reverse otherwise.
    EXPECT_EQ(last.at("authorization").as_string().empty(), form);
    EXPECT_EQ(body.find("client_secret=s3cret") != std::string::npos, form);
  }
}

TEST_F(Stub, UserInfoCompletesOnlyTheSameSubject) {
  const Provider p = provider();
  // The ID token names "s1" both times; only the subject in the user-info answer changes.
  for (const std::string sub : {"s1", "s2"}) {
    SCOPED_TRACE(sub);
    peer->call(
        "/_control",
        json::object{{"userinfo", json::object{{"status", 200},
                                               {"body", json::object{{"sub", sub},
                                                                     {"email", "info@b.io"},
                                                                     {"email_verified", "TRUE"},
                                                                     {"groups", "admins"}}}}}});
    const Begun b = begin(p, *client);
    json::object c = claims(b.nonce);
    // With the address gone from the token, the user-info answer is the one place left to get it
    // from.
    c.erase("email");
    c.erase("email_verified");
    answerWith(sign(c));
    http::Request r = callback("state=" + b.state + "&code=c", b.cookie);
    http::Response w;
    std::string data;
    if (sub == "s1") {
      const Identity id = client->Finish(w, r, p, data);
      EXPECT_EQ(id.Email, "info@b.io");
      // The answer had the text "TRUE", which counts as verified regardless of case.
      EXPECT_TRUE(id.EmailVerified);
      // A single string for the groups becomes a list with one entry.
      EXPECT_EQ(id.Groups, std::vector<std::string>{"admins"});
      EXPECT_EQ(id.Claims.at("email").as_string(), "info@b.io");
    } else {
      // An answer about another subject is ignored, not reported: the sign-in fails because the
      // address is still missing.
      EXPECT_EQ(codeOf([&] { client->Finish(w, r, p, data); }), "sso.emailMissing");
    }
  }
}

TEST_F(Stub, RefreshRefusalsAndTransportFailures) {
  const Provider p = provider();
  const auto answer = [this](int status, json::object body) {
    peer->call("/_control",
               json::object{{"token", json::object{{"status", status}, {"body", body}}}});
  };
  // Both a 400 and a 401 with an OAuth error end the login with "sso.revoked".
  answer(400, {{"error", "invalid_grant"}});
  EXPECT_EQ(codeOf([&] { client->Refresh(p, "rt", "s1"); }), "sso.revoked");
  answer(401, {{"error", "invalid_client"}});
  EXPECT_EQ(codeOf([&] { client->Refresh(p, "rt", "s1"); }), "sso.revoked");
  // A server error says nothing about the login, so it must surface as a plain exception that
  // names the status, without a code.
  answer(500, {});
  try {
    client->Refresh(p, "rt", "s1");
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    ADD_FAILURE() << "coded " << e.Code;
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("500"), std::string::npos) << e.what();
  }
  // No new refresh token in the answer means that the old one stays in use, so the caller gets
  // "rt" back.
  answer(200, {{"access_token", "at"}});
  EXPECT_EQ(client->Refresh(p, "rt", "s1"), "rt");
  // The ID token here has an empty nonce, which a refresh accepts, since no flow stands behind it.
  answer(200, {{"access_token", "at"}, {"refresh_token", "rt2"}, {"id_token", sign(claims(""))}});
  EXPECT_EQ(client->Refresh(p, "rt", "s1"), "rt2");
  // The issuer still gives the same answer; its token says "s1", so asking for "s9" is refused.
  EXPECT_EQ(codeOf([&] { client->Refresh(p, "rt", "s9"); }), "sso.revoked");
}

TEST_F(Stub, LogoutTokens) {
  const Provider p = provider();
  const json::object events{{"http://schemas.openid.net/event/backchannel-logout", json::object{}}};
  // Starts from a token that passes and lets the case change it before signing, so each refusal
  // has a single cause.
  const auto token = [&](const std::function<void(json::object&)>& change) {
    json::object c{{"iss", peer->url()}, {"aud", "velmora"}, {"sub", "s1"},
                   {"sid", "sid1"},      {"iat", now()},     {"events", events}};
    change(c);
    return sign(c);
  };
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    std::string wantMsg;
  };
  // The times are in seconds: 660 back is eleven minutes, 180 ahead is three, and both fall
  // outside the range. A missing `iat` gets the same message, while a missing `exp` is accepted.
  const Case cases[] = {
      {"valid without exp", [](json::object&) {}, ""},
      {"only sid", [](json::object& c) { c.erase("sub"); }, ""},
      {"nonce", [](json::object& c) { c["nonce"] = "n"; },
       "invalid logout token: nonce not allowed"},
      {"neither sub nor sid",
       [](json::object& c) {
         // Either of the two may be missing alone, as "only sid" shows; without both, the token
         // names nobody to sign out.
         c.erase("sub");
         c.erase("sid");
       },
       "invalid logout token: sub or sid required"},
      {"iat 11 minutes old", [this](json::object& c) { c["iat"] = now() - 660; },
       "invalid logout token: iat out of range"},
      {"iat 3 minutes ahead", [this](json::object& c) { c["iat"] = now() + 180; },
       "invalid logout token: iat out of range"},
      {"no iat", [](json::object& c) { c.erase("iat"); }, "invalid logout token: iat out of range"},
      {"expired", [this](json::object& c) { c["exp"] = now() - 5; },
       "invalid logout token: expired"},
      {"no event", [](json::object& c) { c["events"] = json::object{}; },
       "invalid logout token: event missing"},
      {"wrong audience", [](json::object& c) { c["aud"] = "x"; },
       "invalid logout token: signature or claims invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const LogoutEvent ev = client->VerifyLogoutToken(p, token(c.change));
      // Reached only when the token was accepted, so a case that wanted a refusal fails here.
      EXPECT_EQ(c.wantMsg, "");
      EXPECT_EQ(ev.Provider, "stub");
      EXPECT_EQ(ev.Issuer, peer->url());
      EXPECT_EQ(ev.SessionID, "sid1");
    } catch (const Error& e) {
      EXPECT_EQ(e.Code, "sso.logoutTokenInvalid");
      EXPECT_EQ(e.Msg, c.wantMsg);
    }
  }
}

TEST_F(Stub, AnUnknownKeyIdFetchesTheKeySetOnceMore) {
  const Provider p = provider();
  const json::object events{{"http://schemas.openid.net/event/backchannel-logout", json::object{}}};
  const auto token = [&] {
    return sign(json::object{{"iss", peer->url()},
                             {"aud", "velmora"},
                             {"sub", "s1"},
                             {"iat", now()},
                             {"events", events}});
  };
  // Counts the key set requests in the issuer's log, which may hold those of earlier tests; hence
  // the comparison with `before`.
  const auto keyFetches = [] {
    int n = 0;
    const json::value all = peer->call("/_requests");
    for (const auto& r : all.as_array()) {
      n += r.at("path").as_string() == "/jwks" ? 1 : 0;
    }
    return n;
  };
  const int before = keyFetches();
  client->VerifyLogoutToken(p, token());
  // The second token is checked with the keys already fetched, so both calls together cost one
  // request.
  client->VerifyLogoutToken(p, token());
  EXPECT_EQ(keyFetches(), before + 1);
  // The issuer now signs with a key whose id the cached set lacks, and the client must fetch the
  // set again instead of refusing.
  peer->call("/_rotate", json::object{});
  EXPECT_NO_THROW(client->VerifyLogoutToken(p, token()));
  EXPECT_EQ(keyFetches(), before + 2);
  // A key id that the fresh set lacks too is fetched for once, then refused.
  const std::string stranger = sign(json::object{{"iss", peer->url()},
                                                 {"aud", "velmora"},
                                                 {"sub", "s1"},
                                                 {"iat", now()},
                                                 {"events", events}},
                                    "RS256other");
  EXPECT_EQ(codeOf([&] { client->VerifyLogoutToken(p, stranger); }), "sso.logoutTokenInvalid");
}

TEST_F(Stub, DiscoveryFailures) {
  const Provider p = provider();
  struct Case {
    std::string name;
    json::object control;
    // Part of the cause that must appear. An empty text is found in any string, so "not found" is
    // compared in full further down.
    std::string wantInError;
  };
  // Five redirects are one too many, as the four after the loop pass. 5 << 20 is 5,242,880 bytes,
  // a document too long to be read whole and so refused as undecodable.
  const Case cases[] = {
      {"cross-host redirect",
       {{"redirectTo",
         "http://localhost:" + std::to_string(peer->port()) + "/.well-known/openid-configuration"}},
       "redirect to another host not allowed"},
      {"five redirects", {{"hops", 5}}, "too many redirects"},
      {"a document of 5 MiB", {{"bigDoc", 5 << 20}}, "failed to decode"},
      {"not found", {{"docStatus", 404}}, ""},
      {"another issuer",
       {{"doc", json::object{{"issuer", "http://127.0.0.1:1"}}}},
       "issuer did not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->call("/_control", c.control);
    try {
      client->Discover(p);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.Code, "sso.discoveryFailed");
      const std::string cause(e.Params->at("error").as_string());
      // The cause is bounded, so a long answer from an issuer cannot swell the message.
      EXPECT_LE(cause.size(), 300u);
      EXPECT_EQ(e.Msg, "discovery failed: " + cause);
      EXPECT_NE(cause.find(c.wantInError), std::string::npos) << cause;
      EXPECT_EQ(cause.find("elsewhere"), std::string::npos) << cause;
      EXPECT_EQ(cause.find("xxxx"), std::string::npos);
      if (c.name == "not found") {
        EXPECT_EQ(cause, "404 Not Found");
      }
    }
    // Settings stay until they are replaced, so the redirect of one case would otherwise still act
    // in the next. The new client starts without a cached discovery.
    SetUp();
  }
  // Four redirects on the issuer's own host are followed.
  peer->call("/_control", json::object{{"hops", 4}});
  EXPECT_NO_THROW(client->Discover(p));

  Provider closed = p;
  // An issuer that cannot be reached gives the same code as one that answers wrongly.
  closed.Issuer = "http://127.0.0.1:1";
  EXPECT_EQ(codeOf([&] { client->Discover(closed); }), "sso.discoveryFailed");
}

TEST_F(Stub, EndSessionAddress) {
  const Provider p = provider();
  struct Case {
    std::string endpoint;
    std::string want;
  };
  const std::string local = peer->url() + "/logout";
  // Plain http passes for the local address but not for another host, and an https endpoint that
  // already has a query yields no address either. Otherwise the parameters are appended with their
  // values percent-encoded.
  const Case cases[] = {
      {local, local + "?client_id=velmora&id_token_hint=h&post_logout_redirect_uri=http%3A%2F%2Fa"},
      {"http://logout.example.com/end", ""},
      {"https://logout.example.com/end?x=1", ""},
      {"https://logout.example.com/end",
       "https://logout.example.com/"
       "end?client_id=velmora&id_token_hint=h&post_logout_redirect_uri=http%3A%2F%2Fa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    peer->call("/_control",
               json::object{{"doc", json::object{{"end_session_endpoint", c.endpoint}}}});
    // Without this, later cases would get the endpoint cached by the first.
    client->Forget(p.Issuer);
    EXPECT_EQ(client->LogoutURL(p, "h", "http://a"), c.want);
  }
}

}  // namespace
}  // namespace velmora::sso
