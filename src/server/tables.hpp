// The package-wide vocabulary of the HTTP application: compiled patterns, closed word sets,
// per-language texts, the transliteration of names into keys and the cache of connection
// schemas. Each area reads its own section; the guarded HTTP clients live in safenet and the
// admin page's inline-script pattern in front.hpp.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

namespace velmora::server {

/// A closed set of words, kept sorted so that a lookup is an exact binary search.
template <std::size_t N>
class WordSet {
 public:
  /// Takes the words in any order; they are sorted here, duplicates are our own bug.
  constexpr explicit WordSet(std::array<std::string_view, N> words) : words_(words) {
    std::sort(words_.begin(), words_.end());
  }
  /// Whether the word is exactly one of the set.
  constexpr bool contains(std::string_view word) const {
    return std::binary_search(words_.begin(), words_.end(), word);
  }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return words_.begin(); }
  constexpr auto end() const { return words_.end(); }

 private:
  std::array<std::string_view, N> words_;
};

/// A closed map from words to values, sorted by word for an exact binary search.
template <typename V, std::size_t N>
class WordMap {
 public:
  using Entry = std::pair<std::string_view, V>;
  constexpr explicit WordMap(std::array<Entry, N> entries) : entries_(entries) {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.first < b.first; });
  }
  /// The value of the word, or none when the word is not in the map.
  constexpr std::optional<V> find(std::string_view word) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), word,
                               [](const Entry& e, std::string_view w) { return e.first < w; });
    if (it == entries_.end() || it->first != word) return std::nullopt;
    return it->second;
  }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return entries_.begin(); }
  constexpr auto end() const { return entries_.end(); }

 private:
  std::array<Entry, N> entries_;
};

/// Subject and body of one mail, with {placeholders} still in them.
struct MailText {
  std::string_view subject;
  std::string_view body;
};

/// Builds every table and compiles every pattern once; throws when a pattern does not compile.
/// Call it at start, before the server object is built.
void initTables();

// ---------------------------------------------------------------------------------------------
// Core
// ---------------------------------------------------------------------------------------------

/// The five languages of date findings, booking pages and their mails.
inline constexpr WordSet<5> pageLangs{{"en", "de", "fr", "it", "es"}};

// ---------------------------------------------------------------------------------------------
// Forms and submissions
// ---------------------------------------------------------------------------------------------

/// Keys of forms and booking pages: lower-case words joined by single hyphens.
const re2::RE2& formKeyPattern();

/// Letters that a name loses on its way to a key, applied after lower-casing (31 pairs).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 31> slugFolding{{
    {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"ß", "ss"}, {"à", "a"}, {"á", "a"}, {"â", "a"},
    {"ã", "a"},  {"å", "a"},  {"ç", "c"},  {"è", "e"},  {"é", "e"}, {"ê", "e"}, {"ë", "e"},
    {"ì", "i"},  {"í", "i"},  {"î", "i"},  {"ï", "i"},  {"ñ", "n"}, {"ò", "o"}, {"ó", "o"},
    {"ô", "o"},  {"õ", "o"},  {"ø", "o"},  {"ù", "u"},  {"ú", "u"}, {"û", "u"}, {"ý", "y"},
    {"ÿ", "y"},  {"œ", "oe"}, {"æ", "ae"},
}};

/// Applies slugFolding to an already lower-cased name; other characters stay as they are.
std::string slugFold(std::string_view lowerCased);

/// The campaign parameters kept from a visit (each may also come with the prefix "utm_").
inline constexpr WordSet<5> utmKeys{{"source", "medium", "campaign", "term", "content"}};

/// A calendar day written YYYY-MM-DD.
const re2::RE2& dayPattern();

// ---------------------------------------------------------------------------------------------
// Workflow service
// ---------------------------------------------------------------------------------------------

/// The node kinds that a stored or tested workflow may contain.
inline constexpr WordSet<24> allowedFlowNodes{{
    "submission",
    "partial",
    "abandoned",
    "filling",
    "submission-changed",
    "poll-vote",
    "poll-vote-changed",
    "poll-fixed",
    "booking-created",
    "booking-moved",
    "booking-cancelled",
    "form-answer",
    "cms-item",
    "cms-file",
    "tbu-record",
    "tbu-file",
    "function",
    "custom",
    "switch",
    "delay",
    "join",
    "http-request",
    "mail",
    "debug",
}};

