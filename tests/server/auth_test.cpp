// Setup, sign-in, sign-out and password change through the whole front, and
// the checks of user names and passwords.
#include "server/auth/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth_fixture.hpp"
#include "http/respond.hpp"

namespace velmora::server {
namespace {

using testing::Answer;
using testing::ServerFixture;

// The code of the 400 answer a check throws; "" when it passes.
template <class F>
std::string refusal(F f) {
  // Only HttpError is caught; another exception escapes and fails the test. The status is checked
  // with EXPECT because ASSERT can't be used in a function that returns a value.
  try {
    f();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    return e.Code;
  }
  return "";
}

TEST(ValidCredentials, Table) {
  struct Case {
    std::string name;
    std::string password;
    std::string wantCode;
    std::string wantName;
  };
  // The limits count bytes, not characters. 22 of these make 66 bytes and break the limit of 64
  // for names, while four umlauts of two bytes each reach the minimum of 8 for passwords.
  const std::string threeByte = "\xe2\x82\xac";  // one character of 3 bytes
  std::string euro22;
  for (int i = 0; i < 22; ++i) euro22 += threeByte;
  const Case cases[] = {
      {"  anna \t", "password", "", "anna"},
      {"\xe3\x80\x80"
       "anna\xc2\xa0",
       "password", "", "anna"},  // Unicode spaces
      {std::string(64, 'a'), "password", "", std::string(64, 'a')},
      {std::string(65, 'a'), "password", "user.usernameRequired", ""},
      {euro22, "password", "user.usernameRequired", ""},  // 22 characters, 66 bytes
      {"   ", "password", "user.usernameRequired", ""},
      {"anna", "passwor", "auth.passwordTooShort", ""},
      {"anna", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", "", "anna"},  // 4 characters, 8 bytes
      {"anna", std::string(72, 'p'), "", "anna"},
      {"anna", std::string(73, 'p'), "auth.passwordTooLong", ""},
      {"anna", "        ", "", "anna"},        // not trimmed, no rule on characters
      {"", "x", "user.usernameRequired", ""},  // the name is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.password);
    // The check trims the name inside the struct it is given, so the caller goes on with the
    // cleaned name. On a refusal the name is not compared.
    credentials creds{c.name, c.password};
    EXPECT_EQ(refusal([&] { validCredentials(creds); }), c.wantCode);
    if (c.wantCode.empty()) {
      EXPECT_EQ(creds.Username, c.wantName);
    }
  }
}

TEST(UserLimitKey, FixedSizeAndCaseBlind) {
  const auto key = userLimitKey("  Anna ");
  // The prefix "user:" takes 5 characters and the rest is always 64 in these checks, even for a
  // name of 1 MiB below. Long names sent by clients therefore can't inflate the keys of the
  // limiter.
  EXPECT_EQ(key.size(), 5u + 64u);
  EXPECT_TRUE(key.starts_with("user:"));
  EXPECT_EQ(key, userLimitKey("anna"));
  // Folding case must reach beyond ASCII, or a name with an umlaut would get a separate count for
  // each spelling.
  EXPECT_EQ(userLimitKey("\xc3\x84rger"), userLimitKey("\xc3\xa4rger"));  // Ärger, ärger
  EXPECT_NE(key, userLimitKey("anne"));
  EXPECT_EQ(userLimitKey(std::string(1 << 20, 'x')).size(), key.size());
}

// The fixture builds a new store and server for each test, so accounts and counts of failed
// attempts do not carry over.
class AuthTest : public ServerFixture {};

TEST_F(AuthTest, FreshInstanceAsksForSetup) {
  const auto a = call("GET", "/api/v1/auth/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"setup_required":true,"setup_token_required":true,"user":null})"
                    "\n");

  // Restarting without a setup code on the same empty store must turn the demand for a code off.
  Config noCode;
  start(std::move(noCode));
  EXPECT_EQ(call("GET", "/api/v1/auth/status").json.at("setup_token_required"), false);
}

TEST_F(AuthTest, SetupCreatesTheFirstAccountAndSignsIn) {
  const auto a = call("POST", "/api/v1/auth/setup", credentials("  admin ", "password1"),
                      {{"X-VL-Setup-Token", kSetupCode}});
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& user = a.json.at("user").as_object();
  EXPECT_EQ(user.at("username"), "admin");
  EXPECT_EQ(user.at("email"), "");
  EXPECT_EQ(user.at("sso_only"), false);
  // The fixture's clock stands still unless a test moves it, so times can be compared exactly.
  EXPECT_EQ(user.at("created_at"), clock.load());

  const auto session = sessionOf(a);
  EXPECT_EQ(session.size(), 43u);
  // 1209600 seconds are 14 days. Secure is missing because this request did not arrive over HTTPS.
  EXPECT_EQ(a.headers.get("Set-Cookie"),
            "vl_session=" + session + "; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax");

  // The account keeps its own key order inside the answer.
  const auto status = call("GET", "/api/v1/auth/status", "", browser(session));
  // Setup also signs the account in, and the clock has not moved, so creation and last login carry
  // the same time.
  const auto t = std::to_string(clock.load());
  EXPECT_EQ(status.body, R"({"setup_required":false,"sso":[],"user":{"id":1,"username":"admin",)"
                         R"("email":"","sso_only":false,"created_at":)" +
                             t + R"(,"last_login_at":)" + t + R"(},"version":"dev"})" + "\n");

  // Anonymous callers learn nothing of the version.
  const auto anon = call("GET", "/api/v1/auth/status");
  EXPECT_EQ(anon.body, R"({"setup_required":false,"sso":[],"user":null})"
                       "\n");

  struct Case {
    const char* name;
    std::string code;
    int wantStatus;
    const char* wantCode;
  };
  // The code is checked before the question of whether setup is done: a wrong one gives 403 even
  // now, and only the right one leads to the 409.
  const Case again[] = {
      {"right code", kSetupCode, 409, "auth.setupDone"},
      {"wrong code", "nope", 403, "setup.tokenInvalid"},
  };
  for (const auto& c : again) {
    SCOPED_TRACE(c.name);
    const auto b = call("POST", "/api/v1/auth/setup", credentials("other", "password2"),
                        {{"X-VL-Setup-Token", c.code}});
    EXPECT_EQ(b.status, c.wantStatus);
    EXPECT_EQ(b.code(), c.wantCode);
    EXPECT_EQ(sessionOf(b), "");
  }
}

TEST_F(AuthTest, SetupCookieIsSecureOnlyOnSecureRequests) {
  // The forwarded header marks the request as HTTPS at the proxy in front, and that alone adds
  // Secure to the cookie.
  const auto a = call("POST", "/api/v1/auth/setup", credentials("admin", "password1"),
                      {{"X-VL-Setup-Token", kSetupCode}, {"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Set-Cookie"), "vl_session=" + sessionOf(a) +
                                             "; Path=/; Max-Age=1209600; HttpOnly; Secure; "
                                             "SameSite=Lax");
}

TEST_F(AuthTest, SetupCodeIsComparedExactly) {
  auto body = [](std::string user, std::string code) {
    return boost::json::serialize(
        boost::json::object{{"username", user}, {"password", "password1"}, {"setup_token", code}});
  };
  std::string upper = kSetupCode;
  // The cast to unsigned char is needed because toupper is undefined for negative values of char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string body;
    testing::Headers headers;
  };
  // These five refusals come from one address and stay below the ten that would block it, so the
  // right code after the loop is still accepted.
  const Case cases[] = {
      {"none", credentials("admin", "password1"), {}},
      {"body wins over header", body("admin", "wrong"), {{"X-VL-Setup-Token", kSetupCode}}},
      {"other case", body("admin", upper), {}},
      {"trailing space", body("admin", std::string(kSetupCode) + " "), {}},
      {"checked before the user name", body("", "wrong"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = call("POST", "/api/v1/auth/setup", c.body, c.headers);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.code(), "setup.tokenInvalid");
  }
  const auto ok = call("POST", "/api/v1/auth/setup", body("admin", kSetupCode));
  EXPECT_EQ(ok.status, 200);
}

TEST_F(AuthTest, WrongSetupCodesBlockTheClientForSignInToo) {
  // The tenth wrong code uses up the allowance of this address. The next call is refused with 429
  // even with the right code, and sign-in shares the same count.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call("POST", "/api/v1/auth/setup", credentials("admin", "password1"),
                   {{"X-VL-Setup-Token", "wrong"}})
                  .status,
              403);
  }
  const auto blocked = call("POST", "/api/v1/auth/setup", credentials("admin", "password1"),
                            {{"X-VL-Setup-Token", kSetupCode}});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.code(), "auth.tooManyAttempts");
  EXPECT_EQ(call("POST", "/api/v1/auth/login", credentials("admin", "password1")).status, 429);

