// The calendar files of bookings and booking pages through the whole front:
// the secret feed and its renewal, which dates a page's calendar holds (fixed
// dates always, generated ones only while held), the download's period, the
// booking's own file for administrators and by its keyed link, and the three
// methods of a booking's file. Every file is read back by a real calendar
// reader (Python's icalendar).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "http/inprocess.hpp"
#include "http/response.hpp"
#include "server/booking/booking.hpp"
#include "server/polls/polls.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using testing::Answer;
using testing::ServerFixture;

// 2026-01-10 12:00:00 UTC.
constexpr std::int64_t kNow = 1768046400;

// Runs a shell command and returns what it printed on standard output. The exit status is not
// looked at, so callers add 2>&1: a Python traceback then lands in the returned text and makes the
// comparison fail with its cause in view. If the pipe cannot be opened the result is empty.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  // fread returns 0 at the end of the output, so the loop waits until the command has closed its
  // side. Only n bytes are appended, because the last read seldom fills the buffer.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
    out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// What a calendar reader makes of a file: the calendar's name, then per event
// its UID, status, sequence, start (UTC, or the day), summary, location, URL
// and the first line of its description, one event per line.
std::string readBack(const std::string& ics) {
  // The directory has to live until run() returns, since Python opens both files by path. Each
  // ofstream is a temporary that is flushed and closed at the end of its statement, so the files
  // are complete before the script starts. Binary mode keeps the CR LF line ends as the server
  // wrote them.
  store::testing::TempDir dir;
  std::ofstream(dir.file("cal.ics"), std::ios::binary) << ics;
  // UID, STATUS, DTSTART and SUMMARY are read by index, so an event without one ends in a KeyError
  // instead of a line. The other properties fall back to "-", and SEQUENCE to 0. After the
  // description come organizer, attendee and the attendee's CN. Line breaks in the calendar's name
  // become "|", which keeps the name on one output line.
  const char* script =
      "import sys, datetime, icalendar\n"
      "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "def t(v):\n"
      "    d = v.dt\n"
      "    if isinstance(d, datetime.datetime): return d.astimezone(datetime.timezone.utc)"
      ".strftime('%Y-%m-%dT%H:%MZ')\n"
      "    return d.isoformat()\n"
      "print('calendar', str(cal.get('X-WR-CALNAME', '-')).replace('\\n', '|'))\n"
      "for e in cal.walk('VEVENT'):\n"
      "    print(' ; '.join([str(e['UID']), str(e['STATUS']), str(e.get('SEQUENCE', 0)),\n"
      "        t(e['DTSTART']), str(e['SUMMARY']), str(e.get('LOCATION', '-')),\n"
      "        str(e.get('URL', '-')), str(e.get('DESCRIPTION', '-')).split('\\n')[0],\n"
      "        str(e.get('ORGANIZER', '-')), str(e.get('ATTENDEE', '-')),\n"
      "        str(e['ATTENDEE'].params.get('CN', '-')) if 'ATTENDEE' in e else '-']))\n";
  std::ofstream(dir.file("read.py")) << script;
  return run("/usr/bin/python3 " + dir.file("read.py") + " " + dir.file("cal.ics") + " 2>&1");
}

// The lines a reader printed, the calendar line first.
std::vector<std::string> readLines(const std::string& ics) {
  // Splits at line feeds without keeping them. A last line that has no line feed is still added,
  // and empty output gives an empty list, so a reader that printed nothing compares unequal to
  // every expected calendar line.
  std::vector<std::string> out;
  const std::string text = readBack(ics);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Lines end in CR LF only and hold at most 75 octets.
void expectWellFormed(const std::string& ics) {
  // The ASSERT macros return from this helper only; the calling test is marked as failed but goes
  // on. Once the text is known to end in CR LF, the loop finds an end for each line and steps over
  // both characters.
  ASSERT_FALSE(ics.empty());
  ASSERT_TRUE(ics.ends_with("\r\n"));
  std::size_t at = 0;
  while (at < ics.size()) {
    const std::size_t end = ics.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = ics.substr(at, end - at);
    // size() counts bytes, as the calendar format does, so an umlaut in UTF-8 takes two of the 75.
    // A long line has to be folded by the writer to pass here.
    EXPECT_LE(line.size(), 75u) << line;
    // The line was cut at the first CR LF, so a CR or LF still inside it stands alone, for example
    // one copied unescaped from a page's name.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    at = end + 2;
  }
}

// A page with CR LF, a quote and an umlaut in its texts, read in Berlin. The
// fixed option has a date 91 days and one 89 days before now, a cancelled
// date and two on one day; the generated option has a meeting room.
constexpr const char* kFeedTypes = R"([
  {"id":"a_fix","name":"Workshop","source":"fixed","capacity":5,"slots":[
    {"id":"t_old","date":"2025-10-11","start":"10:00","end":"11:00"},
    {"id":"t_recent","date":"2025-10-13","start":"10:00","end":"11:00"},
    {"id":"t_gone","date":"2026-01-20","start":"09:00","end":"10:00","cancelled":{"at":1}},
    {"id":"t_late","date":"2026-01-15","start":"18:00","end":"19:00"},
    {"id":"t_day","date":"2026-01-15","end_date":"2026-01-16"}]},
  {"id":"a_gen","name":"Call","source":"availability","capacity":1,"duration":30,
   "meeting_url":"https://meet.example/room","slots":[]}])";

