// Serving the admin application from its file tree: files, the page for
// every other path, the year-long cache of assets, and headless mode.
#include <gtest/gtest.h>

#include "assets/tree.hpp"
#include "server/server_testing.hpp"

namespace velmora::server {
namespace {

using testing::TestServer;

// The page must stay at index 0, since the table test reads its expected body from there. The last
// two entries have no usable extension and show how the content type is then chosen.
const assets::File kFiles[] = {
    {"index.html", "<!doctype html><script>t()</script><div id=app></div>"},
    {"form.html", "<html>form</html>"},
    {"assets/app-abcdefgh.js", "console.log(1)"},
    {"assets/app-abcdefgh.css", "body{}"},
    {".gitkeep", ""},
    {"blob", "\x01\x02\x03"},
};

// The configuration keeps a pointer to the tree, so the tree must outlive the server. The tests
// declare it first, which makes it the last to be destroyed.
Config withTree(const assets::Tree& tree) {
  Config cfg;
  cfg.AdminFS = &tree;
  return cfg;
}

TEST(Admin, Table) {
  const assets::Tree tree(kFiles);
  TestServer ts(withTree(tree));
  const std::string page(kFiles[0].data);
  // 31536000 seconds are 365 days. Such a long life suits names like app-abcdefgh.js, which change
  // along with their content.
  constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
  struct Case {
    std::string method, target;
    int status;
    std::string type, cache, body, location;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const std::string notFound = "404 page not found\n";
  // Unknown paths get the page with status 200 whatever the method, so that the application can
  // route them itself. Paths under /assets/ are the exception: a missing script must be a 404, not
  // HTML. The redirect's relative "assets/" resolves against /assets to /assets/.
  const Case cases[] = {
      {"GET", "/", 200, html, "no-store", page, ""},
      {"GET", "/index.html", 200, html, "no-store", page, ""},
      {"GET", "/settings/users?x=1", 200, html, "no-store", page, ""},
      {"GET", "/a/b/", 200, html, "no-store", page, ""},
      {"POST", "/x", 200, html, "no-store", page, ""},
      {"PUT", "/f/abc", 200, html, "no-store", page, ""},
      {"GET", "/mcp/x", 200, html, "no-store", page, ""},
      {"GET", "/assets/app-abcdefgh.js", 200, "text/javascript; charset=utf-8",
       std::string(kImmutable), "console.log(1)", ""},
      {"GET", "/assets/app-abcdefgh.css", 200, "text/css; charset=utf-8", std::string(kImmutable),
       "body{}", ""},
      {"GET", "/assets/missing.js", 404, plain, "", notFound, ""},
      {"GET", "/assets/", 404, plain, "", notFound, ""},
      {"GET", "/assets", 301, "", "", "", "assets/"},
      {"GET", "/form.html", 200, html, "", "<html>form</html>", ""},
      {"GET", "/.gitkeep", 200, plain, "", "", ""},
      {"GET", "/blob", 200, "application/octet-stream", "", "\x01\x02\x03", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::Call call;
    call.method = c.method;
    call.target = c.target;
    const auto got = ts.call(call);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers.get("Content-Type"), c.type);
    EXPECT_EQ(got.headers.get("Cache-Control"), c.cache);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.get("Location"), c.location);
  }
}

TEST(Admin, ByteRanges) {
  const assets::Tree tree(kFiles);
  TestServer ts(withTree(tree));
  // Both ends of a range count, so 0-6 is seven of the 14 bytes. A range of -3 means the last
  // three, and a start at 20 lies past the end and gives 416.
  auto got = ts.get("/assets/app-abcdefgh.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.body, "console");
  EXPECT_EQ(got.headers.get("Content-Range"), "bytes 0-6/14");
  got = ts.get("/assets/app-abcdefgh.js", {{"Range", "bytes=-3"}});
  EXPECT_EQ(got.body, "(1)");
  got = ts.get("/assets/app-abcdefgh.js", {{"Range", "bytes=20-"}});
  EXPECT_EQ(got.status, 416);
}

TEST(Admin, Headless) {
  const assets::Tree tree(kFiles);
  Config cfg = withTree(tree);
  // Headless mode turns off the pages, including form.html, but keeps the files under /assets/
  // with their long cache life.
  cfg.Headless = true;
  TestServer ts(cfg);
  EXPECT_EQ(ts.get("/").status, 404);
  EXPECT_EQ(ts.get("/").body, "404 page not found\n");
  EXPECT_EQ(ts.get("/form.html").status, 404);
  const auto asset = ts.get("/assets/app-abcdefgh.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
}

TEST(Admin, WithoutIndexOrTree) {
  // A tree without index.html has no page to fall back on, so / is a 404, while its assets are
  // still served.
  const assets::File noIndex[] = {{"assets/a-12345678.js", "x"}};
  const assets::Tree tree(noIndex);
  TestServer ts(withTree(tree));
  EXPECT_EQ(ts.get("/").status, 404);
  EXPECT_EQ(ts.get("/assets/a-12345678.js").status, 200);

  // With no tree configured, any path ends in the same plain 404.
  TestServer bare;
  const auto got = bare.get("/anything");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "404 page not found\n");
  EXPECT_EQ(got.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace velmora::server
