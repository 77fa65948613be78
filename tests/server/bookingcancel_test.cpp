// The host's side of bookings through the whole front with a fake clock: the
// offer as administrators see it, cancelling one booking with a reason, and
// cancelling and reopening fixed dates with the dates their scope takes
// along, their bookings, the marks a page save cannot touch and the feed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "ics_reader.hpp"
#include "server/booking/booking.hpp"
#include "smtp_peer.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"

namespace velmora::server {
namespace {

using boost::json::array;
using boost::json::object;
using testing::Answer;
using testing::ServerFixture;

// The clock starts at 2027-01-15 08:00 UTC.
constexpr std::int64_t kStart = 1'800'000'000;

// A course of five dates of one series, stored out of their order in time,
// a talk without series, and weekly hours.
constexpr const char* kTypes = R"([
  {"id":"a_course","name":"Course","capacity":5,"slots":[
    {"id":"t_c3","date":"2027-03-03","start":"10:00","end":"11:00","series":"s_1"},
    {"id":"t_c1","date":"2027-03-01","start":"10:00","end":"11:00","series":"s_1"},
    {"id":"t_c5","date":"2027-03-05","start":"10:00","end":"11:00","series":"s_1"},
    {"id":"t_c2","date":"2027-03-02","start":"10:00","end":"11:00","series":"s_1"},
    {"id":"t_c4","date":"2027-03-04","start":"10:00","end":"11:00","series":"s_1"}]},
  {"id":"a_talk","name":"Talk","capacity":3,"slots":[
    {"id":"t_soon","date":"2027-01-15","start":"08:10","end":"08:40"},
    {"id":"t_begun","date":"2027-01-15","start":"07:30","end":"09:00"},
    {"id":"t_late","date":"2027-01-15","start":"08:20","end":"08:50"},
    {"id":"t_single","date":"2027-04-01","start":"09:00","end":"10:00"}]},
  {"id":"a_open","name":"Open","source":"availability","capacity":1,"duration":30}
])";

class BookingCancelTest : public ServerFixture {
 protected:
  // The page is made through the API, so its options pass the checks of the server. It is given no
  // time zone, and its times are read as UTC: 08:10 is ten minutes after kStart. `base` is the
  // page's path below /booking-pages.
  void SetUp() override {
    ServerFixture::SetUp();
    clock = kStart;
    setup();
    ci = st->CreateAPIToken("ci", true, "", 0).secret;
    const auto made = as("POST", "", std::string(R"({"name":"Studio","types":)") + kTypes + "}");
    EXPECT_EQ(made.status, 201) << made.body;
    page = made.json.at("id").as_int64();
    base = "/" + std::to_string(page);
  }

  Answer as(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, "/api/v1/booking-pages" + path, body, bearer(ci));
  }

  // A booking of the date as the store keeps it.
  store::Booking add(const std::string& type, const std::string& slot, const std::string& email,
                     std::int64_t startsAt, std::int64_t pageID = 0) {
    // Goes straight to the store, so option and date need not exist on the page. Date, Start and
    // End are always the same; what places the booking in time for these tests is StartsAt, with
    // an end one hour later. A page id of 0 stands for the fixture's page.
    store::Booking b;
    b.PageID = pageID == 0 ? page : pageID;
    b.TypeID = type;
    b.SlotID = slot;
    b.Date = "2027-03-01";
    b.Start = "10:00";
    b.End = "11:00";
    b.StartsAt = startsAt;
    b.EndsAt = startsAt + 3600;
    b.Name = "Ann Example";
    b.Email = email;
    st->CreateBooking(b);
    return b;
  }

  // The dates of an option as stored, by id: the mark or null.
  object marks(const std::string& type) {
    // Reads the page from the store on each call, so a result shows what was saved and not what an
    // answer claimed. An option that does not exist gives an empty object.
    object out;
    const store::BookingPage p = st->GetBookingPage(page);
    for (const bookingType& t : bookingTypesOf(p)) {
      if (t.ID != type) continue;
      for (const pollSlot& s : t.Slots) {
        if (s.Cancelled) {
          out[s.ID] = object{
              {"at", s.Cancelled->At}, {"reason", s.Cancelled->Reason}, {"by", s.Cancelled->By}};
        } else {
          out[s.ID] = nullptr;
        }
      }
    }
    return out;
  }

  std::string ci;
  std::int64_t page = 0;
  std::string base;
};

