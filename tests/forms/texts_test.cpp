/*
 * Checks the texts that form visitors see in five languages: a default English table and four
 * translations held apart from it. The first tests look at the tables themselves (keys,
 * placeholders, punctuation) and compare what TextsFor returns with a JSON fixture and with
 * literal samples. The later ones follow the texts into use: NewIn puts a language's table into a
 * new Definition, json::encode and Parse carry it through JSON, and Definition::Text picks one
 * text and fills in its parameters.
 */
#include "forms/texts_i18n.hpp"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <boost/json/parse.hpp>

#include "forms/forms_testing.hpp"
#include "json/writer.hpp"

namespace velmora::forms {
namespace {

// Collects the placeholders of a text without regard to their order, since translations may turn a
// sentence around. Repeats still count: a text with {min} twice does not equal one with {min}
// once.
std::multiset<std::string> placeholders(std::string_view text) {
  // The group encloses the braces too, so "{max}" is collected whole. FindAndConsume moves the
  // view past each match, and a match is never empty, so the loop ends.
  static const RE2 re(R"((\{[a-z_]+\}))");
  std::multiset<std::string> out;
  std::string one;
  re2::StringPiece in(text.data(), text.size());
  while (RE2::FindAndConsume(&in, re, &one)) out.insert(one);
  return out;
}

TEST(Texts, TablesAreComplete) {
  EXPECT_EQ(textKeys.size(), 41u);
  // A set drops repeats, so only 41 distinct keys pass; the size check above would also accept a
  // key listed twice.
  EXPECT_EQ(std::set<std::string_view>(textKeys.begin(), textKeys.end()).size(), 41u);
  EXPECT_EQ(defaultTexts().size(), 41u);
  ASSERT_EQ(translations().size(), 4u);
  for (const auto& [lang, table] : translations()) {
    SCOPED_TRACE(lang);
    // Together with the lookups below, this rules out extra entries: 41 entries that include all
    // 41 distinct keys leave no room for another.
    EXPECT_EQ(table.size(), 41u);
    for (std::string_view key : textKeys) {
      SCOPED_TRACE(key);
      // Must be an ASSERT, because the next line dereferences the result of find(), which would be
      // end() for a missing key.
      ASSERT_TRUE(table.count(key));
      const std::string& text = table.find(key)->second;
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(placeholders(text), placeholders(defaultTexts().find(key)->second));
    }
  }
}

// The browser's form editor offers the same five sets of texts; both sides
// compare their tables with one fixture, so a text changed on one side only
// fails a test.
TEST(Texts, SameAsTheEditors) {
  const auto corpus = boost::json::parse(testing::readFile(testing::fixtures().parent_path() /
                                                           "texts/visitor_texts.json"))
                          .as_object();
  // Without this count, a fixture that lost a language, or an empty one, would pass, as the loop
  // only visits what is there.
  ASSERT_EQ(corpus.size(), 5u);
  for (const auto& [lang, texts] : corpus) {
    SCOPED_TRACE(std::string(lang));
    TextMap want;
    for (const auto& [key, text] : texts.as_object()) {
      want.emplace(std::string(key), std::string(text.as_string()));
    }
    // Compares whole maps, so a missing or surplus key fails as well as a changed text.
    EXPECT_EQ(TextsFor(lang), want);
  }
}

// Spells out a sample of texts in the code itself, so a mistake made in both the tables and the
// fixture still fails here.
TEST(Texts, GivenTexts) {
  struct Case {
    std::string_view lang, key, want;
  };
  const Case cases[] = {
      {"en", "choose", "Please choose \u2026"},
      {"en", "sending", "Sending \u2026"},
      {"en", "resume_gone",
       "Your saved answers are no longer available \u2013 please start again."},
      {"en", "limit_reached", "All places are taken \u2013 registration is closed."},
      {"en", "places_left", "Only {remaining} of {max} places left."},
      {"de", "next", "Weiter"},
      {"fr", "next", "Suivant"},
      {"it", "next", "Avanti"},
      {"es", "next", "Siguiente"},
      {"de", "step_of", "Schritt {n} von {total}"},
      {"fr", "step_of", "\u00c9tape {n} sur {total}"},
      {"it", "step_of", "Passo {n} di {total}"},
      {"es", "step_of", "Paso {n} de {total}"},
      {"de", "file_too_large", "Die Datei ist zu gro\u00df (max. {max} MB)."},
      {"fr", "file_too_large", "Le fichier est trop volumineux (max. {max} Mo)."},
      {"it", "file_too_large", "Il file \u00e8 troppo grande (max. {max} MB)."},
      {"es", "file_too_large", "El archivo es demasiado grande (m\u00e1x. {max} MB)."},
      {"de", "places_left", "Nur noch {remaining} von {max} Pl\u00e4tzen frei."},
      {"fr", "places_left", "Plus que {remaining} places libres sur {max}."},
      {"it", "places_left", "Solo {remaining} posti liberi su {max}."},
      {"es", "places_left", "Solo quedan {remaining} de {max} plazas."},
      {"de", "thanks_title", "Vielen Dank!"},
      {"fr", "thanks_title", "Merci !"},
      {"it", "thanks_title", "Grazie!"},
      {"es", "thanks_title", "\u00a1Gracias!"},
      {"de", "choose", "Bitte w\u00e4hlen \u2026"},
      {"fr", "choose", "Veuillez choisir \u2026"},
      {"it", "choose", "Scegli \u2026"},
      {"es", "choose", "Elige \u2026"},
      {"de", "yes", "Ja"},
      {"fr", "yes", "Oui"},
      {"it", "yes", "S\u00ec"},
      {"es", "yes", "S\u00ed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.lang, c.key));
    EXPECT_EQ(TextsFor(c.lang).at(std::string(c.key)), c.want);
  }
}

TEST(Texts, FrenchTypography) {
  // Typographic apostrophes, and a space before "!" and "?".
  for (const auto& [key, text] : translations().at("fr")) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text.find('\''), std::string::npos);
    // Visits every mark, going on one past the last hit. In "Merci !" the mark is at 6 and the
    // byte checked is at 5.
    for (std::size_t at = text.find_first_of("!?"); at != std::string::npos;
         at = text.find_first_of("!?", at + 1)) {
      // A mark at position 0 would make at - 1 wrap around to the largest size_t, so the test
      // stops before indexing.
      ASSERT_GT(at, 0u);
      // Compares a single byte with the plain ASCII space; a UTF-8 no-break space would fail, as
      // its last byte is 0xA0.
      EXPECT_EQ(text[at - 1], ' ');
    }
  }
}

TEST(Texts, TextsFor) {
  EXPECT_EQ(TextsFor("de").size(), 41u);
  // A language without a table and an empty one give the English texts, and so does "DE": language
  // codes are matched by exact letter case.
  for (std::string_view lang : {"en", "pt", "DE", ""}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(TextsFor(lang), defaultTexts());
  }
  // Changes one caller's map and then asks again: neither an earlier result, a later one nor the
  // default table may show the change.
  TextMap a = TextsFor("de");
  const TextMap b = TextsFor("de");
  a["next"] = "changed";
  a.erase("back");
  EXPECT_EQ(b.at("next"), "Weiter");
  EXPECT_EQ(TextsFor("de").at("next"), "Weiter");
  EXPECT_EQ(defaultTexts().at("next"), "Next");
  EXPECT_TRUE(isTextKey("resume_link_hint"));
  // "Next" is the English text of the key "next"; a text is not a key, and letter case counts.
  EXPECT_FALSE(isTextKey("Next"));
}

TEST(Texts, NewIn) {
  const Definition de = NewIn("de");
  EXPECT_EQ(de.Settings.Texts, TextsFor("de"));
  EXPECT_EQ(de.Thanks.Title, "Vielen Dank!");
  EXPECT_EQ(de.Thanks.Text, TextsFor("de").at("thanks_text"));
  const std::string written = json::encode(de);
  // Pins the exact JSON of a new draft, member order included: one step "s1" without fields, and
  // no further settings. In the format string doubled braces give single ones, and the two bare {}
  // take the encoded table and thanks text.
  EXPECT_EQ(written,
            fmt::format(R"({{"settings":{{"layout":"steps","texts":{}}},)"
                        R"("steps":[{{"id":"s1","fields":[]}}],)"
                        R"("thanks":{{"mode":"message","title":"Vielen Dank!","text":{}}}}})",
                        json::encode(TextsFor("de")), json::encode(de.Thanks.Text)));
  // A new draft is already in its normal form.
  EXPECT_EQ(json::encode(Parse(written)), written);

  for (std::string_view lang : {"pt", ""}) {
    SCOPED_TRACE(lang);
    const Definition d = NewIn(lang);
    EXPECT_EQ(d.Settings.Texts, defaultTexts());
    EXPECT_EQ(d.Thanks.Title, "Thank you!");
    EXPECT_EQ(d.Thanks.Text, "We have received your message.");
  }
}

// Definition::Text goes from the narrowest source to the widest. A field's message beats the
// form's text, a step's text beats the form's, and the form's beats the English default. So
// "required" gives "Own required" for one field but "Form-wide required" for its neighbour, and
// "next" differs between s1 and s2.
TEST(Texts, Text) {
  Definition d = Parse(R"({
    "settings": {"texts": {"required": "Form-wide required", "next": "Form next",
                           "too_short": "At least {min}, really: {min}."}},
    "steps": [
      {"id": "s1", "texts": {"next": "Step next"}, "fields": [
        {"id": "own", "type": "text", "messages": {"required": "Own required", "pattern": ""}},
        {"id": "plain", "type": "text"}]},
      {"id": "s2"}]})");
  // These references, and the pointers to them in the cases, point into d's own lists, so d.Steps
  // and the fields must not be added to or removed from while the cases run.
  const Step& s1 = d.Steps[0];
  const Step& s2 = d.Steps[1];
  const Field& own = s1.Fields[0];
  const Field& plain = s1.Fields[1];
  struct Case {
    std::string_view name;
    std::string key;
    const Field* field;
    const Step* step;
    boost::json::object params;
    std::string want;
  };
  // Two cases expect "" for different reasons: the empty "pattern" message is found and used as it
  // is, without falling back, while "nope" is found nowhere. Parameters replace every occurrence
  // of their placeholder, numbers and strings alike; {remaining} stays readable in the text when
  // only max is given.
  const Case cases[] = {
      {"field message wins", "required", &own, &s1, {}, "Own required"},
      {"form text without field message", "required", &plain, &s1, {}, "Form-wide required"},
      {"steps cannot hold required", "required", nullptr, &s1, {}, "Form-wide required"},
      {"step text for its step", "next", &plain, &s1, {}, "Step next"},
      {"form text for another step", "next", nullptr, &s2, {}, "Form next"},
      {"form text without step", "next", nullptr, nullptr, {}, "Form next"},
      {"English default", "invalid_email", &plain, &s1, {}, "Please enter a valid email address."},
      {"an empty message is present", "pattern", &own, &s1, {}, ""},
      {"placeholder twice", "too_short", &plain, &s1, {{"min", 5}}, "At least 5, really: 5."},
      {"default with a parameter",
       "too_long",
       nullptr,
       nullptr,
       {{"max", 80}},
       "Please enter at most 80 characters."},
      {"text parameter",
       "date_too_early",
       nullptr,
       nullptr,
       {{"min", "2025-03-01"}},
       "Please choose 2025-03-01 or later."},
      {"placeholder without parameter stays",
       "places_left",
       nullptr,
       nullptr,
       {{"max", 10}},
       "Only {remaining} of 10 places left."},
      {"unknown key", "nope", &plain, &s1, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.Text(c.key, c.field, c.step, c.params), c.want);
  }

  // A form created in French whose form-wide "required" was deleted falls
  // back to English, not French.
  Definition fr = NewIn("fr");
  // Only the erased key changes language. "next" is still in the form's own map and stays French,
  // so one form can show both languages.
  fr.Settings.Texts.erase("required");
  EXPECT_EQ(fr.Text("required", nullptr, nullptr), "Please fill in this field.");
  EXPECT_EQ(fr.Text("next", nullptr, nullptr), "Suivant");
}

}  // namespace
}  // namespace velmora::forms