class BookingCalTest : public ServerFixture {
 protected:
  // The public address has a port and a path on purpose: the UIDs expected below end in
  // "@book.example", the host alone. SubmitLimit is kept at its lowest so that
  // PublicEventFileByItsKey reaches the limit within a few requests. The token is created after
  // setup() and serves each administrator call made through as().
  void SetUp() override {
    ServerFixture::SetUp();
    clock = kNow;
    Config cfg;
    cfg.SetupToken = kSetupCode;
    cfg.PublicURL = "https://book.example:8443/base";
    cfg.SubmitLimit = 1;
    start(std::move(cfg));
    setup();
    ci = st->CreateAPIToken("ci", true, "", 0).secret;
  }

  Answer as(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, "/api/v1/booking-pages" + path, body, bearer(ci));
  }

  // A page with these options stored as they are.
  store::BookingPage page(const std::string& name, const std::string& types,
                          const std::string& zone = "Europe/Berlin") {
    // The page is created through the API, but its options are written straight into the store.
    // That way the text can hold cancelled marks and unreadable times such as "24:00". EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    const auto made = as("POST", "", boost::json::serialize(object{{"name", name}}));
    EXPECT_EQ(made.status, 201) << made.body;
    store::BookingPage p = st->GetBookingPage(made.json.at("id").as_int64());
    p.Types.text = types;
    p.TimeZone = zone;
    p.Location = "Hall 2";
    p.Description = "Bring a pen.";
    st->UpdateBookingPage(p, 0);
    return st->GetBookingPage(p.ID);
  }

  store::Booking book(const store::BookingPage& p, const std::string& type, const std::string& slot,
                      const std::string& date, const std::string& start,
                      const std::string& status = "booked", int seats = 1) {
    // Stores a booking without the checks of the booking endpoints, so a test can fill one date
    // twice or use a date long past. StartsAt is kNow whatever date and start are passed; tests
    // that expect the time of Date and Start therefore show that the calendar files do not take it
    // from StartsAt.
    store::Booking b;
    b.PageID = p.ID;
    b.TypeID = type;
    b.SlotID = slot;
    b.Date = date;
    b.Start = start;
    b.End = start.empty() ? "" : "11:00";
    b.StartsAt = kNow;
    b.EndsAt = kNow + 3600;
    b.Name = "Ann \"Boss\" Öztürk";
    b.Email = "ann@example.com";
    b.Status = status;
    b.Seats = seats;
    st->CreateBooking(b);
    // Moves the clock one second per booking, so that bookings made in a row do not share a time.
    // Tests that compare with the current time have to read clock and not kNow.
    clock += 1;
    return b;
  }

  std::string path(const store::BookingPage& p) { return "/" + std::to_string(p.ID); }

  std::string ci;
};

