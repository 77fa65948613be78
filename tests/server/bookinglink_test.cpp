// The personal link of a booking through the whole front: the page it
// opens, the same refusal for every broken link, the change deadline, moving
// under the booking lock (racing requests included), cancelling (twice at
// once included), the workflows both start, their mails through a real SMTP
// server, changing the attached form's answers, and the request limit,
// which is counted before a body is read.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "json_order.hpp"
#include "server/booking/booking.hpp"
#include "server/server.hpp"
#include "server_testing.hpp"
#include "smtp_peer.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"
#include "store/values.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using boost::json::value;

// 2026-03-01 00:00 UTC.
constexpr std::int64_t kNow = 1772323200;
// 2026-03-10 12:00 UTC, the start of the date "t_noon".
constexpr std::int64_t kNoon = 1773144000;
// Separates the parts wherever a test builds a multipart body by hand. It must not occur inside
// the content of a part, or the part would end there.
constexpr std::string_view kBoundary = "----vlLinkBoundary";

// A consultation of three places on four dates, one of them a meeting room,
// and a second option whose date the first may not take.
constexpr std::string_view kTypes = R"([
  {"id":"a_talk","name":"Talk","source":"fixed","capacity":3,"max_seats":3,"show_remaining":true,
   "meeting_url":"https://meet.example/room","form":FORM,"slots":[
    {"id":"t_noon","date":"2026-03-10","start":"12:00","end":"13:00"},
    {"id":"t_eve","date":"2026-03-10","start":"18:00","end":"19:00"},
    {"id":"t_next","date":"2026-03-11","start":"12:00","end":"13:00"},
    {"id":"t_far","date":"2026-03-12","start":"12:00","end":"13:00"}]},
  {"id":"a_walk","name":"Walk","source":"fixed","capacity":5,"slots":[
    {"id":"t_walk","date":"2026-03-13","start":"09:00","end":"10:00"}]}])";

// The rules that the answers test leans on: "topic" is required, so an empty text for it is
// refused with 422, and "doc" is a file field, which the upload part named "file:doc" fills. The
// same text serves as draft and as published version.
std::string formDef() {
  return R"({"settings":{"usage":"poll"},"steps":[{"id":"s1","name":"One","fields":[)"
         R"({"id":"topic","type":"text","key":"topic","label":"Topic","required":true},)"
         R"({"id":"doc","type":"file","key":"doc","label":"Doc"}]}],"thanks":{"mode":"message"}})";
}

value json(const http::Recorded& r) { return testing::bodyJSON(r); }

// Every test gets its own server on a clock that moves only when the test sets it. The usual path
// is page(), then book(), which writes to the store directly, then link() or post(), which go
// through the server as HTTP calls. Results are read both from the answer and from the store.
class BookingLinkTest : public ::testing::Test {
 protected:
  BookingLinkTest() : ts(clock) {}

  store::Store& st() { return ts.store(); }
  Server& srv() { return ts.server(); }

  // Publishing passes back the draft's own time stamp from the form just created. The returned ID
  // goes into page(), while the key stays in formKey, since the answers of the link and the
  // workflow's configuration name the form by its key.
  std::int64_t form() {
    const std::string def = formDef();
    const store::Form f = st().CreateForm("talk-form", "talk-form", def, "ann");
    st().PublishForm(f.ID, def, f.DraftUpdatedAt, "ann");
    formKey = "talk-form";
    return f.ID;
  }

  // The option list is a template: the four letters FORM are replaced by the form's number, so
  // page() gives "form":0 and page("{}", 7) gives "form":7. The page is read back after creation,
  // so that tests work with the stored record. The counter keeps the keys of several pages in one
  // test apart.
  store::BookingPage page(std::string settings = "{}", std::int64_t formID = 0) {
    std::string types(kTypes);
    types.replace(types.find("FORM"), 4, std::to_string(formID));
    store::BookingPage p;
    p.Key = "talks-" + std::to_string(++made);
    p.Name = "Talks";
    p.Description = "Ask us";
    p.Location = "Room 4";
    p.TimeZone = "UTC";
    p.Lang = "en";
    p.Types.text = types;
    p.Settings.text = std::move(settings);
    st().CreateBookingPage(p);
    return st().GetBookingPage(p.ID);
  }

  // A booking of the date: its times as the offer computes them.
  store::Booking book(const store::BookingPage& p, std::string slot = "t_noon", int seats = 1,
                      std::string submission = "") {
    // Looks through the dates of every option of the page. An ID that matches none leaves this
    // slot empty, so callers must name an existing date. The booking is always filed under
    // "a_talk", hence the date should be one of that option's four.
    pollSlot s;
    for (const bookingType& t : bookingTypesOf(p)) {
      for (const pollSlot& d : t.Slots) {
        if (d.ID == slot) s = d;
      }
    }
    store::Booking b;
    b.PageID = p.ID;
    b.TypeID = "a_talk";
    b.SlotID = slot;
    b.Date = s.Date;
    b.Start = s.Start;
    b.End = s.End;
    std::tie(b.StartsAt, b.EndsAt) = slotSpan(p.TimeZone, s);
    b.Name = "Ann";
    b.Email = "ann" + std::to_string(++made) + "@example.org";
    b.SubmissionID = std::move(submission);
    b.Lang = "en";
    b.Seats = seats;
    // Written through the store and not through the server's reserve(), so a test can set up how
    // full a date is without sending requests that would count towards the limit.
    st().CreateBooking(b);
    return b;
  }

