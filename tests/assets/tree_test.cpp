#include "assets/tree.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "unpack.hpp"

namespace velmora::assets {
namespace {

TEST(Tree, Lookups) {
  const File files[] = {
      {"index.html", "<html>"},
      {"assets/app-AbCd_-12.js", "js"},
      {"assets/deep/x.css", "css"},
      {"assetsX", "not the folder"},
      {".gitkeep", ""},
  };
  const Tree tree(files);
  struct Case {
    std::string_view name;
    std::optional<std::string_view> file;
    bool dir;
  };
  const Case cases[] = {
      {"index.html", "<html>", false},
      {".gitkeep", "", false},
      {"assets/app-AbCd_-12.js", "js", false},
      {"assetsX", "not the folder", false},
      {"assets", std::nullopt, true},
      {"assets/deep", std::nullopt, true},
      {"asset", std::nullopt, false},
      {"missing.js", std::nullopt, false},
      {"", std::nullopt, false},
      {"/index.html", std::nullopt, false},
      {"index.html/", std::nullopt, false},
      {"assets/", std::nullopt, false},
      {"./index.html", std::nullopt, false},
      {"assets/../index.html", std::nullopt, false},
      {"assets//app-AbCd_-12.js", std::nullopt, false},
      {"assets/deep/", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree.find(c.name), c.file);
    EXPECT_EQ(tree.isDir(c.name), c.dir);
  }
  EXPECT_EQ(tree.names(),
            (std::vector<std::string_view>{".gitkeep", "assets/app-AbCd_-12.js",
                                           "assets/deep/x.css", "assetsX", "index.html"}));
}

std::string fileOf(const Tree& tree, std::string_view name) {
  auto f = tree.find(name);
  EXPECT_TRUE(f.has_value()) << name;
  return f ? std::string(*f) : std::string();
}

// The page holds one inline script, which starts the first view's reads and
// applies the stored colour theme (the content security policy admits it by
// its hash), and everything else it loads is a file of the tree.
TEST(Dist, IndexPage) {
  const Tree& tree = dist();
  std::string page = fileOf(tree, "index.html");
  std::regex anyScript("<script\\b[^>]*>", std::regex::icase);
  std::regex inlineScript("<script>([\\s\\S]*?)</script>");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), inlineScript), {}), 1);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), anyScript);
       it != std::sregex_iterator(); ++it) {
    std::string tag = it->str();
    SCOPED_TRACE(tag);
    EXPECT_TRUE(tag == "<script>" || tag.find(" src=\"/assets/") != std::string::npos);
  }
  EXPECT_NE(page.find("vl-theme"), std::string::npos);
  EXPECT_NE(page.find("vlEarly"), std::string::npos);
  EXPECT_NE(page.find("<title>Velmora</title>"), std::string::npos);
  // The application mounts into an empty element.
  EXPECT_NE(page.find("<div id=\"app\"></div>"), std::string::npos);

  std::regex ref("(?:src|href)=\"/(assets/[^\"]+)\"");
  std::set<std::string> refs;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator();
       ++it) {
    refs.insert((*it)[1]);
  }
  // The bundle, which holds the start view too, and its style sheet, with
  // React and the form renderer preloaded beside them, the renderer ahead of
  // the style sheet; nothing else, as each further file would be one more
  // request before the first view (the start view's own, the helper behind
  // lazy imports that the public pages share, whatever only other views need).
  std::regex preload(
      "<link rel=\"(?:modulepreload|preload\" as=\"style)\" crossorigin "
      "href=\"/(assets/[^\"]+)\"[^>]*>");
  std::set<std::string> preloaded;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), preload);
       it != std::sregex_iterator(); ++it) {
    preloaded.insert((*it)[1]);
  }
  const auto preloads = [&](std::string_view role) {
    return std::any_of(preloaded.begin(), preloaded.end(), [&](const std::string& r) {
      return r.starts_with("assets/" + std::string(role) + "-");
    });
  };
  EXPECT_TRUE(preloads("react"));
  EXPECT_TRUE(preloads("renderer"));
  EXPECT_EQ(preloaded.size(), 2u);
  EXPECT_LT(page.find("href=\"/assets/renderer-"), page.find("<link rel=\"stylesheet\""));
  EXPECT_LT(page.find("<script type=\"module\""), page.find("href=\"/assets/renderer-"));
  std::smatch bundle;
  ASSERT_TRUE(std::regex_search(
      page, bundle,
      std::regex("<script type=\"module\" crossorigin src=\"/(assets/admin-[^\"]+)\"")));
  EXPECT_NE(fileOf(tree, bundle[1].str()).find("Create and publish a form to receive submissions."),
            std::string::npos);
  ASSERT_EQ(refs.size() - preloaded.size(), 2u);
  for (const auto& r : refs) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(tree.find(r).has_value());
  }
}

// Browsers keep files under assets/ for a year, so each name carries a content
// hash; and each role that the pages and the server rely on is there.
TEST(Dist, AssetNames) {
  const Tree& tree = dist();
  std::regex hashed("assets/([A-Za-z0-9_]+)-[A-Za-z0-9_-]{8}\\.(js|css)");
  std::set<std::string> roles;
  for (auto name : tree.names()) {
    if (!name.starts_with("assets/")) continue;
    std::string n(name);
    std::smatch m;
    SCOPED_TRACE(n);
    ASSERT_TRUE(std::regex_match(n, m, hashed));
    roles.insert(m[1].str() + "." + m[2].str());
  }
  for (const char* want : {"admin.js", "admin.css", "renderer.js", "connect.js", "connect.css",
                           "form.js", "poll.js", "booking.js", "pagebase.js", "flowkinds.js",
                           "flowkinds.css", "Workflows.js", "FlowNodes.js"}) {
    EXPECT_TRUE(roles.count(want)) << want;
  }
  for (const char* page : {"form.html", "poll.html", "booking.html", "embed.js", ".gitkeep"}) {
    EXPECT_TRUE(tree.find(page).has_value()) << page;
  }
  EXPECT_EQ(tree.find(".gitkeep"), std::string_view());
  EXPECT_FALSE(tree.find("assets/missing.js").has_value());
  EXPECT_TRUE(tree.isDir("assets"));
}

using testing::gunzip;
using testing::unbrotli;

// The stored compressed forms are what is sent to most browsers: each must
// unpack to the file exactly, and the large scripts and styles must have them.
TEST(Dist, CompressedFormsUnpackToTheFile) {
  const Tree& tree = dist();
  bool adminScriptPacked = false;
  for (auto name : tree.names()) {
    SCOPED_TRACE(std::string(name));
    const File* f = tree.findFile(name);
    ASSERT_NE(f, nullptr);
    if (!f->gzip.empty()) {
      EXPECT_LT(f->gzip.size(), f->data.size());
      EXPECT_EQ(gunzip(f->gzip), f->data);
    }
    if (!f->brotli.empty()) {
      EXPECT_LT(f->brotli.size(), f->data.size());
      EXPECT_EQ(unbrotli(f->brotli), f->data);
    }
    if (name.starts_with("assets/admin-") && name.ends_with(".js")) {
      adminScriptPacked = !f->gzip.empty() && !f->brotli.empty();
    }
  }
  EXPECT_TRUE(adminScriptPacked);
}

}  // namespace
}  // namespace velmora::assets
