// The manual's renderer: heading identifiers (explicit, generated, repeated),
// the slug of a heading, and what it refuses to pass through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/markdown.hpp"

namespace velmora::markdown {
namespace {

// The identifiers of the rendered headings, in order.
std::vector<std::string> idsOf(const std::string& html) {
  // Finds the id attribute of any element, not just of headings, so inputs must not yield other
  // ids. The leading blank in the pattern keeps names such as data-id from matching, and 5 is the
  // pattern's length, which puts start on the first character of the value.
  std::vector<std::string> out;
  for (std::size_t at = html.find(" id=\""); at != std::string::npos;
       at = html.find(" id=\"", at + 1)) {
    const auto start = at + 5;
    out.push_back(html.substr(start, html.find('"', start) - start));
  }
  return out;
}

// Umlauts, ß and ligatures become two letters, accents are dropped, and Greek letters stay, in
// lower case. A run of other characters gives a single hyphen and none at either end, so " --
// Intro -- " is just "intro". Text without a letter or digit gives an empty slug, which the caller
// has to replace.
TEST(HeadingSlug, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"Einführung", "einfuehrung"},
      {"Créer des formulaires", "creer-des-formulaires"},
      {"Über uns & mehr", "ueber-uns-mehr"},
      {" -- Intro -- ", "intro"},
      {"Straße, Œuvre, Ærø", "strasse-oeuvre-aero"},
      {"snake_case  and\tTabs", "snake-case-and-tabs"},
      {"Ελληνικά 42", "ελληνικά-42"},
      {"?!…", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HeadingSlug(c.in), c.want);
  }
}

TEST(Doc, HeadingIdentifiers) {
  struct Case {
    std::string_view name;
    std::string md;
    std::vector<std::string> want;
  };
  // An empty slug falls back to "abschnitt". A repeated one gets the first free number: with
  // notes-1 taken explicitly, the second "Notes" heading tries notes-1 and ends as notes-2.
  const Case cases[] = {
      {"explicit", "## Setup {#setup}\n", {"setup"}},
      {"generated",
       "# Einführung\n\n## Créer des formulaires\n",
       {"einfuehrung", "creer-des-formulaires"}},
      {"repeated", "## Notes\n\n## Notes\n\n## Notes\n", {"notes", "notes-1", "notes-2"}},
      {"punctuation only", "## ?!\n\n## ...\n", {"abschnitt", "abschnitt-1"}},
      {"explicit then generated", "## Setup {#setup}\n\n## Setup\n", {"setup", "setup-1"}},
      {"taken candidate skipped",
       "## A {#notes-1}\n\n## Notes\n\n## Notes\n",
       {"notes-1", "notes", "notes-2"}},
      {"setext and nested", "Title\n=====\n\n> ## Quoted {#q}\n", {"title", "q"}},
      {"code span before the id", "## Use `curl` {#curl}\n", {"curl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idsOf(Doc(c.md)), c.want);
  }
}

// The marker goes together with the blanks before it, hence "Setup" without a trailing space, and
// inline code ahead of it is still rendered.
TEST(Doc, ExplicitIdentifierLeavesTheText) {
  const std::string html = Doc("## Use `curl` {#curl}\n\n## Setup   {#setup}\n");
  EXPECT_NE(html.find("<h2 id=\"curl\">Use <code>curl</code></h2>"), std::string::npos) << html;
  EXPECT_NE(html.find("<h2 id=\"setup\">Setup</h2>"), std::string::npos) << html;
  EXPECT_EQ(html.find("{#"), std::string::npos) << html;
}

// Used identifiers must be forgotten between calls. If they were kept, the second rendering would
// start at intro-1 and links into the manual would break.
TEST(Doc, SameIdentifiersOnEveryRendering) {
  const std::string md = "# Intro\n\n## Notes\n\n## Notes\n";
  const std::string first = Doc(md);
  EXPECT_EQ(Doc(md), first);
  EXPECT_EQ(idsOf(first), (std::vector<std::string>{"intro", "notes", "notes-1"}));
}

// Raw HTML is dropped even where it is harmless, as with <b>. The checks ask only that the markup
// is absent and leave open what stands in its place.
TEST(Doc, UnsafeContentIsNotPassed) {
  const std::string html =
      Doc("<script>alert(1)</script>\n\n"
          "[click](javascript:alert(1)) and <img src=x onerror=alert(1)>\n\n"
          "## <b>Bold</b> heading\n");
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("javascript:"), std::string::npos) << html;
  EXPECT_EQ(html.find("onerror"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
}

TEST(Doc, ExtensionsAndTypography) {
  // Two hyphens become an en dash and three an em dash, so the longer run must be recognised as a
  // whole. The fenced block holds the same characters to show that code is escaped but keeps its
  // quotes and hyphens.
  const std::string html =
      Doc("\"Quoted\" -- 'single' --- and...\n\n"
          "| a | b |\n|---|---|\n| 1 | 2 |\n\n"
          "~~gone~~ https://example.org\n\n"
          "- [x] done\n- [ ] open\n\n"
          "```\n\"code\" -- stays\n```\n");
  EXPECT_NE(html.find("\u201cQuoted\u201d \u2013 \u2018single\u2019 \u2014 and\u2026"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("<del>gone</del>"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"https://example.org\">"), std::string::npos) << html;
  EXPECT_NE(html.find("type=\"checkbox\""), std::string::npos) << html;
  EXPECT_NE(html.find("&quot;code&quot; -- stays"), std::string::npos) << html;
}

}  // namespace
}  // namespace velmora::markdown