pollSlot date(std::string id, std::string day, std::string start, std::string series) {
  pollSlot s;
  s.ID = std::move(id);
  s.Date = std::move(day);
  s.Start = std::move(start);
  s.Series = std::move(series);
  return s;
}

TEST(SlotCancelTargets, FollowTheSeriesByDateAndTime) {
  bookingType t;
  // Out of order in the option; two dates on one day tell the time apart.
  t.Slots = {date("t_e", "2027-03-05", "10:00", "s_1"), date("t_a", "2027-03-01", "10:00", "s_1"),
             date("t_x", "2027-03-03", "09:00", "s_2"), date("t_d", "2027-03-03", "12:00", "s_1"),
             date("t_c", "2027-03-03", "10:00", "s_1"), date("t_b", "2027-03-03", "09:00", "s_1"),
             date("t_n", "2027-03-03", "10:00", "")};
  // A reference into t.Slots, as are the other chosen dates in the table, so the list must not
  // grow after this line.
  const pollSlot& third = t.Slots[4];
  struct Case {
    std::string scope;
    const pollSlot& chosen;
    std::vector<std::string> want;
  };
  // The wanted ids stand in the order of the option, not in order of time. "following" from t_c
  // takes t_d at 12:00 on the same day but leaves out t_b at 09:00, and t_x belongs to another
  // series. From t_a, the earliest, it covers the whole series. A date without a series stands
  // alone under any scope.
  for (const Case& c : std::vector<Case>{
           {"following", third, {"t_e", "t_d", "t_c"}},
           {"series", third, {"t_e", "t_a", "t_d", "t_c", "t_b"}},
           {"one", third, {"t_c"}},
           {"", third, {"t_c"}},
           {"series", t.Slots[6], {"t_n"}},
           {"following", t.Slots[6], {"t_n"}},
           {"following", t.Slots[1], {"t_e", "t_a", "t_d", "t_c", "t_b"}},
       }) {
    EXPECT_EQ(slotCancelTargets(t, c.scope, c.chosen), c.want) << c.scope << " " << c.chosen.ID;
  }
}

TEST_F(BookingCancelTest, TheAdministratorsOfferHasNoNoticeAndMarksBlockedDates) {
  // Another option's booking overlaps the late talk.
  add("a_course", "t_other", "bea@example.com", kStart + 45 * 60, page);
  const auto a = as("GET", base + "/offer");
  ASSERT_EQ(a.status, 200) << a.body;
  const array& offer = a.json.as_array();
  ASSERT_EQ(offer.size(), 3u);
  std::vector<std::string> talk;
  for (const auto& s : offer[1].at("slots").as_array()) {
    // A blocked date stays in the administrators' list and is marked, with available set to false.
    // The flag is absent on the other dates, not false, which is why the check is contains().
    talk.emplace_back(s.at("id").as_string());
    const bool blocked = s.as_object().contains("blocked");
    EXPECT_EQ(blocked, s.at("id") == "t_late") << s;
    if (blocked) {
      EXPECT_EQ(s.at("blocked"), true);
      EXPECT_EQ(s.at("available"), false);
    }
  }
  // Ten minutes ahead is offered, a date that has begun is not.
  EXPECT_EQ(talk, (std::vector<std::string>{"t_soon", "t_late", "t_single"}));
  EXPECT_EQ(offer[0].at("slots").as_array().size(), 5u);

  // The same path without a token is refused; it is not a public view of the offer.
  const auto visitors = call("GET", "/api/v1/booking-pages" + base + "/offer");
  EXPECT_EQ(visitors.status, 401);
  EXPECT_EQ(as("GET", "/999/offer").status, 404);
}

