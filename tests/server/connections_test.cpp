/*
 * Drives the connection routes with an admin session and checks the answers together with what
 * ends up in the stored "connections" setting. Most tests create a connection through the API
 * first and then work with the id it returns. Product stubs play the remote side: they record the
 * requests they get and can be told to fail, which shows what the server sent and how it passes an
 * error on. The last test skips the routes and calls the request function directly, to see which
 * failures may be retried.
 */
#include <gtest/gtest.h>

#include <regex>

#include "server/auth_fixture.hpp"
#include "server/connections/connections.hpp"
#include "server/product_stub.hpp"
#include "workflows/context.hpp"
#include "workflows/errors.hpp"

namespace velmora::server {
namespace {

using testing::Answer;
using testing::ProductStub;

class ConnectionsTest : public testing::ServerFixture {
 protected:
  // The base set-up has to come first, and `admin` must be filled before a test body runs, because
  // the request helpers below all pass it to browser().
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup();
  }
  Answer create(const boost::json::object& body) {
    return call("POST", "/api/v1/connections", boost::json::serialize(body), browser(admin));
  }
  Answer update(std::string_view id, const boost::json::object& body) {
    return call("PUT", "/api/v1/connections/" + std::string(id), boost::json::serialize(body),
                browser(admin));
  }
  Answer post(const std::string& target) { return call("POST", target, "", browser(admin)); }
  Answer get(const std::string& target) { return call("GET", target, "", browser(admin)); }
  // Uses EXPECT and not ASSERT because a gtest ASSERT returns without a value and does not compile
  // in a function that returns a string. The fixed token "t" is what the stubs later see as
  // "Bearer t".
  std::string made(std::string type, std::string name, std::string url) {
    const auto a = create({{"type", type}, {"name", name}, {"url", url}, {"token", "t"}});
    EXPECT_EQ(a.status, 201) << a.body;
    return std::string(a.json.at("id").as_string());
  }
  std::string admin;
};

TEST_F(ConnectionsTest, CreateNormalisesAndNeverShowsTheToken) {
  auto a = create({{"type", "Pagewell"}, {"name", "CMS"}, {"url", "http://x"}, {"token", "t"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "connection.typeInvalid");

  a = create({{"type", "pagewell"},
              {"name", " CMS "},
              {"url", "HTTP://127.0.0.1:9/base///?q=1#f"},
              {"token", "secret-token"}});
  ASSERT_EQ(a.status, 201) << a.body;
  // `v` refers into `a.json`, so `a` must not be assigned again while `v` is in use.
  const auto& v = a.json.as_object();
  EXPECT_TRUE(std::regex_match(std::string(v.at("id").as_string()), std::regex("c_[0-9a-f]{12}")));
  EXPECT_EQ(v.at("name"), "CMS");
  EXPECT_EQ(v.at("url"), "http://127.0.0.1:9/base");
  EXPECT_EQ(v.at("has_token"), true);
  // Searching the raw body finds the token under whatever key it might appear, which a check of
  // single fields would miss.
  EXPECT_EQ(a.body.find("secret-token"), std::string::npos);
  EXPECT_FALSE(v.contains("token_enc"));
  const std::string stored = st->Setting("connections");
  EXPECT_EQ(stored.find("secret-token"), std::string::npos);
  EXPECT_NE(stored.find("\"token_enc\":\"v1:"), std::string::npos);
  const auto listed = get("/api/v1/connections");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("secret-token"), std::string::npos);
  EXPECT_EQ(listed.body.find("token_enc"), std::string::npos);

  struct Case {
    const char* name;
    boost::json::object body;
    int status;
    const char* code;
  };
  // The first case has another type than the stored connection and still clashes, so names are
  // unique across both products, without regard to case. The stored name is the trimmed "CMS",
  // which "cms" matches.
  const Case cases[] = {
      {"same name in another case",
       {{"type", "tabulo"}, {"name", "cms"}, {"url", "http://y"}, {"token", "t"}},
       409,
       "connection.nameTaken"},
      {"ftp",
       {{"type", "tabulo"}, {"name", "B"}, {"url", "ftp://y"}, {"token", "t"}},
       400,
       "connection.urlInvalid"},
      {"no host",
       {{"type", "tabulo"}, {"name", "B"}, {"url", "http:///x"}, {"token", "t"}},
       400,
       "connection.urlInvalid"},
      {"blank name",
       {{"type", "tabulo"}, {"name", "  "}, {"url", "http://y"}, {"token", "t"}},
       400,
       "common.nameRequired"},
      {"no token",
       {{"type", "tabulo"}, {"name", "B"}, {"url", "http://y"}},
       400,
       "connection.tokenRequired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code);
  }
  // Refused requests must leave nothing behind: the one entry is the connection made at the start.
  EXPECT_EQ(get("/api/v1/connections").json.as_array().size(), 1u);
}

TEST_F(ConnectionsTest, UpdateKeepsTheTokenOnlyForTheSameAddress) {
  const std::string id = made("pagewell", "CMS", "http://127.0.0.1:9/base");
  const std::string before = st->Setting("connections");

  // The address is compared after normalising, so the capital scheme and trailing slash still
  // count as the same place and the token may be left out. The type in the body is ignored, and a
  // connection does not clash with its own name.
  auto a = update(id, {{"type", "tabulo"}, {"name", "cms"}, {"url", "HTTP://127.0.0.1:9/base/"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("type"), "pagewell");
  EXPECT_EQ(a.json.at("name"), "cms");
  EXPECT_EQ(a.json.at("has_token"), true);

  const std::string kept = st->Setting("connections");
  // Leaving the token out differs from sending a blank one. The first body moves the address
  // without a token; the second keeps the address but sends blanks, and is refused as well.
  // Comparing the whole setting shows that neither changed anything.
  for (const auto& body :
       {boost::json::object{{"name", "cms"}, {"url", "http://other"}},
        boost::json::object{
            {"name", "cms"}, {"url", "http://127.0.0.1:9/base"}, {"token", "  "}}}) {
    a = update(id, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "connection.tokenRequired");
    EXPECT_EQ(st->Setting("connections"), kept);
  }
  a = update(id, {{"name", "cms"}, {"url", "http://other"}, {"token", "new"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(before, st->Setting("connections"));

  EXPECT_EQ(update("c_000000000000", {{"name", "x"}, {"url", "http://x"}}).status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/connections/c_000000000000", "", browser(admin)).status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/connections/" + id, "", browser(admin)).status, 204);
  // Deleting the last connection leaves an empty list in the setting, not a missing or empty
  // value.
  EXPECT_EQ(st->Setting("connections"), "[]");
  EXPECT_EQ(get("/api/v1/connections").body, "[]\n");
}

TEST_F(ConnectionsTest, TestAndSchemaAskTheProduct) {
  ProductStub cms("pagewell");
  ProductStub tbu("tabulo");
  // The extra slash is dropped on creation. Were it kept, joining the API path to the address
  // would give a double slash, and the paths compared below would not match.
  const std::string cmsID = made("pagewell", "CMS", cms.url() + "/");
  const std::string tbuID = made("tabulo", "Tables", tbu.url());

  auto a = post("/api/v1/connections/" + cmsID + "/test");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, boost::json::parse(R"({"ok":true,"summary":{"collections":1,"folders":1}})"));
  const auto seen = cms.requests();
  // Two requests in all means that creating the connection did not contact the product; both
  // belong to the test route.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("path"), "/api/v1/collections");
  EXPECT_EQ(seen[1].at("path"), "/api/v1/folders");
  EXPECT_EQ(seen[0].at("authorization"), "Bearer t");
  EXPECT_TRUE(seen[0].at("user_agent").as_string().starts_with("Velmora/"));

  a = get("/api/v1/connections/" + cmsID + "/schema");
  EXPECT_EQ(a.status, 200);
  const auto& coll = a.json.at("collections").as_array().at(0).as_object();
  EXPECT_FALSE(coll.contains("extra"));
  EXPECT_EQ(coll.at("fields").as_array().size(), 2u);
  EXPECT_EQ(a.json.at("folders").as_array().at(0).at("parent_id"), nullptr);

  // A product that will not list its folders still passes, with none.
  tbu.control({{"status", 500}, {"path", "/api/v1/attachment-folders"}});
  a = get("/api/v1/connections/" + tbuID + "/schema");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("folders"), boost::json::array());
  EXPECT_EQ(a.json.at("summary"), boost::json::parse(R"({"sources":1,"tables":1})"));
  EXPECT_EQ(
      a.json.at("tables").as_array().at(0),
      boost::json::parse(
          R"({"id":"t1","name":"people","schema":"public","source":"Main","source_id":"ds1"})"));

  // Without a path the failure applies to whichever request comes next. The test route reports it
  // inside a 200 answer with ok false, while the schema route, which has nothing to return,
  // answers 502. Both carry the same text, led by the connection's name.
  cms.control({{"status", 401}, {"message", "bad"}});
  a = post("/api/v1/connections/" + cmsID + "/test");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, boost::json::parse(R"({"ok":false,"error":"CMS: HTTP 401: bad"})"));
  a = get("/api/v1/connections/" + cmsID + "/schema");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.code(), "connection.unreachable");
  EXPECT_EQ(a.json.at("params").at("error"), "CMS: HTTP 401: bad");

  // Relies on nothing listening on local port 9, so there is no HTTP answer at all. The rest of
  // the message depends on the system, hence the check of its beginning only.
  const std::string gone = made("pagewell", "Gone", "http://127.0.0.1:9");
  a = get("/api/v1/connections/" + gone + "/schema");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.code(), "connection.unreachable");
  a = post("/api/v1/connections/" + gone + "/test");
  EXPECT_EQ(a.json.at("ok"), false);
  EXPECT_TRUE(a.json.at("error").as_string().starts_with("Gone: "));

  a = post("/api/v1/connections/c_000000000000/test");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "connection.notFound");
  EXPECT_EQ(a.json.at("params").at("id"), "c_000000000000");
}

TEST_F(ConnectionsTest, ATokenSealedForAnotherAddressDoesNotOpen) {
  const std::string id = made("tabulo", "Tables", "http://127.0.0.1:9");
  std::string stored = st->Setting("connections");
  // Changes the stored address behind the server's back and leaves the sealed token as it was. The
  // listing still works because it does not need the token; the test route does, and fails when
  // opening it.
  stored.replace(stored.find("127.0.0.1:9"), 11, "127.0.0.1:8");
  st->SetSetting("connections", stored);
  EXPECT_EQ(get("/api/v1/connections").status, 200);
  const auto a = post("/api/v1/connections/" + id + "/test");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "secret.undecryptable");
}