  // The default address is the same for every test request. The request limit is counted per
  // address, so a test that needs a fresh allowance has to pass another one.
  http::Recorded post(const std::string& target, std::string body,
                      std::string type = "application/json", std::string ip = "10.0.0.1") {
    http::Call c;
    c.method = "POST";
    c.target = target;
    c.headers = {{"Content-Type", std::move(type)}};
    c.body = std::move(body);
    c.remoteIP = std::move(ip);
    return ts.call(std::move(c));
  }

  // A route of the booking's link with its own token and more members.
  http::Recorded link(const store::Booking& b, const std::string& route = "", object body = {},
                      std::string ip = "10.0.0.1") {
    // Overwrites any token the caller put into the body, so link() can only send a genuine one.
    // Tests of broken tokens therefore build their body themselves and use post().
    body["token"] = srv().bookingToken(b.ID);
    return post("/api/v1/public/bookings/" + b.ID + route, boost::json::serialize(body),
                "application/json", std::move(ip));
  }

  // Sends the booking part first and the file part after it, as multipart/form-data. Unlike
  // link(), it adds no token: the caller puts it into the booking object. An empty file text
  // leaves the file part out altogether.
  http::Recorded formWithFile(const store::Booking& b, const object& booking,
                              const std::string& file) {
    const std::string bd(kBoundary);
    std::string body = "--" + bd + "\r\nContent-Disposition: form-data; name=\"booking\"\r\n\r\n" +
                       boost::json::serialize(booking) + "\r\n";
    if (!file.empty()) {
      body += "--" + bd +
              "\r\nContent-Disposition: form-data; name=\"file:doc\"; filename=\"a.txt\"\r\n"
              "Content-Type: text/plain\r\n\r\n" +
              file + "\r\n";
    }
    body += "--" + bd + "--\r\n";
    return post("/api/v1/public/bookings/" + b.ID + "/form", std::move(body),
                "multipart/form-data; boundary=" + bd);
  }

  // Adds up the counts of one event over all rows the page has for it, as they may be spread over
  // more than one row. No row at all gives 0.
  std::int64_t counted(const store::BookingPage& p, const std::string& event) {
    st().SchedRows(store::SchedFilter{});  // waits for the counts made before
    std::int64_t n = 0;
    for (const auto& r :
         st().query("SELECT n FROM sched_stats WHERE kind = 'booking' AND ref_id = ? AND event = ?",
                    p.ID, event)) {
      n += r.get<std::int64_t>(0);
    }
    return n;
  }

  // In milliseconds, while kNow and the times of bookings are in seconds, hence the factor 1000.
  // It has to be declared before the server: members are built in the order of their declaration,
  // and the server is given this clock when it is built.
  testing::ManualClock clock{kNow * 1000};
  testing::TestServer ts;
  // Empty until form() has run, so a test that uses it must create the form first.
  std::string formKey;
  int made = 0;
};

// Checks status, code and text together, as visitors and scripts see them. The assertion on the
// object guards the at() calls below, which would throw on any other JSON. Being in a helper, it
// ends only this function and the calling test goes on.
void expectRefusal(const http::Recorded& a, int status, const std::string& code,
                   const std::string& message) {
  EXPECT_EQ(a.status, status) << a.body;
  const value v = json(a);
  ASSERT_TRUE(v.is_object()) << a.body;
  EXPECT_EQ(v.at("code"), value(code)) << a.body;
  EXPECT_EQ(v.at("error"), value(message)) << a.body;
}

// ---- The page of the link ----

