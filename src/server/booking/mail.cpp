// The mails of a booking event: to the person who booked and to the page's
// notification address, in five languages, each with the calendar file that
// adds, replaces or removes the appointment. They are composed here in full
// and handed to the server's bounded background sender; a mail that cannot
// be handed over or delivered is only logged.
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "server/mail/mail.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "util/log.hpp"
#include "util/words.hpp"

namespace velmora::server {
namespace {

// Both views point at string literals, so the tables own nothing and can be built at compile time.
struct mailText {
  std::string_view subject;
  std::string_view body;
};

// kind → (subject, body), one table per language.
struct kindTexts {
  mailText confirmed;
  mailText moved;
  mailText cancelled;

  // Any kind other than the two words named here gets the confirmation texts. The words are not
  // those of the workflows: "booking-moved" would end up as a confirmation.
  const mailText& of(std::string_view kind) const {
    if (kind == "moved") return moved;
    if (kind == "cancelled") return cancelled;
    return confirmed;
  }
};

// The bodies to the person: greeting, introduction, the date, then the
// location (or reason) line, the attachment sentence and the manage line.
#define VL_BOOKER_BODY(G, I, A) G "\n\n" I "\n\n{type}{when}\n{location}\n" A "\n{manage}"
// A cancellation has no manage line and shows the reason where the other mails show the location.
// Line breaks around optional parts belong to the parts: with a location "Room 1\n" the body reads
// date, "Room 1", blank line, attachment sentence; with an empty one it reads date, blank line,
// attachment sentence.
#define VL_BOOKER_CANCEL(G, I, A) G "\n\n" I "\n\n{type}{when}\n{reason}\n" A "\n"

// The three entries of a language are filled in by position: confirmed, moved, cancelled. The
// languages must be the same as in bookingLangTexts, because mailLang checks only that table and
// mailBooking dereferences the lookup here without a test.
constexpr util::WordMap<kindTexts, 5> bookingMailTexts{{{
    {"en",
     {{"Booking confirmed: {page}",
       VL_BOOKER_BODY("Hello {name},", "your booking is confirmed:",
                      "The calendar invitation is attached \u2013 open it to add the appointment "
                      "to your calendar.")},
      {"Booking changed: {page}",
       VL_BOOKER_BODY("Hello {name},", "your booking has been moved to:",
                      "The updated calendar invitation is attached \u2013 it replaces the "
                      "previous one.")},
      {"Booking cancelled: {page}",
       VL_BOOKER_CANCEL("Hello {name},", "your booking has been cancelled:",
                        "The attached calendar file removes the appointment from your "
                        "calendar.")}}},
    {"de",
     {{"Buchung best\u00e4tigt: {page}",
       VL_BOOKER_BODY("Hallo {name},", "deine Buchung ist best\u00e4tigt:",
                      "Die Kalendereinladung h\u00e4ngt an \u2013 \u00f6ffne sie, um den Termin "
                      "in deinen Kalender zu \u00fcbernehmen.")},
      {"Buchung ge\u00e4ndert: {page}",
       VL_BOOKER_BODY("Hallo {name},", "deine Buchung ist umgebucht auf:",
                      "Die aktualisierte Kalendereinladung h\u00e4ngt an \u2013 sie ersetzt die "
                      "bisherige.")},
      {"Buchung abgesagt: {page}",
       VL_BOOKER_CANCEL("Hallo {name},", "deine Buchung ist abgesagt:",
                        "Die angeh\u00e4ngte Kalenderdatei entfernt den Termin aus deinem "
                        "Kalender.")}}},
    {"fr",
     {{"R\u00e9servation confirm\u00e9e : {page}",
       VL_BOOKER_BODY("Bonjour {name},", "votre r\u00e9servation est confirm\u00e9e :",
                      "L\u2019invitation de calendrier est jointe \u2013 ouvrez-la pour ajouter "
                      "le rendez-vous \u00e0 votre calendrier.")},
      {"R\u00e9servation modifi\u00e9e : {page}",
       VL_BOOKER_BODY("Bonjour {name},",
                      "votre r\u00e9servation a \u00e9t\u00e9 d\u00e9plac\u00e9e au :",
                      "L\u2019invitation de calendrier mise \u00e0 jour est jointe \u2013 elle "
                      "remplace la pr\u00e9c\u00e9dente.")},
      {"R\u00e9servation annul\u00e9e : {page}",
       VL_BOOKER_CANCEL("Bonjour {name},", "votre r\u00e9servation a \u00e9t\u00e9 annul\u00e9e :",
                        "Le fichier de calendrier joint retire le rendez-vous de votre "
                        "calendrier.")}}},
    {"it",
     {{"Prenotazione confermata: {page}",
       VL_BOOKER_BODY("Ciao {name},", "la tua prenotazione \u00e8 confermata:",
                      "L\u2019invito del calendario \u00e8 allegato \u2013 aprilo per aggiungere "
                      "l\u2019appuntamento al tuo calendario.")},
      {"Prenotazione modificata: {page}",
       VL_BOOKER_BODY("Ciao {name},", "la tua prenotazione \u00e8 stata spostata a:",
                      "L\u2019invito del calendario aggiornato \u00e8 allegato \u2013 sostituisce "
                      "quello precedente.")},
      {"Prenotazione annullata: {page}",
       VL_BOOKER_CANCEL("Ciao {name},", "la tua prenotazione \u00e8 stata annullata:",
                        "Il file calendario allegato rimuove l\u2019appuntamento dal tuo "
                        "calendario.")}}},
    {"es",
     {{"Reserva confirmada: {page}",
       VL_BOOKER_BODY("Hola, {name}:", "tu reserva est\u00e1 confirmada:",
                      "La invitaci\u00f3n de calendario va adjunta: \u00e1brela para a\u00f1adir "
                      "la cita a tu calendario.")},
      {"Reserva modificada: {page}",
       VL_BOOKER_BODY("Hola, {name}:", "tu reserva se ha cambiado a:",
                      "La invitaci\u00f3n de calendario actualizada va adjunta y sustituye a la "
                      "anterior.")},
      {"Reserva cancelada: {page}",
       VL_BOOKER_CANCEL("Hola, {name}:", "tu reserva se ha cancelado:",
                        "El archivo de calendario adjunto elimina la cita de tu calendario.")}}},
}}};

#undef VL_BOOKER_BODY
#undef VL_BOOKER_CANCEL

// The notifications to the page's address.
#define VL_HOST_BODY(L) L "\n\n{type}{when}\n"
// The reason comes last and brings its own line break, so that a cancellation without one simply
// ends after the date.
#define VL_HOST_CANCEL(L) L "\n\n{type}{when}\n{reason}"

// Same order of entries and same set of languages as bookingMailTexts. The subjects name the
// person as well, so that the page's owner can tell the mails apart in a list.
constexpr util::WordMap<kindTexts, 5> bookingHostTexts{{{
    {"en",
     {{"New booking: {page} \u2013 {name}", VL_HOST_BODY("{name} <{email}> has booked:")},
      {"Booking moved: {page} \u2013 {name}",
       VL_HOST_BODY("{name} <{email}> has moved the booking to:")},
      {"Booking cancelled: {page} \u2013 {name}",
       VL_HOST_CANCEL("The booking of {name} <{email}> has been cancelled:")}}},
    {"de",
     {{"Neue Buchung: {page} \u2013 {name}", VL_HOST_BODY("{name} <{email}> hat gebucht:")},
      {"Umgebucht: {page} \u2013 {name}", VL_HOST_BODY("{name} <{email}> hat umgebucht auf:")},
      {"Abgesagt: {page} \u2013 {name}",
       VL_HOST_CANCEL("Die Buchung von {name} <{email}> ist abgesagt:")}}},
    {"fr",
     {{"Nouvelle r\u00e9servation : {page} \u2013 {name}",
       VL_HOST_BODY("{name} <{email}> a r\u00e9serv\u00e9 :")},
      {"R\u00e9servation d\u00e9plac\u00e9e : {page} \u2013 {name}",
       VL_HOST_BODY("{name} <{email}> a d\u00e9plac\u00e9 la r\u00e9servation au :")},
      {"R\u00e9servation annul\u00e9e : {page} \u2013 {name}",
       VL_HOST_CANCEL("La r\u00e9servation de {name} <{email}> a \u00e9t\u00e9 annul\u00e9e :")}}},
    {"it",
     {{"Nuova prenotazione: {page} \u2013 {name}", VL_HOST_BODY("{name} <{email}> ha prenotato:")},
      {"Prenotazione spostata: {page} \u2013 {name}",
       VL_HOST_BODY("{name} <{email}> ha spostato la prenotazione a:")},
      {"Prenotazione annullata: {page} \u2013 {name}",
       VL_HOST_CANCEL("La prenotazione di {name} <{email}> \u00e8 stata annullata:")}}},
    {"es",
     {{"Nueva reserva: {page} \u2013 {name}", VL_HOST_BODY("{name} <{email}> ha reservado:")},
      {"Reserva cambiada: {page} \u2013 {name}",
       VL_HOST_BODY("{name} <{email}> ha cambiado la reserva a:")},
      {"Reserva cancelada: {page} \u2013 {name}",
       VL_HOST_CANCEL("La reserva de {name} <{email}> se ha cancelado:")}}},
}}};

#undef VL_HOST_BODY
#undef VL_HOST_CANCEL

// The further texts of a language.
struct langTexts {
  // The manage text must keep {link} literally, because fillIn replaces only exact names; a
  // misspelt one would appear in the mail as it stands.
  std::string_view manage;                   // with {link}
  std::string_view reason;                   // ends with a space
  std::string_view byHost;                   // cancelled by the organizer
  // Used from two seats on, so a plural is enough in each language.
  std::string_view places;                   // with {n}
  std::string_view meeting;                  // online meeting
  std::string_view allDay;                   //
  // With "." the third of March 2025 is written 03.03.2025, with "/" 03/03/2025, and with "ymd"
  // 2025-03-03.
  std::string_view layout;                   // "ymd" or the separator of D M Y
  std::array<std::string_view, 7> weekdays;  // Sunday first
};

// This table decides which languages exist: mailLang looks here, and a language added only here
// would break the lookups in the two tables of mail texts. The fields are filled in by position,
// in the order of langTexts.
constexpr util::WordMap<langTexts, 5> bookingLangTexts{{{
    {"en",
     {"Change or cancel your booking: {link}",
      "Reason: ",
      "(cancelled by the organizer)",
      "{n} places",
      "Online meeting",
      "all day",
      "ymd",
      {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}}},
    {"de",
     {"Buchung \u00e4ndern oder absagen: {link}",
      "Grund: ",
      "(vom Veranstalter abgesagt)",
      "{n} Pl\u00e4tze",
      "Online-Meeting",
      "ganzt\u00e4gig",
      ".",
      {"So.", "Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa."}}},
    {"fr",
     {"Modifier ou annuler votre r\u00e9servation : {link}",
      "Motif : ",
      "(annul\u00e9e par l\u2019organisateur)",
      "{n} places",
      "R\u00e9union en ligne",
      "toute la journ\u00e9e",
      "/",
      {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."}}},
    {"it",
     {"Modifica o annulla la prenotazione: {link}",
      "Motivo: ",
      "(annullata dall\u2019organizzatore)",
      "{n} posti",
      "Riunione online",
      "tutto il giorno",
      "/",
      {"dom", "lun", "mar", "mer", "gio", "ven", "sab"}}},
    {"es",
     {"Cambiar o cancelar tu reserva: {link}",
      "Motivo: ",
      "(cancelada por el organizador)",
      "{n} plazas",
      "Reuni\u00f3n en l\u00ednea",
      "todo el d\u00eda",
      "/",
      {"dom.", "lun.", "mar.", "mi\u00e9.", "jue.", "vie.", "s\u00e1b."}}},
}}};

// The language of a mail: one of the five, else English.
std::string_view mailLang(std::string_view lang) {
  // The comparison is with the exact key, so an empty or regional code such as "de-AT" becomes
  // "en". The result may be a view of the argument and must not outlive it.
  return bookingLangTexts.find(lang) ? lang : std::string_view("en");
}

// The name includes its braces, as in "{page}". Both members are views, so the strings behind them
// have to live until fillIn returns.
struct placeholder {
  std::string_view name;
  std::string_view value;
};

// One pass from left to right: a value put in is never searched again, so a
// name holding "{page}" stays as written.
std::string fillIn(std::string_view text, const std::vector<placeholder>& values) {
  std::string out;
  // The extra room is only a guess at the length of the values; longer ones make the string grow.
  out.reserve(text.size() + 128);
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const placeholder& p : values) {
        // The first match wins. Since each name ends with its closing brace, none is the beginning
        // of another and the order of the values doesn't matter. "{n} places" with 3 for "{n}"
        // becomes "3 places".
        if (text.substr(i).starts_with(p.name)) {
          out += p.value;
          i += p.name.size();
          replaced = true;
          break;
        }
      }
    }
    // A brace that begins no known name is copied like any other character. Copying byte by byte
    // keeps UTF-8 intact, because the bytes of a multi-byte character never equal '{'.
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string dayText(const langTexts& t, std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  // c_encoding counts from 0 for Sunday, which is why the weekday lists begin with Sunday.
  const unsigned weekday = std::chrono::weekday(day).c_encoding();
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month());
  const unsigned d = static_cast<unsigned>(ymd.day());
  // Month and day are padded to two digits. The third of March 2025 gives "Mon 2025-03-03" in
  // English and "Mo. 03.03.2025" in German.
  if (t.layout == "ymd") return fmt::format("{} {:04}-{:02}-{:02}", t.weekdays[weekday], y, m, d);
  return fmt::format("{} {:02}{}{:02}{}{:04}", t.weekdays[weekday], d, t.layout, m, t.layout, y);
}

// What one event's mails share, computed once per language.
struct mailParts {
  // Type, location and reason end with a line break when filled and are empty otherwise, so an
  // absent part leaves no gap in the body. manage also begins with one, which sets it off from the
  // attachment sentence.
  std::string type;
  // Has no line break at its end, because the templates add it.
  std::string when;
  std::string location;
  std::string reason;
  std::string manage;
};

}  // namespace

// Writes the time of a booking in one line. With a Start it is "Mon 2025-03-03, 09:00–10:00
// (zone)", or "Mon 2025-03-03, 22:00 – Tue 2025-03-04, 01:00 (zone)" over two days; without one it
// is the day or the range of days with the words for "all day".
std::string bookingWhen(std::string_view lang, const store::BookingPage& page,
                        const store::Booking& b) {
  // mailLang returns only keys of this table, so the lookup finds an entry for any language passed
  // in.
  const langTexts t = *bookingLangTexts.find(mailLang(lang));
  const auto first = calendarDay(b.Date);
  // A date that can't be parsed is shown as stored, so that the mail still says something about
  // the day.
  if (!first) return b.Date;
  const std::string d1 = dayText(t, *first);
  std::optional<std::string> d2;
  // The second day is set only if it differs from the first and can be parsed; otherwise the text
  // is that of a single day.
  if (!b.EndDate.empty() && b.EndDate != b.Date) {
    if (const auto last = calendarDay(b.EndDate)) d2 = dayText(t, *last);
  }
  if (!b.Start.empty()) {
    std::string out = d1 + ", " + b.Start;
    if (!b.End.empty()) {
      // Within one day the dash joins the two times without spaces; between two dates it has
      // spaces around it.
      out += d2 ? " \u2013 " + *d2 + ", " + b.End : "\u2013" + b.End;
    }
    return out + " (" + page.TimeZone + ")";
  }
  // No time zone is added to whole days, as there is no time of day that it would apply to.
  if (d2) return d1 + " \u2013 " + *d2 + ", " + std::string(t.allDay);
  return d1 + ", " + std::string(t.allDay);
}

// Tells whether host and sender address are set, and remembers the answer for the current version
// of the settings, so that asking for each booking does not read them again.
bool Server::canMail() {
  // The version is taken before the settings are read. If it moves on meanwhile, the answer is
  // stored under the older number, no longer matches on the next call and is worked out anew.
  // Taken afterwards, an outdated answer could be kept under the new version.
  const std::uint64_t version = Store.settingsVersion();
  {
    // The lock covers only the remembered pair and is released before the settings are read. Two
    // callers may then both read them, which costs time but does no harm to the result.
    std::lock_guard lock(mail.readyMu);
    if (mail.readyAt == version) return mail.ready;
  }
  bool ready = false;
  try {
    const mailSettings s = mailConfig();
    ready = !s.Host.empty() && !s.From.empty();
  } catch (const std::exception&) {
    // Unreadable settings are mail that is not set up; they are read again
    // on the next ask.
    return false;
  }
  std::lock_guard lock(mail.readyMu);
  mail.readyAt = version;
  mail.ready = ready;
  return ready;
}

// Returns whether the mail to the person was accepted for sending, not whether it was delivered.
// It is false if toBooker is false, even when the notification goes out. kind is "moved",
// "cancelled" or anything else for a confirmation.
bool Server::mailBooking(const store::BookingPage& page, const store::Booking& b,
                         std::string_view kind, std::string_view reason, bool toBooker) {
  if (!canMail()) return false;
  const bookingSettings settings = bookingSettingsOf(page);
  // With neither recipient there is nothing to compose.
  if (!toBooker && settings.NotifyEmail.empty()) return false;

  // These are the iTIP methods by which calendar programs tell an invitation from a withdrawal.
  // The same word goes into the content type and to bookingICS, because the two have to agree.
  const std::string method = kind == "cancelled" ? "CANCEL" : "REQUEST";
  mailAttachment ics;
  ics.Name = icsFileName(page.Name).second + ".ics";
  ics.Type = "text/calendar; charset=utf-8; method=" + method;
  ics.Data = bookingICS(page, b, method);

  const std::vector<bookingType> types = bookingTypesOf(page);
  std::optional<bookingType> option;
  // option stays empty if the booking's type is no longer on the page; the mail then lacks the
  // type's name and its meeting link.
  for (const bookingType& t : types) {
    if (t.ID == b.TypeID) option = t;
  }
  // A cancelled booking gets no manage link, and the empty base is what switches it off in
  // partsIn.
  const std::string base = kind == "cancelled" ? std::string() : bookingBase();

  // Called once per mail, as the person and the page may have different languages. lang must
  // already have passed through mailLang, since the lookup is not tested.
  auto partsIn = [&](std::string_view lang) {
    const langTexts t = *bookingLangTexts.find(lang);
    mailParts p;
    // The type is named only if the page offers more than one; with a single type it would tell
    // the reader nothing new.
    if (types.size() > 1 && option) p.type = option->Name + "\n";
    p.when = bookingWhen(lang, page, b);
    // One seat is the normal case and not mentioned. Three seats add the line "3 places" below the
    // date.
    if (b.Seats >= 2) {
      const std::string n = std::to_string(b.Seats);
      p.when += "\n" + fillIn(t.places, {{"{n}", n}});
    }
    // The type's meeting link takes the place of the page's location; the two are never shown
    // together.
    if (option && !option->MeetingURL.empty()) {
      p.location = std::string(t.meeting) + ": " + option->MeetingURL + "\n";
    } else if (!page.Location.empty()) {
      p.location = page.Location + "\n";
    }
    // A reason line appears only if CancelledBy is filled. Without a given reason it says that the
    // organizer cancelled; if CancelledBy is empty there is no line, even when a reason is passed.
    if (kind == "cancelled" && !b.CancelledBy.empty()) {
      p.reason = reason.empty() ? std::string(t.byHost) + "\n"
                                : std::string(t.reason) + std::string(reason) + "\n";
    }
    if (!base.empty()) {
      // The token stands behind "#", a part of the address that browsers do not send with the
      // request, so opening the link does not put it into the server's request line.
      const std::string link = base + "/b/" + b.ID + "#" + bookingToken(b.ID);
      p.manage = "\n" + fillIn(t.manage, {{"{link}", link}}) + "\n";
    }
    return p;
  };
  auto compose = [&](const kindTexts& texts, const mailParts& p) {
    const mailText& m = texts.of(kind);
    // The values are views of page, b and p, which outlive the two calls of fillIn. Names that a
    // template doesn't contain are simply not used, so one list serves all templates.
    const std::vector<placeholder> values = {{"{page}", page.Name},  {"{name}", b.Name},
                                             {"{email}", b.Email},   {"{type}", p.type},
                                             {"{when}", p.when},     {"{location}", p.location},
                                             {"{reason}", p.reason}, {"{manage}", p.manage}};
    mailMessage msg;
    msg.Subject = fillIn(m.subject, values);
    msg.Body = fillIn(m.body, values);
    msg.Attachments.push_back(ics);
    return msg;
  };

  std::vector<mailMessage> mails;
  bool booker = false;
  // The person's mail has to be the first in the list, because the loop below takes index 0 for it
  // when it works out the result.
  if (toBooker) {
    const std::string_view lang = mailLang(b.Lang);
    mailMessage m = compose(*bookingMailTexts.find(lang), partsIn(lang));
    m.To.push_back(b.Email);
    mails.push_back(std::move(m));
    booker = true;
  }
  if (!settings.NotifyEmail.empty()) {
    // The notification follows the page's language, not that of the person who booked.
    const std::string_view lang = mailLang(page.Lang);
    mailMessage m = compose(*bookingHostTexts.find(lang), partsIn(lang));
    m.To.push_back(settings.NotifyEmail);
    // An answer to the notification reaches the person who booked and not the server's own
    // address.
    m.ReplyTo = b.Email;
    mails.push_back(std::move(m));
  }

  bool handed = false;
  for (std::size_t i = 0; i < mails.size(); ++i) {
    // Recipient, ID and kind are copied into strings first: the message is moved away below, and
    // the job may run after the caller's booking and the view of kind are gone.
    const std::string to = joined(mails[i].To);
    const std::string id = b.ID;
    const std::string what(kind);
    auto lost = [id, what, to](std::string_view why) {
      util::logf("booking {}: {} mail to {} not sent: {}", id, what, to, why);
    };
    // The job owns its message but uses the server through this, so the server must exist until
    // the job has run or been dropped. Errors are caught within the job, as the caller has long
    // returned and can't receive them.
    const bool ok = sender.post(
        [this, m = std::move(mails[i]), lost] {
          try {
            sendMail(m);
          } catch (const std::exception& e) {
            lost(e.what());
          }
        },
        [lost] { lost("the server stopped first"); });
    // A refused mail is logged and not tried again, and the loop goes on to the next one.
    if (!ok) lost("too many mails waiting");
    // Only the mail to the person counts. A refused notification leaves the result as it is.
    if (i == 0 && booker) handed = ok;
  }
  return handed;
}

}  // namespace velmora::server