TEST_F(BookingCalTest, FeedAddressIsSecretAndRenewable) {
  const store::BookingPage p = page("Sprechstunde", kFeedTypes);
  const auto on = as("POST", path(p) + "/feed", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  // The token is copied into a string of its own, as it is needed after later answers. It must be
  // 22 characters that can stand in a URL path without escaping.
  const std::string first(on.json.at("feed_token").as_string());
  EXPECT_TRUE(std::regex_match(first, std::regex("^[A-Za-z0-9_-]{22}$"))) << first;

  const Answer feed = call("GET", "/cal/" + first + ".ics");
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_EQ(feed.headers.get("Content-Type"), "text/calendar; charset=utf-8");
  EXPECT_EQ(feed.headers.get("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(feed.headers.get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(feed.headers.get("Content-Security-Policy"), "sandbox");
  // The feed is meant for subscribing and so carries no download name, unlike the calendar.ics and
  // event.ics files further down.
  EXPECT_EQ(feed.headers.get("Content-Disposition"), "");
  EXPECT_TRUE(feed.body.starts_with("BEGIN:VCALENDAR\r\n"));

  // Enabling a feed that is already on is how it is renewed: the page gets a different token, and
  // the new address answers at once.
  const auto again = as("POST", path(p) + "/feed", R"({"enabled":true})");
  const std::string second(again.json.at("feed_token").as_string());
  EXPECT_NE(second, first);
  EXPECT_EQ(call("GET", "/cal/" + second + ".ics").status, 200);

  const auto off = as("POST", path(p) + "/feed", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.json, (object{{"feed_token", ""}}));
  EXPECT_EQ(st->GetBookingPage(p.ID).FeedToken, "");
  // With the feed off, both former tokens must be dead. The other names probe the parsing of the
  // path: a token short of its first character, a missing suffix, a doubled suffix, and a suffix
  // with no token in front. All get the same plain 404, so the answer does not tell a former
  // address from one that never existed.
  for (const std::string& file : {first + ".ics", second + ".ics", second.substr(1) + ".ics",
                                  second, second + ".ics.ics", std::string(".ics")}) {
    const Answer gone = call("GET", "/cal/" + file);
    EXPECT_EQ(gone.status, 404) << file;
    EXPECT_TRUE(gone.body.starts_with("404 page not found")) << file << ": " << gone.body;
  }

  EXPECT_EQ(as("POST", "/999/feed", R"({"enabled":true})").status, 404);
}

TEST_F(BookingCalTest, FeedHoldsFixedDatesAndOnlyHeldGeneratedDates) {
  const store::BookingPage p = page("Beratung ö \"Plus\"\r\nzwei", kFeedTypes);
  // One generated date with two bookings, one with only a cancelled one, one
  // held 91 days ago; and a booking of a fixed date, which adds nothing.
  book(p, "a_gen", "g_202601150900", "2026-01-15", "09:00");
  // The second booking of the same date must not add a second event: the feed shows held dates,
  // not bookings, and names no guest.
  book(p, "a_gen", "g_202601150900", "2026-01-15", "09:00");
  book(p, "a_gen", "g_202601160900", "2026-01-16", "09:00", "cancelled");
  book(p, "a_gen", "g_202510110900", "2025-10-11", "09:00");
  book(p, "a_fix", "t_late", "2026-01-15", "18:00");
  const std::string token(
      as("POST", path(p) + "/feed", R"({"enabled":true})").json.at("feed_token").as_string());

  const Answer feed = call("GET", "/cal/" + token + ".ics");
  ASSERT_EQ(feed.status, 200) << feed.body;
  expectWellFormed(feed.body);
  const std::string uid = "slot-" + std::to_string(p.ID) + "-";
  const std::string title = "Beratung ö \"Plus\"";
  // Events are ordered by their start, not by option. The whole day of 15 January begins at
  // midnight in Berlin and so precedes the 09:00 call. Berlin is two hours ahead of UTC in October
  // (10:00 gives 08:00Z) and one hour in January (18:00 gives 17:00Z). A cancelled fixed date
  // stays in the feed with sequence 1. An option with a meeting room shows the room in place of
  // the hall.
  EXPECT_EQ(readLines(feed.body),
            (std::vector<std::string>{
                "calendar Beratung ö \"Plus\"|zwei",
                uid +
                    "a_fix-t_recent@book.example ; CONFIRMED ; 0 ; 2025-10-13T08:00Z ; Workshop "
                    "; Hall 2 ; - ; " +
                    title + " ; - ; - ; -",
                uid +
                    "a_fix-t_day@book.example ; CONFIRMED ; 0 ; 2026-01-15 ; Workshop ; Hall 2 "
                    "; - ; " +
                    title + " ; - ; - ; -",
                uid + "a_gen-g_202601150900@book.example ; CONFIRMED ; 0 ; 2026-01-15T08:00Z ; "
                      "Call ; https://meet.example/room ; https://meet.example/room ; "
                      "https://meet.example/room ; - ; - ; -",
                uid +
                    "a_fix-t_late@book.example ; CONFIRMED ; 0 ; 2026-01-15T17:00Z ; Workshop "
                    "; Hall 2 ; - ; " +
                    title + " ; - ; - ; -",
                uid +
                    "a_fix-t_gone@book.example ; CANCELLED ; 1 ; 2026-01-20T08:00Z ; Workshop "
                    "; Hall 2 ; - ; " +
                    title + " ; - ; - ; -",
            }));
}

// The day `days` after 2026-01-11, YYYY-MM-DD.
std::string dayAfter(int days) {
  // Adds on sys_days, which counts plain days, so months roll over correctly: 20 gives 2026-01-31
  // and 21 gives 2026-02-01. The zero padding makes the order of the strings the order of the
  // dates, which the sort in the streaming test relies on.
  const std::chrono::year_month_day d{std::chrono::sys_days{std::chrono::year{2026} / 1 / 11} +
                                      std::chrono::days{days}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Takes the pieces of a streamed answer.
class pieceWriter : public http::BodyWriter {
 public:
  // Copies each piece, because the view is only good for the length of the call.
  void write(std::string_view data) override { pieces.emplace_back(data); }
  std::vector<std::string> pieces;
};

TEST_F(BookingCalTest, FeedStreamsInPiecesAndMergesHeldDatesInOrder) {
  // A fixed option with a date every day at 10:00, and an availability
  // option with 600 held dates (more than one read of them) every half hour
  // from 08:00, so that each day holds one start shared by both options.
  std::string fixed;
  // Builds the JSON of 40 dates, t_0 to t_39, with a comma before each but the first.
  for (int d = 0; d < 40; ++d) {
    const std::string day = dayAfter(d);
    fixed += (d ? "," : "") + std::string(R"({"id":"t_)") + std::to_string(d) + R"(","date":")" +
             day + R"(","start":"10:00","end":"10:30"})";
  }
  const store::BookingPage p = page(
      "Many", R"([{"id":"a_fix","name":"Fixed","source":"fixed","capacity":1,"slots":[)" + fixed +
                  R"(]},{"id":"a_gen","name":"Held","source":"availability","capacity":1,)"
                  R"("duration":30,"slots":[]}])");
  std::vector<std::pair<std::string, std::string>> order;  // (date start, uid)
  // The fixed dates go into the list before the held ones. The stable sort below keeps that order
  // for equal keys, so at 10:00 the fixed date stays in front of the held one.
  for (int d = 0; d < 40; ++d) {
    order.emplace_back(dayAfter(d) + " 10:00", "a_fix-t_" + std::to_string(d));
  }
  {
    // All 600 bookings go into one transaction, and the block ends it before the feed is
    // requested.
    store::Tx tx = st->begin();
    for (int i = 0; i < 600; ++i) {
      // Fifteen starts a day, from 08:00 to 15:00, over 40 days. For i = 19 the day is 19 / 15 =
      // 1, so 2026-01-12, and the start is 480 + 4 * 30 = 600 minutes, so 10:00, the time the
      // fixed option uses as well.
      const std::string day = dayAfter(i / 15);
      const int minutes = 8 * 60 + (i % 15) * 30;
      const std::string start = fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
      store::Booking b;
      b.PageID = p.ID;
      b.TypeID = "a_gen";
      // Generated dates are named after their day and start without separators: 2026-01-12 at
      // 10:00 becomes g_202601121000.
      b.SlotID = "g_" + day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2) +
                 start.substr(0, 2) + start.substr(3, 2);
      b.Date = day;
      b.Start = start;
      b.End = "23:59";
      b.StartsAt = kNow;
      b.EndsAt = kNow + 3600;
      b.Name = "Guest";
      b.Email = "g" + std::to_string(i) + "@example.com";
      store::createBooking(tx, b, kNow);
      order.emplace_back(day + " " + start, "a_gen-" + b.SlotID);
    }
    tx.commit();
  }
  // By day and start; at a shared start the fixed option, listed first.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string token(
      as("POST", path(p) + "/feed", R"({"enabled":true})").json.at("feed_token").as_string());

  // Calls the handler directly, because only the response object shows whether the body is a
  // producer or a finished string. No router has matched the path here, so the path value "file"
  // has to be set by hand.
  http::Call c;
  c.target = "/cal/" + token + ".ics";
  http::Request r = http::makeRequest(c);
  r.setPathValue("file", token + ".ics");
  http::Response w;
  srv->bookingFeed(w, r);
  ASSERT_EQ(w.status(), 200);
  ASSERT_TRUE(w.producer()) << "the feed was built in memory";
  EXPECT_TRUE(w.body().empty());
  pieceWriter out;
  w.producer()(out);
  // At least three pieces are needed to show that the feed is handed over bit by bit, and none may
  // exceed 96 KiB, which bounds the memory one write takes. The pieces joined must equal the
  // answer through the front; the test leaves the clock alone in between, so DTSTAMP agrees too.
  ASSERT_GT(out.pieces.size(), 2u);
  std::string body;
  for (const std::string& piece : out.pieces) {
    EXPECT_LE(piece.size(), 96u * 1024);
    body += piece;
  }
  EXPECT_EQ(body, call("GET", "/cal/" + token + ".ics").body);
  expectWellFormed(body);

  std::vector<std::string> uids;
  // Captures what lies between the page's id and the "@", such as a_gen-g_202601121000. These UID
  // lines are far shorter than 75 octets, so no fold can split the match.
  static const std::regex uid("UID:slot-\\d+-([^@]+)@");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), uid); it != std::sregex_iterator();
       ++it) {
    uids.push_back((*it)[1]);
  }
  std::vector<std::string> want;
  for (const auto& [when, id] : order) want.push_back(id);
  EXPECT_EQ(uids, want);
}

