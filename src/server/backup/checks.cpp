// The checks of an archive's rows before a restore, with the rules the admin
// API applies to the same values, and the test of a stored-file entry's name.
// They only test: a restore writes the rows as archived.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "forms/definition.hpp"
#include "http/respond.hpp"
#include "server/backup/backup.hpp"
#include "server/booking/booking.hpp"
#include "server/common.hpp"
#include "server/forms/forms.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "server/themes/themes.hpp"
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
  const auto* v = r.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

bool isLower32(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// An id of the program's own: the prefix and 16 characters of a-z and 2-7.
bool ownID(std::string_view id, std::string_view prefix) {
  return id.size() == prefix.size() + 16 && id.starts_with(prefix) &&
         isLower32(id.substr(prefix.size()));
}

bool isToken(std::string_view t) {
  return t.size() == 22 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

bool isLang(std::string_view l) {
  return l == "en" || l == "de" || l == "fr" || l == "it" || l == "es";
}

// A font family: 1 to 60 letters, digits, spaces, underscores and hyphens,
// letters and digits of any script.
bool fontFamily(std::string_view f) {
  std::size_t count = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(f.data());
  for (utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(f.size()); left > 0;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) return false;
    p += n;
    left -= n;
    ++count;
    if (c == ' ' || c == '_' || c == '-') continue;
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

constexpr util::WordSet<7> kStatEvents{
    {"view", "start", "step", "done", "field", "partial", "complete"}};
constexpr util::WordSet<13> kBookingEvents{{"view", "type", "slot", "details", "form", "booked",
                                            "admin", "seats", "moved", "cancel_self", "cancel_host",
                                            "when", "lead"}};
constexpr util::WordSet<4> kPollEvents{{"view", "vote", "form", "changed"}};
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

http::HttpError backupInvalid(const std::string& detail) {
  return http::HttpError(400, "backup.rowInvalid", "the backup contains invalid data: " + detail,
                         boost::json::object{{"detail", detail}});
}

std::int64_t rowInt(const boost::json::object& row, std::string_view column) {
  const auto* v = row.if_contains(column);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) {
    const double d = std::trunc(v->get_double());
    if (!(std::abs(d) < 9.2e18)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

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
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    return ownID(rest.substr(0, slash), "s_") && ownID(rest.substr(slash + 1), "f_")
               ? std::string(rest)
               : "";
  }
  if (top == "fonts") {
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return "";
    return digits(rest.substr(0, dot)) && kFontFormats.contains(rest.substr(dot + 1))
               ? std::string(rest)
               : "";
  }
  if (top == "images") return digits(rest) ? std::string(rest) : "";
  return "";
}

void checkBackupTables(const store::RestoreSet& set) {
  static const std::vector<Row> none;
  const auto rows = [&](std::string_view t) -> const std::vector<Row>& {
    const auto it = set.find(t);
    return it == set.end() ? none : it->second;
  };
  const auto fail = [](std::string detail) { throw backupInvalid(detail); };
  const auto parseError = [](std::string_view def) -> std::optional<std::string> {
    try {
      forms::Parse(def);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };

  for (const Row& r : rows("forms")) {
    if (!validFormKey(text(r, "key"))) fail("form key " + util::quote(text(r, "key")));
  }
  for (const Row& r : rows("forms")) {
    const std::string draft = text(r, "draft");
    if (draft.empty()) continue;
    if (auto err = parseError(draft))
      fail("draft of form " + util::quote(text(r, "key")) + ": " + *err);
  }
  for (const Row& r : rows("form_versions")) {
    if (auto err = parseError(text(r, "definition"))) fail("form version: " + *err);
  }
  for (const Row& r : rows("stat_counts")) {
    const std::string event = text(r, "event"), day = text(r, "day");
    if (!kStatEvents.contains(event) || text(r, "target").size() > 64 || !dayShaped(day)) {
      fail("statistics row " + event + "/" + day);
    }
  }
  std::set<std::string, std::less<>> families;
  for (const Row& r : rows("fonts")) {
    const std::string family = text(r, "family"), format = text(r, "format");
    if (!fontFamily(family) || !kFontFormats.contains(format)) {
      fail("font " + util::quote(family) + " (" + format + ")");
    }
    const std::string style = text(r, "style");
    if (style != "normal" && style != "italic") fail("font style " + util::quote(style));
    families.insert(family);
  }
  for (const Row& r : rows("field_types")) {
    if (!fieldTypeKey(text(r, "key")) || !customTag(text(r, "tag")) ||
        !kValueTypes.contains(text(r, "value_type"))) {
      fail("field type " + util::quote(text(r, "key")));
    }
  }
  std::set<std::int64_t> imageIDs;
  for (const Row& r : rows("images")) {
    if (text(r, "type").starts_with("image/")) imageIDs.insert(rowInt(r, "id"));
  }
  // A theme may name only the fonts and images that the archive itself brings.
  for (const Row& r : rows("themes")) {
    try {
      cleanThemeSettings(text(r, "settings"), families, imageIDs);
    } catch (const std::exception& e) {
      fail("theme " + util::quote(text(r, "name")) + ": " + e.what());
    }
  }
  for (const Row& r : rows("themes")) {
    if (text(r, "css").size() > 65536)
      fail("theme " + util::quote(text(r, "name")) + ": CSS too large");
  }
  for (const Row& r : rows("image_folders")) {
    const std::string name = text(r, "name");
    if (name.empty() || util::runeCount(name) > 100 || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      fail("folder name " + util::quote(name));
    }
  }
  for (const Row& r : rows("images")) {
    if (!kFileTypes.contains(text(r, "type"))) fail("file type " + util::quote(text(r, "type")));
  }
  for (const Row& r : rows("submissions")) {
    if (!ownID(text(r, "id"), "s_")) fail("submission id " + util::quote(text(r, "id")));
  }
  for (const Row& r : rows("polls")) {
    const std::string name = text(r, "name");
    if (!isToken(text(r, "token")) || !isLang(text(r, "lang")) || name.empty()) {
      fail("date finding " + util::quote(name));
    }
    if (!util::zoneKnown(text(r, "timezone"))) fail("time zone of poll " + util::quote(name));
  }
  for (const Row& r : rows("polls")) {
    try {
      cleanSlots(text(r, "slots"));
    } catch (const std::exception& e) {
      fail("dates of poll " + util::quote(text(r, "name")) + ": " + e.what());
    }
  }
  for (const Row& r : rows("booking_pages")) {
    const std::string name = text(r, "name");
    if (!validFormKey(text(r, "key")) || !isLang(text(r, "lang")) || name.empty()) {
      fail("appointment booking " + util::quote(name));
    }
    if (!util::zoneKnown(text(r, "timezone"))) {
      fail("time zone of appointment booking " + util::quote(name));
    }
    const std::string feed = text(r, "feed_token");
    if (!feed.empty() && !isToken(feed)) {
      fail("calendar address of appointment booking " + util::quote(name));
    }
  }
  for (const Row& r : rows("booking_pages")) {
    try {
      cleanBookingTypes(text(r, "types"));
    } catch (const std::exception& e) {
      fail("booking options of appointment booking " + util::quote(text(r, "name")) + ": " +
           e.what());
    }
  }
  for (const Row& r : rows("sched_stats")) {
    const std::string kind = text(r, "kind"), event = text(r, "event");
    const bool ok =
        dayShaped(text(r, "day")) && ((kind == "booking" && kBookingEvents.contains(event)) ||
                                      (kind == "poll" && kPollEvents.contains(event)));
    if (!ok) fail("statistics of scheduling");
  }
  for (const Row& r : rows("bookings")) {
    if (!ownID(text(r, "id"), "b_")) fail("booking id " + util::quote(text(r, "id")));
  }
  for (const Row& r : rows("poll_votes")) {
    if (!ownID(text(r, "id"), "v_")) fail("vote id " + util::quote(text(r, "id")));
  }
  for (const Row& r : rows("submission_files")) {
    if (!ownID(text(r, "id"), "f_") || !ownID(text(r, "submission_id"), "s_")) {
      fail("file id " + util::quote(text(r, "id")));
    }
  }
}

}  // namespace velmora::server