/// Start kinds whose setting `page` names a booking page.
inline constexpr WordSet<3> bookingTriggers{
    {"booking-created", "booking-moved", "booking-cancelled"}};

/// Start kinds whose setting `poll` names a date finding.
inline constexpr WordSet<3> pollTriggers{{"poll-vote", "poll-vote-changed", "poll-fixed"}};

/// A field template that is nothing but {{msg...}}; group 1 is the dotted path (may be empty).
const re2::RE2& msgPlaceholder();

/// The address of a stored submission file; groups: submission id, file id.
const re2::RE2& submissionFilePattern();

/// The kinds of connection that can be created.
inline constexpr WordSet<2> connKinds{{"pagewell", "tabulo"}};

/// Schemas of connected apps, fetched at most once a minute per connection.
class SchemaCache {
 public:
  using Clock = std::chrono::steady_clock;

  /// `now` is the clock that ages the entries; tests pass their own.
  explicit SchemaCache(std::function<Clock::time_point()> now = Clock::now);

  /// The schema under `key`: the cached one when it was fetched less than 60 s ago, otherwise
  /// the result of `fetch`, which then replaces the entry. The fetch runs without the lock, so
  /// two callers may fetch at once and the later one wins. A fetch that throws leaves the entry
  /// as it was and its exception reaches the caller.
  boost::json::object get(const std::string& key,
                          const std::function<boost::json::object()>& fetch);

 private:
  struct Entry {
    Clock::time_point fetched;
    boost::json::object schema;
  };
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

/// The one schema cache of the process.
SchemaCache& schemaCache();

// ---------------------------------------------------------------------------------------------
// Design and files
// ---------------------------------------------------------------------------------------------

/// The element name of a custom field type.
const re2::RE2& tagPattern();

/// Element names reserved for custom elements that no field type may take.
inline constexpr WordSet<8> reservedTags{{"annotation-xml", "color-profile", "font-face",
                                          "font-face-src", "font-face-uri", "font-face-format",
                                          "font-face-name", "missing-glyph"}};

/// The icon name of a custom field type.
const re2::RE2& iconPattern();

/// The names of a custom field type's parameters.
const re2::RE2& paramNamePattern();

/// The types of a custom field type's parameters.
inline constexpr WordSet<5> paramTypes{{"text", "textarea", "number", "checkbox", "select"}};

/// A font family name, after runs of white space became one space.
const re2::RE2& fontFamilyPattern();

/// The weight words of font file names (matched whole, in lower case) and their weights.
inline constexpr WordMap<int, 16> fontWeights{{{
    {"thin", 100},
    {"hairline", 100},
    {"extralight", 200},
    {"ultralight", 200},
    {"light", 300},
    {"regular", 400},
    {"normal", 400},
    {"book", 400},
    {"medium", 500},
    {"semibold", 600},
    {"demibold", 600},
    {"bold", 700},
    {"extrabold", 800},
    {"ultrabold", 800},
    {"black", 900},
    {"heavy", 900},
}}};

/// The allowed font formats and the content type each is served with.
inline constexpr WordMap<std::string_view, 4> fontMIME{{{
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
}}};

/// The public name of a font file; groups: the font's id, its format.
const re2::RE2& fontFilePattern();

/// The document extensions of the file library and their MIME types.
inline constexpr WordMap<std::string_view, 13> documentTypes{{{
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".doc", "application/msword"},
    {".xls", "application/vnd.ms-excel"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".txt", "text/plain"},
    {".csv", "text/csv"},
}}};

namespace detail {
constexpr std::array<std::string_view, 4 + documentTypes.size()> libraryTypeWords() {
  std::array<std::string_view, 4 + documentTypes.size()> words{"image/png", "image/jpeg",
                                                               "image/gif", "image/webp"};
  std::size_t i = 4;
  for (const auto& [ext, mime] : documentTypes) words[i++] = mime;
  return words;
}
}  // namespace detail

/// Every type the file library holds: the four image types and every document type.
inline constexpr WordSet<4 + documentTypes.size()> libraryTypes{detail::libraryTypeWords()};

/// Finds the ids of library files that a text refers to (group 1).
const re2::RE2& fileRefPattern();

