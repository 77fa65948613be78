// The calendar files of the instance: text escaping and folding of content
// lines, the event block, one-event files and subscribable calendars, their
// download names and headers, and the key that lets a plain link fetch one
// vote's or booking's file.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "http/response.hpp"
#include "server/common.hpp"
#include "server/polls/polls.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/letters.hpp"
#include "util/tz.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

// The purpose label of calendar keys. Keys already handed out in mails and
// on pages depend on it: never change it.
constexpr std::string_view kICSKeyLabel = "ics1";

constexpr std::string_view kProdID = "PRODID:-//Quintmoor//Velmora//EN";

// A UTC stamp needs no zone lookup: the civil time of the seconds.
std::string utcStamp(std::int64_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds{t}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss hms{at - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The zero time of a date or time that does not parse: year 1, January 1,
// 00:00 UTC.
std::string zeroStamp() { return "00010101T000000Z"; }

std::string localStamp(std::string_view date, std::string_view time, std::string_view zone) {
  const auto t = deadlineAt(std::string(date) + "T" + std::string(time), zone);
  return t ? utcStamp(*t) : zeroStamp();
}

std::string dayStamp(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The length of the control character at `i` that no calendar text may carry
// (C0 but tab, CR and LF, which the callers treat themselves; DEL; C1; the
// line and paragraph separators), or 0. Clients reject or mangle such
// values, so they become spaces, as in mails.
std::size_t controlAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20) return b == '\t' || b == '\r' || b == '\n' ? 0 : 1;
  if (b == 0x7F) return 1;
  if (b == 0xC2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    return n >= 0x80 && n <= 0x9F ? 2 : 0;
  }
  if (b == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
      (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
    return 3;
  }
  return 0;
}

std::string cleanURL(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const std::size_t n = controlAt(s, i)) {
      i += n - 1;
    } else if (s[i] != '\r' && s[i] != '\n' && s[i] != '\t') {
      out += s[i];
    }
  }
  return out;
}

// Runs of characters that `keep` refuses become one hyphen; none at the ends.
template <class Keep>
std::string hyphenated(std::string_view s, Keep keep) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    const util::Rune r = util::decodeRune(s, i);
    const char32_t cp = r.valid ? r.cp : 0xFFFD;
    if (keep(cp)) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      util::appendRune(out, cp);
    } else {
      gap = true;
    }
    i += r.size;
  }
  return out.empty() ? "event" : out;
}

}  // namespace

std::string icsEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const std::size_t n = controlAt(s, i)) {
      out += ' ';
      i += n - 1;
      continue;
    }
    switch (const char c = s[i]) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') {
          out += "\\n";
          ++i;
        }
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string icsParam(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const std::size_t n = controlAt(s, i)) {
      out += ' ';
      i += n - 1;
      continue;
    }
    const char c = s[i];
    if (c == '"' || c == '\r') continue;
    out += (c == '\n' || c == ';' || c == ':') ? ' ' : c;
  }
  return out;
}

namespace {

// Appends the line folded at 75 octets and ended by CR LF. Most lines are
// short ASCII, which folds to itself.
void appendFolded(std::string& out, std::string_view line) {
  const bool ascii = std::all_of(line.begin(), line.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && line.size() <= 75) {
    out.append(line);
    out += "\r\n";
    return;
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    const util::Rune r = util::decodeRune(line, i);
    // A byte that is not UTF-8 is written as U+FFFD, three octets.
    const std::size_t size = r.valid ? r.size : 3;
    if (count + size > 75) {
      out += "\r\n ";
      count = 1;
    }
    if (r.valid) {
      out.append(line.substr(i, r.size));
    } else {
      util::appendRune(out, 0xFFFD);
    }
    count += size;
    i += r.valid ? r.size : 1;
  }
  out += "\r\n";
}

// The zone events are read in: an unknown or empty one as UTC. The events of
// one calendar mostly share their zone, so the last answer is kept.
class EventZones {
 public:
  const std::string& of(const std::string& loc) {
    if (!asked_ || loc != loc_) {
      loc_ = loc;
      zone_ = loc.empty() || !util::zoneKnown(loc) ? "UTC" : loc;
      asked_ = true;
    }
    return zone_;
  }