TEST_F(BookingLinkTest, PageShowsTheBookingAndItsOwnOptionsOffer) {
  const store::BookingPage p = page();
  // Three places of three: the date is full for everybody else, but the
  // booking's own page offers it, and every other date, as free.
  const store::Booking b = book(p, "t_noon", 3);
  const auto a = link(b);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
  const object o = json(a).as_object();
  EXPECT_EQ(o.at("name"), "Talks");
  EXPECT_EQ(o.at("description"), "Ask us");
  EXPECT_EQ(o.at("location"), "Room 4");
  EXPECT_EQ(o.at("timezone"), "UTC");
  EXPECT_EQ(o.at("lang"), "en");
  EXPECT_TRUE(o.at("theme").is_null());
  EXPECT_EQ(o.at("can_change"), true);
  // The page has no settings of its own, so the default deadline applies, 24 hours before the
  // start: 1773144000 - 86400 = 1773057600, which is 2026-03-09 12:00 UTC.
  EXPECT_EQ(o.at("change_until"), kNoon - 86400);
  EXPECT_EQ(o.at("after_deadline_text"), "");
  EXPECT_FALSE(o.contains("form"));
  // Compared as a whole, so an additional or missing member fails too. Objects compare equal
  // whatever the order of their members, which is why the order is checked on the raw text
  // afterwards. The parentheses are needed: the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(o.at("booking"),
            (object{{"id", b.ID},
                    {"type", "a_talk"},
                    {"type_name", "Talk"},
                    {"date", "2026-03-10"},
                    {"end_date", ""},
                    {"start", "12:00"},
                    {"end", "13:00"},
                    {"from", kNoon},
                    {"to", kNoon + 3600},
                    {"seats", 3},
                    {"status", "booked"},
                    {"name", "Ann"},
                    {"email", b.Email},
                    {"ics_url", "/api/v1/public/bookings/" + b.ID +
                                    "/event.ics?k=" + icsKey(srv().submitSecret(), b.ID)},
                    {"meeting_url", "https://meet.example/room"}}));
  // Written once, each record as it is declared.
  EXPECT_TRUE(testing::inOrder(
      a.body, {"name", "description", "location", "timezone", "lang", "theme", "booking",
               "can_change", "change_until", "after_deadline_text", "types"}))
      << a.body;
  // Cut off from "types" onwards, because names such as "id", "name" and "start" already occur in
  // the booking before it and would satisfy the order check too early.
  const std::string type = a.body.substr(a.body.find("\"types\":"));
  EXPECT_TRUE(testing::inOrder(type, {"id", "name", "capacity", "show_remaining", "slots", "id",
                                      "date", "start", "end", "available", "remaining"}))
      << type;
  const array& types = o.at("types").as_array();
  // Only the option the booking belongs to is offered. "a_walk" is on the page as well, but a
  // booking cannot change to it.
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].at("id"), "a_talk");
  const array& slots = types[0].at("slots").as_array();
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[0].at("id"), "t_noon");
  // The booking's own seats count as free for itself: 3 places, 3 taken, 3 of them its own, so 3
  // remain.
  EXPECT_EQ(slots[0].at("remaining"), 3);
  EXPECT_EQ(slots[0].at("available"), true);
  // Others see it taken.
  const auto others = srv().bookingOfferWith(p, "", false);
  EXPECT_FALSE(others[0].Slots[0].Available);
}

// The token is genuine in every request here, so each refusal comes from the body and not from the
// link.
TEST_F(BookingLinkTest, BodiesAreReadLikeEveryPublicBody) {
  const store::Booking b = book(page());
  const std::string path = "/api/v1/public/bookings/" + b.ID;
  const std::string token = srv().bookingToken(b.ID);
  expectRefusal(post(path, R"({"token":")" + token + "\"}", "text/plain"), 415,
                "common.jsonRequired", "Content-Type must be application/json");
  std::string padded = R"({"token":")" + token + R"(","pad":")";
  // Fills up to exactly 5000 bytes: the 2 subtracted are the closing quote and brace added at the
  // end. The result is well-formed JSON with a valid token, and is still answered as invalid JSON
  // on all three routes.
  padded += std::string(5000 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 5000u);
  expectRefusal(post(path, padded), 400, "common.invalidJSON", "invalid JSON");
  for (const std::string route : {"/reschedule", "/cancel"}) {
    expectRefusal(post(path + route, padded), 400, "common.invalidJSON", "invalid JSON");
  }
}