// The feed a page answers is kept between requests; after every change of
// what it shows it must be the feed written anew, never the kept one.
TEST_F(BookingCalTest, KeptFeedFollowsEveryChange) {
  store::BookingPage p = page("Sprechstunde", kFeedTypes);
  const store::BookingPage other = page("Other", kFeedTypes);
  const std::string token(
      as("POST", path(p) + "/feed", R"({"enabled":true})").json.at("feed_token").as_string());
  const auto get = [&] {
    const Answer a = call("GET", "/cal/" + token + ".ics");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  };
  // Empties the server's store of kept feeds under its own lock. The byte count is reset along
  // with the map, because it has to match what the map holds.
  const auto forget = [&] {
    const std::lock_guard lock(srv->booking.feedsMu);
    srv->booking.feeds.clear();
    srv->booking.feedBytes = 0;
  };
  // DTSTAMP follows the clock and would make two feeds differ even with the same events, so it is
  // blanked before events are compared.
  const auto withoutStamps = [](const std::string& ics) {
    return std::regex_replace(ics, std::regex("DTSTAMP:[0-9TZ]+"), "DTSTAMP:");
  };
  std::string before;
  // `changed`: whether the step changes the events, apart from DTSTAMP.
  const auto check = [&](const std::string& step, bool changed) {
    SCOPED_TRACE(step);
    const std::string answered = get();
    forget();
    const std::string fresh = get();
    EXPECT_EQ(answered, fresh);
    EXPECT_EQ(srv->booking.feeds.count(p.ID), 1u);
    EXPECT_EQ(get(), fresh);
    // DTSTAMP has to be the present time of the fake clock, so a feed kept from an earlier second
    // cannot be answered unaltered.
    EXPECT_TRUE(fresh.find("DTSTAMP:" + icsStamp(clock.load()) + "\r\n") != std::string::npos);
    EXPECT_EQ(withoutStamps(fresh) != withoutStamps(before), changed);
    before = fresh;
  };

  check("first", true);
  clock += 1;
  check("a second later", false);
  store::Booking held = book(p, "a_gen", "g_202601170900", "2026-01-17", "09:00");
  check("booked", true);
  // BookingsChanged is the page's own stamp: a booking on another page moves that page's stamp and
  // must leave this one alone, or each booking would cost all pages their kept feeds.
  const auto stampOf = [&](std::int64_t id) { return st->ReadBookingPage(id).BookingsChanged; };
  const auto otherStamp = stampOf(other.ID);
  const auto stamp = stampOf(p.ID);
  book(other, "a_gen", "g_202601170930", "2026-01-17", "09:30");
  EXPECT_NE(stampOf(other.ID), otherStamp);
  EXPECT_EQ(stampOf(p.ID), stamp);
  // A cancelled booking written moves the page's stamp (the feed is written
  // anew) but shows nothing new.
  book(p, "a_gen", "g_202601180900", "2026-01-18", "09:00", "cancelled");
  check("another page booked, and a cancelled booking written", false);
  // The same booking is moved, not a new one made: its old date loses its only holder and leaves
  // the feed, and the new one enters it.
  held.SlotID = "g_202601191000";
  held.Date = "2026-01-19";
  held.Start = "10:00";
  st->MoveBooking(held);
  check("moved", true);
  st->CancelBooking(held, "ill", "visitor");
  check("cancelled", true);
  const store::Booking again = book(p, "a_gen", "g_202601170900", "2026-01-17", "09:00");
  check("booked again", true);
  st->DeleteBooking(p.ID, again.ID);
  check("deleted", true);
  book(p, "a_gen", "g_202601171000", "2026-01-17", "10:00");
  // Written by plain SQL, past the store's booking methods. The answer must match a fresh feed
  // even so.
  st->exec("UPDATE bookings SET start_time = '11:00' WHERE page_id = ? AND start_time = '10:00'",
           p.ID);
  check("booked and its time written over", true);

  // The earliest date, t_recent at 2025-10-13T08:00Z, is in the feed until
  // the period's 90 days no longer reach back to its start.
  clock = 1768118400;
  check("the last second of the earliest date", false);
  clock += 1;
  check("the earliest date gone", true);
  // On 2026-01-08 at 12:00 UTC the 90 days reach back to 2025-10-10 12:00, so t_old, which starts
  // on 11 October at 08:00Z, comes in. A kept feed must not be reused just because the clock went
  // backwards.
  clock = kNow - 2 * 24 * 3600;
  check("the clock set back before t_old left", true);

  // The page is read again before each edit, so that the edit builds on the stored values and
  // passes the UpdatedAt that goes with them.
  p = st->GetBookingPage(p.ID);
  p.Types.text = std::regex_replace(std::string(kFeedTypes), std::regex("Workshop"), "Seminar");
  st->UpdateBookingPage(p, p.UpdatedAt);
  check("an option renamed", true);
  p = st->GetBookingPage(p.ID);
  p.TimeZone = "America/New_York";
  st->UpdateBookingPage(p, p.UpdatedAt);
  check("another zone", true);
  p = st->GetBookingPage(p.ID);
  // Only the fixed option shows the page's location; the generated one shows its meeting room. The
  // fixed dates alone make this step a change.
  p.Location = "Hall 3";
  st->UpdateBookingPage(p, p.UpdatedAt);
  check("another place", true);

  // Deleting the page takes its feed with it.
  st->DeleteBookingPage(p.ID);
  EXPECT_EQ(call("GET", "/cal/" + token + ".ics").status, 404);
}