 private:
  bool asked_ = false;
  std::string loc_, zone_;
};

// Appends the VEVENT block of one event, its lines folded; `stamp` is the
// DTSTAMP value.
void appendEvent(std::string& out, std::string_view method, const icsEvent& e,
                 std::string_view stamp, EventZones& zones) {
  const std::string& zone = zones.of(e.Loc);
  std::string line;
  const auto put = [&](std::string_view name, std::string_view value) {
    line.assign(name);
    line.append(value);
    appendFolded(out, line);
  };
  appendFolded(out, "BEGIN:VEVENT");
  put("UID:", e.UID);
  put("DTSTAMP:", stamp);
  if (e.Sequence > 0) put("SEQUENCE:", std::to_string(e.Sequence));
  if (!e.Start.empty()) {
    put("DTSTART:", localStamp(e.Date, e.Start, zone));
    if (!e.End.empty()) {
      put("DTEND:", localStamp(e.EndDate.empty() ? e.Date : e.EndDate, e.End, zone));
    }
  } else {
    // The zero day of a date that does not parse: year 1, January 1.
    const std::chrono::sys_days zero{std::chrono::year{1} / 1 / 1};
    const auto first = calendarDay(e.Date).value_or(zero);
    const auto last = calendarDay(e.EndDate.empty() ? e.Date : e.EndDate).value_or(first);
    put("DTSTART;VALUE=DATE:", dayStamp(first));
    // The end of an all-day event is exclusive: the day after the last.
    put("DTEND;VALUE=DATE:", dayStamp(last + std::chrono::days{1}));
  }
  put("SUMMARY:", icsEscape(e.Summary));
  if (!e.Location.empty()) put("LOCATION:", icsEscape(e.Location));
  if (!e.Description.empty()) put("DESCRIPTION:", icsEscape(e.Description));
  if (!e.URL.empty()) put("URL:", cleanURL(e.URL));
  if (!e.Organizer.empty()) put("ORGANIZER:mailto:", icsParam(e.Organizer));
  if (!e.Attendee.empty()) {
    std::string a = "ATTENDEE";
    if (!e.AttendeeName.empty()) a += ";CN=\"" + icsParam(e.AttendeeName) + "\"";
    a += ";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:" + icsParam(e.Attendee);
    appendFolded(out, a);
  }
  appendFolded(out, method == "CANCEL" || e.Cancelled ? "STATUS:CANCELLED" : "STATUS:CONFIRMED");
  appendFolded(out, "END:VEVENT");
}

}  // namespace

std::string icsFold(std::string_view line) {
  std::string out;
  out.reserve(line.size() + line.size() / 70 * 3 + 2);
  appendFolded(out, line);
  return out;
}

std::string buildICS(const icsEvent& e, std::int64_t now) {
  const std::string method = e.Method.empty() ? "PUBLISH" : e.Method;
  std::string out;
  out.reserve(1024);
  for (std::string_view l : {std::string_view("BEGIN:VCALENDAR"), std::string_view("VERSION:2.0"),
                             kProdID, std::string_view("CALSCALE:GREGORIAN")}) {
    appendFolded(out, l);
  }
  appendFolded(out, "METHOD:" + method);
  EventZones zones;
  appendEvent(out, method, e, utcStamp(now), zones);
  appendFolded(out, "END:VCALENDAR");
  return out;
}

std::string buildCalendar(std::string_view name, const std::vector<icsEvent>& events,
                          std::int64_t now) {
  std::string out;
  // About 350 octets an event.
  out.reserve(512 + events.size() * 384);
  streamCalendar(
      name, now,
      [&](const icsSink& add) {
        for (const icsEvent& e : events) add(e);
      },
      [&](std::string& piece) {
        out.append(piece);
        piece.clear();
      },
      std::numeric_limits<std::size_t>::max());
  return out;
}

void streamCalendar(std::string_view name, std::int64_t now,
                    const std::function<void(const icsSink&)>& events,
                    const std::function<void(std::string&)>& flush, std::size_t chunk) {
  std::string out;
  for (std::string_view l :
       {std::string_view("BEGIN:VCALENDAR"), std::string_view("VERSION:2.0"), kProdID,
        std::string_view("CALSCALE:GREGORIAN"), std::string_view("METHOD:PUBLISH")}) {
    appendFolded(out, l);
  }
  appendFolded(out, "X-WR-CALNAME:" + icsEscape(name));
  appendFolded(out, "REFRESH-INTERVAL;VALUE=DURATION:PT1H");
  appendFolded(out, "X-PUBLISHED-TTL:PT1H");
  const std::string stamp = utcStamp(now);
  EventZones zones;
  events([&](const icsEvent& e) {
    appendEvent(out, "PUBLISH", e, stamp, zones);
    if (out.size() >= chunk) flush(out);
  });
  appendFolded(out, "END:VCALENDAR");
  flush(out);
}

std::string icsStamp(std::int64_t t) { return utcStamp(t); }

std::string icsHost(std::string_view publicBase) {
  const auto u = boost::urls::parse_uri(publicBase);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return "velmora";
  // The address without the brackets of an IPv6 literal, and without port.
  std::string host = u->host_address();
  return host.empty() ? "velmora" : host;
}

std::pair<std::string, std::string> icsFileName(std::string_view name) {
  std::string unicode = hyphenated(name, util::letterOrDigit);
  std::string ascii = hyphenated(unicode, [](char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  });
  return {std::move(unicode), std::move(ascii)};
}

void writeICS(http::Response& w, std::string_view name, std::string_view bytes) {
  const auto [unicode, ascii] = icsFileName(name);
  std::string encoded;
  for (unsigned char c : unicode) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  w.headers().set("Content-Type", "text/calendar; charset=utf-8");
  w.headers().set(
      "Content-Disposition",
      fmt::format("attachment; filename=\"{}.ics\"; filename*=UTF-8''{}.ics", ascii, encoded));
  w.headers().set("Content-Security-Policy", "sandbox");
  w.setStatus(200);
  w.write(bytes);
}

std::string icsKey(std::string_view secret, std::string_view id) {
  std::string msg(kICSKeyLabel);
  msg += id;
  return util::base64URL(util::hmacSHA256(secret, msg).substr(0, 12));
}

}  // namespace velmora::server
