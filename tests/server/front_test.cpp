// The security headers of the request front, chosen by path, and the admin
// content security policy built from the tree's inline scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "assets/tree.hpp"
#include "server/front.hpp"
#include "server/server_testing.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velmora::server {
namespace {

using testing::TestServer;

constexpr std::string_view kStrict = "strict-origin-when-cross-origin";

TEST(Front, HeadersByPath) {
  TestServer ts;
  const std::string admin = ts.server().csp;
  struct Case {
    std::string target;
    std::string_view policy;  // "" for none
    std::string_view frame;
    std::string_view referrer;
    bool noStore;
  };
  const Case cases[] = {
      {"/api/v1/forms", "", "", kStrict, true},
      {"/api/v1/public/polls/tok", "", "", "no-referrer", true},
      {"/api/v1/public/votes/v_x", "", "", "no-referrer", true},
      {"/api/v1/public/bookings/b_x", "", "", "no-referrer", true},
      {"/f/k", kFormPagePolicy, "", kStrict, false},
      {"/b/b_x", kFormPagePolicy, "", "no-referrer", false},
      {"/b/page", kFormPagePolicy, "", kStrict, false},
      {"/p/t", kPollPagePolicy, "", "no-referrer", false},
      {"/cal/x.ics", admin, "DENY", "no-referrer", false},
      {"/", admin, "DENY", kStrict, false},
      {"/healthz", admin, "DENY", kStrict, false},
      {"/embed.js", admin, "DENY", kStrict, false},
      // The MCP endpoint marks its own answers.
      {"/mcp", admin, "DENY", kStrict, true},
      {"/api", admin, "DENY", kStrict, false},
      {"/F/k", admin, "DENY", kStrict, false},
      // The tests look at the decoded path.
      {"/%66/k", kFormPagePolicy, "", kStrict, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = ts.get(c.target);
    const auto& h = got.headers;
    EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(h.get("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(h.get("Permissions-Policy"),
              "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
    EXPECT_EQ(h.get("Referrer-Policy"), c.referrer);
    EXPECT_EQ(h.values("Referrer-Policy").size(), 1u);
    EXPECT_EQ(h.get("Content-Security-Policy"), c.policy);
    EXPECT_EQ(h.get("X-Frame-Options"), c.frame);
    EXPECT_EQ(h.get("Cache-Control") == "no-store", c.noStore);
    EXPECT_FALSE(h.has("Strict-Transport-Security"));
  }
}

TEST(Front, StrictTransportSecurityOnlyOnSecureRequests) {
  TestServer ts;
  struct Case {
    std::string peer;
    std::string proto;
    bool want;
  };
  const Case cases[] = {
      {"198.51.100.1", "https", false},  // a public peer is not believed
      {"10.0.0.5", "https", true},       // a private peer is a trusted proxy by default
      {"10.0.0.5", "", false},
      {"127.0.0.1", "http", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer + " " + c.proto);
    http::Call call;
    call.target = "/healthz";
    call.remoteIP = c.peer;
    if (!c.proto.empty()) call.headers.push_back({"X-Forwarded-Proto", c.proto});
    const auto got = ts.call(call);
    EXPECT_EQ(got.headers.get("Strict-Transport-Security"), c.want ? "max-age=31536000" : "");
  }
}

TEST(Front, HandlersMayReplaceTheHeaders) {
  // The front sets its headers before dispatch: the plain 404 of the admin
  // fall-back keeps them, a handler's own value wins.
  TestServer ts;
  const auto got = ts.get("/nowhere");
  EXPECT_EQ(got.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(got.headers.values("X-Content-Type-Options").size(), 1u);
}

std::string hashSource(std::string_view script) {
  return "'sha256-" + util::base64Std(util::sha256(script)) + "'";
}

std::string policyWith(std::string_view scripts) {
  return "default-src 'self'; script-src " + std::string(scripts) +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'none'";
}

TEST(BuildCSP, InlineScripts) {
  struct Case {
    std::string name;
    std::string index;  // "" : no index.html in the tree
    std::string wantScripts;
  };
  const Case cases[] = {
      {"no index", "", "'self'"},
      {"one script", "<head><script>a()</script></head>", "'self' " + hashSource("a()")},
      {"line endings normalised", "<script>a\r\nb\rc</script>", "'self' " + hashSource("a\nb\nc")},
      {"across lines, twice alike", "<script>\nx\n</script><p></p><script>\nx\n</script>",
       "'self' " + hashSource("\nx\n") + " " + hashSource("\nx\n")},
      {"attributes and capitals are skipped",
       "<script type=\"module\">a</script><SCRIPT>b</SCRIPT><script src=x></script>", "'self'"},
      {"empty script", "<script></script>", "'self' " + hashSource("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<assets::File> files = {{"other.html", "<script>z</script>"}};
    if (!c.index.empty()) files.push_back({"index.html", c.index});
    const assets::Tree tree(files);
    EXPECT_EQ(buildCSP(&tree), policyWith(c.wantScripts));
  }
  EXPECT_EQ(buildCSP(nullptr), policyWith("'self'"));
}

// The shipped page has one inline script, which starts the first view's reads
// and applies the stored colour theme. It is allowed by its hash, and nothing
// else is.
TEST(BuildCSP, ShippedAdminPageHashesItsInlineScripts) {
  const auto index = assets::dist().find("index.html");
  if (!index) GTEST_SKIP() << "no web build";
  const std::string_view page(index->data(), index->size());
  std::string want = "'self'";
  constexpr std::string_view open = "<script>", close = "</script>";
  for (auto at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    at += open.size();
    const auto end = page.find(close, at);
    ASSERT_NE(end, std::string_view::npos) << page;
    want += " " + hashSource(page.substr(at, end - at));
  }
  EXPECT_EQ(std::count(want.begin(), want.end(), ' '), 1) << page;
  EXPECT_EQ(buildCSP(&assets::dist()), policyWith(want));
}

}  // namespace
}  // namespace velmora::server
