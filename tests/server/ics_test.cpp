// The calendar writer and the share tags: escaping, folding at 75 octets,
// the event's instants in its zone, all-day ends, status and sequence, UID
// hosts, download names and headers; every file is read back by a real
// calendar reader (Python's icalendar) to the same instants.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/response.hpp"
#include "ics_reader.hpp"
#include "server/polls/polls.hpp"

namespace velmora::server {
namespace {

using testing::readICS;

// 2025-03-14 09:15:00 UTC.
constexpr std::int64_t kNow = 1741943700;

// The fixed UID and summary are what the reader's output is compared with further down. Empty
// start and end times make an all-day event, and an empty endDate means the event ends on its
// start date.
icsEvent event(std::string zone, std::string date, std::string start, std::string end,
               std::string endDate = "") {
  icsEvent e;
  e.UID = "poll-7-t_abc@velmora";
  e.Summary = "Sommerfest";
  e.Loc = std::move(zone);
  e.Date = std::move(date);
  e.Start = std::move(start);
  e.End = std::move(end);
  e.EndDate = std::move(endDate);
  return e;
}

// The content lines of a file, unfolded.
std::vector<std::string> lines(const std::string& ics) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < ics.size()) {
    const std::size_t end = ics.find("\r\n", at);
    const std::string line = ics.substr(at, end - at);
    // A leading space marks a continuation: that one space is dropped and the rest joins the line
    // before. Without this, a long ATTENDEE line could not be compared as a whole.
    if (!line.empty() && line[0] == ' ') {
      out.back() += line.substr(1);
    } else {
      out.push_back(line);
    }
    // Steps over the two characters of the line break.
    at = end + 2;
  }
  return out;
}

// Compares whole lines, so text left over at the end of a line fails the test as well.
bool has(const std::vector<std::string>& ls, const std::string& l) {
  return std::find(ls.begin(), ls.end(), l) != ls.end();
}

TEST(ICS, EscapesTextAndParametersInOnePass) {
  // Semicolon, comma and backslash each gain a backslash. CRLF and a lone LF become a written \n,
  // while a lone CR simply vanishes, so "e\rf" gives "ef". Colon and quotes stay. One pass
  // matters: a second would double the backslashes just added.
  EXPECT_EQ(icsEscape("a;b,c\r\nd\\e\rf\ng:\"h\""), "a\\;b\\,c\\nd\\\\ef\\ng:\"h\"");
  // A parameter has no backslash escapes, so quotes are dropped, and colon, semicolon and the line
  // break each become a space. "Boss: a" therefore ends up with two spaces.
  EXPECT_EQ(icsParam("Ann \"The\" Boss: a;b\r\nc"), "Ann The Boss  a b c");
}

// No text value or parameter of a file carries a control character: each
// becomes a space, in events and in the calendar's name, and a reader takes
// the file.
TEST(ICS, ControlCharactersBecomeSpaces) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the NUL, and the literal is split where a following letter
  // would be read as part of a hex escape. U+0085, U+009F, U+2028 and U+2029 take two or three
  // bytes each but must give a single space.
  const std::string controls =
      "a\0b\vc\fd\x1B"
      "e\x7F"
      "f\x01g\xC2\x85h\xC2\x9Fi\xE2\x80\xA8j\xE2\x80\xA9k"s;
  const std::string spaced = "a b c d e f g h i j k";
  EXPECT_EQ(icsEscape(controls), spaced);
  EXPECT_EQ(icsParam(controls), spaced);
  // Tabs, line breaks and other characters keep their treatment.
  EXPECT_EQ(icsEscape("t\tu\nv \xC2\xA0w \xC3\xA4"), "t\tu\\nv \xC2\xA0w \xC3\xA4");

  // Puts control characters into the text, address and name fields, since a field that skipped the
  // cleaning could break the file or add a line of its own.
  icsEvent e = event("UTC", "2025-03-14", "09:00", "10:00");
  e.Summary = "Sommer\0fest\x1B[31m"s;
  e.Location = "Hof\vGarten\f";
  e.Description =
      "Grill\x7F"
      "en";
  e.URL = "https://example.org/p\x01/\x1Bq";
  e.Attendee = "ann\x02@example.org";
  e.AttendeeName =
      "Ann\x1B\xC2\x9B"
      "Boss";
  e.Organizer = "org\x7F@example.org";
  const std::string ics = buildICS(e, kNow);
  // CR and LF are allowed only as a pair that ends a line. Reading ics[i + 1] at the last byte is
  // defined: std::string yields a NUL there.
  for (std::size_t i = 0; i < ics.size(); ++i) {
    const auto b = static_cast<unsigned char>(ics[i]);
    const bool lineEnd = (b == '\r' && ics[i + 1] == '\n') || (b == '\n' && ics[i - 1] == '\r');
    EXPECT_TRUE(lineEnd || (b >= 0x20 && b != 0x7F)) << "byte " << int(b) << " at " << i;
  }
  // U+009B is written as two bytes above 0x7F, which the byte loop lets through, so it needs its
  // own check.
  EXPECT_EQ(ics.find("\xC2\x9B"), std::string::npos);
  const auto ls = lines(ics);
  // Only the escape byte is replaced; the "[31m" after it is ordinary text and stays.
  EXPECT_TRUE(has(ls, "SUMMARY:Sommer fest [31m"));
  EXPECT_TRUE(has(ls, "LOCATION:Hof Garten "));
  EXPECT_TRUE(has(ls, "DESCRIPTION:Grill en"));
  // In the URL the control characters are removed, not turned into spaces: "p\x01/\x1Bq" becomes
  // "p/q".
  EXPECT_TRUE(has(ls, "URL:https://example.org/p/q"));
  EXPECT_TRUE(has(ls, "ORGANIZER:mailto:org @example.org"));
  EXPECT_TRUE(has(ls,
                  "ATTENDEE;CN=\"Ann  Boss\";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:"
                  "ann @example.org"));
  EXPECT_EQ(readICS(ics),
            "poll-7-t_abc@velmora CONFIRMED 2025-03-14T09:00:00Z 2025-03-14T10:00:00Z "
            "Sommer fest [31m\n");

  const auto feed = lines(buildCalendar("Team\x07Room", {e}, kNow));
  EXPECT_TRUE(has(feed, "X-WR-CALNAME:Team Room"));
}

