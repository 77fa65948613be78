// The calendar files of the instance: text escaping and folding of content
// lines, the event block, one-event files and subscribable calendars, their
// download names and headers, and the key that lets a plain link fetch one
// vote's or booking's file.
#include <chrono>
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

std::string utcStamp(std::int64_t t) {
  const util::LocalTime l = util::localIn(t, "UTC");
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", l.year, l.month, l.day, l.hour, l.minute,
                     l.second);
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

std::string cleanURL(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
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
  for (char c : s) {
    if (c == '"' || c == '\r') continue;
    out += (c == '\n' || c == ';' || c == ':') ? ' ' : c;
  }
  return out;
}

std::string icsFold(std::string_view line) {
  std::string out;
  out.reserve(line.size() + line.size() / 70 * 3 + 2);
  std::size_t count = 0;
  std::string ch;
  for (std::size_t i = 0; i < line.size();) {
    const util::Rune r = util::decodeRune(line, i);
    ch.clear();
    if (r.valid) {
      ch.append(line.substr(i, r.size));
    } else {
      util::appendRune(ch, 0xFFFD);
    }
    i += r.valid ? r.size : 1;
    if (count + ch.size() > 75) {
      out += "\r\n ";
      count = 1;
    }
    out += ch;
    count += ch.size();
  }
  out += "\r\n";
  return out;
}

std::string joinICS(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += icsFold(l);
  return out;
}

std::vector<std::string> veventLines(std::string_view method, const icsEvent& e, std::int64_t now) {
  const std::string zone = e.Loc.empty() || !util::zoneKnown(e.Loc) ? "UTC" : e.Loc;
  std::vector<std::string> out{"BEGIN:VEVENT", "UID:" + e.UID, "DTSTAMP:" + utcStamp(now)};
  if (e.Sequence > 0) out.push_back(fmt::format("SEQUENCE:{}", e.Sequence));
  if (!e.Start.empty()) {
    out.push_back("DTSTART:" + localStamp(e.Date, e.Start, zone));
    if (!e.End.empty()) {
      out.push_back("DTEND:" + localStamp(e.EndDate.empty() ? e.Date : e.EndDate, e.End, zone));
    }
  } else {
    // The zero day of a date that does not parse: year 1, January 1.
    const std::chrono::sys_days zero{std::chrono::year{1} / 1 / 1};
    const auto first = calendarDay(e.Date).value_or(zero);
    const auto last = calendarDay(e.EndDate.empty() ? e.Date : e.EndDate).value_or(first);
    out.push_back("DTSTART;VALUE=DATE:" + dayStamp(first));
    // The end of an all-day event is exclusive: the day after the last.
    out.push_back("DTEND;VALUE=DATE:" + dayStamp(last + std::chrono::days{1}));
  }
  out.push_back("SUMMARY:" + icsEscape(e.Summary));
  if (!e.Location.empty()) out.push_back("LOCATION:" + icsEscape(e.Location));
  if (!e.Description.empty()) out.push_back("DESCRIPTION:" + icsEscape(e.Description));
  if (!e.URL.empty()) out.push_back("URL:" + cleanURL(e.URL));
  if (!e.Organizer.empty()) out.push_back("ORGANIZER:mailto:" + icsParam(e.Organizer));
  if (!e.Attendee.empty()) {
    std::string a = "ATTENDEE";
    if (!e.AttendeeName.empty()) a += ";CN=\"" + icsParam(e.AttendeeName) + "\"";
    a += ";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:" + icsParam(e.Attendee);
    out.push_back(std::move(a));
  }
  out.push_back(method == "CANCEL" || e.Cancelled ? "STATUS:CANCELLED" : "STATUS:CONFIRMED");
  out.push_back("END:VEVENT");
  return out;
}

std::string buildICS(const icsEvent& e, std::int64_t now) {
  const std::string method = e.Method.empty() ? "PUBLISH" : e.Method;
  std::vector<std::string> lines{"BEGIN:VCALENDAR", "VERSION:2.0", std::string(kProdID),
                                 "CALSCALE:GREGORIAN", "METHOD:" + method};
  for (std::string& l : veventLines(method, e, now)) lines.push_back(std::move(l));
  lines.emplace_back("END:VCALENDAR");
  return joinICS(lines);
}

std::string buildCalendar(std::string_view name, const std::vector<icsEvent>& events,
                          std::int64_t now) {
  std::vector<std::string> lines{"BEGIN:VCALENDAR",
                                 "VERSION:2.0",
                                 std::string(kProdID),
                                 "CALSCALE:GREGORIAN",
                                 "METHOD:PUBLISH",
                                 "X-WR-CALNAME:" + icsEscape(name),
                                 "REFRESH-INTERVAL;VALUE=DURATION:PT1H",
                                 "X-PUBLISHED-TTL:PT1H"};
  for (const icsEvent& e : events) {
    for (std::string& l : veventLines("PUBLISH", e, now)) lines.push_back(std::move(l));
  }
  lines.emplace_back("END:VCALENDAR");
  return joinICS(lines);
}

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
