// The server object: the defaults `New` fills, the admin switch, and the
// authentication rules around the wrapped routes.
#include <gtest/gtest.h>

#include "server/access.hpp"
#include "server/server_testing.hpp"
#include "store/store.hpp"
#include "util/log_capture.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// Builds real servers over throwaway stores and checks them from two sides: the configuration and
// state that `New` leaves behind, and the status, error code and log lines of calls sent through
// the front. Callers are written straight into the store, so a test holds a token or session
// cookie without signing in. Case tables that alter the configuration or the store build a new
// `TestServer` for each row; the header and CSRF tables only send requests and share one.
TEST(New, FillsDefaults) {
  TestServer ts;
  const Config& c = ts.server().cfg;
  EXPECT_EQ(c.Version, "dev");
  EXPECT_EQ(c.SubmitMinDelay, 3s);
  EXPECT_EQ(c.SubmitLimit, 20);
  EXPECT_TRUE(c.Now);
  EXPECT_FALSE(ts.server().headless());

  Config odd;
  // The two fields treat a negative value differently: a delay of -1ns ends as 0 and not as the
  // default 3s, while a limit of -5 ends as the default 20.
  odd.SubmitMinDelay = -1ns;
  odd.SubmitLimit = -5;
  TestServer ts2(odd);
  EXPECT_EQ(ts2.server().cfg.SubmitMinDelay, 0ns);
  EXPECT_EQ(ts2.server().cfg.SubmitLimit, 20);

  // `TestServer` puts its own folder into an empty `DataDir`, so this default shows only when
  // `New` is called directly.
  store::testing::TempDir dir;
  auto st = store::Store::Open(dir.file("velmora.db"));
  auto s = New(*st, Config{});
  EXPECT_EQ(s->cfg.DataDir, ".");
  s.reset();
  st->Close();
}