// A visitor must not be able to tell a wrong token from a deleted booking or page, so each case
// has to give the same status, code and text on all four routes.
TEST_F(BookingLinkTest, EveryBrokenLinkIsTheSameGone) {
  const store::BookingPage p = page();
  const store::Booking b = book(p);
  const store::Booking other = book(p, "t_eve");
  const store::Booking deleted = book(p, "t_next");
  st().DeleteBooking(p.ID, deleted.ID);
  const store::BookingPage gonePage = page();
  const store::Booking orphan = book(gonePage);
  st().DeleteBookingPage(gonePage.ID);

  // The replacement must differ from what stands there, or the token would stay valid: an 'A'
  // becomes 'B', anything else becomes 'A'.
  std::string changed = srv().bookingToken(b.ID);
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  std::string upper = b.ID;
  // The search starts at index 2 to leave the prefix of the ID alone and change a letter of the
  // part behind it.
  const std::size_t letter = upper.find_first_of("abcdefghijklmnopqrstuvwxyz", 2);
  upper[letter] = static_cast<char>(std::toupper(upper[letter]));
  struct Case {
    std::string name, id, token;
  };
  // Where the ID itself is the broken part, the token is made for that very ID, so it matches and
  // the refusal must come from the ID or from the missing record. The token is computed from the
  // ID alone, so it can still be made after a deletion. Keeping 17 characters means the two of the
  // prefix and 15 more.
  const std::vector<Case> cases{
      {"one character changed", b.ID, changed},
      {"another booking's token", b.ID, srv().bookingToken(other.ID)},
      {"a longer token", b.ID, srv().bookingToken(b.ID) + "A"},
      {"a shorter token", b.ID, srv().bookingToken(b.ID).substr(1)},
      {"no token", b.ID, ""},
      {"upper-case id", upper, srv().bookingToken(upper)},
      {"15 characters", b.ID.substr(0, 17), srv().bookingToken(b.ID.substr(0, 17))},
      {"deleted booking", deleted.ID, srv().bookingToken(deleted.ID)},
      {"page deleted", orphan.ID, srv().bookingToken(orphan.ID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string route : {"", "/reschedule", "/cancel", "/form"}) {
      const auto a = post("/api/v1/public/bookings/" + c.id + route,
                          boost::json::serialize(object{{"token", c.token}, {"slot", "t_far"}}));
      expectRefusal(a, 404, "booking.manageGone", "this link is no longer valid");
      // Parameters would be one more thing by which the cases could be told apart.
      EXPECT_FALSE(json(a).as_object().contains("params")) << a.body;
    }
  }
  // The bodies named the free date "t_far", so a broken link that got through would have moved or
  // cancelled this booking.
  EXPECT_EQ(st().GetBooking(b.ID).Status, "booked");
  EXPECT_EQ(st().GetBooking(b.ID).SlotID, "t_noon");
}

// ---- The deadline ----

TEST_F(BookingLinkTest, ChangesEndAtTheDeadlineThatSecondIncluded) {
  const std::int64_t formID = form();
  struct Case {
    std::string settings;
    std::int64_t deadline;
  };
  // The first case uses the default of 24 hours, the second sets 0 hours, which puts the deadline
  // at the start of the booking itself. Both allow editing the answers, so that a refusal of
  // "/form" can only come from the deadline.
  for (const Case& c : {Case{R"({"form_editable":true})", kNoon - 86400},
                        Case{R"({"form_editable":true,"change_until_hours":0,)"
                             R"("min_notice_hours":0,"after_deadline_text":"Call us"})",
                             kNoon}}) {
    SCOPED_TRACE(c.settings);
    const store::BookingPage p = page(c.settings, formID);
    store::Submission s;
    s.ID = store::NewID("s_");
    s.FormID = formID;
    s.Version = 1;
    s.Status = "complete";
    s.Data.text = R"({"topic":"taxes"})";
    st().CreateSubmission(s);
    const store::Booking b = book(p, "t_noon", 1, s.ID);

    // The deadline belongs to the time in which changes are allowed. In the first case 1773057600
    // still gives can_change true, and 1773057601, one second later, gives false.
    clock.ms = c.deadline * 1000;
    auto a = link(b);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json(a).at("can_change"), true);
    EXPECT_EQ(json(a).at("change_until"), c.deadline);

    clock.ms = (c.deadline + 1) * 1000;
    a = link(b);
    ASSERT_EQ(a.status, 200) << a.body;
    const object o = json(a).as_object();
    EXPECT_EQ(o.at("can_change"), false);
    // Once nothing can be changed, no dates are offered. The page itself still opens with 200, so
    // the visitor can look up the booking.
    EXPECT_EQ(o.at("types"), array{});
    // The answers are shown whatever the deadline.
    EXPECT_EQ(o.at("own_form").at("answers").at("topic"), "taxes");
    EXPECT_EQ(o.at("form").at("key"), value(formKey));
    EXPECT_FALSE(o.at("form").as_object().contains("live"));
    for (const std::string route : {"/reschedule", "/cancel", "/form"}) {
      // One body serves all three routes: "/reschedule" reads the slot and "/form" the answers.
      // The answers lack the required topic, yet the reply is 409 and not 422, so the deadline is
      // checked before the answers are.
      expectRefusal(link(b, route, {{"slot", "t_far"}, {"form", object{{"answers", object{}}}}}),
                    409, "booking.tooLate", "this booking can no longer be changed here");
    }
    EXPECT_EQ(st().GetBooking(b.ID).Status, "booked");
  }
}

// ---- Moving ----

