// The manual: the two routes with their language fall-back and access level,
// the chapter listing over a small tree, and the chapters themselves in every
// language folder that exists (files, titles, identifiers, cross-references,
// the API chapter against the route table, no unfinished text).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assets/tree.hpp"
#include "markdown/markdown.hpp"
#include "server/docs/chapters.hpp"
#include "server/server_testing.hpp"

namespace velmora::server {
namespace {

using testing::bodyJSON;
using testing::codeOf;
using testing::TestServer;

// The tests drive the documentation routes through an in-process TestServer, call docs::Chapters
// on a small hand-made tree, and then read the real manual from assets::docs(). kFiles and the
// title lists of kTitles run in parallel: title i belongs to file i, so a new chapter needs an
// entry in the same place of each list. parse turns a chapter into headings, links and empty
// sections, and explicitIDs reduces that to the set of section ids. The English folder is the
// reference: its ids are collected first, and the chapters and links of each language are measured
// against them.
const std::vector<std::string> kFiles = {
    "01-introduction.md",  "02-installation.md", "03-forms.md",  "04-submissions.md",
    "05-workflows.md",     "06-accounts.md",     "07-api.md",    "08-design.md",
    "09-embedding.md",     "10-backup.md",       "11-remote.md", "12-statistics.md",
    "13-custom-fields.md", "14-files.md",        "15-mcp.md",    "16-scheduling.md",
    "17-booking.md",
};

// The chapter titles of each language, in file order.
const std::map<std::string, std::vector<std::string>> kTitles = {
    {"en",
     {"Introduction", "Installation", "Building forms", "Submissions", "Workflows",
      "Accounts and API tokens", "REST API", "Design", "Embedding", "Backup", "Remote mode",
      "Statistics", "Own field types", "Files", "MCP for AI assistants", "Date finding",
      "Appointment booking"}},
    {"de",
     {"Einführung", "Installation", "Formulare bauen", "Einsendungen", "Workflows",
      "Konten und API-Tokens", "REST-API", "Design", "Einbetten", "Sicherung", "Remote-Modus",
      "Statistik", "Eigene Feldtypen", "Dateien", "MCP für KI-Assistenten", "Terminfindung",
      "Terminbuchung"}},
    {"fr",
     {"Introduction", "Installation", "Créer des formulaires", "Envois", "Workflows",
      "Comptes et tokens API", "API REST", "Design", "Intégration", "Sauvegarde", "Mode distant",
      "Statistiques", "Types de champ personnalisés", "Fichiers", "MCP pour assistants IA",
      "Recherche de date", "Prise de rendez-vous"}},
    {"it",
     {"Introduzione", "Installazione", "Creare moduli", "Invii", "Workflows", "Account e token API",
      "REST API", "Design", "Incorporamento", "Backup", "Modalità remota", "Statistiche",
      "Tipi di campo personalizzati", "File", "MCP per assistenti IA", "Ricerca data",
      "Prenotazione appuntamenti"}},
    {"es",
     {"Introducción", "Instalación", "Crear formularios", "Envíos", "Workflows",
      "Cuentas y tokens de API", "API REST", "Diseño", "Inserción", "Copia de seguridad",
      "Modo remoto", "Estadísticas", "Tipos de campo propios", "Archivos",
      "MCP para asistentes de IA", "Búsqueda de fecha", "Reserva de citas"}},
};

// ---- Routes ----

TEST(DocsRoutes, ListAndFallBack) {
  TestServer ts;
  const std::string auth = "Bearer " + ts.token(false);
  struct Case {
    std::string query;
    std::string wantLang;
  };
  // Every row expects English. A language has to match exactly, so neither wrong case nor a region
  // suffix is forgiven, and the last row decodes to "../manual-en", which must not be used as a
  // path.
  const Case cases[] = {{"", "en"},
                        {"?lang=en", "en"},
                        {"?lang=FR", "en"},
                        {"?lang=en-GB", "en"},
                        {"?lang=xx", "en"},
                        {"?lang=", "en"},
                        {"?lang=..%2Fmanual-en", "en"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = ts.get("/api/v1/docs" + c.query, {{"Authorization", auth}});
    ASSERT_EQ(got.status, 200) << got.body;
    const auto body = bodyJSON(got).as_object();
    EXPECT_EQ(body.at("lang").as_string(), c.wantLang);
    const auto& list = body.at("chapters").as_array();
    // This has to stop the test on a mismatch, because the loop and the two checks after it index
    // both lists by position.
    ASSERT_EQ(list.size(), kFiles.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& o = list[i].as_object();
      EXPECT_EQ(o.at("title").as_string(), kTitles.at("en")[i]);
      EXPECT_EQ(o.size(), 2u);  // name and title only, never the file
    }
    // Position 6 is "07-api.md" and position 12 is "13-custom-fields.md": the number and the
    // extension are cut off, but later dashes stay in the name.
    EXPECT_EQ(list[6].at("name").as_string(), "api");
    EXPECT_EQ(list[12].at("name").as_string(), "custom-fields");
  }
}

TEST(DocsRoutes, OtherLanguagesAnswerTheirOwnTitles) {
  TestServer ts;
  const std::string auth = "Bearer " + ts.token(false);
  for (const auto& [lang, titles] : kTitles) {
    // A language may stand in kTitles before its folder exists. Without this skip the route would
    // fall back to English and the language check would fail.
    if (!assets::docs().isDir("manual-" + lang)) continue;
    SCOPED_TRACE(lang);
    const auto body = bodyJSON(ts.get("/api/v1/docs?lang=" + lang, {{"Authorization", auth}}));
    EXPECT_EQ(body.at("lang").as_string(), lang);
    const auto& list = body.at("chapters").as_array();
    ASSERT_EQ(list.size(), titles.size());
    for (std::size_t i = 0; i < list.size(); ++i)
      EXPECT_EQ(list[i].at("title").as_string(), titles[i]);
  }
}

TEST(DocsRoutes, OneChapter) {
  TestServer ts;
  const std::string auth = "Bearer " + ts.token(false);
  // An unknown language falls back for a single chapter just as it does for the list.
  auto got = ts.get("/api/v1/docs/api?lang=xx", {{"Authorization", auth}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto body = bodyJSON(got).as_object();
  EXPECT_EQ(body.at("lang").as_string(), "en");
  EXPECT_EQ(body.at("name").as_string(), "api");
  const std::string html(body.at("html").as_string());
  EXPECT_NE(html.find("<h1 id=\"rest-api\">REST API</h1>"), std::string::npos)
      << html.substr(0, 200);
  // The {#id} mark of a heading is source notation and must not reach the page as text.
  EXPECT_EQ(html.find("{#"), std::string::npos);

  // Only the short lower-case name addresses a chapter. The number, the extension and upper case
  // each lead to 404, and so does an unknown name when another language is asked for.
  for (const std::string target : {"/api/v1/docs/07-api", "/api/v1/docs/07-api.md",
                                   "/api/v1/docs/API", "/api/v1/docs/nothing?lang=fr"}) {
    SCOPED_TRACE(target);
    got = ts.get(target, {{"Authorization", auth}});
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(codeOf(got), "common.notFound");
    EXPECT_EQ(bodyJSON(got).at("error").as_string(), "not found");
  }
}

TEST(DocsRoutes, AccessLevelRead) {
  TestServer ts;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
    std::string wantCode;
  };
  // Missing credentials give 401, while a token with the wrong scope is known but refused with
  // 403. The rows that succeed expect an empty code.
  const Case cases[] = {
      {"nobody", {}, 401, "auth.required"},
      {"forms token",
       {{"Authorization", "Bearer " + ts.token(true, "forms")}},
       403,
       "auth.tokenScope"},
      {"read token", {{"Authorization", "Bearer " + ts.token(false)}}, 200, ""},
      {"session", {{"Cookie", "vl_session=" + ts.session()}}, 200, ""},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/api/v1/docs", "/api/v1/docs/forms"}) {
      SCOPED_TRACE(c.name + " " + target);
      const auto got = ts.get(target, c.headers);
      EXPECT_EQ(got.status, c.want);
      EXPECT_EQ(codeOf(got), c.wantCode);
    }
  }
}

// ---- Listing over a small tree ----

TEST(DocsChapters, CandidatesAndNames) {
  // The files stand out of order on purpose, since the result must come back sorted by path. The
  // text file and the file in the subfolder must be left out.
  const assets::File files[] = {
      {"manual-en/02-second.md", "# Second {#second}\nText\n"},
      {"manual-en/01-first-part.md", "Intro line\n#NoBlank\n#  First part  \n"},
      {"manual-en/notes.txt", "not a chapter"},
      {"manual-en/sub/03-hidden.md", "# Hidden\n"},
      {"manual-en/-dash.md", "no title here"},
      {"manual-fr/readme.txt", "no chapters, but the folder is not empty"},
      {"manual-de/01-erste.md", "# Erste\n"},
  };
  const assets::Tree tree(files);

  auto [en, lang] = docs::Chapters(tree, "en");
  EXPECT_EQ(lang, "en");
  ASSERT_EQ(en.size(), 3u);
  EXPECT_EQ(en[0].Name, "-dash");  // a dash at the start is no number's end
  EXPECT_EQ(en[0].file, "manual-en/-dash.md");
  // With no heading in the file, the title falls back to the full path.
  EXPECT_EQ(en[0].Title, "manual-en/-dash.md");
  EXPECT_EQ(en[1].Name, "first-part");
  // "Intro line" and "#NoBlank" are passed over because a title needs a blank after the hash sign.
  // The extra blanks around "First part" are trimmed.
  EXPECT_EQ(en[1].Title, "First part");
  EXPECT_EQ(en[2].Name, "second");
  // The id mark "{#second}" is not part of the title.
  EXPECT_EQ(en[2].Title, "Second");

  // A folder with entries but no chapter ends the search with nothing.
  auto [fr, frLang] = docs::Chapters(tree, "fr");
  EXPECT_EQ(frLang, "fr");
  EXPECT_TRUE(fr.empty());

  // "it" has no folder at all, unlike "fr" above. "DE", "de-AT" and "../manual-de" fall back
  // although manual-de exists, so a near match is not enough.
  for (const std::string other : {"", "it", "DE", "de-AT", "../manual-de"}) {
    SCOPED_TRACE(other);
    auto [list, used] = docs::Chapters(tree, other);
    EXPECT_EQ(used, "en");
    EXPECT_EQ(list.size(), 3u);
  }
  EXPECT_EQ(docs::Chapters(tree, "de").second, "de");

  // When even the English folder is missing, the answer is still "en" with an empty list.
  const assets::Tree empty(std::span<const assets::File>{});
  auto [none, noneLang] = docs::Chapters(empty, "de");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(noneLang, "en");
}

// ---- The chapters themselves ----

struct Heading {
  // The number of hash signs, from 1 to 6.
  int level;
  std::string id;  // explicit, or empty
};

// The strings are copies, so a result stays valid after the parsed text is gone. emptySections
// holds whole heading lines, which makes a failed comparison readable.
struct Parsed {
  std::vector<Heading> headings;
  std::vector<std::string> links;
  std::vector<std::string> emptySections;
};

// Headings and links outside fenced code, and the headings that no text
// follows before the next heading or the end.
Parsed parse(std::string_view text) {
  // The groups are the hash signs, the text and the optional id: "## Tokens {#tokens}" gives "##",
  // "Tokens" and "tokens". The text group is lazy because a greedy one would swallow the id mark
  // and leave the third group empty.
  static const std::regex heading(R"(^(#{1,6}) (.*?)(?: \{#([^}\s]+)\})?\s*$)");
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  Parsed out;
  bool fence = false;
  // Starts as true so that the first heading does not report a section before it.
  bool bodySince = true;
  std::string lastHeading;
  std::size_t pos = 0;
  // The position may equal the size, so text after the last line break is read as one more line,
  // empty or not. Setting the position to size + 1 then ends the loop.
  while (pos <= text.size()) {
    const auto end = text.find('\n', pos);
    const std::string line(
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    // A fence counts as body text, so a section holding nothing but a code block is not empty.
    if (line.starts_with("```")) {
      fence = !fence;
      bodySince = true;
      continue;
    }
    std::smatch m;
    // Inside a fence a line such as "# comment" belongs to the code and is no heading.
    if (!fence && std::regex_match(line, m, heading)) {
      // A section is judged when the next heading arrives: "## A" directly followed by "### B"
      // reports "## A" as empty.
      if (!bodySince) out.emptySections.push_back(lastHeading);
      out.headings.push_back({static_cast<int>(m[1].length()), m[3].str()});
      lastHeading = line;
      bodySince = false;
      continue;
    }
    if (line.find_first_not_of(" \t") != std::string::npos) bodySince = true;
    if (fence) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), link), stop; it != stop; ++it) {
      out.links.push_back((*it)[1].str());
    }
  }
  // No further heading comes to judge the last section, so it is judged here.
  if (!bodySince) out.emptySections.push_back(lastHeading);
  return out;
}

// Headings without an id are skipped, and an id used twice appears once.
std::set<std::string> explicitIDs(const Parsed& p) {
  std::set<std::string> ids;
  for (const auto& h : p.headings) {
    if (!h.id.empty()) ids.insert(h.id);
  }
  return ids;
}

TEST(DocsContent, EveryLanguageFolder) {
  const assets::Tree& tree = assets::docs();
  ASSERT_TRUE(tree.isDir("manual-en"));
  // These sets serve twice: for comparing each translation's ids and for resolving links in every
  // language.
  std::map<std::string, std::set<std::string>> englishIDs;
  for (const auto& file : kFiles) {
    const auto text = tree.find("manual-en/" + file);
    ASSERT_TRUE(text) << file;
    englishIDs[file] = explicitIDs(parse(*text));
  }

  TestServer ts;
  std::vector<std::string> routes;
  for (const auto& p : ts.server().mux.patterns()) {
    if (p.find(' ') != std::string::npos) routes.push_back(p);
  }
  // Guards the route check at the end, which would pass without testing anything if the list were
  // empty.
  ASSERT_GT(routes.size(), 100u);

  for (const auto& [lang, titles] : kTitles) {
    const std::string dir = "manual-" + lang;
    if (!tree.isDir(dir)) continue;
    SCOPED_TRACE(lang);
    std::vector<std::string> names;
    for (const auto& n : tree.names()) {
      if (n.starts_with(dir + "/")) names.emplace_back(n.substr(dir.size() + 1));
    }
    // Compares order and content at once, so a missing, extra or nested file fails.
    EXPECT_EQ(names, kFiles);

    for (std::size_t i = 0; i < kFiles.size(); ++i) {
      const std::string& file = kFiles[i];
      SCOPED_TRACE(file);
      const auto text = tree.find(dir + "/" + file);
      ASSERT_TRUE(text);
      EXPECT_EQ(docs::title(tree, dir + "/" + file), titles[i]);
      const Parsed p = parse(*text);
      ASSERT_FALSE(p.headings.empty());
      EXPECT_EQ(p.headings[0].level, 1);
      for (std::size_t h = 1; h < p.headings.size(); ++h) {
        EXPECT_NE(p.headings[h].level, 1) << "a second title";
        if (p.headings[h].level <= 3) {
          EXPECT_FALSE(p.headings[h].id.empty()) << "heading " << h;
        }
      }
      // Equal ids in all languages keep a section link valid whichever language is shown.
      EXPECT_EQ(explicitIDs(p), englishIDs[file]);
      // The renderer finds every explicit id, whatever the heading's text.
      const std::string html = markdown::Doc(*text);
      for (const auto& id : explicitIDs(p)) {
        EXPECT_NE(html.find("id=\"" + id + "\""), std::string::npos) << id;
      }
      EXPECT_EQ(html.find("{#"), std::string::npos);
      EXPECT_EQ(p.emptySections, std::vector<std::string>{});

      for (const auto& l : p.links) {
        if (l.starts_with("https://") || l.starts_with("http://") || l.starts_with("mailto:"))
          continue;
        SCOPED_TRACE(l);
        const auto hash = l.find('#');
        ASSERT_NE(hash, std::string::npos) << "a link inside the manual names a section";
        // "#tokens" has its hash at 0 and points into the same chapter, while
        // "06-accounts.md#tokens" names the file before the hash.
        const std::string target = hash == 0 ? file : l.substr(0, hash);
        ASSERT_TRUE(englishIDs.contains(target)) << "no such chapter";
        EXPECT_TRUE(englishIDs[target].contains(l.substr(hash + 1))) << "no such section";
      }

      // Upper case only: Spanish "todo" is a word, not a marker.
      static const std::regex unfinished(R"(\bTODO\b|\bTBD\b|[Ll]orem)");
      EXPECT_FALSE(std::regex_search(text->begin(), text->end(), unfinished));
    }

    // The file is known to exist here, because a missing chapter has already ended the test in the
    // loop above.
    const std::string api(*tree.find(dir + "/07-api.md"));
    for (const auto& route : routes) {
      // The backticks on both sides demand the whole route, so a longer route with the same
      // beginning does not count as a mention.
      EXPECT_NE(api.find("`" + route + "`"), std::string::npos) << route;
    }
  }
}

}  // namespace
}  // namespace velmora::server
