/*
 * Checks which pattern a router picks for a method and path, which targets it redirects, and which
 * patterns it refuses to register. The fixture fills one router with handlers that write their own
 * pattern and path values, so a response body names the route taken. Requests run through the
 * in-process dispatcher and come back as recorded answers, with no socket involved. The plain
 * tests build their own routers, since they depend on exactly which patterns were registered
 * before.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/inprocess.hpp"

namespace velmora::http {
namespace {

// A router over a slice of the real route table. Each handler answers with
// its pattern, then the path values it was asked for.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second member lists the values a handler prints, which may be fewer than the wildcards
    // in its pattern: the /dl/ row prints id but not name.
    const std::pair<const char*, std::vector<std::string>> rows[] = {
        {"GET /healthz", {}},
        {"GET /api/v1/version", {}},
        {"GET /api/v1/forms", {}},
        {"POST /api/v1/forms", {}},
        {"GET /api/v1/forms/{id}", {"id"}},
        {"GET /api/v1/forms/{id}/versions/{version}", {"id", "version"}},
        {"GET /api/v1/polls/deletions", {}},
        {"GET /api/v1/polls/{id}", {"id"}},
        {"GET /api/v1/booking-pages/embed", {}},
        {"GET /api/v1/booking-pages/deletions", {}},
        {"GET /api/v1/booking-pages/{id}", {"id"}},
        {"GET /img/{id}", {"id"}},
        {"GET /dl/{id}/{name}", {"id"}},
        {"GET /fields/{file}", {"file"}},
        {"GET /fields/preview/{file}", {"file"}},
        {"GET /f/{key}", {"key"}},
        {"GET /a/{x}/c", {"x"}},
        {"GET /a/b/d", {}},
        {"GET /s/{x}", {"x"}},
        {"GET /s/", {}},
        {"/api/", {}},
        {"/mcp", {}},
        {"/", {}},
    };
    for (const auto& [pattern, names] : rows) {
      // The pattern and names are captured by copy because rows ends with SetUp, while the
      // handlers run later from the test bodies.
      mux.handle(pattern, [p = std::string(pattern), names](Response& res, Request& req) {
        res.write(p);
        for (const auto& n : names) {
          res.write(" ");
          res.write(n);
          res.write("=");
          res.write(req.pathValue(n));
        }
      });
    }
  }

  Recorded call(std::string method, std::string target) {
    Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    return dispatchInProcess([this](Response& res, Request& req) { mux.dispatch(res, req); },
                             std::move(c));
  }

  Router mux;
};

TEST_F(RouterTest, ChoosesOnePattern) {
  struct Case {
    std::string method;
    std::string target;
    std::string want;
  };
  // A pattern that doesn't fit the method is passed over for a wider one: DELETE /api/v1/version
  // ends at "/api/", which names no method. A pattern without a trailing slash covers just its own
  // path, so /mcp/x goes to "/". For /a/b/c the literal b leads only to d, so the search goes back
  // and takes b as {x}, then matches c.
  const Case cases[] = {
      {"GET", "/healthz", "GET /healthz"},
      // Literal segments win over wildcards.
      {"GET", "/api/v1/polls/deletions", "GET /api/v1/polls/deletions"},
      {"GET", "/api/v1/polls/12", "GET /api/v1/polls/{id} id=12"},
      {"GET", "/api/v1/booking-pages/embed", "GET /api/v1/booking-pages/embed"},
      {"GET", "/api/v1/booking-pages/deletions", "GET /api/v1/booking-pages/deletions"},
      {"GET", "/api/v1/booking-pages/3", "GET /api/v1/booking-pages/{id} id=3"},
      {"GET", "/fields/preview/x.js", "GET /fields/preview/{file} file=x.js"},
      {"GET", "/fields/x.js", "GET /fields/{file} file=x.js"},
      {"GET", "/api/v1/forms/4/versions/2",
       "GET /api/v1/forms/{id}/versions/{version} id=4 version=2"},
      // Paths that exist only under other methods, or not at all.
      {"DELETE", "/api/v1/version", "/api/"},
      {"GET", "/api/v1/images/5", "/api/"},
      {"OPTIONS", "/api/v1/forms", "/api/"},
      {"POST", "/api/v1/forms", "POST /api/v1/forms"},
      // A wildcard never takes the empty segment after a trailing "/".
      {"GET", "/api/v1/forms/", "/api/"},
      {"GET", "/api/", "/api/"},
      {"GET", "/api/v2/forms", "/api/"},
      {"GET", "/mcp", "/mcp"},
      {"POST", "/mcp", "/mcp"},
      {"DELETE", "/mcp", "/mcp"},
      {"GET", "/mcp/x", "/"},
      {"PUT", "/f/abc", "/"},
      {"POST", "/", "/"},
      {"GET", "/", "/"},
      {"GET", "/dl/12/report.pdf", "GET /dl/{id}/{name} id=12"},
      {"GET", "/dl/12/anything", "GET /dl/{id}/{name} id=12"},
      // Depth first: the literal branch fails deeper, the wildcard takes it.
      {"GET", "/a/b/c", "GET /a/{x}/c x=b"},
      {"GET", "/a/b/d", "GET /a/b/d"},
      {"GET", "/s/y", "GET /s/{x} x=y"},
      {"GET", "/s/y/z", "GET /s/"},
      {"GET", "/s/", "GET /s/"},
      // Segments are decoded before comparing; an encoded "/" stays inside.
      {"GET", "/api/v1/p%6Flls/deletions", "GET /api/v1/polls/deletions"},
      {"GET", "/f/a%2Fb", "GET /f/{key} key=a/b"},
      {"GET", "/f/%E2%82%AC%20x", "GET /f/{key} key=\xE2\x82\xAC x"},
      {"GET", "/f/bad%zzescape", "GET /f/{key} key=bad%zzescape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Recorded r = call(c.method, c.target);
    // The handlers set no status and "/" catches whatever is left, so a wrong choice would also
    // answer 200. The body comparison is what tells the routes apart.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(RouterTest, Redirects) {
  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  // Two reasons lead to a redirect. A path such as /api lacks the trailing slash of a registered
  // subtree, or the path isn't in clean form, with doubled slashes, dot segments or no leading
  // slash. The query is carried over, as /api?x=1 becomes /api/?x=1, and a final slash survives
  // cleaning. Methods other than GET are redirected too.
  const Case cases[] = {
      {"GET", "/api", "/api/"},
      {"POST", "/api?x=1", "/api/?x=1"},
      {"GET", "/s", "/s/"},
      {"GET", "/api//v1/forms", "/api/v1/forms"},
      {"GET", "/api/v1/x/../forms?q=1", "/api/v1/forms?q=1"},
      {"GET", "/./healthz", "/healthz"},
      {"GET", "/healthz/.", "/healthz"},
      {"GET", "/../../", "/"},
      {"GET", "healthz", "/healthz"},
      {"GET", "/api/v1/forms/./", "/api/v1/forms/"},
      // Browsers read "/\\host" and "//host" as another site.
      {"GET", "/\\evil.com/.", "/%5Cevil.com"},
      {"GET", "/\\evil.com//x", "/%5Cevil.com/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Recorded r = call(c.method, c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.get("Location"), c.location);
  }
}

TEST_F(RouterTest, HeadRunsTheGetHandlerWithoutBody) {
  const Recorded r = call("HEAD", "/healthz");
  EXPECT_EQ(r.status, 200);
  // The same handler writes "GET /healthz" for a GET, so an empty body here means that the text
  // was dropped for HEAD.
  EXPECT_EQ(r.body, "");
  // Without a GET pattern HEAD falls back like any other method.
  EXPECT_EQ(mux.patternFor("HEAD", "/api/v1/version").value_or(""), "GET /api/v1/version");
  EXPECT_EQ(mux.patternFor("HEAD", "/mcp").value_or(""), "/mcp");
}

TEST(Router, RefusesBadOrConflictingPatterns) {
  struct Case {
    std::vector<std::string> earlier;
    std::string pattern;
  };
  // Rows without earlier patterns are refused for their syntax alone, the others for a clash.
  // Wildcard names don't distinguish patterns, so /x/{id} and /x/{name} collide. In the last row
  // both match /t/y/x, yet each also matches paths the other doesn't, such as /t/1/x and /t/y/z,
  // so neither can take precedence.
  const Case cases[] = {
      {{}, ""},
      {{}, "GET"},
      {{}, "get /x"},
      {{}, "GET x"},
      {{}, "GET  /x"},
      {{}, "GET /a//b"},
      {{}, "GET /a/../b"},
      {{}, "GET /{id"},
      {{}, "GET /a{id}"},
      {{}, "GET /{}"},
      {{}, "GET /{1x}"},
      {{}, "GET /{a}/{a}"},
      {{"GET /healthz"}, "GET /healthz"},
      {{"/"}, "/"},
      {{"GET /x/{id}"}, "GET /x/{name}"},
      // Both match /a/x/b and neither is more specific.
      {{"GET /a/{id}/b"}, "GET /a/x/{y}"},
      {{"GET /t/{id}/x"}, "GET /t/y/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Router mux;
    // Registered outside EXPECT_THROW, so an exception from an earlier pattern fails the test
    // instead of passing for the expected refusal.
    for (const auto& e : c.earlier) mux.handle(e, [](Response&, Request&) {});
    EXPECT_THROW(mux.handle(c.pattern, [](Response&, Request&) {}), std::invalid_argument);
  }
}

TEST(Router, AcceptsPatternsOfWhichOneIsMoreSpecific) {
  Router mux;
  // All go into one router, so each is checked against those before it. Overlap is allowed when
  // one pattern is narrower, by path as with /x/new inside /x/{id}, or by method as with "GET /x/"
  // inside "/x/". Wider patterns may come after narrower ones.
  for (const char* p : {"GET /x/{id}", "GET /x/new", "GET /x/", "/x/", "GET /x/{id}/y",
                        "POST /x/{id}", "/", "GET /"}) {
    SCOPED_TRACE(p);
    EXPECT_NO_THROW(mux.handle(p, [](Response&, Request&) {}));
  }
  EXPECT_EQ(mux.patternFor("GET", "/x/new").value_or(""), "GET /x/new");
  // {id} takes a single segment and "GET /x/{id}/y" needs a final y, so the GET subtree is the
  // narrowest match left.
  EXPECT_EQ(mux.patternFor("GET", "/x/7/z").value_or(""), "GET /x/");
  // The GET and POST patterns don't fit PUT. Of the two without a method, "/x/" is narrower than
  // "/".
  EXPECT_EQ(mux.patternFor("PUT", "/x/7").value_or(""), "/x/");
  EXPECT_EQ(mux.patternFor("PUT", "/y").value_or(""), "/");
}

TEST(Router, WithoutFallbackAnswersPlainNotFound) {
  Router mux;
  mux.handle("GET /only", [](Response&, Request&) {});
  Call c;
  c.target = "/other";
  const Recorded r =
      dispatchInProcess([&](Response& res, Request& req) { mux.dispatch(res, req); }, c);
  // No "/" pattern is registered here, so the router itself has to produce the answer.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

}  // namespace
}  // namespace velmora::http