TEST_F(BookingLinkTest, MovesOnlyToAFreeDateOfItsOwnOption) {
  const store::BookingPage p = page();
  // Every date has 3 places and this booking needs all 3. With the bookings below, "t_eve" has 2
  // left, "t_far" has 1 and "t_next" has 3, so only "t_next" can take it.
  const store::Booking b = book(p, "t_noon", 3);
  book(p, "t_eve", 1);
  book(p, "t_far", 1);
  book(p, "t_far", 1);

  expectRefusal(link(b, "/reschedule", {{"slot", "t_noon"}}), 409, "booking.sameSlot",
                "this is already the date of the booking");
  // A date of another option is answered exactly like one that does not exist at all.
  expectRefusal(link(b, "/reschedule", {{"slot", "t_walk"}}), 409, "booking.changed",
                "the dates were changed – please load the page again");
  expectRefusal(link(b, "/reschedule", {{"slot", "t_nope"}}), 409, "booking.changed",
                "the dates were changed – please load the page again");
  // Two of three places are left, and the evening overlaps nothing else.
  expectRefusal(link(b, "/reschedule", {{"slot", "t_eve"}}), 409, "booking.notEnoughSeats",
                "not enough places left on this date – please choose fewer places or another "
                "date");
  // The sequence counts moves that took place. None of the four refused ones may raise it, since
  // calendar programs use it to tell a newer version of an event from an older one.
  EXPECT_EQ(st().GetBooking(b.ID).Sequence, 0);

  // Exactly three free places.
  auto a = link(b, "/reschedule", {{"slot", "t_next"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const object o = json(a).as_object();
  EXPECT_EQ(o.at("ok"), true);
  EXPECT_TRUE(o.at("mailed").is_bool());
  EXPECT_EQ(o.at("booking").at("date"), "2026-03-11");
  EXPECT_EQ(o.at("booking").at("from"), kNoon + 86400);
  const store::Booking moved = st().GetBooking(b.ID);
  EXPECT_EQ(moved.SlotID, "t_next");
  EXPECT_EQ(moved.StartsAt, kNoon + 86400);
  EXPECT_EQ(moved.EndsAt, kNoon + 86400 + 3600);
  EXPECT_EQ(moved.Sequence, 1);
  // One move counted, although five were asked for: the refused ones leave no trace in the
  // statistics.
  EXPECT_EQ(counted(p, "moved"), 1);
  // The old date is free again.
  EXPECT_TRUE(srv().bookingOfferWith(p, "", false)[0].Slots[0].Available);

  // A moved booking moves on, numbering each move.
  ASSERT_EQ(link(b, "/reschedule", {{"slot", "t_noon"}}).status, 200);
  EXPECT_EQ(st().GetBooking(b.ID).Sequence, 2);

  // A cancelled booking stays where it is.
  store::Booking cancelled = b;
  // Cancelled in the store, on a copy because the booking above is const. The link has to find the
  // new status in the stored record.
  st().CancelBooking(cancelled, "", "");
  expectRefusal(link(b, "/reschedule", {{"slot", "t_next"}}), 409, "booking.cancelled",
                "this booking has been cancelled");
}

// Two of the three places on "t_far" are taken beforehand, so 11 requests compete for a single
// one. Moves and new bookings reach it by different ways, the link and reserve(), and only a lock
// common to both keeps the date from being overbooked.
TEST_F(BookingLinkTest, OfAMoveAndTenBookingsForTheLastPlaceOneWins) {
  const store::BookingPage p = page();
  book(p, "t_far", 1);
  book(p, "t_far", 1);
  const store::Booking mover = book(p, "t_noon");
  std::atomic<int> won{0}, lost{0};
  // One for the move and ten for the bookings. No thread goes on before all 11 have arrived, which
  // makes them hit the date at nearly the same moment.
  std::barrier go(11);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    go.arrive_and_wait();
    const auto a = link(mover, "/reschedule", {{"slot", "t_far"}});
    const std::string code = testing::codeOf(a);
    if (a.status == 200) ++won;
    if (a.status == 409 && (code == "booking.slotTaken" || code == "booking.notEnoughSeats")) {
      ++lost;
    }
  });
  for (int i = 0; i < 10; ++i) {
    // The loop variable is copied, because it changes while the threads are running. Everything
    // else is taken by reference and outlives them, as they are joined before the test ends.
    threads.emplace_back([&, i] {
      store::Booking b;
      b.Name = "Bea";
      b.Email = "bea" + std::to_string(i) + "@example.org";
      b.Lang = "en";
      go.arrive_and_wait();
      const reservation r = srv().reserve(p, "a_talk", "t_far", b, "", false);
      if (r.code.empty()) ++won;
      if (r.code == "booking.slotTaken" || r.code == "booking.notEnoughSeats") ++lost;
    });
  }
  for (auto& t : threads) t.join();
  // 1 and 10 add up to all 11 requests, so an answer with any other error, counted in neither,
  // would show here as well.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 10);
  int onFar = 0;
  for (const store::Booking& b : st().ListBookings(p.ID)) onFar += b.SlotID == "t_far";
  // The 2 from before and the one winner, whichever it is: either the mover, whose record now
  // names "t_far", or one of the new bookings.
  EXPECT_EQ(onFar, 3);
}

// Each workflow consists of a start node of the tested kind wired to a debug node. What the server
// started is read from the jobs stored for the flow, whose message carries the booking.
TEST_F(BookingLinkTest, MovesAndCancelsStartTheirWorkflowsWithTheChangedBooking) {
  const auto flowOf = [&](const std::string& kind) {
    store::Flow f;
    f.Name = kind;
    f.Enabled = true;
    f.Graph.text = boost::json::serialize(
        object{{"nodes", array{object{{"id", "s"}, {"type", kind}, {"config", object{}}},
                               object{{"id", "d"}, {"type", "debug"}, {"config", object{}}}}},
               {"wires", array{object{{"from", "s"}, {"out", 0}, {"to", "d"}}}}});
    st().CreateFlow(f);
    return f;
  };
  const store::Flow moved = flowOf("booking-moved");
  const store::Flow cancelled = flowOf("booking-cancelled");
  const store::BookingPage p = page();
  const store::Booking b = book(p);

  // A refused move starts nothing.
  ASSERT_EQ(link(b, "/reschedule", {{"slot", "t_noon"}}).status, 409);
  EXPECT_TRUE(st().FlowJobs(moved.ID).empty());
  ASSERT_EQ(link(b, "/reschedule", {{"slot", "t_next"}}).status, 200);
  ASSERT_EQ(link(b, "/cancel").status, 200);

  const auto payloadOf = [&](const store::Flow& f) {
    const auto jobs = st().FlowJobs(f.ID);
    EXPECT_EQ(jobs.size(), 1u) << f.Name;
    // Without a job there is nothing to index, so a null value is returned. The caller's assertion
    // that the payload is an object then ends the test.
    return jobs.empty() ? value() : boost::json::parse(jobs[0].Msg.text).at("payload");
  };
  // Read only after the booking was cancelled, yet it must say "booked" with the new date: the
  // message holds the booking as it was at the time of the move, not as it is when the job is
  // looked at.
  const value m = payloadOf(moved);
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m.at("by"), "visitor");
  EXPECT_EQ(m.at("booking").at("date"), "2026-03-11");
  EXPECT_EQ(m.at("booking").at("status"), "booked");
  const value c = payloadOf(cancelled);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c.at("by"), "visitor");
  EXPECT_EQ(c.at("booking").at("status"), "cancelled");
  EXPECT_EQ(c.at("booking").at("cancel_reason"), "");
}