  // Another client is not affected.
  EXPECT_EQ(call("POST", "/api/v1/auth/setup", credentials("admin", "password1"),
                 {{"X-VL-Setup-Token", kSetupCode}}, "10.0.0.9")
                .status,
            200);
  // One second past the 15 minutes, the blocked address may try again. The account it signs in to
  // was created by the other client above.
  clock += 15 * 60 + 1;
  EXPECT_NE(login("admin", "password1"), "");
}

TEST_F(AuthTest, SignIn) {
  setup("Admin", "password1");
  // The name is trimmed and compared without regard to case, but the answer shows it as it was
  // stored, "Admin".
  const auto a = call("POST", "/api/v1/auth/login", credentials(" ADMIN ", "password1"));
  ASSERT_EQ(a.status, 200) << a.body;
  // The account as the password check gives it: no times.
  EXPECT_EQ(a.body, R"({"user":{"id":1,"username":"Admin","email":"","sso_only":false}})"
                    "\n");
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(sessionOf(a))).status, 200);

  struct Case {
    const char* name;
    std::string user;
    std::string password;
  };
  // A wrong password, an unknown name and empty input get the same status and code, so the answer
  // does not tell whether an account exists.
  const Case refused[] = {
      {"wrong password", "admin", "password2"},
      {"unknown name", "nobody", "password1"},
      {"empty", "", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto b = call("POST", "/api/v1/auth/login", credentials(c.user, c.password));
    EXPECT_EQ(b.status, 401);
    EXPECT_EQ(b.code(), "auth.invalidCredentials");
    EXPECT_EQ(sessionOf(b), "");
  }
}