TEST_F(BookingCalTest, DownloadCoversTheChosenDays) {
  const store::BookingPage p = page("Café \"Zürich\"", R"([
    {"id":"a_fix","name":"Tour","source":"fixed","capacity":5,"slots":[
      {"id":"t_before","date":"2025-12-31","start":"23:30","end":"23:45"},
      {"id":"t_day","date":"2026-01-01"},
      {"id":"t_last","date":"2026-01-01","start":"23:59","end":"23:59"},
      {"id":"t_after","date":"2026-01-02","start":"00:00","end":"01:00"},
      {"id":"t_yesterday","date":"2026-01-09","start":"23:00","end":"23:30"},
      {"id":"t_today","date":"2026-01-10","start":"00:00","end":"01:00"},
      {"id":"t_mid","date":"2026-06-01","start":"10:00","end":"11:00"},
      {"id":"t_unread","date":"2026-06-02","start":"24:00","end":"24:30"},
      {"id":"t_noday","date":"2026-06-31","start":"10:00","end":"11:00"},
      {"id":"t_lastday","date":"2027-01-09","start":"23:00","end":"23:30"},
      {"id":"t_yearon","date":"2027-01-10","start":"00:00","end":"01:00"}]}])");
  const auto uids = [&](const std::string& query) {
    const Answer a = as("GET", path(p) + "/calendar.ics" + query);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    // In the file name the space and quote between the words become a single hyphen, the closing
    // quote is dropped, and the accented letters are percent-encoded as UTF-8.
    EXPECT_NE(
        a.headers.get("Content-Disposition").find("filename*=UTF-8''Caf%C3%A9-Z%C3%BCrich.ics"),
        std::string::npos)
        << a.headers.get("Content-Disposition");
    expectWellFormed(a.body);
    std::vector<std::string> out;
    for (const std::string& l : readLines(a.body)) {
      // Cuts the date's id out of the UID: from "slot-1-a_fix-t_day@..." it takes the part after
      // the hyphen before "t_" up to the "@", which is t_day.
      if (!l.starts_with("calendar"))
        out.push_back(l.substr(l.find("-t_") + 1, l.find('@') - l.find("-t_") - 1));
    }
    return out;
  };
  // Days are counted in the page's zone. t_after starts at 00:00 on 2 January in Berlin, which is
  // 23:00Z on the 1st, and must stay out. A date without times belongs to its day, and one that
  // starts at 23:59 still counts.
  EXPECT_EQ(uids("?from=2026-01-01&to=2026-01-01"), (std::vector<std::string>{"t_day", "t_last"}));
  // Today (in Berlin) up to the day before the same day a year on; a start
  // that cannot be read is in no period, also far from its ends.
  EXPECT_EQ(uids(""), (std::vector<std::string>{"t_today", "t_mid", "t_lastday"}));
  // From 2026-01-01 to 2028-01-03 are 732 days, the longest period allowed. Of the eleven dates,
  // t_before lies outside and t_unread and t_noday cannot be read, which leaves eight.
  EXPECT_EQ(uids("?from=2026-01-01&to=2028-01-03").size(), 8u);

  // In order: 733 days, a month of one digit, the ends swapped, a day that does not exist, and an
  // end before the start that is filled in when "from" is absent, which is today, 2026-01-10. All
  // five give the same error.
  for (const char* query :
       {"?from=2026-01-01&to=2028-01-04", "?from=2026-1-1&to=2026-01-02",
        "?from=2026-01-02&to=2026-01-01", "?from=2026-02-30", "?to=2025-12-31"}) {
    const Answer a = as("GET", path(p) + "/calendar.ics" + query);
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.json, (object{{"error",
                               "from/to must be dates (YYYY-MM-DD), from before to, at most two "
                               "years"},
                              {"code", "booking.calendarRange"},
                              {"params", object{{"max", 732}}}}))
        << query << ": " << a.body;
  }

  // A zone that cannot be loaded reads every date in UTC.
  const store::BookingPage lost = page("Lost", R"([
    {"id":"a_fix","name":"Tour","source":"fixed","capacity":5,"slots":[
      {"id":"t_ten","date":"2026-01-01","start":"10:00","end":"11:00"}]}])",
                                       "Nowhere/Atlantis");
  const Answer a = as("GET", path(lost) + "/calendar.ics?from=2026-01-01&to=2026-01-01");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto read = readLines(a.body);
  ASSERT_EQ(read.size(), 2u) << a.body;
  // In UTC 10:00 stays 10:00Z; read in Berlin it would be 09:00Z.
  EXPECT_NE(read[1].find(" ; 2026-01-01T10:00Z ; "), std::string::npos) << read[1];
}