// ---- Cancelling ----

TEST_F(BookingLinkTest, CancelsOnceAndShowsTheCancelledBooking) {
  const store::BookingPage p = page();
  const store::Booking b = book(p);
  auto a = link(b, "/cancel");
  ASSERT_EQ(a.status, 200) << a.body;
  // Nothing but "ok" and "mailed": unlike a move, a cancellation does not send the booking back.
  EXPECT_EQ(json(a).as_object().size(), 2u);
  EXPECT_EQ(json(a).at("ok"), true);
  EXPECT_TRUE(json(a).at("mailed").is_bool());
  const store::Booking c = st().GetBooking(b.ID);
  EXPECT_EQ(c.Status, "cancelled");
  // Exactly kNow, because the test never moves the clock.
  EXPECT_EQ(c.CancelledAt, kNow);
  EXPECT_EQ(c.CancelReason, "");
  EXPECT_EQ(c.CancelledBy, "");

  expectRefusal(link(b, "/cancel"), 409, "booking.cancelled", "this booking has been cancelled");
  EXPECT_EQ(counted(p, "cancel_self"), 1);

  a = link(b);
  ASSERT_EQ(a.status, 200) << a.body;
  const object view = json(a).at("booking").as_object();
  EXPECT_EQ(view.at("status"), "cancelled");
  // The link stays valid after the cancellation, but the calendar file and the meeting room are no
  // longer handed out.
  EXPECT_FALSE(view.contains("ics_url"));
  EXPECT_FALSE(view.contains("meeting_url"));
  EXPECT_EQ(json(a).at("can_change"), false);
  EXPECT_EQ(json(a).at("types"), array{});
}

// Repeated five times, as a race does not show in every run. Each round uses a new booking.
TEST_F(BookingLinkTest, OfTwoCancelsAtOnceOneWins) {
  const store::BookingPage p = page();
  for (int round = 0; round < 5; ++round) {
    const store::Booking b = book(p, "t_far");
    std::barrier go(2);
    // Each thread writes its own element, so no lock is needed. They are read only after the join.
    http::Recorded answers[2];
    std::thread other([&] {
      go.arrive_and_wait();
      answers[1] = link(b, "/cancel", {}, "10.2.0.1");
    });
    go.arrive_and_wait();
    answers[0] = link(b, "/cancel", {}, "10.2.0.2");
    other.join();
    int ok = 0;
    for (const auto& a : answers) {
      if (a.status == 200) {
        ++ok;
        continue;
      }
      const std::string code = testing::codeOf(a);
      // Which refusal the loser gets depends on how far it had come when the other cancelled, so
      // both are accepted. What matters is that exactly one request succeeds.
      EXPECT_TRUE((a.status == 404 && code == "common.notFound") ||
                  (a.status == 409 && code == "booking.cancelled"))
          << a.status << " " << a.body;
    }
    EXPECT_EQ(ok, 1);
  }
  // One for each of the five rounds: the losing request must not be counted.
  EXPECT_EQ(counted(p, "cancel_self"), 5);
}

// ---- The mails of a move and a cancellation ----

// What a mail reader makes of a message: its recipient, subject, text and,
// read by a calendar reader, the method, status and sequence of the
// attached calendar file.
struct readMail {
  // The calendar part is one line such as "REQUEST CONFIRMED 1", or "-" if the mail has no
  // calendar file.
  std::string to, subject, text, calendar;
};

