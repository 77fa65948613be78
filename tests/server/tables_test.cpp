// The shared patterns, word sets, texts and the schema cache of the HTTP application.
#include "server/tables.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::server {
namespace {

// RE2 compiles patterns at run time, so a malformed one would get through the build unnoticed.
TEST(Tables, EveryPatternCompiles) { EXPECT_NO_THROW(initTables()); }

TEST(Tables, PatternEdges) {
  struct Case {
    // Holds a reference, so the pattern functions must return objects that outlive the table of
    // cases.
    const re2::RE2& re;
    std::string_view in;
    bool match;
  };
  // Spaces, tabs and line breaks may surround a placeholder, but other text or a second
  // placeholder may not. Form keys are lower-case parts joined by single hyphens. Times need two
  // digits for the hour, so "9:00" fails. Colours have three or six hex digits, not four, and a
  // line break at the end is refused.
  const Case cases[] = {
      {msgPlaceholder(), "{{msg.a.b}}", true},
      {msgPlaceholder(), "  {{ msg.a.b }}  ", true},
      {msgPlaceholder(), "\n{{msg}}\t", true},
      {msgPlaceholder(), "x {{msg.a.b}}", false},
      {msgPlaceholder(), "{{msg.a.b}} x", false},
      {msgPlaceholder(), "{{msg.a}}{{msg.b}}", false},
      {msgPlaceholder(), "{{msga}}", false},
      {formKeyPattern(), "contact-form-2", true},
      {formKeyPattern(), "a", true},
      {formKeyPattern(), "-a", false},
      {formKeyPattern(), "a-", false},
      {formKeyPattern(), "a--b", false},
      {formKeyPattern(), "Contact", false},
      {formKeyPattern(), "a b", false},
      {formKeyPattern(), "", false},
      {clockPattern(), "00:00", true},
      {clockPattern(), "23:59", true},
      {clockPattern(), "24:00", false},
      {clockPattern(), "9:00", false},
      {clockPattern(), "12:60", false},
      {colorPattern(), "#abc", true},
      {colorPattern(), "#A0b1C2", true},
      {colorPattern(), "#abcd", false},
      {colorPattern(), "abc", false},
      {colorPattern(), "#ggg", false},
      {colorPattern(), "#abc\n", false},
      {fontFamilyPattern(), "Größe Sans_2-x", true},
      {fontFamilyPattern(), "Bad;Family", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.re.pattern()) + " on " + std::string(c.in));
    // FullMatch has to cover the whole input, so a match somewhere inside the text is not enough.
    EXPECT_EQ(re2::RE2::FullMatch(c.in, c.re), c.match);
  }
}

TEST(Tables, MsgPlaceholderPath) {
  std::string path;
  ASSERT_TRUE(re2::RE2::FullMatch(" {{ msg.a.b }} ", msgPlaceholder(), &path));
  // The captured path keeps its leading dot. Without a path the capture is set to empty, which
  // shows because `path` still holds ".a.b" from the first match.
  EXPECT_EQ(path, ".a.b");
  ASSERT_TRUE(re2::RE2::FullMatch("{{msg}}", msgPlaceholder(), &path));
  EXPECT_EQ(path, "");
}

// Umlauts and ligatures become two letters (ö to oe, ß to ss, æ to ae), other accented letters
// lose their mark. Spaces and commas stay, so folding alone does not make a finished slug.
TEST(Tables, SlugFolding) {
  EXPECT_EQ(slugFold("größe ändern"), "groesse aendern");
  EXPECT_EQ(slugFold("œuvre çà et là, æon, ÿ"), "oeuvre ca et la, aeon, y");
}

TEST(Tables, LibraryTypesTakeEveryDocumentType) {
  // The count is fixed on purpose of comparison with the table: whoever adds or removes a type has
  // to change it here too.
  EXPECT_EQ(libraryTypes.size(), 17u);
  for (const auto& [ext, mime] : documentTypes) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(libraryTypes.contains(mime));
  }
  EXPECT_TRUE(libraryTypes.contains("image/webp"));
  EXPECT_FALSE(libraryTypes.contains("image/svg+xml"));
}