TEST_F(BookingCalTest, AdminEventFileOfAnyStatus) {
  const store::BookingPage p = page("Café \"Zürich\"", kFeedTypes);
  const store::BookingPage other = page("Other", kFeedTypes);
  const store::Booking three = book(p, "a_fix", "t_late", "2026-01-15", "18:00", "booked", 3);
  const store::Booking cancelled =
      book(p, "a_fix", "t_late", "2026-01-15", "18:00", "cancelled", 1);
  const store::Booking elsewhere = book(other, "a_fix", "t_late", "2026-01-15", "18:00");

  const Answer a = as("GET", path(p) + "/bookings/" + three.ID + "/event.ics");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.headers.get("Content-Disposition").find("filename*=UTF-8''Caf%C3%A9-Z%C3%BCrich.ics"),
            std::string::npos);
  expectWellFormed(a.body);
  // A booking's own file has the booking's id as UID and no calendar name. Its summary joins page
  // and option and adds the seats when there is more than one. The time comes from Date and Start
  // in the page's zone: 18:00 in Berlin is 17:00Z.
  EXPECT_EQ(readLines(a.body),
            (std::vector<std::string>{
                "calendar -", three.ID + "@book.example ; CONFIRMED ; 0 ; 2026-01-15T17:00Z "
                                         "; Café \"Zürich\" – Workshop (3×) ; Hall 2 ; - ; "
                                         "Bring a pen. ; - ; - ; -"}));

  // Administrators get the file of a cancelled booking as well, whereas the keyed link answers 404
  // for one. A booking asked for through another page's path is not found.
  EXPECT_EQ(as("GET", path(p) + "/bookings/" + cancelled.ID + "/event.ics").status, 200);
  const Answer foreign = as("GET", path(p) + "/bookings/" + elsewhere.ID + "/event.ics");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.code(), "booking.bookingNotFound");
}

