// The example data through the setup route: the installer's token, the
// in-process road, what a fresh instance holds afterwards and a second run.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "seed/client.hpp"
#include "seed/design.hpp"
#include "server/example/example.hpp"
#include "server_testing.hpp"

namespace velmora::server {
namespace {

using testing::bodyJSON;
using testing::TestServer;
namespace bj = boost::json;

constexpr std::string_view kDemoName = "Demo setup";

http::Recorded setup(TestServer& ts, bool demo = true) {
  http::Call c;
  c.method = "POST";
  c.target = "/api/v1/auth/setup";
  c.headers = {{"Content-Type", "application/json"}, {"Host", "example.test"}};
  c.body =
      bj::serialize(bj::object{{"username", "admin"}, {"password", "password1"}, {"demo", demo}});
  return ts.call(std::move(c));
}

// The installer's road into this test's server, under `token`.
seed::Client clientOf(TestServer& ts, const std::string& token, std::string& lines) {
  loopback road{[&ts](http::Response& w, http::Request& r) { ts.server().ServeHTTP(w, r); }, token};
  return seed::Client(
      "http://example.test",
      [road = std::move(road)](http::Call call) { return road.RoundTrip(std::move(call)); },
      [&lines](std::string_view line) { lines += line; });
}

int demoTokens(store::Store& st) {
  int n = 0;
  for (const auto& t : st.ListAPITokens()) n += t.Name == kDemoName ? 1 : 0;
  return n;
}

// A listing of the instance, read with a token of its own.
bj::array list(TestServer& ts, const std::string& token, const std::string& path) {
  const auto r = ts.get("/api/v1" + path, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  const bj::value v = bodyJSON(r);
  return v.is_array() ? v.as_array() : bj::array{};
}

std::set<std::string> names(const bj::array& items, std::string_view key) {
  std::set<std::string> out;
  for (const auto& i : items) out.insert(std::string(i.at(key).as_string()));
  return out;
}

TEST(ExampleData, SetupFillsAFreshInstance) {
  TestServer ts;
  const auto r = setup(ts);
  ASSERT_EQ(r.status, 200) << r.body;
  const bj::value body = bodyJSON(r);
  EXPECT_EQ(body.at("demo"), true);
  EXPECT_EQ(body.at("user").at("username"), "admin");
  EXPECT_NE(r.headers.get("Set-Cookie").find("vl_session="), std::string_view::npos);
  EXPECT_EQ(demoTokens(ts.store()), 0);

  const std::string token = ts.token(true);
  const bj::array fonts = list(ts, token, "/fonts");
  EXPECT_EQ(fonts.size(), 2u);
  std::set<std::int64_t> weights;
  for (const auto& f : fonts) {
    EXPECT_EQ(f.at("family"), "Atkinson Hyperlegible");
    weights.insert(f.at("weight").to_number<std::int64_t>());
  }
  EXPECT_EQ(weights, (std::set<std::int64_t>{400, 700}));
  EXPECT_EQ(names(list(ts, token, "/field-types"), "key"),
            (std::set<std::string>{"weekdays", "calendar-sheet"}));
  EXPECT_EQ(names(list(ts, token, "/flow-nodes"), "key"), (std::set<std::string>{"lead-score"}));

  // The file library: three folders, seven images and one locked PDF, and
  // the one unused image outside every folder.
  EXPECT_EQ(list(ts, token, "/image-folders").size(), 3u);
  const bj::array files = list(ts, token, "/images");
  ASSERT_EQ(files.size(), 8u);
  int pngs = 0;
  for (const auto& f : files) {
    const std::string_view type = f.at("type").as_string();
    if (type == "image/png") ++pngs;
    if (type == "application/pdf") {
      EXPECT_EQ(f.at("locked"), true);
    }
    if (f.at("name") == "unused-sample.png") {
      EXPECT_EQ(f.at("folder_id").to_number<std::int64_t>(), 0);
    }
  }
  EXPECT_EQ(pngs, 7);

  // The themes, with the example font and the library's images by id.
  std::map<std::string, std::int64_t> imageIDs;
  for (const auto& f : files)
    imageIDs[std::string(f.at("name").as_string())] = f.at("id").as_int64();
  std::map<std::string, bj::object> themes;
  for (const auto& t : list(ts, token, "/themes")) {
    themes[std::string(t.at("name").as_string())] = t.at("settings").as_object();
  }
  ASSERT_EQ(themes.size(), 3u);
  EXPECT_EQ(themes["Bakery warm"].at("font"), "custom:Atkinson Hyperlegible");
  EXPECT_EQ(themes["Night"].at("font"), "geometric");
  EXPECT_EQ(themes["Landscape"].at("page_image"), imageIDs.at("bg-landscape.png"));
  EXPECT_EQ(themes["Landscape"].at("bg_image"), imageIDs.at("bg-paper.png"));
}

TEST(ExampleData, ASecondRunCreatesNothing) {
  TestServer ts;
  ASSERT_EQ(setup(ts).status, 200);
  const std::string admin = ts.token(true);
  const auto before =
      std::pair(list(ts, admin, "/fonts").size(), list(ts, admin, "/field-types").size());
  std::string lines;
  seed::Client c = clientOf(ts, admin, lines);
  seed::seedFonts(c, {});
  seed::seedFieldTypes(c);
  seed::seedNodes(c);
  EXPECT_EQ(lines,
            "  fonts        0 uploaded, Atkinson Hyperlegible exists\n"
            "  field types  0 created, 2 existing\n"
            "  custom nodes 0 created, 1 existing\n");
  EXPECT_EQ(before,
            std::pair(list(ts, admin, "/fonts").size(), list(ts, admin, "/field-types").size()));
}

TEST(ExampleData, ATakenTagFailsTheSetupButKeepsTheAccount) {
  TestServer ts;
  const std::string token = ts.token(true);
  http::Call c;
  c.method = "POST";
  c.target = "/api/v1/field-types";
  c.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  c.body =
      R"({"key":"other","name":"Other","tag":"vl-weekdays","value_type":"text",)"
      R"("source":"editor","code":"customElements.define('vl-weekdays', class extends HTMLElement {});"})";
  ASSERT_EQ(ts.call(c).status, 201) << ts.call(c).body;

  const auto r = setup(ts);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(testing::codeOf(r), "setup.demoFailed");
  const std::string msg(bodyJSON(r).at("error").as_string());
  EXPECT_TRUE(
      msg.starts_with("the account was created, but the example data could not be added: "
                      "example data: POST /field-types: 409"))
      << msg;
  EXPECT_EQ(demoTokens(ts.store()), 0);

  // The account signs in.
  http::Call login;
  login.method = "POST";
  login.target = "/api/v1/auth/login";
  login.headers = {{"Content-Type", "application/json"}};
  login.body = R"({"username":"admin","password":"password1"})";
  EXPECT_EQ(ts.call(login).status, 200);
}

TEST(ExampleData, LoopbackServesAsTheInstallerFromLocalhost) {
  std::string seen;
  const loopback road{[&](http::Response& w, http::Request& r) {
                        seen = fmt::format("{}:{} {} [{}]", r.remoteIP(), r.remotePort(),
                                           r.headers().get("Authorization"), r.readAll());
                        w.write("no status set");
                      },
                      "vl_installer"};
  http::Call c;
  c.target = "/api/v1/fonts";
  c.headers = {{"Authorization", "Bearer caller"}};
  c.remoteIP = "203.0.113.9";
  const auto r = road.RoundTrip(c);
  EXPECT_EQ(seen, "127.0.0.1:1 Bearer vl_installer []");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "no status set");
}

TEST(ExampleData, StaleInstallerTokensGoAtStart) {
  std::int64_t other = 0;
  TestServer ts(Config{}, [&](store::Store& st) {
    st.CreateAPIToken(kDemoName, true, "remote", 0);
    st.CreateAPIToken(kDemoName, true, "remote", 0);
    other = st.CreateAPIToken(kDemoName, true, "", 0).token.ID;
    st.CreateAPIToken("Deploy", true, "remote", 0);
  });
  std::set<std::int64_t> left;
  for (const auto& t : ts.store().ListAPITokens()) left.insert(t.ID);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(other));
}

TEST(ExampleData, LeadScoreNodeSortsHotAndCold) {
  TestServer ts;
  ASSERT_EQ(setup(ts).status, 200);
  const std::string token = ts.token(true);
  const bj::array nodes = list(ts, token, "/flow-nodes");
  ASSERT_EQ(nodes.size(), 1u);
  const std::string id = std::to_string(nodes[0].at("id").to_number<std::int64_t>());
  const bj::value node =
      bodyJSON(ts.get("/api/v1/flow-nodes/" + id, {{"Authorization", "Bearer " + token}}));
  struct Case {
    const char* data;
    int threshold;
    int score;
    std::size_t output;
  };
  const Case cases[] = {
      {R"({"budget":4500,"client_type":"business","interests":["seo","ads"]})", 50, 95, 0},
      {R"({"budget":4500,"client_type":"business","interests":["seo","ads"]})", 60, 95, 0},
      {R"({"budget":600,"client_type":"private","interests":["seo"]})", 50, 16, 1},
  };
  for (const Case& k : cases) {
    bj::object body{{"node", node},
                    {"params", {{"threshold", k.threshold}, {"note", "n"}}},
                    {"msg", {{"payload", {{"data", bj::parse(k.data)}}}}}};
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/flow-nodes/test";
    c.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    c.body = bj::serialize(body);
    const auto r = ts.call(c);
    ASSERT_EQ(r.status, 200) << r.body;
    const bj::value v = bodyJSON(r);
    ASSERT_EQ(v.at("status"), "ok") << r.body;
    const bj::array& outs = v.at("outputs").as_array();
    ASSERT_EQ(outs.size(), 2u);
    const std::string sent(outs[k.output].as_string());
    EXPECT_NE(sent.find("\"score\":" + std::to_string(k.score)), std::string::npos) << sent;
    EXPECT_EQ(outs[1 - k.output].as_string(), "") << k.data;
  }
}

TEST(ExampleData, WorkflowsOnceTheFormsExist) {
  TestServer ts;
  ASSERT_EQ(setup(ts).status, 200);
  const std::string token = ts.token(true);
  for (const char* key : {"contact", "lead-seo", "application"}) {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/forms";
    c.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    c.body = bj::serialize(bj::object{{"name", key}, {"key", key}});
    ASSERT_EQ(ts.call(c).status, 201);
  }
  std::string lines;
  seed::Client client = clientOf(ts, token, lines);
  seed::seedWorkflows(client);
  seed::seedWorkflows(client);
  EXPECT_EQ(lines,
            "  workflows    10 created, 0 existing\n  workflows    0 created, 10 existing\n");
  const bj::array flows = list(ts, token, "/flows");
  ASSERT_EQ(flows.size(), 10u);
  for (const auto& f : flows) EXPECT_EQ(f.at("enabled"), true) << f.at("name");
}

}  // namespace
}  // namespace velmora::server
