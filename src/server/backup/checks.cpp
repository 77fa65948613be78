// The checks of an archive's rows before a restore, with the rules and the
// cleaning the admin API applies to the same values, the range of every
// stored instant, and the test of a stored-file entry's name.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "forms/definition.hpp"
#include "http/respond.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "server/backup/backup.hpp"
#include "server/booking/booking.hpp"
#include "server/booking/settings.hpp"
#include "server/common.hpp"
#include "server/fieldtypes/fieldtypes.hpp"
#include "server/forms/forms.hpp"
#include "server/polls/polls.hpp"
#include "server/polls/settings.hpp"
#include "server/server.hpp"
#include "server/themes/themes.hpp"
#include "store/fieldtypes.hpp"
#include "store/flownodes.hpp"
#include "store/values.hpp"
#include "util/quote.hpp"
#include "util/tz.hpp"
#include "util/utf8.hpp"
#include "util/words.hpp"

#include <utf8proc.h>

namespace velmora::server {
namespace {

using Row = boost::json::object;

// A text cell; any other kind counts as the empty text.
std::string text(const Row& r, std::string_view key) {
  // A missing cell reads as "" too, so a check that refuses the empty text also refuses a row
  // without the column or with a number in its place.
  const auto* v = r.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// Passes the empty text, so a caller has to test the length itself, as ownID does.
bool isLower32(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// An id of the program's own: the prefix and 16 characters of a-z and 2-7.
bool ownID(std::string_view id, std::string_view prefix) {
  // The exact length comes first: with the prefix "s_" only a text of 18 characters goes on, so
  // the rest handed to isLower32 is never empty.
  return id.size() == prefix.size() + 16 && id.starts_with(prefix) &&
         isLower32(id.substr(prefix.size()));
}

// Exactly 22 characters of the URL-safe base64 alphabet, without padding.
bool isToken(std::string_view t) {
  return t.size() == 22 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// Compared as a whole and by case: "EN" and "de-AT" are both refused.
bool isLang(std::string_view l) {
  return l == "en" || l == "de" || l == "fr" || l == "it" || l == "es";
}

// A font family: 1 to 60 letters, digits, spaces, underscores and hyphens,
// letters and digits of any script.
bool fontFamily(std::string_view f) {
  // Counts code points, not bytes: 60 umlauts take 120 bytes and still pass.
  std::size_t count = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(f.data());
  for (utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(f.size()); left > 0;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Bytes that are not valid UTF-8 give a negative result and refuse the name; the test for zero
    // also makes sure that each round moves forward.
    if (n <= 0) return false;
    p += n;
    left -= n;
    ++count;
    if (c == ' ' || c == '_' || c == '-') continue;
    // Combining marks are not among the accepted categories: an "é" stored as one code point
    // passes, the same letter stored as "e" and a separate accent does not.
    switch (utf8proc_category(c)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
        break;
      default:
        return false;
    }
  }
  return count >= 1 && count <= 60;
}

// 1 to 64 bytes, the first a lower-case letter or digit. Hyphens are free after that, so "a--b"
// passes here, though customTag would refuse it.
bool fieldTypeKey(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  const auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerDigit(k[0])) return false;
  return std::all_of(k.begin() + 1, k.end(), [&](char c) { return lowerDigit(c) || c == '-'; });
}

// A custom element name: a lower-case letter, lower-case letters or digits,
// then one or more groups of a hyphen and lower-case letters or digits.
bool customTag(std::string_view t) {
  if (t.empty() || t[0] < 'a' || t[0] > 'z') return false;
  std::size_t groups = 0;
  // True while the last character read was a hyphen, that is, while a group is still empty.
  // "x-date-2" ends with two groups and passes; "x--a" stops at the second hyphen, "x-" ends with
  // the flag set, and "date" has no group at all.
  bool afterHyphen = false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '-') {
      if (afterHyphen) return false;
      afterHyphen = true;
      ++groups;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      afterHyphen = false;
    } else {
      return false;
    }
  }
  return groups > 0 && !afterHyphen;
}

// Has to keep "view", "start", "partial" and "complete": importBackup turns the daily sums of old
// archives into rows with these events and sends them through the same check, where an unknown
// word refuses the whole archive.
constexpr util::WordSet<7> kStatEvents{
    {"view", "start", "step", "done", "field", "partial", "complete"}};
constexpr util::WordSet<13> kBookingEvents{{"view", "type", "slot", "details", "form", "booked",
                                            "admin", "seats", "moved", "cancel_self", "cancel_host",
                                            "when", "lead"}};
constexpr util::WordSet<4> kPollEvents{{"view", "vote", "form", "changed"}};
// Serves both the format column of a font's row and the ending of a font file's name in
// restorePath, so a format added here is accepted in both places.
constexpr util::WordSet<4> kFontFormats{{"woff2", "woff", "ttf", "otf"}};
constexpr util::WordSet<5> kValueTypes{{"text", "number", "boolean", "list", "object"}};
constexpr util::WordSet<17> kFileTypes{
    {"image/png", "image/jpeg", "image/gif", "image/webp", "application/pdf", "application/zip",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     "application/vnd.oasis.opendocument.text", "application/vnd.oasis.opendocument.spreadsheet",
     "application/vnd.oasis.opendocument.presentation", "application/msword",
     "application/vnd.ms-excel", "application/vnd.ms-powerpoint", "text/plain", "text/csv"}};

}  // namespace

// Does not throw: a missing cell, null or text gives 0, which a caller cannot tell from a stored
// 0.
std::int64_t rowInt(const boost::json::object& row, std::string_view column) {
  const auto* v = row.if_contains(column);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) {
    // Cuts toward zero: 7.9 gives 7 and -7.9 gives -7.
    const double d = std::trunc(v->get_double());
    // Written as a negation so that NaN, which fails every comparison, ends here as well. The
    // bound lies just under 2^63, beyond which the cast would be undefined.
    if (!(std::abs(d) < 9.2e18)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Gives `rest` back unchanged when it has the form of a stored file under `top`, else "", on which
// unpackFiles passes over the entry. Nothing is repaired or shortened on the way.
std::string restorePath(std::string_view top, std::string_view rest) {
  if (rest.empty() || rest.find('\\') != std::string_view::npos ||
      rest.find(':') != std::string_view::npos || rest.starts_with('/')) {
    return "";
  }
  const auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (top == "files") {
    // Splits at the first slash. A further one stays in the second part and fails ownID, so
    // exactly one folder level comes through: a submission's id, then a file's id.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    return ownID(rest.substr(0, slash), "s_") && ownID(rest.substr(slash + 1), "f_")
               ? std::string(rest)
               : "";
  }
  if (top == "fonts") {
    // Splits at the first dot: "12.woff2" gives "12" and "woff2" and passes, while "12.old.woff2"
    // leaves "old.woff2", which is no known format.
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return "";
    return digits(rest.substr(0, dot)) && kFontFormats.contains(rest.substr(dot + 1))
               ? std::string(rest)
               : "";
  }
  // An image's file name is digits alone, without an ending; any other top folder falls through to
  // "".
  if (top == "images") return digits(rest) ? std::string(rest) : "";
  return "";
}

namespace {

// The id a refusal names: the row's own, else the first id it hangs on.
std::string rowID(const Row& r) {
  for (std::string_view key : {"id", "form_id", "flow_id", "poll_id", "page_id", "ref_id"}) {
    const auto* v = r.if_contains(key);
    // A null cell is passed over like a missing one, so the search goes on to the next key.
    if (v == nullptr || v->is_null()) continue;
    if (v->is_string()) return std::string(v->get_string());
    return std::to_string(rowInt(r, key));
  }
  return "";
}

// The code of a validator's error; "" for an error without one.
std::string codeOf(const std::exception& e) {
  // The empty code makes backupRowInvalid fall back to "backup.rowInvalid".
  if (const auto err = apierr::As(e)) return err->Code;
  return "";
}

// A cell holding JSON text, as the validators take it.
std::optional<std::string> jsonCell(const Row& r, std::string_view key) {
  // Only a missing cell gives nothing. Null or a number gives "", which then goes to the validator
  // as the archived text instead of being skipped.
  const auto* v = r.if_contains(key);
  if (v == nullptr) return std::nullopt;
  return text(r, key);
}

// The latest instant a row may hold: the end of the year 9999, in
// milliseconds for the change stamps that count them.
constexpr std::int64_t kLastSecond = 253402300799;
constexpr std::int64_t kLastMilli = kLastSecond * 1000 + 999;

// Whether a cell is a whole number in [0, max]; a missing cell passes.
bool instantIn(const Row& r, std::string_view key, std::int64_t max) {
  // Unlike a missing cell, null or text in a time column fails, at the last return.
  const auto* v = r.if_contains(key);
  if (v == nullptr) return true;
  if (v->is_int64()) return v->get_int64() >= 0 && v->get_int64() <= max;
  // Compared unsigned, because a value above the signed range would turn negative in a cast and
  // slip under the limit.
  if (v->is_uint64()) return v->get_uint64() <= static_cast<std::uint64_t>(max);
  if (v->is_double()) {
    const double d = v->get_double();
    // 5.0 passes and 5.5 does not; NaN fails the first comparison. Both limits are below 2^53, so
    // a double holds them exactly.
    return std::trunc(d) == d && d >= 0 && d <= static_cast<double>(max);
  }
  return false;
}

// Puts the cleaned value into the row unless the archived text already
// reads as the same record (members the record does not know are ignored by
// every reader, so an archive written by this program comes back as it was).
template <class T>
void storeClean(Row& r, std::string_view key, const std::string& archived, const T& clean) {
  // Both sides are compared after encoding through the same type: archived text that differs only
  // in spacing or member order encodes alike and stays as it was, while a value changed by the
  // cleaning makes the texts differ and is written.
  std::string cleanText = json::encode(clean);
  T as{};
  try {
    json::decode(archived, as);
    if (json::encode(as) == cleanText) return;
  } catch (const std::exception&) {
    // Not the record at all: the cleaned text replaces it.
  }
  r[key] = std::move(cleanText);
}

}  // namespace

// The error itself carries "backup.rowInvalid" whatever the validator said; the finer code goes
// into the text and the data. importBackup relies on this: it passes over old statistics only on
// "backup.invalid", so a refused row still ends the restore.
http::HttpError backupRowInvalid(std::string_view table, const boost::json::object& row,
                                 const std::string& detail, const std::string& code) {
  const std::string id = rowID(row);
  const std::string c = code.empty() ? "backup.rowInvalid" : code;
  const std::string full = fmt::format("{} ({} {}: {})", detail, table, util::quote(id), c);
  return http::HttpError(
      400, "backup.rowInvalid", "the backup contains invalid data: " + full,
      boost::json::object{{"detail", full}, {"table", table}, {"id", id}, {"code", c}});
}

// Throws to refuse a row, otherwise cleans it in place. importBackup reads the archive anew for
// each pass and calls this again just before a row goes to the transaction, so the outcome must
// depend on the row and `ctx` alone. A table without a branch below has only its times tested.
void checkBackupRow(Server& srv, std::string_view table, Row& r, const restoreContext& ctx) {
  const auto fail = [&](const std::string& detail, const std::string& code = "") {
    throw backupRowInvalid(table, r, detail, code);
  };
  // Runs a validator; its error refuses the row with the validator's code.
  const auto check = [&](const std::string& what, auto&& f) {
    // Catches every standard exception, so a validator's own error type reaches the client as a
    // refusal that names the table and the row.
    try {
      f();
    } catch (const std::exception& e) {
      fail(what + ": " + e.what(), codeOf(e));
    }
  };
  const auto parses = [&](const std::string& what, std::string_view def) {
    check(what, [&] { forms::Parse(def); });
  };

  // Every stored instant: seconds or milliseconds since 1970, up to the end
  // of the year 9999; the times of a booking in seconds and in order.
  for (const auto& m : r) {
    // Goes by the ending of the column's name, so a new time column is covered without a change
    // here. The name does not tell the unit, hence the wider limit in milliseconds for all of
    // them.
    if (!m.key().ends_with("_at")) continue;
    if (!instantIn(r, m.key(), kLastMilli)) fail("time " + std::string(m.key()), "");
  }
  if (table == "bookings") {
    // The range tests come first, so rowInt then sees whole numbers within range. Equal times
    // pass; a missing ends_at reads as 0 and is refused once starts_at is above 0.
    if (!instantIn(r, "starts_at", kLastSecond) || !instantIn(r, "ends_at", kLastSecond) ||
        rowInt(r, "ends_at") < rowInt(r, "starts_at")) {
      fail("times of booking " + util::quote(text(r, "id")));
    }
  }

  if (table == "forms") {
    if (!validFormKey(text(r, "key"))) fail("form key " + util::quote(text(r, "key")));
    const std::string draft = text(r, "draft");
    // An empty or missing draft is skipped, whereas a version's definition below is parsed even
    // when empty. Parsing only judges the text; the row keeps it as archived.
    if (!draft.empty()) parses("draft of form " + util::quote(text(r, "key")), draft);
  } else if (table == "form_versions") {
    parses("form version", text(r, "definition"));
  } else if (table == "stat_counts") {
    const std::string event = text(r, "event"), day = text(r, "day");
    // The target may be empty, and has to be: rows made from old statistics carry none.
    if (!kStatEvents.contains(event) || text(r, "target").size() > 64 || !dayShaped(day)) {
      fail("statistics row " + event + "/" + day);
    }
  } else if (table == "fonts") {
    const std::string family = text(r, "family"), format = text(r, "format");
    if (!fontFamily(family) || !kFontFormats.contains(format)) {
      fail("font " + util::quote(family) + " (" + format + ")");
    }
    const std::string style = text(r, "style");
    if (style != "normal" && style != "italic") fail("font style " + util::quote(style));
  } else if (table == "field_types") {
    if (!fieldTypeKey(text(r, "key")) || !customTag(text(r, "tag")) ||
        !kValueTypes.contains(text(r, "value_type"))) {
      fail("field type " + util::quote(text(r, "key")));
    }
    store::FieldType t;
    t.Key = text(r, "key");
    t.Name = text(r, "name");
    t.Icon = text(r, "icon");
    t.Tag = text(r, "tag");
    t.ValueType = text(r, "value_type");
    // Without the cell the record keeps its default parameters, and the write-back below then adds
    // the column to the row.
    if (auto params = jsonCell(r, "params")) t.Params.text = *params;
    t.Code = text(r, "code");
    t.Source = text(r, "source");
    t.FileName = text(r, "file_name");
    check("field type " + util::quote(t.Key), [&] { validateFieldType(t); });
    // Takes over what the validator left in the record. Key, value type and code are not written
    // back, so the row keeps their archived text.
    r["name"] = t.Name;
    r["icon"] = t.Icon;
    r["tag"] = t.Tag;
    r["source"] = t.Source;
    r["file_name"] = t.FileName;
    r["params"] = t.Params.text;
  } else if (table == "flow_nodes") {
    store::FlowNode n;
    n.Key = text(r, "key");
    n.Name = text(r, "name");
    n.Description = text(r, "description");
    n.Color = text(r, "color");
    n.Code = text(r, "code");
    const std::string what = "custom node " + util::quote(n.Key);
    if (auto outputs = jsonCell(r, "outputs")) {
      check(what, [&] {
        try {
          json::decode(*outputs, n.Outputs);
        } catch (const json::DecodeError& e) {
          // Thrown again as an API error so that `check` finds a code to pass on.
          throw apierr::Error("common.invalidJSON", std::string("outputs: ") + e.what());
        }
      });
    } else {
      // A row without the column stands for a node with a single unnamed output; this must be set
      // before the validator runs.
      n.Outputs = {""};
    }
    if (auto params = jsonCell(r, "params")) n.Params.text = *params;
    check(what, [&] { srv.validateFlowNode(n); });
    // Description, color and code are validated but stay in the row as archived.
    r["name"] = n.Name;
    r["outputs"] = json::encode(n.Outputs);
    r["params"] = n.Params.text;
  } else if (table == "themes") {
    // Fonts and images may come after the themes in the archive, so the first pass cannot judge
    // the settings yet. importBackup sets `complete` after that pass and then reads the themes
    // again.
    if (ctx.complete) {
      // A theme may name only the fonts and images that the archive itself
      // brings.
      std::string clean;
      try {
        clean = cleanThemeSettings(text(r, "settings"), ctx.families, ctx.images);
      } catch (const std::exception& e) {
        fail("theme " + util::quote(text(r, "name")) + ": " + e.what(), codeOf(e));
      }
      // Compared as JSON: the cleaned text replaces what means anything else.
      if (auto archived = jsonCell(r, "settings")) {
        boost::system::error_code ec;
        const boost::json::value as = json::parse(*archived, ec);
        boost::system::error_code cec;
        // Equality of JSON objects ignores the order of members, so only a real difference, or
        // archived text that does not parse, brings in the cleaned text.
        if (ec || as != json::parse(clean, cec)) r["settings"] = clean;
      }
    }
    // Counted in bytes, 65536 itself still passing, and tested on the first pass too, as it needs
    // nothing from other tables.
    if (text(r, "css").size() > 65536) {
      fail("theme " + util::quote(text(r, "name")) + ": CSS too large");
    }
  } else if (table == "image_folders") {
    const std::string name = text(r, "name");
    // The limit of 100 counts characters, not bytes.
    if (name.empty() || util::runeCount(name) > 100 || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      fail("folder name " + util::quote(name));
    }
  } else if (table == "images") {
    if (!kFileTypes.contains(text(r, "type"))) fail("file type " + util::quote(text(r, "type")));
  } else if (table == "submissions") {
    // The same form restorePath demands of the folder that holds a submission's files.
    if (!ownID(text(r, "id"), "s_")) fail("submission id " + util::quote(text(r, "id")));
  } else if (table == "polls") {
    const std::string name = text(r, "name");
    if (!isToken(text(r, "token")) || !isLang(text(r, "lang")) || name.empty()) {
      fail("date finding " + util::quote(name));
    }
    if (!util::zoneKnown(text(r, "timezone"))) fail("time zone of poll " + util::quote(name));
    std::vector<pollSlot> slots;
    // The cleaned text is decoded inside the same check, so a failure of either step names the
    // poll's dates.
    check("dates of poll " + util::quote(name),
          [&] { json::decode(cleanSlots(text(r, "slots")), slots); });
    if (auto archived = jsonCell(r, "slots")) storeClean(r, "slots", *archived, slots);
    if (auto settings = jsonCell(r, "settings")) {
      pollSettings clean;
      check("settings of poll " + util::quote(name), [&] {
        boost::system::error_code ec;
        const boost::json::value v = json::parse(*settings, ec);
        // Parsed here because cleanPollSettings takes a JSON value; the explicit error gives
        // broken text a code of its own.
        if (ec) throw apierr::Error("poll.settingsInvalid", "invalid settings");
        clean = cleanPollSettings(v);
      });
      storeClean(r, "settings", *settings, clean);
    }
  } else if (table == "booking_pages") {
    const std::string name = text(r, "name");
    if (!validFormKey(text(r, "key")) || !isLang(text(r, "lang")) || name.empty()) {
      fail("appointment booking " + util::quote(name));
    }
    if (!util::zoneKnown(text(r, "timezone"))) {
      fail("time zone of appointment booking " + util::quote(name));
    }
    const std::string feed = text(r, "feed_token");
    // The token is optional: empty or missing passes, anything else needs the full form.
    if (!feed.empty() && !isToken(feed)) {
      fail("calendar address of appointment booking " + util::quote(name));
    }
    std::vector<bookingType> types;
    check("booking options of appointment booking " + util::quote(name), [&] {
      // Cancelled dates keep their marks, as a change through the API does.
      const std::string archived = text(r, "types");
      // The archived text serves twice, as the input to clean and as the earlier state from which
      // the marks are carried over.
      json::decode(keepSlotCancels(archived, cleanBookingTypes(archived)), types);
    });
    if (auto archived = jsonCell(r, "types")) storeClean(r, "types", *archived, types);
    if (auto settings = jsonCell(r, "settings")) {
      bookingSettings clean;
      check("settings of appointment booking " + util::quote(name),
            [&] { clean = cleanBookingSettings(*settings); });
      storeClean(r, "settings", *settings, clean);
    }
  } else if (table == "sched_stats") {
    const std::string kind = text(r, "kind"), event = text(r, "event");
    // The kind picks the set of events: "view" is valid for both, "moved" only for a booking, and
    // an unknown kind fails.
    const bool ok =
        dayShaped(text(r, "day")) && ((kind == "booking" && kBookingEvents.contains(event)) ||
                                      (kind == "poll" && kPollEvents.contains(event)));
    if (!ok) fail("statistics of scheduling");
  } else if (table == "bookings") {
    if (!ownID(text(r, "id"), "b_")) fail("booking id " + util::quote(text(r, "id")));
  } else if (table == "poll_votes") {
    if (!ownID(text(r, "id"), "v_")) fail("vote id " + util::quote(text(r, "id")));
  } else if (table == "submission_files") {
    // Both ids are tested because together they form the file's path under "files", as restorePath
    // expects it.
    if (!ownID(text(r, "id"), "f_") || !ownID(text(r, "submission_id"), "s_")) {
      fail("file id " + util::quote(text(r, "id")));
    }
  }
}

// importBackup calls this after checkBackupRow has accepted the row, so only checked fonts and
// images become names that a theme may use.
void noteBackupRow(std::string_view table, const boost::json::object& row, restoreContext& ctx) {
  if (table == "fonts") {
    ctx.families.insert(text(row, "family"));
  } else if (table == "images") {
    // The images table also admits documents such as PDF; those are left out, so a theme that
    // names one is judged as if the archive did not bring it.
    if (text(row, "type").starts_with("image/")) ctx.images.insert(rowInt(row, "id"));
  }
}

}  // namespace velmora::server