TEST_F(BookingCalTest, PublicEventFileByItsKey) {
  const store::BookingPage p =
      page("Sprechstunde",
           R"([{"id":"a_gen","name":"Call","source":"availability","capacity":1,"slots":[]}])");
  const store::Booking b = book(p, "a_gen", "g_202601150900", "2026-01-15", "09:00");
  const store::Booking cancelled =
      book(p, "a_gen", "g_202601150900", "2026-01-15", "09:00", "cancelled");
  const std::string secret = srv->submitSecret();
  const auto file = [&](const std::string& id, const std::string& k) {
    // Sent without a token and always from the same address, because the limit at the end of the
    // test is counted per address.
    return call("GET", "/api/v1/public/bookings/" + id + "/event.ics?k=" + k, "", {},
                "203.0.113.9");
  };

  const Answer ok = file(b.ID, icsKey(secret, b.ID));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(ok.headers.get("Content-Disposition").find("Sprechstunde.ics"), std::string::npos);
  // A single option: the page's name alone.
  EXPECT_NE(ok.body.find("SUMMARY:Sprechstunde\r\n"), std::string::npos) << ok.body;

  const store::BookingPage gonePage = page("Soon gone", kFeedTypes);
  const store::Booking orphan = book(gonePage, "a_gen", "g_202601150900", "2026-01-15", "09:00");
  st->DeleteBookingPage(gonePage.ID);
  const std::string wrongKey = icsKey(secret, cancelled.ID);
  // In order: the key of another booking, no key, a cancelled booking with its right key, a
  // booking whose page is deleted, and an id that was never given out. The answers are identical,
  // so a caller cannot learn from them whether the booking exists or the key is wrong.
  for (const auto& [id, k] : std::vector<std::pair<std::string, std::string>>{
           {b.ID, wrongKey},
           {b.ID, ""},
           {cancelled.ID, icsKey(secret, cancelled.ID)},
           {orphan.ID, icsKey(secret, orphan.ID)},
           {"b_nothere", icsKey(secret, "b_nothere")}}) {
    const Answer gone = file(id, k);
    EXPECT_EQ(gone.status, 404) << id;
    EXPECT_EQ(gone.json, (object{{"error", "this booking does not exist (any more)"},
                                 {"code", "booking.bookingGone"}}))
        << gone.body;
    EXPECT_EQ(gone.headers.get("Access-Control-Allow-Origin"), "*");
  }

  // Every request above counted in the booking allowance of the address.
  const Answer limited = file(b.ID, icsKey(secret, b.ID));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "booking.tooMany");
  EXPECT_EQ(file(b.ID, icsKey(secret, b.ID)).headers.get("Access-Control-Allow-Origin"), "*");
}