TEST(ICS, FoldsAt75OctetsWithoutSplittingACharacter) {
  const std::string a75(75, 'a');
  const std::string a80(80, 'a');
  struct Case {
    std::string line;
    std::string want;
  };
  // Exactly 75 octets stay on one line; 80 give a line of 75 and then a space with the remaining
  // 5.
  const Case cases[] = {
      {a75, a75 + "\r\n"},
      {a80, a75 + "\r\n " + std::string(5, 'a') + "\r\n"},
      // "ö" would be octets 75 and 76: it moves whole.
      {std::string(74, 'a') + "\xC3\xB6" + "b", std::string(74, 'a') + "\r\n \xC3\xB6" + "b\r\n"},
      // A byte that is not UTF-8 is written as U+FFFD.
      {"x\xFFy", "x\xEF\xBF\xBDy\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(icsFold(c.line), c.want);
  // Continuation lines hold at most 75 octets too, the space counted.
  const std::string folded = icsFold(std::string(200, 'b'));
  // The 200 letters split into 75, 74 and 51. The second line starts at offset 77, after the first
  // 75 and the line break, and its space plus 74 letters fill 75 octets, so the next break is at
  // 152.
  for (const std::string& l : {folded.substr(0, 75), folded.substr(77, 75)}) {
    EXPECT_EQ(l.find("\r"), std::string::npos);
  }
  EXPECT_EQ(folded.substr(75, 3), "\r\n ");
  EXPECT_EQ(folded.substr(152, 3), "\r\n ");
}

TEST(ICS, EventsReadBackToTheSameInstants) {
  struct Case {
    icsEvent e;
    std::string start, end;  // as the file writes them
    std::string read;        // as a calendar reader reads them
  };
  // Berlin is one hour ahead of UTC in mid-March, so 09:00 is written as 08:00Z. An event that
  // runs past midnight names its end date. For all-day events DTEND is the first day after the
  // event: the 16th gives the 17th, and 31 December rolls over into the next year. The unknown
  // zone does no harm there, since plain days need no conversion.
  std::vector<Case> cases = {
      {event("Europe/Berlin", "2025-03-14", "09:00", "10:30"), "DTSTART:20250314T080000Z",
       "DTEND:20250314T093000Z", "2025-03-14T08:00:00Z 2025-03-14T09:30:00Z"},
      {event("UTC", "2025-03-14", "09:00", "10:30"), "DTSTART:20250314T090000Z",
       "DTEND:20250314T103000Z", "2025-03-14T09:00:00Z 2025-03-14T10:30:00Z"},
      {event("Europe/Berlin", "2025-03-14", "18:00", "04:00", "2025-03-15"),
       "DTSTART:20250314T170000Z", "DTEND:20250315T030000Z",
       "2025-03-14T17:00:00Z 2025-03-15T03:00:00Z"},
      {event("Europe/Berlin", "2025-03-14", "", "", "2025-03-16"), "DTSTART;VALUE=DATE:20250314",
       "DTEND;VALUE=DATE:20250317", "2025-03-14 2025-03-17"},
      {event("Nowhere/Else", "2025-12-31", "", ""), "DTSTART;VALUE=DATE:20251231",
       "DTEND;VALUE=DATE:20260101", "2025-12-31 2026-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string ics = buildICS(c.e, kNow);
    const auto ls = lines(ics);
    EXPECT_TRUE(has(ls, c.start));
    EXPECT_TRUE(has(ls, c.end));
    // The stamp comes from kNow, not from the event, so it is the same in each case.
    EXPECT_TRUE(has(ls, "DTSTAMP:20250314T091500Z"));
    EXPECT_TRUE(has(ls, "METHOD:PUBLISH"));
    EXPECT_EQ(readICS(ics), "poll-7-t_abc@velmora CONFIRMED " + c.read + " Sommerfest\n");
  }
  // A start without an end has no end line.
  const auto ls = lines(buildICS(event("UTC", "2025-03-14", "09:00", ""), kNow));
  EXPECT_TRUE(std::none_of(ls.begin(), ls.end(),
                           [](const std::string& l) { return l.starts_with("DTEND"); }));
}

TEST(ICS, StatusSequenceAndPeople) {
  icsEvent e = event("UTC", "2025-03-14", "09:00", "10:00");
  e.Summary = "Ann; Bob, and\r\nfriends \\o/";
  // The method alone turns the status to CANCELLED; the event's own Cancelled flag stays unset
  // here.
  e.Method = "CANCEL";
  e.Attendee = "ann@example.org";
  // Quotes go, and semicolon and colon become spaces, which leaves two spaces before "Boss" and
  // one after it.
  e.AttendeeName = "Ann \"A\"; Boss:";
  e.Organizer = "org@example.org";
  auto ls = lines(buildICS(e, kNow));
  EXPECT_TRUE(has(ls, "METHOD:CANCEL"));
  EXPECT_TRUE(has(ls, "STATUS:CANCELLED"));
  EXPECT_TRUE(has(ls, "SUMMARY:Ann\\; Bob\\, and\\nfriends \\\\o/"));
  EXPECT_TRUE(has(ls, "ORGANIZER:mailto:org@example.org"));
  EXPECT_TRUE(has(ls,
                  "ATTENDEE;CN=\"Ann A  Boss \";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:"
                  "ann@example.org"));
  // The sequence has not been set yet, and then the line is left out altogether.
  EXPECT_TRUE(std::none_of(ls.begin(), ls.end(),
                           [](const std::string& l) { return l.starts_with("SEQUENCE"); }));
  // The same event is used again with a sequence number and another method, so the status must go
  // back to CONFIRMED.
  e.Sequence = 2;
  e.Method = "REQUEST";
  ls = lines(buildICS(e, kNow));
  EXPECT_TRUE(has(ls, "SEQUENCE:2"));
  EXPECT_TRUE(has(ls, "STATUS:CONFIRMED"));

  // A feed: PUBLISH, and only the cancelled event so marked.
  std::vector<icsEvent> events(3, event("Europe/Berlin", "2025-03-14", "09:00", "10:30"));
  // The copies get UIDs of their own, as calendar readers tell events apart by UID. The first
  // keeps the one from event().
  events[1].UID = "b@velmora";
  events[1].Cancelled = true;
  events[2].UID = "c@velmora";
  const std::string feed = buildCalendar("Team; Room", events, kNow);
  ls = lines(feed);
  EXPECT_TRUE(has(ls, "METHOD:PUBLISH"));
  EXPECT_TRUE(has(ls, "X-WR-CALNAME:Team\\; Room"));
  EXPECT_EQ(std::count(ls.begin(), ls.end(), "STATUS:CANCELLED"), 1);
  const std::string read = readICS(feed);
  // A cancelled event keeps its times in the feed.
  EXPECT_NE(read.find("b@velmora CANCELLED 2025-03-14T08:00:00Z"), std::string::npos) << read;
  // The reader prints one line per event, so three line breaks mean that all three were read.
  EXPECT_EQ(std::count(read.begin(), read.end(), '\n'), 3) << read;
  // The reader's error output is captured too, so an empty result means that a calendar without
  // events was parsed without complaint.
  EXPECT_EQ(readICS(buildCalendar("Empty", {}, kNow)), "");
}

TEST(ICS, HostsNamesAndKeys) {
  // A base that yields no host falls back to "velmora". Port, path and the brackets of an IPv6
  // address are dropped.
  const std::pair<std::string, std::string> hosts[] = {
      {"", "velmora"},
      {"not a url", "velmora"},
      {"https://forms.example.org:8443/base", "forms.example.org"},
      {"http://[2001:db8::1]:8080", "2001:db8::1"},
  };
  for (const auto& [base, want] : hosts) EXPECT_EQ(icsHost(base), want) << base;

  // Each name gives a Unicode and an ASCII form. Runs of spaces and dashes shrink to one dash and
  // are trimmed at the ends, "ö" becomes a dash in the ASCII form only, and a name with nothing
  // usable becomes "event".
  const std::tuple<std::string, std::string, std::string> names[] = {
      {"?!.;", "event", "event"},
      {"Sömmerfest", "Sömmerfest", "S-mmerfest"},
      {"  -- Team  --  Day -- ", "Team-Day", "Team-Day"},
  };
  for (const auto& [name, unicode, ascii] : names) {
    EXPECT_EQ(icsFileName(name), std::pair(unicode, ascii)) << name;
  }
  http::Response w;
  writeICS(w, "Sömmerfest", "BEGIN:VCALENDAR\r\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "text/calendar; charset=utf-8");
  // Clients that do not know filename* use the ASCII name; the others get the real one, with "ö"
  // percent-encoded as its UTF-8 bytes C3 B6.
  EXPECT_EQ(w.headers().get("Content-Disposition"),
            "attachment; filename=\"S-mmerfest.ics\"; filename*=UTF-8''S%C3%B6mmerfest.ics");
  EXPECT_EQ(w.headers().get("Content-Security-Policy"), "sandbox");

  // The key must be repeatable for the same input and change with either the secret or the id. The
  // two ids differ only in their last letter.
  const std::string k = icsKey("secret", "v_aaaaaaaaaaaaaaaa");
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k, icsKey("secret", "v_aaaaaaaaaaaaaaaa"));
  EXPECT_NE(k, icsKey("secret", "v_aaaaaaaaaaaaaaab"));
  EXPECT_NE(k, icsKey("other", "v_aaaaaaaaaaaaaaaa"));
}

TEST(ShareMeta, ReplacesOnlyTheFirstTitle) {
  const std::string page =
      "<head>\n    <title>Date finding</title>\n    <link />\n</head><title>x</title>";
  // A blank title leaves the page untouched even though a description is given, and so does a page
  // with no title element to replace.
  EXPECT_EQ(shareMeta(page, "  \t", "text"), page);
  EXPECT_EQ(shareMeta("<head></head>", "Sommerfest", "text"), "<head></head>");

  // Title and description are trimmed, and the line break and tab inside the description shrink to
  // one space. The second title element must survive as it is.
  EXPECT_EQ(
      shareMeta(page, " Tom & <Jerry> \"live\" ", " one\n\ttwo  "),
      "<head>\n    <title>Tom &amp; &lt;Jerry&gt; &#34;live&#34;</title>\n"
      "    <meta property=\"og:type\" content=\"website\" />\n"
      "    <meta property=\"og:title\" content=\"Tom &amp; &lt;Jerry&gt; &#34;live&#34;\" />\n"
      "    <meta name=\"twitter:card\" content=\"summary\" />\n"
      "    <meta name=\"twitter:title\" content=\"Tom &amp; &lt;Jerry&gt; &#34;live&#34;\" />\n"
      "    <meta name=\"description\" content=\"one two\" />\n"
      "    <meta property=\"og:description\" content=\"one two\" />\n"
      "    <meta name=\"twitter:description\" content=\"one two\" />\n"
      "    <link />\n</head><title>x</title>");

  // No description tags for a blank one; 400 characters cut to 300 in all
  // three, counted in characters, not bytes.
  EXPECT_EQ(shareMeta(page, "T", " \n ").find("description"), std::string::npos);
  std::string long400;
  // Each "ö" is two bytes, so a cut at 300 bytes would keep only 150 of them. The "z" marks what
  // lies beyond the limit.
  for (int i = 0; i < 400; ++i) long400 += i < 300 ? "ö" : "z";
  const std::string out = shareMeta(page, "T", long400);
  std::string want300;
  for (int i = 0; i < 300; ++i) want300 += "ö";
  std::size_t found = 0;
  // The closing quote in the search text makes sure the content ends right after the 300th
  // character.
  for (std::size_t at = 0; (at = out.find("content=\"" + want300 + "\"", at)) != std::string::npos;
       ++at) {
    ++found;
  }
  EXPECT_EQ(found, 3u);
  // The page and its tags contain no "z" themselves, so one found here could only come from the
  // part cut off.
  EXPECT_EQ(out.find('z'), std::string::npos);
}

}  // namespace
}  // namespace velmora::server