/// The font choices of a theme.
inline constexpr WordSet<6> themeFonts{
    {"system", "humanist", "geometric", "rounded", "serif", "mono"}};

/// The button styles of a theme.
inline constexpr WordSet<3> buttonStyles{{"filled", "outline", "pill"}};

/// The shadows of a theme.
inline constexpr WordSet<3> shadowStyles{{"none", "soft", "strong"}};

/// The step transitions of a theme.
inline constexpr WordSet<3> transitionStyles{{"none", "fade", "slide"}};

/// A colour setting of a theme: "#" and three or six hexadecimal digits.
const re2::RE2& colorPattern();

// ---------------------------------------------------------------------------------------------
// Date finding
// ---------------------------------------------------------------------------------------------

/// Ids of the dates of a date finding and of fixed booking dates.
const re2::RE2& slotIDPattern();

/// The series id of such a date.
const re2::RE2& seriesPattern();

/// A time of day from 00:00 to 23:59.
const re2::RE2& clockPattern();

/// A deadline written YYYY-MM-DDTHH:MM (it must still parse as a date and time).
const re2::RE2& deadlinePattern();

/// Who sees the results of a date finding.
inline constexpr WordSet<3> visibilities{{"admin", "sums", "names"}};

/// The first title element of a public page.
const re2::RE2& titlePattern();

/// Runs of characters that are no letter or digit, for the Unicode name of a calendar file.
const re2::RE2& icsNamePattern();

/// Runs of characters that are no ASCII letter or digit, for the ASCII name of a calendar file.
const re2::RE2& icsASCIIPattern();

/// The mail with a participant's personal edit link; placeholders {poll}, {name} and {link}.
inline constexpr WordMap<MailText, 5> voteMailTexts{{{
    {"en",
     {"Your vote: {poll}",
      "Hello {name},\n\n"
      "thank you for voting in \u201c{poll}\u201d. You can change your vote at any time with "
      "this link:\n\n"
      "{link}\n\n"
      "Keep the link and do not pass it on \u2013 anyone who has it can change your vote.\n"}},
    {"de",
     {"Deine Stimme: {poll}",
      "Hallo {name},\n\n"
      "danke f\u00fcr deine Stimme zu \u201e{poll}\u201c. Mit diesem Link kannst du sie "
      "jederzeit \u00e4ndern:\n\n"
      "{link}\n\n"
      "Bewahre den Link auf und gib ihn nicht weiter \u2013 wer ihn hat, kann deine Stimme "
      "\u00e4ndern.\n"}},
    {"fr",
     {"Votre vote : {poll}",
      "Bonjour {name},\n\n"
      "merci pour votre vote \u00e0 la recherche de date \u00ab {poll} \u00bb. Vous pouvez le "
      "modifier \u00e0 tout moment avec ce lien :\n\n"
      "{link}\n\n"
      "Conservez ce lien et ne le transmettez pas \u2013 toute personne qui le poss\u00e8de peut "
      "modifier votre vote.\n"}},
    {"it",
     {"Il tuo voto: {poll}",
      "Ciao {name},\n\n"
      "grazie per il tuo voto per \u201c{poll}\u201d. Con questo link puoi modificarlo in "
      "qualsiasi momento:\n\n"
      "{link}\n\n"
      "Conserva il link e non passarlo ad altri \u2013 chi lo ha pu\u00f2 modificare il tuo "
      "voto.\n"}},
    {"es",
     {"Tu voto: {poll}",
      "Hola, {name}:\n\n"
      "gracias por votar en \u00ab{poll}\u00bb. Con este enlace puedes cambiar tu voto en "
      "cualquier momento:\n\n"
      "{link}\n\n"
      "Guarda el enlace y no lo compartas: quien lo tenga puede cambiar tu voto.\n"}},
}}};

// ---------------------------------------------------------------------------------------------
// Appointment booking
// ---------------------------------------------------------------------------------------------

/// Ids of booking options.
const re2::RE2& optionIDPattern();

/// The message of each code with which a booking is refused (answered with status 409).
inline constexpr WordMap<std::string_view, 6> bookingRefusals{{{
    {"booking.alreadyBooked", "this email address has already booked this date"},
    {"booking.tooManySeats", "more places than allowed per booking"},
    {"booking.notEnoughSeats",
     "not enough places left on this date \u2013 please choose fewer places or another date"},
    {"booking.changed", "the dates were changed \u2013 please load the page again"},
    {"booking.slotTaken", "this date has just been booked \u2013 please choose another one"},
    {"booking.sameSlot", "this is already the date of the booking"},
}}};