TEST_F(BookingCalTest, BookingFileInItsThreeMethods) {
  const store::BookingPage p = page("Sprechstunde", kFeedTypes);
  store::Booking b = book(p, "a_gen", "g_202601150900", "2026-01-15", "09:00");
  // Two moves bring the booking back to 09:00 but raise its sequence to 2. It is read again
  // afterwards because the files take the sequence from the booking that is passed in.
  b.Start = "10:00";
  st->MoveBooking(b);
  b.Start = "09:00";
  st->MoveBooking(b);
  b = st->GetBooking(b.ID);
  ASSERT_EQ(b.Sequence, 2);

  const std::string head = b.ID + "@book.example ; ";
  const std::string room =
      " ; Sprechstunde – Call ; https://meet.example/room ; "
      "https://meet.example/room ; https://meet.example/room ; ";
  // The quotes around Boss are gone: the name is written as a parameter value, and the calendar
  // format allows no double quote inside one.
  const std::string attendee = "mailto:ann@example.com ; Ann Boss Öztürk";
  struct Case {
    const char* smtp;
    const char* method;
    std::string want;
  };
  // PUBLISH names no attendee, while REQUEST and CANCEL do. The organizer appears only when the
  // mail settings yield a sender address; an unusable address or broken JSON leaves it out and the
  // file is still made. CANCEL sets the status and a sequence one above the booking's, 3 instead
  // of 2, though the booking passed in is still booked.
  const Case cases[] = {
      {"", "PUBLISH", head + "CONFIRMED ; 2 ; 2026-01-15T08:00Z" + room + "- ; - ; -"},
      {"", "REQUEST", head + "CONFIRMED ; 2 ; 2026-01-15T08:00Z" + room + "- ; " + attendee},
      {R"({"host":"mail.example","from":"Bookings <desk@example.org>"})", "REQUEST",
       head + "CONFIRMED ; 2 ; 2026-01-15T08:00Z" + room + "mailto:desk@example.org ; " + attendee},
      {R"({"host":"mail.example","from":"Bookings <desk@example.org>"})", "CANCEL",
       head + "CANCELLED ; 3 ; 2026-01-15T08:00Z" + room + "mailto:desk@example.org ; " + attendee},
      {R"({"host":"mail.example","from":"not an address"})", "REQUEST",
       head + "CONFIRMED ; 2 ; 2026-01-15T08:00Z" + room + "- ; " + attendee},
      {"{not json", "CANCEL",
       head + "CANCELLED ; 3 ; 2026-01-15T08:00Z" + room + "- ; " + attendee},
  };
  for (const Case& c : cases) {
    st->SetSetting("smtp", c.smtp);
    const std::string ics = srv->bookingICS(p, b, c.method);
    expectWellFormed(ics);
    EXPECT_NE(ics.find(std::string("METHOD:") + c.method + "\r\n"), std::string::npos);
    EXPECT_EQ(readLines(ics), (std::vector<std::string>{"calendar -", c.want}))
        << c.method << " " << c.smtp;
  }
  // The description is the room, a blank line and the page's description.
  EXPECT_NE(srv->bookingICS(p, b, "PUBLISH")
                .find("DESCRIPTION:https://meet.example/room\\n\\nBring a pen.\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::server