TEST(New, StoreFollowsTheConfiguredClock) {
  const auto fixed = std::chrono::system_clock::from_time_t(1'800'000'000);
  Config cfg;
  cfg.Now = [fixed] { return fixed; };
  TestServer ts(cfg);
  // One instant in two units: the store counts epoch seconds, the server returns a time point. The
  // store was opened before `New` ran, so `New` has to hand the clock to a store that already
  // exists.
  EXPECT_EQ(ts.store().now(), 1'800'000'000);
  EXPECT_EQ(ts.server().now(), fixed);
}

TEST(New, AdminSwitch) {
  struct Case {
    std::string stored;
    bool headlessFlag;
    bool wantHeadless;
  };
  // Only the exact text "1" turns the admin off: "true" and " 1" leave it on. The headless flag is
  // enough by itself, even with "0" stored. The row with empty text writes no setting at all.
  const Case cases[] = {{"1", false, true},  {"true", false, false}, {" 1", false, false},
                        {"0", false, false}, {"", false, false},     {"0", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.stored + "\"" + (c.headlessFlag ? " headless" : ""));
    Config cfg;
    cfg.Headless = c.headlessFlag;
    TestServer ts(cfg, [&](store::Store& st) {
      if (!c.stored.empty()) st.SetSetting("admin_disabled", c.stored);
    });
    EXPECT_EQ(ts.server().headless(), c.wantHeadless);
  }
  {
    // An unreadable switch leaves the admin on, and says so.
    util::LogCapture log;
    // "1" is stored before the table is moved away. Had the value been read, the server would be
    // headless, so the result below comes from the failed read.
    TestServer ts(Config{}, [](store::Store& st) {
      st.SetSetting("admin_disabled", "1");
      st.exec("ALTER TABLE settings RENAME TO away");
    });
    EXPECT_FALSE(ts.server().headless());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("admin switch: ")) << lines[0];
    EXPECT_NE(lines[0].find("no such table: settings"), std::string::npos) << lines[0];
  }
  // The switch is read on every request.
  TestServer ts;
  const std::string cookie = "vl_session=" + ts.session();
  EXPECT_EQ(ts.get("/api/v1/version", {{"Cookie", cookie}}).status, 200);
  // The cookie stays the same through all three calls. Its return to 200 shows that switching the
  // admin off refuses a session without deleting it.
  ts.server().adminOff = true;
  EXPECT_EQ(ts.get("/api/v1/version", {{"Cookie", cookie}}).status, 401);
  EXPECT_EQ(ts.get("/").status, 404);
  ts.server().adminOff = false;
  EXPECT_EQ(ts.get("/api/v1/version", {{"Cookie", cookie}}).status, 200);
}

TEST(New, PublishesTrustedProxies) {
  Config cfg;
  cfg.TrustedProxies = util::parseCIDRs("10.0.0.0/8");
  TestServer ts(cfg);
  ASSERT_EQ(ts.server().trustedNets.size(), 1u);
  EXPECT_EQ(ts.server().trustedNets[0].text(), "10.0.0.0/8");
}

// Two servers in one process, one behind configured proxies and one with the
// default rule, each read the forwarding headers by their own list.
TEST(New, EachServerTrustsItsOwnProxies) {
  Config behind;
  behind.TrustedProxies = util::parseCIDRs("10.0.0.0/8");
  TestServer configured(behind);
  TestServer plain;
  TestServer later(behind);  // built last, changes nothing for the others

  http::Call c;
  c.remoteIP = "10.0.0.5";
  c.headers = {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7, 10.0.0.9"},
               {"X-Forwarded-Proto", "https"},
               {"Host", "forms.example"}};
  const http::Request r = http::makeRequest(c);
  EXPECT_EQ(configured.server().clientIP(r), "203.0.113.7");
  EXPECT_EQ(plain.server().clientIP(r), "10.0.0.9");
  EXPECT_EQ(later.server().limitIP(r), "203.0.113.7");

  c.remoteIP = "127.0.0.1";
  const http::Request local = http::makeRequest(c);
  EXPECT_FALSE(configured.server().secureRequest(local));
  EXPECT_TRUE(plain.server().secureRequest(local));
  EXPECT_EQ(plain.server().baseURL(local), "https://forms.example");
  EXPECT_EQ(configured.server().baseURL(local), "http://forms.example");
}

TEST(New, SealsWithTheConfiguredKey) {
  Config cfg;
  cfg.EncryptionKey = std::string(32, 'k');
  TestServer ts(cfg);
  const std::string sealed = ts.server().encryptSecret("pw", "ctx");
  EXPECT_TRUE(sealed.starts_with("v1:"));
  EXPECT_EQ(ts.server().decryptSecret(sealed, "ctx"), "pw");
  // The context is bound into the sealed text: opening with another one throws instead of
  // returning wrong plaintext, so both sides must build the same context.
  EXPECT_THROW(ts.server().decryptSecret(sealed, "other"), apierr::Error);
}

TEST(Jobs, RunUntilCancelledThenSignal) {
  TestServer ts;
  std::stop_source stop;
  // `RunJobs` returns only after the stop request, so it needs its own thread. The checks are
  // EXPECT and not ASSERT, because leaving before `join` would destroy a joinable thread and end
  // the process.
  std::thread runner([&] { ts.server().RunJobs(stop.get_token()); });
  EXPECT_FALSE(ts.server().jobsDone.waitFor(50ms));
  stop.request_stop();
  ts.server().WaitJobs(5s);
  EXPECT_TRUE(ts.server().jobsDone.done());
  runner.join();
}

TEST(Authenticate, EdgeCases) {
  TestServer ts;
  const std::string tok = ts.token(false);
  const std::string cookie = "vl_session=" + ts.session();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  // The scheme is compared exactly: "Bearer " selects the token, and the cookie is then not tried,
  // whereas another scheme or spelling leaves the cookie to decide. Of several `vl_session`
  // cookies the first counts, within one header or over two. `substr(11)` cuts off "vl_session=",
  // 11 characters, to put the value in quotes.
  const Case cases[] = {
      {"lower-case bearer falls to the cookie",
       {{"Authorization", "bearer " + tok}, {"Cookie", cookie}},
       200},
      {"lower-case bearer alone", {{"Authorization", "bearer " + tok}}, 401},
      {"unknown token never falls back",
       {{"Authorization", "Bearer nope"}, {"Cookie", cookie}},
       401},
      {"empty bearer", {{"Authorization", "Bearer "}}, 401},
      {"token with a blank behind is another token",
       {{"Authorization", "Bearer " + tok + " "}},
       401},
      {"token", {{"Authorization", "Bearer " + tok}}, 200},
      {"other scheme falls to the cookie",
       {{"Authorization", "Basic eDp5"}, {"Cookie", cookie}},
       200},
      {"first cookie counts", {{"Cookie", "vl_session=bad; " + cookie}}, 401},
      {"first of two lines", {{"Cookie", cookie}, {"Cookie", "vl_session=bad"}}, 200},
      {"quoted value", {{"Cookie", "a=b; vl_session=\"" + cookie.substr(11) + "\""}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ts.get("/api/v1/version", c.headers).status, c.want);
  }
}

TEST(Authenticate, DatabaseFailureIsNoAnonymousCaller) {
  // A caller whose token or session cannot be looked up is not "not signed
  // in": the request fails, and the log says why.
  struct Case {
    std::string table;
    bool bearer;
  };
  const Case cases[] = {{"api_tokens", true}, {"sessions", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TestServer ts;
    const std::string header =
        c.bearer ? "Bearer " + ts.token(false) : "vl_session=" + ts.session();
    const std::pair<std::string, std::string> caller{c.bearer ? "Authorization" : "Cookie", header};
    // Renaming keeps the rows but makes the lookup fail with an SQL error. When the name is put
    // back, the same credential must work again, so a failed lookup may not revoke it.
    ts.store().exec("ALTER TABLE " + c.table + " RENAME TO away");
    util::LogCapture log;
    const auto r = ts.get("/api/v1/version", {caller});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(testing::codeOf(r), "common.internalError");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("http: 500 on GET /api/v1/version: ")) << lines[0];
    EXPECT_NE(lines[0].find("no such table: " + c.table), std::string::npos) << lines[0];
    ts.store().exec("ALTER TABLE away RENAME TO " + c.table);
    EXPECT_EQ(ts.get("/api/v1/version", {caller}).status, 200);
  }
}

TEST(Authenticate, CSRFHeader) {
  TestServer ts;
  const std::string cookie = "vl_session=" + ts.session();
  struct Case {
    std::string method;
    std::optional<std::string> csrf;
    bool refused;
  };
  const Case cases[] = {{"POST", std::nullopt, true},  {"POST", "", true},
                        {"POST", "1", false},          {"GET", std::nullopt, false},
                        {"HEAD", std::nullopt, false}, {"DELETE", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.csrf ? " csrf=" + *c.csrf : ""));
    http::Call call;
    call.method = c.method;
    // No form is created here, so a DELETE that got as far as the lookup would not find 987654;
    // the expected 403 shows that the header is checked first.
    call.target = c.method == "POST"     ? "/api/v1/forms"
                  : c.method == "DELETE" ? "/api/v1/forms/987654"
                                         : "/api/v1/version";
    call.headers = {{"Cookie", cookie}};
    if (c.csrf) call.headers.push_back({"X-VL-CSRF", *c.csrf});
    const auto got = ts.call(call);
    if (c.refused) {
      EXPECT_EQ(got.status, 403);
      EXPECT_EQ(got.body,
                "{\"code\":\"auth.csrfMissing\",\"error\":\"missing X-VL-CSRF header\","
                "\"params\":{\"header\":\"X-VL-CSRF\"}}\n");
    } else {
      // The POST carries no body and may fail for a reason of its own, so only the CSRF code is
      // ruled out and no status is expected.
      EXPECT_NE(testing::codeOf(got), "auth.csrfMissing");
    }
  }
  // A token caller is never asked for the header.
  http::Call call;
  call.method = "POST";
  call.target = "/api/v1/forms";
  call.headers = {{"Authorization", "Bearer " + ts.token(true)}};
  EXPECT_NE(testing::codeOf(ts.call(call)), "auth.csrfMissing");
}

// The wrapper's rules for sign-in routes and form listings follow the flags a
// route is registered with, never the text of its pattern.
TEST(Authenticate, FlagsDecideNotThePattern) {
  struct Case {
    std::string name;
    std::string pattern;
    RouteFlags flags;
    bool headless;
    std::string scope;  // of the caller's token
    int wantStatus;
    std::string wantCode;
  };
  // While headless, the flag gives 404 even to a token with remote scope, and a path under
  // /api/v1/auth without the flag still answers 200. A token with forms scope gets into the route
  // flagged as a listing and is stopped with 403 on the unflagged one.
  const Case cases[] = {
      {"flagged sign-in route", "GET /x/status", kSignInRoute, true, "remote", 404,
       "system.headless"},
      {"sign-in path without the flag", "GET /api/v1/auth/x", {}, true, "remote", 200, ""},
      {"sign-in flag while not headless", "GET /x/status", kSignInRoute, false, "remote", 200, ""},
      {"flagged listing", "GET /x/list", kFormsListing, false, "forms", 200, ""},
      {"route without the flag", "GET /x/other", {}, false, "forms", 403, "auth.tokenScope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Headless = c.headless;
    TestServer ts(cfg);
    ts.server().handle(
        c.pattern, accessRead, [](http::Response& w, http::Request&) { w.setStatus(200); },
        c.flags);
    const std::string path = c.pattern.substr(c.pattern.find(' ') + 1);
    const auto got = ts.get(path, {{"Authorization", "Bearer " + ts.token(false, c.scope)}});
    EXPECT_EQ(got.status, c.wantStatus);
    EXPECT_EQ(testing::codeOf(got), c.wantCode);
  }
}

TEST(Authenticate, AdminBaseRecordsSignedInUsersOnly) {
  TestServer ts;
  const std::string cookie = "vl_session=" + ts.session();
  EXPECT_EQ(ts.server().flowBase(nullptr), "");
  // A refused request of a user still records its base.
  http::Call post;
  post.method = "POST";
  post.target = "/api/v1/forms";
  post.headers = {{"Cookie", cookie}, {"Host", "admin.example:8443"}};
  post.remoteIP = "10.0.0.5";
  post.headers.push_back({"X-Forwarded-Proto", "https"});
  EXPECT_EQ(ts.call(post).status, 403);
  EXPECT_EQ(ts.server().adminBase.load(), "https://admin.example:8443");
  // A token never does.
  ts.get("/api/v1/version",
         {{"Authorization", "Bearer " + ts.token(true)}, {"Host", "other.example"}});
  EXPECT_EQ(ts.server().adminBase.load(), "https://admin.example:8443");
  EXPECT_EQ(ts.server().flowBase(nullptr), "https://admin.example:8443");

  Config cfg;
  cfg.PublicURL = "https://forms.example";
  TestServer withURL(cfg);
  EXPECT_EQ(withURL.server().flowBase(nullptr), "https://forms.example");
}

TEST(Principal, NamesTheCaller) {
  TestServer ts;
  const auto token = ts.store().CreateAPIToken("CI", true, "", 0);
  const std::int64_t uid = ts.user();
  const std::string sessionCookie = "vl_session=" + ts.store().CreateSession(uid);

  struct Seen {
    bool any = false;
    std::string author;
    Reader reader;
    std::string flowBase;
  };
  Seen seen;
  ts.server().handle("GET /test/who", accessPublic, [&](http::Response& w, http::Request& r) {
    seen = {principalFrom(r) != nullptr, author(r), readerOf(r), ts.server().flowBase(&r)};
    w.setStatus(204);
  });
  // Registered on the mux itself, past the wrapper that identifies callers: the same valid cookie
  // leaves no principal, an empty author and an empty reader key.
  ts.server().mux.handle("GET /test/bare", [&](http::Response& w, http::Request& r) {
    seen = {principalFrom(r) != nullptr, author(r), readerOf(r), ts.server().flowBase(&r)};
    w.setStatus(204);
  });

  ts.get("/test/who", {{"Authorization", "Bearer " + token.secret}, {"Host", "h"}});
  EXPECT_TRUE(seen.any);
  EXPECT_EQ(seen.author, "Token \u201ECI\u201C");
  // The prefixes "t:" and "u:" keep a token and a user with the same id number apart as readers.
  EXPECT_EQ(seen.reader.key, "t:" + std::to_string(token.token.ID));
  EXPECT_EQ(seen.reader.createdAt, token.token.CreatedAt);
  EXPECT_EQ(seen.flowBase, "http://h");

  ts.get("/test/who", {{"Cookie", sessionCookie}});
  EXPECT_EQ(seen.author, ts.store().GetUser(uid).Username);
  EXPECT_EQ(seen.reader.key, "u:" + std::to_string(uid));

  ts.get("/test/bare", {{"Cookie", sessionCookie}});
  EXPECT_FALSE(seen.any);
  EXPECT_EQ(seen.author, "");
  EXPECT_EQ(seen.reader.key, "");

  ts.get("/test/who", {{"Authorization", "Bearer unknown"}});
  EXPECT_FALSE(seen.any);
}

}  // namespace
}  // namespace velmora::server