TEST_F(BookingCancelTest, CancellingABookingKeepsItsReasonOnce) {
  const store::Booking b = add("a_course", "t_c1", "ann@example.com", kStart + 86400);
  const std::string path = base + "/bookings/" + b.ID + "/cancel";

  // Characters count, not bytes: 500 umlauts are 1000 bytes.
  std::string reason;
  for (int i = 0; i < 500; ++i) reason += "ä";
  // One character over the limit. The refusal must come before the write, so the booking is still
  // booked afterwards.
  const auto tooLong = as("POST", path, boost::json::serialize(object{{"reason", reason + "x"}}));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.json, (object{{"error", "the reason is longer than 500 characters"},
                                  {"code", "booking.reasonTooLong"},
                                  {"params", object{{"max", 500}}}}));
  EXPECT_EQ(st->GetBooking(b.ID).Status, "booked");

  clock += 60;
  // With the blanks and the line feed the text has 503 characters and is still accepted, so it is
  // trimmed before it is counted. What is stored is the trimmed text.
  const auto done =
      as("POST", path, boost::json::serialize(object{{"reason", "  " + reason + "\n"}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json.at("status"), "cancelled");
  EXPECT_EQ(std::string(done.json.at("cancel_reason").as_string()), reason);
  EXPECT_EQ(done.json.at("cancelled_by"), "Token \u201Eci\u201C");
  EXPECT_EQ(done.json.at("cancelled_at"), kStart + 60);
  EXPECT_EQ(done.json.at("updated_at"), kStart + 60);
  const store::Booking stored = st->GetBooking(b.ID);
  EXPECT_EQ(stored.CancelReason, reason);
  EXPECT_EQ(stored.CancelledAt, kStart + 60);

  // A second cancellation is a conflict and not a silent success; reason and time of the first one
  // have to survive it.
  const auto again = as("POST", path, "{}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "booking.cancelled");
  EXPECT_EQ(again.json.at("error"), "this booking has already been cancelled");
  EXPECT_EQ(st->GetBooking(b.ID).CancelReason, reason);

  // Another page's booking is not found through this page.
  const auto other = as("POST", "", R"({"name":"Other"})");
  const store::Booking foreign =
      add("a_course", "t_c1", "bea@example.com", kStart + 86400, other.json.at("id").as_int64());
  // The booking exists, but the path names another page. Both have to fit, or an id alone would be
  // enough to cancel across pages.
  const auto notHere = as("POST", base + "/bookings/" + foreign.ID + "/cancel", "{}");
  EXPECT_EQ(notHere.status, 404);
  EXPECT_EQ(notHere.code(), "booking.bookingNotFound");
  EXPECT_EQ(st->GetBooking(foreign.ID).Status, "booked");

  // Counted as the host's cancellation of the option.
  st->SchedRows(store::SchedFilter{});  // waits for the counts made before
  // One count although four cancellations were sent: the one with too long a reason, the repeated
  // one and the one through the wrong page leave no trace in the statistics.
  EXPECT_EQ(st->queryValue<std::int64_t>(
                "SELECT COALESCE(SUM(n), 0) FROM sched_stats WHERE kind = 'booking' AND "
                "ref_id = ? AND event = 'cancel_host' AND target = 'a_course'",
                page),
            1);
}

TEST_F(BookingCancelTest, CancellingTheFollowingDatesMarksThemAndCancelsTheirBookings) {
  // Bookings before, on and after the chosen date. The one on t_c4 is cancelled beforehand to see
  // that it is left alone, and the talk's booking uses the same date id under another option, so
  // matching by date id alone would wrongly cancel it.
  const store::Booking first = add("a_course", "t_c1", "a@example.com", kStart + 86400);
  const store::Booking third = add("a_course", "t_c3", "b@example.com", kStart + 86400);
  const store::Booking fifth = add("a_course", "t_c5", "c@example.com", kStart + 86400);
  store::Booking gone = add("a_course", "t_c4", "d@example.com", kStart + 86400);
  st->CancelBooking(gone, "", "");
  const store::Booking talk = add("a_talk", "t_c3", "e@example.com", kStart + 86400);

  clock += 100;
  const auto a = as("POST", base + "/slots/cancel",
                    R"({"type":"a_course","slot":"t_c3","scope":"following","reason":" ill "})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Three dates are marked, t_c3 to t_c5, but only two bookings are cancelled, since the one on
  // t_c4 already was.
  EXPECT_EQ(a.json.at("slots"), 3);
  EXPECT_EQ(a.json.at("bookings"), 2);
  EXPECT_EQ(a.json.at("page").at("updated_by"), "Token \u201Eci\u201C");
  // One mark with the same time, trimmed reason and name goes on each date of the request, and the
  // cancelled bookings take over its reason and name.
  const object mark{{"at", kStart + 100}, {"reason", "ill"}, {"by", "Token \u201Eci\u201C"}};
  EXPECT_EQ(
      marks("a_course"),
      (object{
          {"t_c1", nullptr}, {"t_c2", nullptr}, {"t_c3", mark}, {"t_c4", mark}, {"t_c5", mark}}));
  EXPECT_EQ(st->GetBooking(first.ID).Status, "booked");
  EXPECT_EQ(st->GetBooking(talk.ID).Status, "booked");  // another option
  for (const auto& id : {third.ID, fifth.ID}) {
    const store::Booking b = st->GetBooking(id);
    EXPECT_EQ(b.Status, "cancelled");
    EXPECT_EQ(b.CancelReason, "ill");
    EXPECT_EQ(b.CancelledBy, "Token \u201Eci\u201C");
  }
  EXPECT_EQ(st->GetBooking(gone.ID).CancelledBy, "");  // cancelled before, untouched

  // Marked dates leave the offer.
  const auto offer = as("GET", base + "/offer");
  std::vector<std::string> left;
  for (const auto& s : offer.json.as_array()[0].at("slots").as_array())
    left.emplace_back(s.at("id").as_string());
  EXPECT_EQ(left, (std::vector<std::string>{"t_c1", "t_c2"}));

  // Again: nothing new, the first mark stays; the page is saved all the same.
  const std::int64_t stamp = a.json.at("page").at("updated_at").as_int64();
  clock += 100;
  // "series" covers all five dates, yet only t_c1 and t_c2 are new. The single booking that falls
  // is the one on t_c1. The reason "other" must not replace "ill" on the dates marked before.
  const auto again = as("POST", base + "/slots/cancel",
                        R"({"type":"a_course","slot":"t_c4","scope":"series","reason":"other"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json.at("slots"), 2);  // the first two
  EXPECT_EQ(again.json.at("bookings"), 1);
  EXPECT_GT(again.json.at("page").at("updated_at").as_int64(), stamp);
  EXPECT_EQ(marks("a_course").at("t_c4"), mark);
  // Cancelling a date that is already cancelled succeeds with zero counts, unlike a single
  // booking, where the repetition answers 409.
  const auto third2 = as("POST", base + "/slots/cancel", R"({"type":"a_course","slot":"t_c3"})");
  EXPECT_EQ(third2.json.at("slots"), 0);
  EXPECT_EQ(third2.json.at("bookings"), 0);
  EXPECT_EQ(marks("a_course").at("t_c3"), mark);
}

TEST_F(BookingCancelTest, ReopeningRemovesOnlyTheMark) {
  const store::Booking b = add("a_talk", "t_single", "a@example.com", kStart + 86400);
  ASSERT_EQ(as("POST", base + "/slots/cancel", R"({"type":"a_talk","slot":"t_single"})").status,
            200);
  ASSERT_EQ(st->GetBooking(b.ID).Status, "cancelled");

  // The date has no series, so the wider scope reopens just this one.
  const auto a =
      as("POST", base + "/slots/reopen", R"({"type":"a_talk","slot":"t_single","scope":"series"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("slots"), 1);
  EXPECT_EQ(a.json.at("bookings"), 0);
  EXPECT_EQ(marks("a_talk").at("t_single"), nullptr);
  // Reopening does not bring bookings back: their people have been told of the cancellation, and
  // the seats are free to be booked anew.
  EXPECT_EQ(st->GetBooking(b.ID).Status, "cancelled");
  // A date without a mark is no error when reopened; the count is simply zero.
  const auto unmarked =
      as("POST", base + "/slots/reopen", R"({"type":"a_talk","slot":"t_single"})");
  EXPECT_EQ(unmarked.json.at("slots"), 0);
}

TEST_F(BookingCancelTest, APageSaveNeitherMarksNorReopens) {
  ASSERT_EQ(as("POST", base + "/slots/cancel", R"({"type":"a_course","slot":"t_c1"})").status, 200);
  const object mark = marks("a_course").at("t_c1").as_object();
  // The editor sends its options back with a forged mark on t_c2 and
  // without the mark of t_c1.
  std::string types = kTypes;
  // The forged mark is put in right after the id of t_c2. If the layout of kTypes changed so that
  // this text was not found, replace() would throw and the test would fail loudly instead of
  // checking nothing.
  const std::string c2 = R"("id":"t_c2",)";
  types.replace(types.find(c2), c2.size(), c2 + R"("cancelled":{"at":1,"reason":"x"},)");
  // kTypes carries no marks, so this save would also reopen t_c1 if the server took the options as
  // sent. Marks have to be kept from the stored page; only the cancel and reopen calls change
  // them.
  const auto saved = as("PUT", base, R"({"types":)" + types + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(marks("a_course").at("t_c1"), mark);
  EXPECT_EQ(marks("a_course").at("t_c2"), nullptr);
}

TEST_F(BookingCancelTest, RefusalsComeBeforeAnythingIsRead) {
  // Kept to show at the end that none of the refused requests saved the page.
  const std::int64_t stamp = st->GetBookingPage(page).UpdatedAt;
  std::string reason(501, 'x');
  struct Case {
    std::string path, body;
    int status;
    std::string code, error;
  };
  // The first three aim at page 999, which does not exist, and still get 400: scope and reason are
  // checked before the page is looked up. Scopes are compared exactly, so "All" is refused like
  // "all". A date is searched only within the named option, hence t_c1 under a_talk is unknown,
  // and so is a generated date, as it is not stored in the option.
  for (const Case& c : std::vector<Case>{
           // Scope and reason are refused even for a page that does not exist.
           {"/999/slots/cancel", R"({"type":"a_course","slot":"t_c1","scope":"all"})", 400,
            "booking.scopeInvalid", "scope must be one, following or series"},
           {"/999/slots/reopen", R"({"type":"a_course","slot":"t_c1","scope":"All"})", 400,
            "booking.scopeInvalid", ""},
           {"/999/slots/cancel", R"({"slot":"t_c1","reason":")" + reason + "\"}", 400,
            "booking.reasonTooLong", "the reason is longer than 500 characters"},
           {"/999/slots/cancel", R"({"type":"a_course","slot":"t_c1"})", 404, "common.notFound",
            ""},
           {"/abc/slots/cancel", "{}", 400, "common.invalidID", ""},
           {base + "/slots/cancel", R"({"type":"a_open","slot":"g_202703011000"})", 404,
            "booking.slotUnknown", "this date does not exist (only fixed dates can be cancelled)"},
           {base + "/slots/cancel", R"({"type":"a_nope","slot":"t_c1"})", 404,
            "booking.slotUnknown", ""},
           {base + "/slots/reopen", R"({"type":"a_talk","slot":"t_c1"})", 404,
            "booking.slotUnknown", ""},
           {base + "/slots/cancel", R"({"type":"a_course","slot":""})", 404, "booking.slotUnknown",
            ""},
       }) {
    const auto a = as("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.code(), c.code) << c.path << " " << c.body;
    // Rows without an error text check status and code only.
    if (!c.error.empty()) {
      EXPECT_EQ(std::string(a.json.at("error").as_string()), c.error);
    }
  }
  EXPECT_EQ(st->GetBookingPage(page).UpdatedAt, stamp);
  for (const auto& [id, mark] : marks("a_course")) EXPECT_TRUE(mark.is_null()) << id;
}

TEST_F(BookingCancelTest, TheFeedShowsAMarkedDateAsCancelled) {
  const auto feed = as("POST", base + "/feed", R"({"enabled":true})");
  ASSERT_EQ(feed.status, 200) << feed.body;
  // Taken from the stored page, not from the answer, so the address used is the one the server
  // will look up.
  const std::string token(st->GetBookingPage(page).FeedToken);
  ASSERT_EQ(as("POST", base + "/slots/cancel", R"({"type":"a_talk","slot":"t_single"})").status,
            200);
  const auto cal = call("GET", "/cal/" + token + ".ics");
  ASSERT_EQ(cal.status, 200) << cal.body;
  store::testing::TempDir dir;
  std::ofstream(dir.file("feed.ics"), std::ios::binary) << cal.body;
  // Prints only events on 1 April 2027, the day of t_single alone, so the expected output is a
  // single line. The raised sequence is what lets calendar programs accept the event as a newer
  // state of the one they hold.
  std::ofstream(dir.file("read.py"))
      << "import sys, icalendar\n"
         "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
         "for e in cal.walk('VEVENT'):\n"
         "    if e['DTSTART'].dt.isoformat().startswith('2027-04-01'):\n"
         "        print(e['STATUS'], e.get('SEQUENCE', 0))\n";
  EXPECT_EQ(testing::runCommand("/usr/bin/python3 " + dir.file("read.py") + " " +
                                dir.file("feed.ics") + " 2>&1"),
            "CANCELLED 1\n");
}

TEST_F(BookingCancelTest, BookingForSomeoneSkipsTheNoticeButKeepsTheRules) {
  const auto book = [&](const std::string& body) { return as("POST", base + "/bookings", body); };
  // The date begins ten minutes after the clock's time. The call is also given input to be tidied:
  // blanks around the name, zero seats and a language the server does not offer; they end up as
  // "Carl", one seat and "en".
  const auto a = book(
      R"({"type":"a_talk","slot":"t_soon","name":" Carl ","email":"Carl@Example.com","seats":0,"lang":"pt"})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json.at("created_by"), "Token \u201Eci\u201C");
  EXPECT_EQ(a.json.at("status"), "booked");
  EXPECT_EQ(a.json.at("name"), "Carl");
  EXPECT_EQ(a.json.at("seats"), 1);
  EXPECT_EQ(a.json.at("lang"), "en");
  EXPECT_EQ(a.json.at("submission_id"), "");
  EXPECT_EQ(a.json.at("starts_at"), kStart + 10 * 60);

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The rules that still hold for administrators: no date that has begun, one booking per address
  // and date whatever its upper and lower case, a name, and a bare address without a display name.
  // The last row asks for two seats on an empty date with a capacity of five, so what refuses it
  // is the limit per booking and not a lack of room.
  for (const Case& c : std::vector<Case>{
           {R"({"type":"a_talk","slot":"t_begun","name":"D","email":"d@example.com"})", 409,
            "booking.changed"},
           {R"({"type":"a_talk","slot":"t_soon","name":"C","email":"carl@EXAMPLE.com"})", 409,
            "booking.alreadyBooked"},
           {R"({"type":"a_talk","slot":"t_nope","name":"D","email":"d@example.com"})", 409,
            "booking.changed"},
           {R"({"type":"a_talk","slot":"t_soon","name":"","email":"d@example.com"})", 400,
            "booking.nameRequired"},
           {R"({"type":"a_talk","slot":"t_soon","name":"D","email":"D <d@example.com>"})", 400,
            "booking.emailInvalid"},
           {R"({"type":"a_course","slot":"t_c1","name":"D","email":"d@example.com","seats":2})",
            409, "booking.tooManySeats"},
       }) {
    const auto got = book(c.body);
    EXPECT_EQ(got.status, c.status) << c.body << " " << got.body;
    EXPECT_EQ(got.code(), c.code) << c.body;
  }
  EXPECT_EQ(book(R"({"type":"a_talk","slot":"t_soon","name":"C","email":"carl@EXAMPLE.com"})")
                .json.at("error"),
            "this email address has already booked this date");
  st->SchedRows(store::SchedFilter{});  // waits for the counts made before
  // Only the successful booking is counted, not one of the refused attempts.
  EXPECT_EQ(
      st->queryValue<std::int64_t>(
          "SELECT COALESCE(SUM(n), 0) FROM sched_stats WHERE ref_id = ? AND event = 'admin'", page),
      1);
}

// What a mail reader makes of a message: recipient, plain body and the
// method of its calendar attachment, one per line.
std::string readMail(const std::string& raw) {
  store::testing::TempDir dir;
  std::ofstream(dir.file("m.eml"), std::ios::binary) << raw;
  // The mail library decodes headers and transfer encoding, so tests can search for plain text. CR
  // LF is turned into line feeds to let them look for whole lines as "\n...\n". An attachment
  // whose type has no method parameter prints method=None.
  std::ofstream(dir.file("read.py"))
      << "import sys, email, email.policy\n"
         "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), "
         "policy=email.policy.default)\n"
         "print(m['To'])\n"
         "print(m.get_body(('plain',)).get_content().replace('\\r\\n', '\\n'))\n"
         "for a in m.iter_attachments(): print('method=' + str(a.get_param('method')))\n";
  return testing::runCommand("/usr/bin/python3 " + dir.file("read.py") + " " + dir.file("m.eml") +
                             " 2>&1");
}

TEST_F(BookingCancelTest, NoBookingEscapesADateCancelledBesideIt) {
  std::vector<std::thread> threads;
  std::atomic<int> booked{0};
  // Twenty guests with different addresses compete for five seats, and the cancellation starts in
  // their midst. However they interleave, a booking made before the mark must be cancelled with
  // the date, and one that comes later must be refused. A check of the date and a write under
  // separate locks would let one slip through.
  for (int i = 0; i < 20; ++i) {
    // `i` is copied into the lambda, because the loop changes it while the thread runs; the rest
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      const auto a = as("POST", base + "/bookings",
                        R"({"type":"a_course","slot":"t_c1","name":"N","email":"p)" +
                            std::to_string(i) + R"(@example.com"})");
      if (a.status == 201) ++booked;
    });
    if (i == 10) {
      threads.emplace_back(
          [&] { as("POST", base + "/slots/cancel", R"({"type":"a_course","slot":"t_c1"})"); });
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(marks("a_course").at("t_c1").is_object());
  std::int64_t left = 0;
  // How many bookings succeed depends on the timing, so the number is only shown on failure. What
  // has to hold in each run is that none is left as booked.
  for (const store::Booking& b : st->ListBookings(page)) left += b.Status == "booked";
  EXPECT_EQ(left, 0) << booked.load() << " booked in all";
}

TEST_F(BookingCancelTest, AStalledMailServerHoldsNoBookingLock) {
  std::optional<testing::SmtpPeer> stalled;
  // This peer leaves the sender hanging, so a mail sent while a lock is held would block the next
  // request that needs it.
  stalled.emplace(testing::SmtpPeer::Mode::Stalled);
  st->SetSetting("smtp", boost::json::serialize(object{{"host", "127.0.0.1"},
                                                       {"port", stalled->port()},
                                                       {"user", ""},
                                                       {"from", "noreply@example.org"}}));
  for (int i = 0; i < 3; ++i) {
    add("a_course", "t_c1", "p" + std::to_string(i) + "@example.com", kStart + 86400);
  }
  const auto c = as("POST", base + "/slots/cancel", R"({"type":"a_course","slot":"t_c1"})");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.json.at("bookings"), 3);
  // The mails hang in the peer, and a booking elsewhere takes the lock.
  const auto other = as("POST", "", std::string(R"({"name":"Other","types":)") + kTypes + "}");
  // A different page with its own date, so nothing but a shared lock could hold this booking up.
  const auto b = as("POST", "/" + std::to_string(other.json.at("id").as_int64()) + "/bookings",
                    R"({"type":"a_talk","slot":"t_single","name":"N","email":"n@example.com"})");
  EXPECT_EQ(b.status, 201) << b.body;
  // The sender must still be busy after 200 milliseconds. Without this check the test would also
  // pass if the mails had never been started.
  EXPECT_FALSE(srv->WaitSender(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  stalled.reset();
}

class BookingCancelMailTest : public BookingCancelTest {
 protected:
  // The mail settings can only be written here, since they need the port of the running peer. The
  // save sends nothing but the settings and leaves the page's options in place, as the tests go on
  // to book them. From then on the host has an address for notices.
  void SetUp() override {
    BookingCancelTest::SetUp();
    st->SetSetting("smtp", boost::json::serialize(object{{"host", "127.0.0.1"},
                                                         {"port", peer.port()},
                                                         {"user", ""},
                                                         {"from", "noreply@example.org"}}));
    const auto saved = as("PUT", base, R"({"settings":{"notify_email":"host@example.org"}})");
    EXPECT_EQ(saved.status, 200) << saved.body;
  }

  // The messages once there are `n`; fails after 20 seconds.
  std::vector<std::string> messages(std::size_t n) {
    // Polls, because mails are sent in the background after the request has been answered. When
    // the time is up it returns what has arrived, so callers have to check the size before they
    // index. It may also return more than `n`.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto got = peer.messages();
      if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<std::string> recipients() {
    std::vector<std::string> out;
    for (const auto& e : peer.events("rcpt")) out.emplace_back(e.at("address").as_string());
    // Sorted, since the order in which mails for different people arrive is not part of what is
    // tested.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::SmtpPeer peer{testing::SmtpPeer::Mode::Plain};
};

TEST_F(BookingCancelMailTest, NotifyFalseTellsOnlyTheHostAndReasonsReachTheMails) {
  const auto a =
      as("POST", base + "/bookings",
         R"({"type":"a_talk","slot":"t_single","name":"Carl","email":"carl@example.com",)"
         R"("notify":false})");
  ASSERT_EQ(a.status, 201) << a.body;
  // With "notify":false the booking causes one mail, the host's.
  ASSERT_EQ(messages(1).size(), 1u);

  // The host cancels with a reason: the person is told, with the reason.
  const std::string id(a.json.at("id").as_string());
  ASSERT_EQ(as("POST", base + "/bookings/" + id + "/cancel", R"({"reason":"Room flooded"})").status,
            200);
  // The cancellation adds two mails to the first, one for the host and one for the person. The
  // loop starts at 1 to skip the earlier mail about the booking, which carries no reason.
  auto got = messages(3);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    const std::string m = readMail(got[i]);
    EXPECT_NE(m.find("\nReason: Room flooded\n"), std::string::npos) << m;
    EXPECT_NE(m.find("method=CANCEL"), std::string::npos) << m;
  }

  // A date cancelled without reason and without telling the people: one
  // mail per booking to the host, with the organizer's words.
  add("a_course", "t_c1", "x@example.com", kStart + 86400);
  add("a_course", "t_c1", "y@example.com", kStart + 86400);
  const auto c =
      as("POST", base + "/slots/cancel", R"({"type":"a_course","slot":"t_c1","notify":false})");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.json.at("bookings"), 2);
  // Two more, one for each cancelled booking, both to the host; the two guests get none.
  got = messages(5);
  ASSERT_EQ(got.size(), 5u);
  // Once the sender is drained (it takes no mail after that): the person
  // got only the cancellation, the host every mail.
  ASSERT_TRUE(srv->WaitSender(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  // Counted again after the sender has finished, because messages(5) returns as soon as there are
  // five and would miss a sixth that is still on its way.
  EXPECT_EQ(peer.messages().size(), 5u);
  // Carl appears once, for his cancellation. The host's four are the booking, that cancellation
  // and the two bookings of the cancelled date.
  EXPECT_EQ(recipients(),
            (std::vector<std::string>{"carl@example.com", "host@example.org", "host@example.org",
                                      "host@example.org", "host@example.org"}));
  for (std::size_t i = 3; i < 5; ++i) {
    const std::string m = readMail(got[i]);
    // readMail() prints the recipient first, so the text has to start with the host's address.
    EXPECT_TRUE(m.starts_with("host@example.org\n")) << m;
    EXPECT_NE(m.find("\n(cancelled by the organizer)"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace velmora::server