TEST_F(AuthTest, TenWrongPasswordsBlockTheClient) {
  setup();
  // Nine failures, a success and one more failure make ten. If the success reset the count, the
  // call after them would be let through.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(login("admin", "wrong-password"), "");
  // A success does not clear the count.
  EXPECT_NE(login("admin", "password1"), "");
  EXPECT_EQ(login("admin", "wrong-password"), "");
  const auto a = call("POST", "/api/v1/auth/login", credentials("admin", "password1"));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.code(), "auth.tooManyAttempts");
  // Other clients may still try the name.
  EXPECT_NE(login("admin", "password1", "10.0.0.2"), "");
}

TEST_F(AuthTest, ThirtyWrongPasswordsBlockTheName) {
  setup();
  for (int i = 0; i < 30; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i / 10 + 1);
    EXPECT_EQ(login(i % 2 ? "ADMIN" : "admin", "wrong-password", ip), "");
  }
  // This address has no failures yet, so the 429 can come only from the name.
  EXPECT_EQ(
      call("POST", "/api/v1/auth/login", credentials("Admin", "password1"), {}, "10.0.0.9").status,
      429);
  // Another name from that client is still tried.
  EXPECT_EQ(call("POST", "/api/v1/auth/login", credentials("other", "x"), {}, "10.0.0.9").status,
            401);
}

TEST_F(AuthTest, ParallelWrongPasswordsNeverPassTheLimit) {
  setup();
  // Exactly ten of the twenty may get as far as the password check. This holds only if an attempt
  // is counted before the password is compared; counting afterwards would let several threads pass
  // on the same old count.
  constexpr int kAttempts = 20;
  std::atomic<int> tried{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&] {
      const auto a = call("POST", "/api/v1/auth/login", credentials("admin", "wrong-password"));
      if (a.status == 401) ++tried;
      if (a.status == 429) ++refused;
    });
  }
  // The counters are final only after the join, and the threads refer to local variables that must
  // still exist while they run.
  for (auto& t : threads) t.join();
  EXPECT_EQ(tried.load(), 10);
  EXPECT_EQ(refused.load(), kAttempts - 10);
  EXPECT_EQ(call("POST", "/api/v1/auth/login", credentials("admin", "password1")).status, 429);
}

TEST_F(AuthTest, DatabaseFailureAtSignInIsNoWrongPassword) {
  setup();
  st->exec("ALTER TABLE users RENAME TO users_away");
  // Twelve calls are more than the ten allowed failures. If a database error counted as a wrong
  // password, the eleventh would be a 429 instead of a 500.
  for (int i = 0; i < 12; ++i) {
    const auto a = call("POST", "/api/v1/auth/login", credentials("admin", "password1"));
    ASSERT_EQ(a.status, 500);
    EXPECT_EQ(a.code(), "common.internalError");
  }
  st->exec("ALTER TABLE users_away RENAME TO users");
  EXPECT_NE(login("admin", "password1"), "");
}

