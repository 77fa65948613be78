// The hosted form page and the embed script: the built files with the
// headers that keep the page out of caches and foreign frames and let any
// website load the script, the published form's name written into the page,
// and the plain 404 without them.
#include <gtest/gtest.h>

#include "assets/tree.hpp"
#include "server/front.hpp"
#include "server/server_testing.hpp"
#include "unpack.hpp"

namespace velmora::server {
namespace {

using testing::TestServer;

// The config keeps only the tree's address, so the tree must outlive the server built from it. The
// tests that make their own tree therefore declare it before the TestServer.
Config withTree(const assets::Tree& tree) {
  Config cfg;
  cfg.AdminFS = &tree;
  return cfg;
}

TEST(Hosted, PageForEveryKey) {
  TestServer ts(withTree(assets::dist()));
  const auto page = assets::dist().find("form.html");
  ASSERT_TRUE(page.has_value());
  // The store holds no forms here, so the built page must come back byte for byte whatever the
  // key: an unknown one, one with a query string, or a percent-encoded "ä".
  for (const std::string target : {"/f/anything", "/f/no-such-form?utm_source=x", "/f/%C3%A4"}) {
    SCOPED_TRACE(target);
    const auto got = ts.get(target);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, *page);
    EXPECT_EQ(got.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(got.headers.get("Cache-Control"), "no-store");
    // This header comes with the page itself. The front sets no X-Frame-Options for /f/ paths, as
    // the cases in front_test.cpp show for a server without a tree.
    EXPECT_EQ(got.headers.get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(got.headers.get("Content-Security-Policy"), kFormPagePolicy);
  }
  http::Call head;
  head.method = "HEAD";
  head.target = "/f/k";
  const auto got = ts.call(head);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("X-Frame-Options"), "SAMEORIGIN");
}

TEST(Hosted, PageNamesAPublishedForm) {
  // A tiny page of its own lets the test spell out the whole expected body. It has the two places
  // the name goes: the title, and the spot before the main element.
  const assets::File tree[] = {
      {"form.html",
       "<html><head><title>Form</title></head><body><main id=\"form\"></main></body></html>"}};
  const assets::Tree files(tree);
  TestServer ts(withTree(files));
  const std::string def =
      R"({"steps":[{"id":"s1","fields":[{"id":"f1","key":"a","type":"text"}]}]})";
  // The name holds the five characters that HTML escaping must replace: ampersand, apostrophe,
  // both angle brackets and the double quote.
  const auto published =
      ts.store().CreateForm("tea", R"(Tom & Jerry's <b>"Tea"</b>)", def, "admin");
  ts.store().PublishForm(published.ID, def, published.DraftUpdatedAt, "admin");
  // This one is created but not published, which gives the /f/draft case below.
  ts.store().CreateForm("draft", "Only a draft", def, "admin");

  // Both quote characters are expected in numeric form, &#39; and &#34;, not as named entities.
  const std::string named = R"(Tom &amp; Jerry&#39;s &lt;b&gt;&#34;Tea&#34;&lt;/b&gt;)";
  EXPECT_EQ(ts.get("/f/tea").body, "<html><head><title>" + named +
                                       "</title></head><body><header class=\"vl-page-head\"><h1>" +
                                       named +
                                       "</h1></header>\n<main id=\"form\"></main></body></html>");
  // A form that visitors cannot open keeps the page as built.
  for (const std::string target : {"/f/draft", "/f/nothing"}) {
    SCOPED_TRACE(target);
    // A draft and an unknown key give the same bytes, so the answer does not reveal that a draft
    // exists.
    EXPECT_EQ(ts.get(target).body, std::string(tree[0].data));
  }
}

TEST(Hosted, PageLoadsItsScriptFromTheTree) {
  // The page must not carry inline script: its policy allows none.
  const std::string page(*assets::dist().find("form.html"));
  // Only a tag without attributes matches, so the page's own script tag with its src does not trip
  // this.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  const auto src = page.find("src=\"/assets/");
  ASSERT_NE(src, std::string::npos);
  // Skips the five characters of src=" so that the name starts at the slash of /assets/ and runs
  // to the closing quote.
  const auto start = src + 5;
  const std::string name = page.substr(start, page.find('"', start) - start);
  TestServer ts(withTree(assets::dist()));
  EXPECT_EQ(ts.get(name).status, 200);
}

TEST(Hosted, EmbedScript) {
  TestServer ts(withTree(assets::dist()));
  const auto script = assets::dist().find("embed.js");
  ASSERT_TRUE(script.has_value());
  const auto got = ts.get("/embed.js");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, *script);
  EXPECT_EQ(got.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(got.headers.get("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(got.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(got.headers.get("X-Content-Type-Options"), "nosniff");
  // Vary is expected on the plain answer too: a shared cache must not hand a compressed copy to a
  // client that cannot unpack it.
  EXPECT_EQ(got.headers.get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(got.headers.has("Content-Encoding"));

  // The script leaves in its stored compressed form where the client takes
  // one, unpacking to the very same bytes, with the same headers.
  for (const auto& [accept, coding] :
       {std::pair{"gzip, deflate, br", "br"}, std::pair{"gzip", "gzip"}}) {
    SCOPED_TRACE(accept);
    const auto packed = ts.get("/embed.js", {{"Accept-Encoding", accept}});
    EXPECT_EQ(packed.status, 200);
    EXPECT_EQ(packed.headers.get("Content-Encoding"), coding);
    EXPECT_EQ(packed.headers.get("Vary"), "Accept-Encoding");
    // The length counts the packed bytes that are sent, not those of the unpacked script.
    EXPECT_EQ(packed.headers.get("Content-Length"), std::to_string(packed.body.size()));
    EXPECT_LT(packed.body.size(), script->size() / 2);
    // The coding is a plain char pointer, so it is wrapped in a string_view to compare the text
    // and not the addresses.
    const std::string body = std::string_view(coding) == "br"
                                 ? velmora::testing::unbrotli(packed.body)
                                 : velmora::testing::gunzip(packed.body);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole script twice.
    EXPECT_TRUE(body == *script);
    EXPECT_EQ(packed.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(packed.headers.get("Cache-Control"), "public, max-age=300");
    EXPECT_EQ(packed.headers.get("Access-Control-Allow-Origin"), "*");
  }
}

TEST(Hosted, WithoutTheFiles) {
  const assets::File onlyIndex[] = {{"index.html", "<html>admin</html>"}};
  const assets::Tree tree(onlyIndex);
  // One server has a tree with only the admin page, the other has no tree at all. The first shows
  // that these two paths do not fall back to index.html.
  TestServer partial(withTree(tree));
  TestServer bare;
  for (TestServer* ts : {&partial, &bare}) {
    for (const std::string target : {"/f/k", "/embed.js"}) {
      SCOPED_TRACE(target);
      const auto got = ts->get(target);
      EXPECT_EQ(got.status, 404);
      EXPECT_EQ(got.body, "404 page not found\n");
      EXPECT_EQ(got.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace velmora::server
