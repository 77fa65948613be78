// The patterns, mail texts and schema cache declared in tables.hpp; the word sets and short
// per-language texts are constants of the header itself.
#include "server/tables.hpp"

#include <stdexcept>

namespace velmora::server {

namespace {

// Gives the server its compiled regular expressions, the folding of text for slugs, the booking
// mail templates and a cache of fetched schemas. Each pattern function builds its expression on
// the first call, which C++ makes thread-safe, and returns the same object afterwards. RE2 neither
// throws on a bad expression nor, with the options set here, logs it, so `initTables` must run at
// start to build the patterns and turn a failure into an exception. It also creates the shared
// cache, whose entries are guarded by one mutex. The mail texts are compile-time constants with
// named placeholders in braces.
re2::RE2::Options quiet() {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Forms and submissions
// ---------------------------------------------------------------------------------------------

const re2::RE2& formKeyPattern() {
  // Hyphens may only stand singly between runs of letters or digits: "event-2" matches, while
  // "-event", "event--2", "Event" and the empty text do not.
  static const re2::RE2 re{R"(^[a-z0-9]+(-[a-z0-9]+)*$)", quiet()};
  return re;
}

// Walks the text byte by byte, replacing each place where a key of `slugFolding` starts and
// copying other bytes unchanged. Case is not folded here, hence the lower-case input. The result
// need not satisfy `formKeyPattern`, since spaces, punctuation or letters without a pair can
// remain.
std::string slugFold(std::string_view lowerCased) {
  std::string out;
  out.reserve(lowerCased.size());
  for (std::size_t i = 0; i < lowerCased.size();) {
    const auto rest = lowerCased.substr(i);
    // The first matching pair wins, so when one key is the beginning of another, the longer one
    // has to come first in the table.
    const auto pair = std::find_if(slugFolding.begin(), slugFolding.end(),
                                   [&](const auto& p) { return rest.starts_with(p.first); });
    if (pair != slugFolding.end()) {
      out += pair->second;
      // Skips the whole key, which may be several UTF-8 bytes: a two-byte key folded to "ss" moves
      // `i` by 2 and adds two letters. The replacement itself is not folded again. Keys must not
      // be empty, or `i` would stand still and the loop would never end.
      i += pair->first.size();
    } else {
      out += lowerCased[i++];
    }
  }
  return out;
}

// Checks the shape only: "2024-02-31" matches too, so a match does not prove that the day exists.
const re2::RE2& dayPattern() {
  static const re2::RE2 re{R"(^\d{4}-\d{2}-\d{2}$)", quiet()};
  return re;
}

// ---------------------------------------------------------------------------------------------
// Workflow service
// ---------------------------------------------------------------------------------------------

const re2::RE2& msgPlaceholder() {
  // The whole text must be a single placeholder, with white space allowed around it and inside the
  // braces. Group 1 is the path with its leading dot: "{{ msg.order.id }}" gives ".order.id" and
  // "{{msg}}" gives an empty text. "{{msg.}}" does not match, because each dot needs a name after
  // it.
  static const re2::RE2 re{R"(^\s*\{\{\s*msg((?:\.[A-Za-z0-9_$-]+)*)\s*\}\}\s*$)", quiet()};
  return re;
}

const re2::RE2& submissionFilePattern() {
  // Anchored at the end only, so that an address with any base in front still matches in a partial
  // match; a full match would accept only the bare path. Anything after the file id, such as a
  // query string, prevents a match. Group 1 is the submission id, group 2 the file id.
  static const re2::RE2 re{R"(/api/v1/submissions/(s_[a-z2-7]{16})/files/(f_[a-z2-7]{16})$)",
                           quiet()};
  return re;
}

// The clock is passed in, so the age of entries can be controlled from outside. `get` calls it
// once with the mutex held, so it must not call back into this cache.
SchemaCache::SchemaCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// Returns a copy of a fresh entry, or fetches, stores and returns a new one. Callers that miss the
// same key at the same time each run `fetch`, and the last to finish leaves its result in the
// cache. If `fetch` throws, the exception reaches the caller and nothing is stored; an expired
// entry is not served in its place.
boost::json::object SchemaCache::get(const std::string& key,
                                     const std::function<boost::json::object()>& fetch) {
  constexpr auto kMaxAge = std::chrono::seconds(60);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // The comparison is strict: an entry aged 59 seconds is served, one aged exactly 60 is fetched
    // again. The returned copy is made before the lock is released, so another thread cannot
    // replace the entry halfway through.
    if (it != entries_.end() && now_() - it->second.fetched < kMaxAge) return it->second.schema;
  }
  // The fetch talks to another server; it must not hold up readers of other entries.
  auto schema = fetch();
  // The age counts from the end of the fetch: one that starts at second 0 and takes 5 seconds is
  // served until just before second 65.
  const auto fetched = now_();
  std::lock_guard lock(mu_);
  // Overwrites an expired entry or one stored by another caller meanwhile; a plain insert would
  // keep the old schema and its old time.
  entries_.insert_or_assign(key, Entry{fetched, schema});
  return schema;
}

// The one instance shared by its callers, so a schema fetched by one of them serves the others.
SchemaCache& schemaCache() {
  static SchemaCache cache;
  return cache;
}

// ---------------------------------------------------------------------------------------------
// Design and files
// ---------------------------------------------------------------------------------------------

const re2::RE2& tagPattern() {
  // Needs a letter first and at least one hyphen: "my-form" matches, "form", "my-" and "1-form" do
  // not.
  static const re2::RE2 re{R"(^[a-z][a-z0-9]*(-[a-z0-9]+)+$)", quiet()};
  return re;
}

// The empty text matches as well, so a caller that needs an icon has to test for that separately.
const re2::RE2& iconPattern() {
  static const re2::RE2 re{R"(^[a-z0-9-]{0,32}$)", quiet()};
  return re;
}

const re2::RE2& paramNamePattern() {
  // One leading character plus up to 39 more makes 40 characters at most; a digit cannot come
  // first.
  static const re2::RE2 re{R"(^[A-Za-z_][A-Za-z0-9_]{0,39}$)", quiet()};
  return re;
}

// Letters and digits of any script count, but quotes, commas, semicolons and backslashes do not
// match. The limit of 60 counts characters, not bytes, since RE2 reads the text as UTF-8 by
// default.
const re2::RE2& fontFamilyPattern() {
  static const re2::RE2 re{R"(^[\p{L}\p{N} _-]{1,60}$)", quiet()};
  return re;
}

const re2::RE2& fontFilePattern() {
  // Group 1 is the number, group 2 the extension: "12.woff2" gives "12" and "woff2". The number of
  // digits is not limited, so a conversion to an integer must handle overflow.
  static const re2::RE2 re{R"(^(\d+)\.(woff2|woff|ttf|otf)$)", quiet()};
  return re;
}

// Has no anchors, so it finds references inside longer text as well as in a single address. The
// alternatives are not captured, which keeps the number in group 1: "/img/12" and "/dl/12" both
// give "12".
const re2::RE2& fileRefPattern() {
  static const re2::RE2 re{R"(/(?:img|dl)/(\d+))", quiet()};
  return re;
}

const re2::RE2& colorPattern() {
  // Exactly three or six digits; "#abcd" and "#aabbccdd" do not match. Group 1 leaves out the "#".
  static const re2::RE2 re{R"(^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$)", quiet()};
  return re;
}

// ---------------------------------------------------------------------------------------------
// Date finding
// ---------------------------------------------------------------------------------------------

const re2::RE2& slotIDPattern() {
  static const re2::RE2 re{R"(^t_[a-z0-9]{1,24}$)", quiet()};
  return re;
}

// A submission id, "s_" with 16 characters, matches here too, so this pattern cannot tell the two
// kinds of id apart.
const re2::RE2& seriesPattern() {
  static const re2::RE2 re{R"(^s_[a-z0-9]{1,20}$)", quiet()};
  return re;
}

const re2::RE2& clockPattern() {
  // Hours need two digits and end at 23: "09:30" matches, "9:30" and "24:00" do not.
  static const re2::RE2 re{R"(^([01]\d|2[0-3]):[0-5]\d$)", quiet()};
  return re;
}

// Local shape without seconds or zone. Ranges are not checked, so "2024-13-40T25:61" matches as
// well.
const re2::RE2& deadlinePattern() {
  static const re2::RE2 re{R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$)", quiet()};
  return re;
}

const re2::RE2& titlePattern() {
  // The flag lets the dot cross line breaks, and the lazy repeat stops at the first closing tag; a
  // greedy one would run on to the last closing tag in the page. Only the lower-case tag without
  // attributes is found.
  static const re2::RE2 re{R"((?s)<title>.*?</title>)", quiet()};
  return re;
}

const re2::RE2& icsNamePattern() {
  // Matches a whole run of other characters, so replacing each match by "-" turns "Müller & Co"
  // into "Müller-Co" with a single hyphen.
  static const re2::RE2 re{R"([^\p{L}\p{N}]+)", quiet()};
  return re;
}

// The stricter counterpart of `icsNamePattern`: accented letters count as separators too, so with
// "-" as the replacement "Müller" becomes "M-ller".
const re2::RE2& icsASCIIPattern() {
  static const re2::RE2 re{R"([^A-Za-z0-9]+)", quiet()};
  return re;
}

// ---------------------------------------------------------------------------------------------
// Appointment booking
// ---------------------------------------------------------------------------------------------

const re2::RE2& optionIDPattern() {
  static const re2::RE2 re{R"(^a_[a-z0-9]{1,24}$)", quiet()};
  return re;
}

// The mail bodies share one shape per kind; these build it from the literal pieces so that the
// line structure cannot drift between languages.
#define VL_BOOKER_BODY(greeting, intro, attachment) \
  greeting "\n\n" intro "\n\n{type}{when}\n{location}\n" attachment "\n{manage}"
// Carries {reason} where the other booker body has {location}, and has no {manage} line. The
// arguments must be string literals, because the text is joined by the compiler. No space stands
// between {type} and {when}, so a filled type has to bring its own separator.
#define VL_BOOKER_CANCELLED(greeting, intro, attachment) \
  greeting "\n\n" intro "\n\n{type}{when}\n{reason}\n" attachment "\n"
#define VL_HOST_BODY(first) first "\n\n{type}{when}\n"
// Ends directly after {reason}, without the line break that closes `VL_HOST_BODY`.
#define VL_HOST_CANCELLED(first) first "\n\n{type}{when}\n{reason}"

// Texts to the person who booked, by kind of event and then by language. Placeholders are plain
// text to the compiler, so a misspelt one in a translation goes unnoticed at build time. The
// counts 5 and 3 are part of the types and have to change together with the entries.
constexpr WordMap<WordMap<MailText, 5>, 3> bookingMailTexts{{{
    {"confirmed",
     WordMap<MailText, 5>{{{
         {"en",
          {"Booking confirmed: {page}",
           VL_BOOKER_BODY("Hello {name},", "your booking is confirmed:",
                          "The calendar invitation is attached \u2013 open it to add the "
                          "appointment to your calendar.")}},
         {"de",
          {"Buchung best\u00e4tigt: {page}",
           VL_BOOKER_BODY("Hallo {name},", "deine Buchung ist best\u00e4tigt:",
                          "Die Kalendereinladung h\u00e4ngt an \u2013 \u00f6ffne sie, um den "
                          "Termin in deinen Kalender zu \u00fcbernehmen.")}},
         {"fr",
          {"R\u00e9servation confirm\u00e9e : {page}",
           VL_BOOKER_BODY("Bonjour {name},", "votre r\u00e9servation est confirm\u00e9e :",
                          "L\u2019invitation de calendrier est jointe \u2013 ouvrez-la pour "
                          "ajouter le rendez-vous \u00e0 votre calendrier.")}},
         {"it",
          {"Prenotazione confermata: {page}",
           VL_BOOKER_BODY("Ciao {name},", "la tua prenotazione \u00e8 confermata:",
                          "L\u2019invito del calendario \u00e8 allegato \u2013 aprilo per "
                          "aggiungere l\u2019appuntamento al tuo calendario.")}},
         {"es",
          {"Reserva confirmada: {page}",
           VL_BOOKER_BODY("Hola, {name}:", "tu reserva est\u00e1 confirmada:",
                          "La invitaci\u00f3n de calendario va adjunta: \u00e1brela para "
                          "a\u00f1adir la cita a tu calendario.")}},
     }}}},
    {"moved",
     WordMap<MailText, 5>{{{
         {"en",
          {"Booking changed: {page}",
           VL_BOOKER_BODY("Hello {name},", "your booking has been moved to:",
                          "The updated calendar invitation is attached \u2013 it replaces the "
                          "previous one.")}},
         {"de",
          {"Buchung ge\u00e4ndert: {page}",
           VL_BOOKER_BODY("Hallo {name},", "deine Buchung ist umgebucht auf:",
                          "Die aktualisierte Kalendereinladung h\u00e4ngt an \u2013 sie ersetzt "
                          "die bisherige.")}},
         {"fr",
          {"R\u00e9servation modifi\u00e9e : {page}",
           VL_BOOKER_BODY("Bonjour {name},",
                          "votre r\u00e9servation a \u00e9t\u00e9 "
                          "d\u00e9plac\u00e9e au :",
                          "L\u2019invitation de calendrier mise \u00e0 jour est jointe \u2013 "
                          "elle remplace la pr\u00e9c\u00e9dente.")}},
         {"it",
          {"Prenotazione modificata: {page}",
           VL_BOOKER_BODY("Ciao {name},", "la tua prenotazione \u00e8 stata spostata a:",
                          "L\u2019invito del calendario aggiornato \u00e8 allegato \u2013 "
                          "sostituisce quello precedente.")}},
         {"es",
          {"Reserva modificada: {page}",
           VL_BOOKER_BODY("Hola, {name}:", "tu reserva se ha cambiado a:",
                          "La invitaci\u00f3n de calendario actualizada va adjunta y sustituye "
                          "a la anterior.")}},
     }}}},
    {"cancelled",
     WordMap<MailText, 5>{{{
         {"en",
          {"Booking cancelled: {page}",
           VL_BOOKER_CANCELLED("Hello {name},", "your booking has been cancelled:",
                               "The attached calendar file removes the appointment from your "
                               "calendar.")}},
         {"de",
          {"Buchung abgesagt: {page}",
           VL_BOOKER_CANCELLED("Hallo {name},", "deine Buchung ist abgesagt:",
                               "Die angeh\u00e4ngte Kalenderdatei entfernt den Termin aus "
                               "deinem Kalender.")}},
         {"fr",
          {"R\u00e9servation annul\u00e9e : {page}",
           VL_BOOKER_CANCELLED("Bonjour {name},",
                               "votre r\u00e9servation a \u00e9t\u00e9 "
                               "annul\u00e9e :",
                               "Le fichier de calendrier joint retire le rendez-vous de votre "
                               "calendrier.")}},
         {"it",
          {"Prenotazione annullata: {page}",
           VL_BOOKER_CANCELLED("Ciao {name},", "la tua prenotazione \u00e8 stata annullata:",
                               "Il file calendario allegato rimuove l\u2019appuntamento dal tuo "
                               "calendario.")}},
         {"es",
          {"Reserva cancelada: {page}",
           VL_BOOKER_CANCELLED("Hola, {name}:", "tu reserva se ha cancelado:",
                               "El archivo de calendario adjunto elimina la cita de tu "
                               "calendario.")}},
     }}}},
}}};

// Texts to the host, under the same kinds and languages as `bookingMailTexts`; a kind or language
// added there needs its entry here too. These name the booker by {name} and {email} and leave out
// the location and the {manage} line.
constexpr WordMap<WordMap<MailText, 5>, 3> bookingHostTexts{{{
    {"confirmed",
     WordMap<MailText, 5>{{{
         {"en",
          {"New booking: {page} \u2013 {name}", VL_HOST_BODY("{name} <{email}> has booked:")}},
         {"de",
          {"Neue Buchung: {page} \u2013 {name}", VL_HOST_BODY("{name} <{email}> hat gebucht:")}},
         {"fr",
          {"Nouvelle r\u00e9servation : {page} \u2013 {name}",
           VL_HOST_BODY("{name} <{email}> a r\u00e9serv\u00e9 :")}},
         {"it",
          {"Nuova prenotazione: {page} \u2013 {name}",
           VL_HOST_BODY("{name} <{email}> ha prenotato:")}},
         {"es",
          {"Nueva reserva: {page} \u2013 {name}", VL_HOST_BODY("{name} <{email}> ha reservado:")}},
     }}}},
    {"moved",
     WordMap<MailText, 5>{{{
         {"en",
          {"Booking moved: {page} \u2013 {name}",
           VL_HOST_BODY("{name} <{email}> has moved the booking to:")}},
         {"de",
          {"Umgebucht: {page} \u2013 {name}", VL_HOST_BODY("{name} <{email}> hat umgebucht auf:")}},
         {"fr",
          {"R\u00e9servation d\u00e9plac\u00e9e : {page} \u2013 {name}",
           VL_HOST_BODY("{name} <{email}> a d\u00e9plac\u00e9 la r\u00e9servation au :")}},
         {"it",
          {"Prenotazione spostata: {page} \u2013 {name}",
           VL_HOST_BODY("{name} <{email}> ha spostato la prenotazione a:")}},
         {"es",
          {"Reserva cambiada: {page} \u2013 {name}",
           VL_HOST_BODY("{name} <{email}> ha cambiado la reserva a:")}},
     }}}},
    {"cancelled",
     WordMap<MailText, 5>{{{
         {"en",
          {"Booking cancelled: {page} \u2013 {name}",
           VL_HOST_CANCELLED("The booking of {name} <{email}> has been cancelled:")}},
         {"de",
          {"Abgesagt: {page} \u2013 {name}",
           VL_HOST_CANCELLED("Die Buchung von {name} <{email}> ist abgesagt:")}},
         {"fr",
          {"R\u00e9servation annul\u00e9e : {page} \u2013 {name}",
           VL_HOST_CANCELLED("La r\u00e9servation de {name} <{email}> a \u00e9t\u00e9 "
                             "annul\u00e9e :")}},
         {"it",
          {"Prenotazione annullata: {page} \u2013 {name}",
           VL_HOST_CANCELLED("La prenotazione di {name} <{email}> \u00e8 stata annullata:")}},
         {"es",
          {"Reserva cancelada: {page} \u2013 {name}",
           VL_HOST_CANCELLED("La reserva de {name} <{email}> se ha cancelado:")}},
     }}}},
}}};

#undef VL_BOOKER_BODY
#undef VL_BOOKER_CANCELLED
#undef VL_HOST_BODY
#undef VL_HOST_CANCELLED

// ---------------------------------------------------------------------------------------------
// Administration
// ---------------------------------------------------------------------------------------------

const re2::RE2& imageFilePattern() {
  // Digits only, so a sign, a dot, a slash or an empty name does not match.
  static const re2::RE2 re{R"(^\d+$)", quiet()};
  return re;
}

// Matches a whole relative path of exactly two ids, unlike `submissionFilePattern`, which looks at
// the end of an address. Group 1 is the folder, group 2 the file in it.
const re2::RE2& backupFilePattern() {
  static const re2::RE2 re{R"(^(s_[a-z2-7]{16})/(f_[a-z2-7]{16})$)", quiet()};
  return re;
}

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------

void initTables() {
  // Kept by hand: a pattern function missing here would compile its expression only at first use,
  // and an error in it would then show up as matches that fail. The names serve the error message.
  const std::pair<std::string_view, const re2::RE2& (*)()> patterns[] = {
      {"formKeyPattern", formKeyPattern},
      {"dayPattern", dayPattern},
      {"msgPlaceholder", msgPlaceholder},
      {"submissionFilePattern", submissionFilePattern},
      {"tagPattern", tagPattern},
      {"iconPattern", iconPattern},
      {"paramNamePattern", paramNamePattern},
      {"fontFamilyPattern", fontFamilyPattern},
      {"fontFilePattern", fontFilePattern},
      {"fileRefPattern", fileRefPattern},
      {"colorPattern", colorPattern},
      {"slotIDPattern", slotIDPattern},
      {"seriesPattern", seriesPattern},
      {"clockPattern", clockPattern},
      {"deadlinePattern", deadlinePattern},
      {"titlePattern", titlePattern},
      {"icsNamePattern", icsNamePattern},
      {"icsASCIIPattern", icsASCIIPattern},
      {"optionIDPattern", optionIDPattern},
      {"imageFilePattern", imageFilePattern},
      {"backupFilePattern", backupFilePattern},
  };
  for (const auto& [name, pattern] : patterns) {
    // This call is what builds the expression, so later requests find it ready.
    const re2::RE2& re = pattern();
    if (!re.ok()) {
      // The first bad expression ends the check, so further ones show up only after it is
      // corrected.
      throw std::runtime_error("pattern " + std::string(name) + " does not compile: " + re.error());
    }
  }
  // Called for its side effect: the shared cache is built now instead of during the first request
  // that needs it.
  schemaCache();
}

}  // namespace velmora::server