// Lets Python's mail and calendar modules read the message, so the test does not depend on the
// server's own idea of the formats. The script prints recipient, subject and calendar line, then
// the text last, as only that may span several lines. It needs /usr/bin/python3 with the icalendar
// module.
readMail readBack(const std::string& raw) {
  store::testing::TempDir dir;
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before Python opens them. Binary mode keeps the line ends of the message as they were
  // sent.
  std::ofstream(dir.file("mail.eml"), std::ios::binary) << raw;
  std::ofstream(dir.file("read.py")) << "import sys, email, icalendar\n"
                                        "from email import policy\n"
                                        "m = email.message_from_binary_file(open(sys.argv[1], "
                                        "'rb'), policy=policy.default)\n"
                                        "print(m['To'])\n"
                                        "print(m['Subject'])\n"
                                        "cal = '-'\n"
                                        "text = ''\n"
                                        "for p in m.walk():\n"
                                        "    if p.get_content_type() == 'text/plain':\n"
                                        "        text = p.get_content()\n"
                                        "    if p.get_content_type() == 'text/calendar':\n"
                                        "        c = icalendar.Calendar.from_ical("
                                        "p.get_payload(decode=True))\n"
                                        "        e = c.walk('VEVENT')[0]\n"
                                        "        cal = ' '.join([str(c['METHOD']), "
                                        "str(e['STATUS']), str(e.get('SEQUENCE', 0))])\n"
                                        "print(cal)\n"
                                        "sys.stdout.write(text)\n";
  std::string out;
  // Error output is joined to the normal output, so a failing script shows up in the compared
  // fields instead of vanishing.
  FILE* p = ::popen(
      ("/usr/bin/python3 " + dir.file("read.py") + " " + dir.file("mail.eml") + " 2>&1").c_str(),
      "r");
  if (p != nullptr) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  readMail m;
  std::size_t at = 0;
  // Takes the next line and moves past it. If no line end is left, it takes the rest and stops at
  // the end of the text, so short or empty output gives empty fields and the substr() calls stay
  // in range.
  const auto line = [&] {
    const std::size_t end = out.find('\n', at);
    std::string l = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    return l;
  };
  m.to = line();
  m.subject = line();
  m.calendar = line();
  m.text = out.substr(at);
  return m;
}

// Adds a mail server on this machine and enters it in the settings, so that mails leave through a
// real SMTP connection. The member is built before the constructor's body runs, so its port is
// known there.
class BookingLinkMailTest : public BookingLinkTest {
 protected:
  BookingLinkMailTest() {
    st().SetSetting("smtp", boost::json::serialize(object{{"host", "127.0.0.1"},
                                                          {"port", peer.port()},
                                                          {"user", ""},
                                                          {"from", "noreply@example.org"}}));
  }