TEST_F(ConnectionsTest, RequestFailuresAreClassedForTheQueue) {
  ProductStub stub("pagewell");
  // Filled by hand with the token in plain text, so neither the store nor the sealing takes part
  // here.
  connection c;
  c.Name = "CMS";
  c.URL = stub.url();
  c.token = "t";
  const workflows::Context ctx;
  struct Case {
    const char* name;
    boost::json::object control;
    bool retryable;
    std::string text;
  };
  const std::string longPage(400, 'x');
  // A refusal that would come back the same, such as 404 or 422, is permanent. 408, 429 and 503
  // may pass with time and are retryable. A redirect is an error too and is not retried.
  const Case cases[] = {
      {"404", {{"status", 404}, {"message", "gone"}}, false, "CMS: HTTP 404: gone"},
      {"422", {{"status", 422}, {"message", "bad"}}, false, "CMS: HTTP 422: bad"},
      {"408", {{"status", 408}, {"message", "slow"}}, true, "CMS: HTTP 408: slow"},
      {"429", {{"status", 429}, {"message", "later"}}, true, "CMS: HTTP 429: later"},
      {"503", {{"status", 503}, {"message", "down"}}, true, "CMS: HTTP 503: down"},
      {"redirect",
       {{"redirect", stub.url() + "/elsewhere"}},
       false,
       "CMS: HTTP 302: redirect not followed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each call replaces the previous setting, so a case does not inherit the failure of the one
    // before.
    stub.control(k.control);
    try {
      srv->connRequest(ctx, c, "GET", "/collections", std::nullopt, "");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), k.text);
      EXPECT_EQ(workflows::IsRetryable(e), k.retryable);
      EXPECT_EQ(workflows::IsPermanent(e), !k.retryable);
    }
  }
  // The redirect was handed back, not followed: the token went nowhere else.
  for (const auto& r : stub.requests()) EXPECT_NE(r.at("path"), "/elsewhere");

  // A body too long is cut without error.
  stub.control({{"big", true}});
  // The limit is 10 MiB, or 10,485,760 bytes. The exact size shows that the body was cut at the
  // limit and not rejected or passed on whole.
  EXPECT_EQ(srv->connRequest(ctx, c, "GET", "/collections", std::nullopt, "").size(),
            10u * 1024 * 1024);

  // Failing to connect is retryable, unlike most of the refusals above, since the product may be
  // back later.
  c.URL = "http://127.0.0.1:9";
  try {
    srv->connRequest(ctx, c, "GET", "/collections", std::nullopt, "");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("CMS: "));
    EXPECT_TRUE(workflows::IsRetryable(e));
  }
}

}  // namespace
}  // namespace velmora::server