/// Mails to the person who booked, by kind ("confirmed", "moved", "cancelled") and language;
/// placeholders {page}, {name}, {type}, {when}, {location}, {reason} and {manage}.
extern const WordMap<WordMap<MailText, 5>, 3> bookingMailTexts;

/// Notifications to a booking page's notification address, by kind and language;
/// placeholders {page}, {name}, {email}, {type}, {when} and {reason}.
extern const WordMap<WordMap<MailText, 5>, 3> bookingHostTexts;

/// Seven short weekday names per language, Sunday first.
inline constexpr WordMap<std::array<std::string_view, 7>, 5> weekdayNames{{{
    {"en", {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}},
    {"de", {"So.", "Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa."}},
    {"fr", {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."}},
    {"it", {"dom", "lun", "mar", "mer", "gio", "ven", "sab"}},
    {"es", {"dom.", "lun.", "mar.", "mi\u00e9.", "jue.", "vie.", "s\u00e1b."}},
}}};

/// The calendar date of a booking per language, as a strftime / std::chrono format
/// (two-digit day and month, four-digit year).
inline constexpr WordMap<std::string_view, 5> dateLayouts{{{
    {"en", "%Y-%m-%d"},
    {"de", "%d.%m.%Y"},
    {"fr", "%d/%m/%Y"},
    {"it", "%d/%m/%Y"},
    {"es", "%d/%m/%Y"},
}}};

/// The time text of an all-day booking.
inline constexpr WordMap<std::string_view, 5> allDayTexts{{{
    {"en", "all day"},
    {"de", "ganzt\u00e4gig"},
    {"fr", "toute la journ\u00e9e"},
    {"it", "tutto il giorno"},
    {"es", "todo el d\u00eda"},
}}};

/// The number of places of a booking; placeholder {n}.
inline constexpr WordMap<std::string_view, 5> placesTexts{{{
    {"en", "{n} places"},
    {"de", "{n} Pl\u00e4tze"},
    {"fr", "{n} places"},
    {"it", "{n} posti"},
    {"es", "{n} plazas"},
}}};

/// The location line of an online booking.
inline constexpr WordMap<std::string_view, 5> onlineTexts{{{
    {"en", "Online meeting"},
    {"de", "Online-Meeting"},
    {"fr", "R\u00e9union en ligne"},
    {"it", "Riunione online"},
    {"es", "Reuni\u00f3n en l\u00ednea"},
}}};

/// The label in front of a cancellation reason (ends with a space).
inline constexpr WordMap<std::string_view, 5> reasonTexts{{{
    {"en", "Reason: "},
    {"de", "Grund: "},
    {"fr", "Motif : "},
    {"it", "Motivo: "},
    {"es", "Motivo: "},
}}};

/// The note of a booking that the host cancelled.
inline constexpr WordMap<std::string_view, 5> cancelledTexts{{{
    {"en", "(cancelled by the organizer)"},
    {"de", "(vom Veranstalter abgesagt)"},
    {"fr", "(annul\u00e9e par l\u2019organisateur)"},
    {"it", "(annullata dall\u2019organizzatore)"},
    {"es", "(cancelada por el organizador)"},
}}};

/// The line with the booker's personal link, between two line feeds; placeholder {link}.
inline constexpr WordMap<std::string_view, 5> manageTexts{{{
    {"en", "\nChange or cancel your booking: {link}\n"},
    {"de", "\nBuchung \u00e4ndern oder absagen: {link}\n"},
    {"fr", "\nModifier ou annuler votre r\u00e9servation : {link}\n"},
    {"it", "\nModifica o annulla la prenotazione: {link}\n"},
    {"es", "\nCambiar o cancelar tu reserva: {link}\n"},
}}};

// ---------------------------------------------------------------------------------------------
// Administration
// ---------------------------------------------------------------------------------------------

/// The name of a library file in a backup archive (the file's id).
const re2::RE2& imageFilePattern();

/// The path of a submission file in a backup archive; groups: submission id, file id.
const re2::RE2& backupFilePattern();

}  // namespace velmora::server