  // The messages once there are `n`, read back in the order of their
  // recipients; fails after 20 seconds.
  std::vector<readMail> mails(std::size_t n) {
    // Measured in real time, since the test's own clock stands still. When the time is up,
    // whatever has arrived is returned, and the caller's check of the number reports the failure.
    // Messages add up over a test: after two for a move, the cancellation is awaited with
    // mails(4).
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> got;
    while ((got = peer.messages()).size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    std::vector<readMail> out;
    for (const std::string& raw : got) out.push_back(readBack(raw));
    std::sort(out.begin(), out.end(),
              [](const readMail& a, const readMail& b) { return a.to < b.to; });
    return out;
  }

  testing::SmtpPeer peer{testing::SmtpPeer::Mode::Plain};
};

TEST_F(BookingLinkMailTest, MovedAndCancelledAreMailedWithTheirCalendarFiles) {
  // The notification address makes each change send two mails, one to the person and one to the
  // host.
  const store::BookingPage p = page(R"({"notify_email":"host@example.org"})");
  const store::Booking b = book(p);

  auto a = link(b, "/reschedule", {{"slot", "t_next"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json(a).at("mailed"), true);
  auto got = mails(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to, b.Email);
  EXPECT_EQ(got[0].subject, "Booking changed: Talks");
  EXPECT_EQ(got[0].calendar, "REQUEST CONFIRMED 1");
  EXPECT_NE(got[0].text.find("your booking has been moved to:"), std::string::npos) << got[0].text;
  EXPECT_EQ(got[1].to, "host@example.org");
  EXPECT_EQ(got[1].subject, "Booking moved: Talks – Ann");
  EXPECT_EQ(got[1].calendar, "REQUEST CONFIRMED 1");

  a = link(b, "/cancel");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json(a).at("mailed"), true);
  got = mails(4);
  ASSERT_EQ(got.size(), 4u);
  // The two newest, the person's first.
  std::vector<readMail> cancel;
  // By now each recipient has two mails, and sorting by recipient leaves the order of those two
  // open. Picking by subject separates the cancellation from the move and keeps the person before
  // the host.
  for (const readMail& m : got) {
    if (m.subject.find("cancelled") != std::string::npos) cancel.push_back(m);
  }
  ASSERT_EQ(cancel.size(), 2u);
  EXPECT_EQ(cancel[0].to, b.Email);
  EXPECT_EQ(cancel[0].subject, "Booking cancelled: Talks");
  // The cancellation comes after the invitation of the move it replaces.
  EXPECT_EQ(cancel[0].calendar, "CANCEL CANCELLED 2");
  EXPECT_EQ(cancel[1].to, "host@example.org");
  EXPECT_EQ(cancel[1].subject, "Booking cancelled: Talks – Ann");
  EXPECT_EQ(cancel[1].calendar, "CANCEL CANCELLED 2");
  // The person cancelled it: neither mail gives a reason.
  for (const readMail& m : cancel) {
    EXPECT_EQ(m.text.find("Reason"), std::string::npos) << m.text;
    EXPECT_EQ(m.text.find("organizer"), std::string::npos) << m.text;
  }
}

// ---- Changing the answers ----

TEST_F(BookingLinkTest, ChangesTheAnswersWhereThePageAllowsIt) {
  // Has to come first: it sets formKey, which the start node below is configured with.
  const std::int64_t formID = form();
  const std::string graph = boost::json::serialize(
      object{{"nodes", array{object{{"id", "s"},
                                    {"type", "submission-changed"},
                                    {"config", object{{"form", formKey}}}},
                             object{{"id", "d"}, {"type", "debug"}, {"config", object{}}}}},
             {"wires", array{object{{"from", "s"}, {"out", 0}, {"to", "d"}}}}});
  store::Flow flow;
  flow.Name = "changed";
  flow.Enabled = true;
  flow.Graph.text = graph;
  st().CreateFlow(flow);

  // Stores finished answers and a booking that refers to them, the state after a visitor has
  // booked with the form filled in.
  const auto attach = [&](const store::BookingPage& p) {
    store::Submission s;
    s.ID = store::NewID("s_");
    s.FormID = formID;
    s.Version = 1;
    s.Status = "complete";
    s.Data.text = R"({"topic":"taxes"})";
    st().CreateSubmission(s);
    return book(p, "t_noon", 1, s.ID);
  };
  const object answers{{"answers", object{{"topic", "rent"}}}};

  const store::Booking closed = attach(page("{}", formID));
  expectRefusal(link(closed, "/form", {{"form", answers}}), 409, "booking.formNotEditable",
                "the answers of this booking cannot be changed here");
  // The answers exist, but a page that does not allow editing does not show the form either.
  EXPECT_FALSE(json(link(closed)).as_object().contains("form"));

  const store::BookingPage p = page(R"({"form_editable":true})", formID);
  // A booking without answers has none to change.
  expectRefusal(link(book(p), "/form", {{"form", answers}}), 409, "booking.formNotEditable",
                "the answers of this booking cannot be changed here");

  const store::Booking b = attach(p);
  // The required topic is empty, so the answers are refused as a whole and no workflow starts.
  auto a = link(b, "/form", {{"form", object{{"answers", object{{"topic", ""}}}}}});
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_EQ(testing::codeOf(a), "submission.invalid");
  EXPECT_TRUE(st().FlowJobs(flow.ID).empty());

  a = formWithFile(b, object{{"token", srv().bookingToken(b.ID)}, {"form", answers}}, "notes");
  ASSERT_EQ(a.status, 200) << a.body;
  const value o = json(a);
  // The answer as the page shows it, and the stored submission with its
  // meta data and the job of its workflow.
  const auto at = [](const value& v, std::string_view pointer) {
    boost::system::error_code ec;
    const value* found = v.find_pointer(pointer, ec);
    return found != nullptr ? *found : value("<missing>");
  };
  EXPECT_EQ(at(o, "/ok"), true) << a.body;
  EXPECT_EQ(at(o, "/own_form/answers/topic"), "rent") << a.body;
  EXPECT_EQ(at(o, "/own_form/files/doc/name"), "a.txt") << a.body;
  // The booking still refers to the same submission: the change is written to it and does not
  // create a second one.
  const store::Submission s = st().GetSubmission(b.SubmissionID);
  EXPECT_NE(s.Data.text.find("rent"), std::string::npos);
  const value meta = boost::json::parse(s.Meta.text);
  EXPECT_EQ(at(meta, "/booking"), (object{{"id", b.ID}, {"page", "Talks"}, {"page_id", p.ID}}))
      << s.Meta.text;
  const auto jobs = st().FlowJobs(flow.ID);
  // Exactly one job, from the accepted change.
  ASSERT_EQ(jobs.size(), 1u);
  const value msg = boost::json::parse(jobs[0].Msg.text);
  EXPECT_EQ(at(msg, "/topic"), "submission-changed") << jobs[0].Msg.text;
  EXPECT_EQ(at(msg, "/payload/submission/id"), value(b.SubmissionID)) << jobs[0].Msg.text;
}

// ---- The request limit ----

TEST_F(BookingLinkTest, TheLimitIsCountedBeforeAnyBodyIsRead) {
  const store::Booking b = book(page());
  // 120 requests from one address are served and the next is refused. The clock stands still
  // meanwhile, so all of them fall at the same moment.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(link(b).status, 200) << i;
  expectRefusal(link(b), 429, "booking.tooMany", "too many requests – please try again later");
  // Over the limit, a large broken first part is not read: the answer is the
  // limit's, not the body's.
  const auto a = formWithFile(b, object{{"token", std::string(3 << 20, 'x')}}, "");
  expectRefusal(a, 429, "booking.tooMany", "too many requests – please try again later");
  const std::string bd(kBoundary);
  // The same with JSON that cannot be parsed: one brace and 1048576 opening brackets, none of them
  // closed.
  expectRefusal(post("/api/v1/public/bookings/" + b.ID + "/form",
                     "--" + bd + "\r\nContent-Disposition: form-data; name=\"booking\"\r\n\r\n{" +
                         std::string(1 << 20, '[') + "\r\n--" + bd + "--\r\n",
                     "multipart/form-data; boundary=" + bd),
                429, "booking.tooMany", "too many requests – please try again later");
  // Another address is still served.
  EXPECT_EQ(link(b, "", {}, "10.0.0.2").status, 200);
}

}  // namespace
}  // namespace velmora::server