// The lookups do not ignore case: "EN" and "Bold" are not found, so a caller must bring the text
// into the stored spelling first. A missing key gives an empty optional, not a default.
TEST(Tables, LookupsAreExact) {
  EXPECT_TRUE(allowedFlowNodes.contains("http-request"));
  EXPECT_FALSE(allowedFlowNodes.contains("http-in"));
  EXPECT_FALSE(pageLangs.contains("EN"));
  EXPECT_EQ(fontWeights.find("heavy"), 900);
  EXPECT_EQ(fontWeights.find("Bold"), std::nullopt);
  EXPECT_EQ(fontMIME.find("woff2"), "font/woff2");
}

TEST(Tables, BookingRefusals) {
  struct Case {
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {"booking.alreadyBooked", "this email address has already booked this date"},
      {"booking.tooManySeats", "more places than allowed per booking"},
      {"booking.notEnoughSeats",
       "not enough places left on this date – please choose fewer places or another date"},
      {"booking.changed", "the dates were changed – please load the page again"},
      {"booking.slotTaken", "this date has just been booked – please choose another one"},
      {"booking.sameSlot", "this is already the date of the booking"},
  };
  // The loop finds changed or missing texts; the size finds a refusal that was added to the table
  // but not here.
  EXPECT_EQ(bookingRefusals.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(bookingRefusals.find(c.code), c.message);
  }
}

TEST(Tables, BookingMailShapes) {
  const auto confirmed = bookingMailTexts.find("confirmed")->find("en");
  ASSERT_TRUE(confirmed);
  // {type} stands directly before {when}, so a line break between them has to come with the value
  // that is filled in. The same holds for the text around {manage}.
  EXPECT_EQ(confirmed->body,
            "Hello {name},\n\nyour booking is confirmed:\n\n{type}{when}\n{location}\n"
            "The calendar invitation is attached – open it to add the appointment to your "
            "calendar.\n{manage}");
  const auto hostCancelled = bookingHostTexts.find("cancelled")->find("de");
  ASSERT_TRUE(hostCancelled);
  EXPECT_EQ(hostCancelled->subject, "Abgesagt: {page} – {name}");
  EXPECT_EQ(hostCancelled->body,
            "Die Buchung von {name} <{email}> ist abgesagt:\n\n{type}{when}\n{reason}");
  // Each kind of guest mail needs a text in every page language, and the host table must have the
  // same kinds and languages. A new language or kind therefore fails here until both tables are
  // filled.
  for (const auto& [kind, byLang] : bookingMailTexts) {
    for (const auto lang : pageLangs) {
      SCOPED_TRACE(std::string(kind) + " " + std::string(lang));
      EXPECT_TRUE(byLang.find(lang));
      EXPECT_TRUE(bookingHostTexts.find(kind)->find(lang));
    }
  }
  EXPECT_EQ(voteMailTexts.find("fr")->subject, "Votre vote : {poll}");
}

TEST(SchemaCache, ServesYoungEntriesAndRefetchesAtSixtySeconds) {
  // The cache reads the time through a lambda that refers to this variable, so the test moves the
  // clock without waiting.
  SchemaCache::Clock::time_point now{};
  SchemaCache cache([&] { return now; });
  int fetches = 0;
  // Each fetch returns its own number, so the value shows whether it came from the cache or from a
  // new fetch.
  auto fetch = [&] {
    ++fetches;
    return boost::json::object{{"n", fetches}};
  };

  EXPECT_EQ(cache.get("c1", fetch).at("n"), 1);
  now += std::chrono::seconds(59);
  EXPECT_EQ(cache.get("c1", fetch).at("n"), 1);
  // This makes the age exactly 60 seconds, which already counts as too old: at 59 the first value
  // was still served. The other key below has its own entry and causes the third fetch.
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.get("c1", fetch).at("n"), 2);
  EXPECT_EQ(cache.get("c2", fetch).at("n"), 3);
}

TEST(SchemaCache, FailedFetchKeepsTheEntry) {
  SchemaCache::Clock::time_point now{};
  SchemaCache cache([&] { return now; });
  cache.get("c", [] { return boost::json::object{{"v", "old"}}; });
  // One second past the age limit, so the next call has to fetch.
  now += std::chrono::seconds(61);
  // The exception reaches the caller, and the old value is not served in its place. The lambda
  // names its return type because a body that only throws would be deduced as void.
  EXPECT_THROW(
      cache.get("c", []() -> boost::json::object { throw std::runtime_error("unreachable"); }),
      std::runtime_error);
  // The failure is not remembered: the next call runs its own fetch and returns the new value.
  EXPECT_EQ(cache.get("c", [] { return boost::json::object{{"v", "new"}}; }).at("v"), "new");
}

}  // namespace
}  // namespace velmora::server