// A failing database while finding the caller is answered as the failure it
// is: never 401, which would send the admin application to the sign-in page.
TEST_F(AuthTest, DatabaseFailureWhileAuthenticatingIsNoSignedOutCaller) {
  // Both credentials are created while the tables are in place, so the failures below come from
  // the lookup and not from the credentials.
  const auto session = setup();
  const auto token = st->CreateAPIToken("remote", true, "remote", 0).secret;
  struct Case {
    const char* name;
    const char* table;  // moved away for the call, then back
    testing::Headers headers;
    int wantStatus;
    const char* wantCode;
  };
  // The last two rows leave the tables alone and show the contrast: a lookup that works and finds
  // nothing is a 401.
  const Case cases[] = {
      {"token, tokens table gone", "api_tokens", bearer(token), 500, "common.internalError"},
      {"session, sessions table gone", "sessions", browser(session), 500, "common.internalError"},
      {"session, accounts table gone", "users", browser(session), 500, "common.internalError"},
      {"unknown token", nullptr, bearer("vl_unknown"), 401, "auth.sessionRequired"},
      {"unknown session", nullptr, browser("unknown"), 401, "auth.sessionRequired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.table != nullptr) st->exec(std::string("ALTER TABLE ") + c.table + " RENAME TO away");
    const auto a = call("GET", "/api/v1/users", "", c.headers);
    // The table goes back before the checks, so the next case starts from a whole database
    // whatever the outcome of this one.
    if (c.table != nullptr) st->exec(std::string("ALTER TABLE away RENAME TO ") + c.table);
    EXPECT_EQ(a.status, c.wantStatus);
    EXPECT_EQ(a.code(), c.wantCode);
  }
  // The credentials still work, so a failed lookup has not ended the session or revoked the token.
  EXPECT_EQ(call("GET", "/api/v1/users", "", bearer(token)).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(session)).status, 200);
}

TEST_F(AuthTest, CookieWritesNeedTheCrossSiteHeader) {
  const auto session = setup();
  // The browser attaches the cookie by itself, even to requests started by other sites. The extra
  // header is what a foreign page can't add without a preflight, so a write with the cookie alone
  // is refused.
  const auto a = call("POST", "/api/v1/auth/logout", "", {{"Cookie", "vl_session=" + session}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.code(), "auth.csrfMissing");
  EXPECT_EQ(a.json.at("params").at("header"), "X-VL-CSRF");
  // The session survived the refused sign-out.
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(session)).status, 200);
}

TEST_F(AuthTest, SignOutEndsTheSession) {
  const auto session = setup();
  const auto a = call("POST", "/api/v1/auth/logout", "", browser(session));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  // Max-Age=0 makes the browser drop the cookie at once. The path has to match the one it was set
  // with.
  EXPECT_EQ(a.headers.get("Set-Cookie"), "vl_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // Sending the old cookie again must fail, which shows that the session was ended on the server
  // and not just cleared in the browser.
  const auto after = call("GET", "/api/v1/users", "", browser(session));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.code(), "auth.sessionRequired");

  // Without a cookie (or with a stale one) the answer is the same.
  for (const auto& headers : {testing::Headers{}, browser(session)}) {
    const auto b = call("POST", "/api/v1/auth/logout", "", headers);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "{\"ok\":true}\n");
    EXPECT_EQ(sessionOf(b), "");
    EXPECT_TRUE(b.headers.has("Set-Cookie"));
  }
}

TEST_F(AuthTest, PasswordChangeEndsTheOtherSessions) {
  const auto mine = setup();
  const auto other = login("admin", "password1");
  ASSERT_NE(other, "");
  // All changes are made from the session mine, so other stands for a second device that is signed
  // in to the same account.
  auto change = [&](std::string current, std::string next) {
    return call("POST", "/api/v1/auth/password",
                boost::json::serialize(boost::json::object{{"current", current}, {"new", next}}),
                browser(mine));
  };

  // The current password is tried first.
  auto a = change("wrong-password", "abc");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.code(), "auth.wrongPassword");
  // The new password is judged only after the current one has been confirmed: "abc" gave a 403
  // with the wrong one and gives a 400 with the right one.
  a = change("password1", "abc");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "auth.passwordTooShort");

  a = change("password1", "password2");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  // The session that made the change goes on under its old cookie, while the other one is ended.
  EXPECT_FALSE(a.headers.has("Set-Cookie"));
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(mine)).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(other)).status, 401);
  EXPECT_EQ(login("admin", "password1"), "");
  EXPECT_NE(login("admin", "password2"), "");
}

TEST_F(AuthTest, PasswordChangeNeedsASignedInUserAndIsLimited) {
  const auto session = setup();
  // An API token stands for no user, so there is no password to change, and the call is refused as
  // if nobody were signed in.
  const auto remote = st->CreateAPIToken("remote", true, "remote", 0).secret;
  const auto body = R"({"current":"password1","new":"password2"})";
  const auto a = call("POST", "/api/v1/auth/password", body, bearer(remote));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.code(), "auth.sessionRequired");

  const auto wrong = R"({"current":"wrong-password","new":"password2"})";
  // All ten wrong tries get a 403, so the refused token call before them did not use one up. The
  // eleventh is blocked although its current password is right.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call("POST", "/api/v1/auth/password", wrong, browser(session)).status, 403);
  }
  const auto b = call("POST", "/api/v1/auth/password", body, browser(session));
  EXPECT_EQ(b.status, 429);
  EXPECT_EQ(b.code(), "auth.tooManyAttempts");
}

}  // namespace
}  // namespace velmora::server
