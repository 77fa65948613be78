// The booking store, weekly hours and generated dates, booking options and
// page settings, and the offer, on a real database file with a fake clock.
#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apierr/error.hpp"
#include "auth_fixture.hpp"
#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/respond.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "server/booking/booking.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using testing::ServerFixture;

// Seconds in a day of 24 hours. A local day can be 23 or 25 hours long where clocks change, so the
// tests add it to the clock or compare it with spans in UTC, not with local days.
constexpr std::int64_t kDay = 86400;

// Builds a date without an ID, which is enough for slotSpan. With start and end left empty the
// date lasts all day. Some callers give a start but no end, and they read only the first half of
// the span.
pollSlot dateOf(std::string date, std::string start = "", std::string end = "",
                std::string endDate = "") {
  pollSlot s;
  s.Date = std::move(date);
  s.Start = std::move(start);
  s.End = std::move(end);
  s.EndDate = std::move(endDate);
  return s;
}

// A booking as `pickSlot` reads it: places and address.
store::Booking wish(std::string email, int seats) {
  store::Booking b;
  b.Email = std::move(email);
  b.Seats = seats;
  return b;
}

// What a check refused: the status (400 unless the error carries another),
// the code and the parameters; an empty code when it passed.
struct Refusal {
  // Stays 0 when nothing was thrown, which lets a table of cases use status 0 for a body that has
  // to pass.
  int status = 0;
  std::string code;
  object params;
};

// Runs the callable and turns a thrown apierr::Error into plain values that a test can compare. An
// exception of an unrelated type is not caught, so it fails the test instead of looking like a
// refusal.
template <class F>
Refusal refusalOf(F&& f) {
  try {
    f();
  } catch (const apierr::Error& e) {
    // The catch is by reference, so the thrown object keeps its full type and the cast can find an
    // HttpError with its own status. For other errors the cast gives null and 400 is assumed.
    const auto* h = dynamic_cast<const http::HttpError*>(&e);
    return {h ? h->status() : 400, e.Code, e.Params.value_or(object{})};
  }
  return {};
}

// Takes the windows of Monday as a JSON array and puts six closed days after it, because the hours
// are seven lists starting with Monday. The result is the whole settings object, so a refusal
// about these hours names day 0.
std::string windowsOf(const std::string& monday) {
  return R"({"availability":{"hours":[)" + monday + R"(,[],[],[],[],[],[]]}})";
}

// Makes a JSON array of n options with the same name and no id, so a refusal over their number
// cannot come from a repeated id. The explicit std::string is needed because two character
// pointers cannot be added. For n of 0 the result is an empty array.
std::string options(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"name":"O"})");
  return out + "]";
}

// The helpers build on one another: apply changes a page in memory, page also stores it, book
// writes a booking on one of its dates, and offer shows what is left. GoogleTest constructs a new
// fixture for each test, so the default key does not clash between tests. Within one test a second
// page needs a key of its own.
class BookingTest : public ServerFixture {
 protected:
  // Applies a body to a page in memory.
  void apply(store::BookingPage& p, const std::string& body) {
    // Goes through the JSON decoder as a request body would, so a field that is missing and one
    // that is null stay different: a missing one leaves the page as it is, while null empties the
    // options or settings. A refusal leaves this method as an exception, and nothing is stored
    // here.
    bookingPageBody b;
    json::decode(body, b);
    srv->applyBookingBody(p, b);
  }

  // A stored page made from a body, as creating it does.
  store::BookingPage page(const std::string& body, const std::string& key = "p") {
    // The page starts with valid empty texts and a zone, so a body has to name only what its test
    // is about. CreateBookingPage fills in the ID, which the tests use afterwards, so the returned
    // copy is made after storing.
    store::BookingPage p;
    p.Key = key;
    p.Name = "Page";
    p.TimeZone = "UTC";
    p.Lang = "en";
    p.Types.text = "[]";
    p.Settings.text = "{}";
    apply(p, body);
    st->CreateBookingPage(p);
    return p;
  }

  // A booking of the option's date (found in the page's offer for the
  // administrator, so generated dates work too).
  store::Booking book(const store::BookingPage& p, const std::string& type, const std::string& slot,
                      int seats = 1, const std::string& email = "a@example.com") {
    // Searches the offer for administrators because it also lists dates within the notice period,
    // full dates and blocked ones. The options come from the page passed in, not from the stored
    // row, so a caller that has saved new options must pass the new page.
    for (const typeOffer& o : srv->bookingOfferWith(p, "", true)) {
      for (const slotOffer& s : o.Slots) {
        if (o.ID != type || s.slot.ID != slot) continue;
        store::Booking b;
        b.PageID = p.ID;
        b.TypeID = type;
        b.SlotID = slot;
        b.Date = s.slot.Date;
        b.Start = s.slot.Start;
        b.End = s.slot.End;
        b.EndDate = s.slot.EndDate;
        // These are the bare times of the date, without the buffers of its option. The offer adds
        // the buffers itself when it looks for overlaps, so storing widened times would count them
        // twice.
        b.StartsAt = s.From;
        b.EndsAt = s.To;
        b.Name = "N";
        b.Email = email;
        b.Seats = seats;
        // Writes straight to the store and skips pickSlot, so neither capacity nor a repeated
        // address stops it. Tests rely on this, for example to put two bookings on a date with one
        // place.
        st->CreateBooking(b);
        return b;
      }
    }
    // GoogleTest's fatal assertions can be used only in functions returning void, so this records
    // a failure and hands back an empty booking. The test goes on, and later failures may follow
    // from this one.
    ADD_FAILURE() << "no date " << type << " " << slot;
    return {};
  }

  // The option's offered dates: id → offer.
  std::map<std::string, slotOffer> offer(const store::BookingPage& p, const std::string& type,
                                         bool admin) {
    // Reads the page again by its ID, so a caller may hold an outdated copy and still see saved
    // changes. An unknown option gives an empty map, and a date that is not offered is simply
    // missing from it.
    std::map<std::string, slotOffer> out;
    for (const typeOffer& o : srv->bookingOfferWith(st->GetBookingPage(p.ID), "", admin)) {
      if (o.ID != type) continue;
      for (const slotOffer& s : o.Slots) out.emplace(s.slot.ID, s);
    }
    return out;
  }
};

// ---- Store ----

TEST_F(BookingTest, StorePagesStampsAndCounts) {
  store::BookingPage p = page("{}");
  // Empty stored texts read as the empty list and object.
  st->exec("UPDATE booking_pages SET types = '', settings = '' WHERE id = ?", p.ID);
  p = st->GetBookingPage(p.ID);
  EXPECT_EQ(p.Types.text, "[]");
  EXPECT_EQ(p.Settings.text, "{}");
  // The stored texts go into the JSON as they are, not as quoted strings. An empty text would
  // therefore leave a key without a value, which is why reading replaces it with an empty list or
  // object.
  EXPECT_EQ(json::encode(p).find(R"("types":[],"settings":{})") != std::string::npos, true);

  // The second argument of UpdateBookingPage is the stamp the caller last saw. If it differs from
  // the stored one, the save is refused, the error carries the stored stamp, and the row keeps its
  // old name.
  const std::int64_t stored = p.UpdatedAt;
  store::BookingPage stale = p;
  stale.Name = "Stale";
  try {
    st->UpdateBookingPage(stale, stored - 1);
    ADD_FAILURE() << "no conflict";
  } catch (const store::ConflictError& e) {
    EXPECT_EQ(e.UpdatedAt, stored);
  }
  EXPECT_EQ(st->GetBookingPage(p.ID).Name, "Page");
  // Two saves within one millisecond, the second without a base.
  st->UpdateBookingPage(p, stored);
  const std::int64_t first = p.UpdatedAt;
  p.Name = "Zero";
  // A base of 0 turns the conflict check off. The new stamp still has to exceed the previous one
  // although the fake clock has not moved, since otherwise a client holding the older stamp would
  // not be noticed as outdated.
  st->UpdateBookingPage(p, 0);
  EXPECT_GT(first, stored);
  EXPECT_GT(p.UpdatedAt, first);
  EXPECT_EQ(st->GetBookingPage(p.ID).Name, "Zero");
  // The second argument names a page to leave out of the search. With 0 the key counts as taken,
  // while the page itself may keep its own key when it is saved.
  EXPECT_TRUE(st->BookingKeyTaken("p", 0));
  EXPECT_FALSE(st->BookingKeyTaken("p", p.ID));
  EXPECT_EQ(srv->freeBookingKey("p"), "p-2");

  // A booking that ends exactly now neither counts nor is active.
  const std::int64_t now = clock.load();
  store::Booking ending;
  ending.PageID = p.ID;
  ending.TypeID = "a_1";
  ending.SlotID = "t_1";
  ending.Date = "2027-01-15";
  ending.StartsAt = now - 3600;
  ending.EndsAt = now;
  ending.Name = "N";
  ending.Email = "e@x.y";
  // Copied before either booking is stored, while the ID is still empty, so the store gives the
  // two rows different IDs. They differ otherwise only in their end, one second apart, which puts
  // the limit exactly between them.
  store::Booking later = ending;
  later.EndsAt = now + 1;
  st->CreateBooking(ending);
  st->CreateBooking(later);
  EXPECT_EQ(st->GetBookingPage(p.ID).Bookings, 1);
  const auto active = st->ActiveBookings(p.ID, now);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ID, later.ID);

  // A second cancel finds nothing and leaves the row as it was.
  st->CancelBooking(later, "ill", "");
  const store::Booking cancelled = st->GetBooking(later.ID);
  EXPECT_EQ(cancelled.Status, "cancelled");
  // The clock moves on so that a time written by the second cancel would show in the JSON
  // comparison below. The reason and the canceller also differ from the first call for the same
  // purpose.
  clock += 60;
  store::Booking again = cancelled;
  EXPECT_EQ(refusalOf([&] { st->CancelBooking(again, "twice", "admin"); }).code, "common.notFound");
  EXPECT_EQ(refusalOf([&] { st->MoveBooking(again); }).code, "common.notFound");
  EXPECT_EQ(json::encode(st->GetBooking(later.ID)), json::encode(cancelled));

  // Deleting with another page's id deletes nothing.
  EXPECT_EQ(refusalOf([&] { st->DeleteBooking(p.ID + 1, ending.ID); }).code, "common.notFound");
  EXPECT_TRUE(st->FindBooking(ending.ID));
  st->DeleteBooking(p.ID, ending.ID);
  EXPECT_FALSE(st->FindBooking(ending.ID));
}

// The change stamp of a page's bookings moves with every write that can
// change its offer, however it is written, and with no other; deleting a
// page with bookings still works.
TEST_F(BookingTest, TheBookingsChangeStampMovesWithEveryWriteOfThem) {
  const store::BookingPage p = page("{}");
  const store::BookingPage other = page("{}", "other");
  // Reads the stamp by key and by ID and requires both to agree, since callers reach a page either
  // way. A page that has never had a booking gives 0.
  const auto stamp = [&] {
    const std::int64_t byKey = st->GetBookingPageByKey(p.Key).BookingsChanged;
    EXPECT_EQ(st->ReadBookingPage(p.ID).BookingsChanged, byKey);
    return byKey;
  };
  EXPECT_EQ(stamp(), 0);
  store::Booking b;
  b.PageID = p.ID;
  b.TypeID = "a_1";
  b.SlotID = "t_1";
  b.Date = "2027-01-20";
  b.StartsAt = clock.load() + 86400;
  b.EndsAt = b.StartsAt + 3600;
  b.Name = "N";
  b.Email = "n@example.com";
  // Copied while b still has no ID, so this becomes a separate row on the other page with the same
  // option and date IDs. It shows that stamps are kept per page.
  store::Booking elsewhere = b;
  elsewhere.PageID = other.ID;
  struct Case {
    std::string step;
    std::function<void()> write;
    bool moves;
  };
  // The steps share b and run in this order. The first one gives it the ID that the later ones
  // use, so they cannot be reordered or run alone. The deletion acts on a booking that is already
  // cancelled and must still move the stamp. The two SQL steps go round the store's methods, so
  // the stamp has to be kept by the database itself.
  const std::vector<Case> cases{
      {"booked", [&] { st->CreateBooking(b); }, true},
      {"another page's booking", [&] { st->CreateBooking(elsewhere); }, false},
      {"moved",
       [&] {
         b.SlotID = "t_2";
         st->MoveBooking(b);
       },
       true},
      {"places in the file", [&] { st->exec("UPDATE bookings SET seats = 2 WHERE id = ?", b.ID); },
       true},
      {"name in the file", [&] { st->exec("UPDATE bookings SET name = 'M' WHERE id = ?", b.ID); },
       false},
      {"cancelled", [&] { st->CancelBooking(b, "", "visitor"); }, true},
      {"deleted", [&] { st->DeleteBooking(p.ID, b.ID); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::int64_t before = stamp();
    c.write();
    if (c.moves) {
      EXPECT_GT(stamp(), before);
    } else {
      EXPECT_EQ(stamp(), before);
    }
  }
  // The other page still holds its booking, so the page goes while there is something whose
  // removal would also touch the stamp. No stamp row may be left behind for the deleted page.
  st->DeleteBookingPage(other.ID);
  EXPECT_EQ(st->queryValue<std::int64_t>("SELECT COUNT(*) FROM booking_changes WHERE page_id = ?",
                                         other.ID),
            0);
}

// A file of an earlier release gains the stamps, and a booking written
// before them moves its page's stamp when it goes.
TEST(BookingChangesOnOpening, AFileWithoutThemStampsBookingsWrittenBefore) {
  store::testing::TempDir dir;
  const auto path = dir.file("velmora.db");
  std::int64_t pageID = 0;
  store::Booking b;
  {
    // The inner scope destroys this store and closes the file before the raw connection below
    // changes its tables. Only the IDs needed later are kept outside it.
    auto s = store::Store::Open(path);
    store::BookingPage p;
    p.Key = "old";
    p.Name = "Old";
    p.TimeZone = "UTC";
    s->CreateBookingPage(p);
    pageID = p.ID;
    b.PageID = p.ID;
    b.TypeID = "a_1";
    b.SlotID = "t_1";
    b.Date = "2027-01-20";
    b.StartsAt = 1'800'000'000;
    b.EndsAt = b.StartsAt + 3600;
    b.Name = "N";
    b.Email = "n@example.com";
    s->CreateBooking(b);
  }
  // Removing the triggers and the table leaves a file that has a booking but no stamps. The next
  // opening has to create them again.
  store::testing::openRaw(path).exec(
      "DROP TRIGGER booking_changes_insert; DROP TRIGGER booking_changes_update; "
      "DROP TRIGGER booking_changes_delete; DROP TABLE booking_changes");
  auto s = store::Store::Open(path);
  // Bookings already in the file are not counted when the stamps are added, so the page begins at
  // 0. The deletion that follows must then create the stamp rather than update one that exists.
  EXPECT_EQ(s->GetBookingPageByKey("old").BookingsChanged, 0);
  s->DeleteBooking(pageID, b.ID);
  EXPECT_GT(s->GetBookingPageByKey("old").BookingsChanged, 0);
}

TEST_F(BookingTest, DeletionLogKeepsAYear) {
  store::Booking b;
  b.CreatedAt = 5;
  st->LogBookingDeletion(7, "Old", b, "retention", "");
  clock += 2 * kDay;
  st->LogBookingDeletion(7, "Young", b, "manual", "admin");
  // Both ages lie one day from the limit of 365 days, so a limit wrong by more than a day would
  // keep both entries or remove both.
  clock += 364 * kDay;  // 366 and 364 days after the two deletions
  st->PurgeBookingLog();
  const auto log = st->ListBookingDeletions(200);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Name, "Young");
  EXPECT_EQ(log[0].Seats, 1);
  EXPECT_EQ(log[0].DeletedBy, "admin");
}

// ---- Weekly hours and generated dates ----

std::vector<std::string> starts(const std::vector<pollSlot>& slots) {
  // Leaves the date out, so it suits lists where only one day is open. Comparing text such as
  // 09:00-09:45 makes a failed expectation easy to read.
  std::vector<std::string> out;
  for (const pollSlot& s : slots) out.push_back(s.Start + "-" + s.End);
  return out;
}

TEST(GenerateSlots, WindowsStepsAndDays) {
  availability a;
  json::decode(R"({"hours":[[{"start":"09:00","end":"12:00"}],[],[],[],[],[],[]]})", a);
  const std::int64_t monday = 1774828800;  // 2026-03-30 00:00 UTC, a Monday
  bookingType t;
  // Without an interval the dates follow one another at the length of the option. Three hours hold
  // four of 45 minutes, and the last may end exactly when the window does. The horizon of 1 also
  // covers Tuesday, which is closed and adds nothing.
  t.Duration = 45;
  EXPECT_EQ(starts(generateSlots(&a, t, "UTC", monday, 1)),
            (std::vector<std::string>{"09:00-09:45", "09:45-10:30", "10:30-11:15", "11:15-12:00"}));
  json::decode(R"({"hours":[[{"start":"09:00","end":"10:00"}],[],[],[],[],[],[]]})", a);
  t.Duration = 60;
  // A step shorter than the duration gives overlapping dates, but each must still fit the window.
  // The one from 09:00 to 10:00 fits, while a start at 09:30 would end at 10:30 and is left out.
  t.Interval = 30;
  EXPECT_EQ(starts(generateSlots(&a, t, "UTC", monday, 1)),
            (std::vector<std::string>{"09:00-10:00"}));
  // A page without stored hours passes a null pointer, which yields no dates rather than an error.
  EXPECT_TRUE(generateSlots(nullptr, t, "UTC", monday, 1).empty());

  // Every day open: the number of dates is the number of days.
  json::decode(R"({"hours":[[{"start":"08:05","end":"09:05"}],[{"start":"08:05","end":"09:05"}],)"
               R"([{"start":"08:05","end":"09:05"}],[{"start":"08:05","end":"09:05"}],)"
               R"([{"start":"08:05","end":"09:05"}],[{"start":"08:05","end":"09:05"}],)"
               R"([{"start":"08:05","end":"09:05"}]]})",
               a);
  const std::int64_t april1 = 1775001600;  // 2026-04-01 00:00 UTC
  // Today counts as well, so a horizon of n gives n + 1 days: 1 gives 2 and 360 gives 361. Both 0
  // and a value above 360 fall back to 90 days, which gives 91. The window is as long as the
  // option, so there is one date per day and the size counts days.
  const struct {
    int horizon;
    std::size_t days;
  } horizons[] = {{1, 2}, {0, 91}, {361, 91}, {360, 361}};
  for (const auto& h : horizons) {
    SCOPED_TRACE(h.horizon);
    EXPECT_EQ(generateSlots(&a, t, "UTC", april1, h.horizon).size(), h.days);
  }
  const auto first = generateSlots(&a, t, "UTC", april1, 1).front();
  // The ID is made from the local date and start, here 2026-04-01 and 08:05, and nothing random
  // goes into it. Generated dates are not stored, so a booking can find its date again only
  // because the same ID comes out each time.
  EXPECT_EQ(first.ID, "g_202604010805");
  EXPECT_EQ(first.Date, "2026-04-01");
  // An exception closes its date.
  json::decode(R"({"hours":[[],[],[{"start":"08:05","end":"09:05"}],[],[],[],[]],)"
               R"("exceptions":[{"date":"2026-04-01","windows":[]}]})",
               a);
  // 1 April 2026 is a Wednesday, the third list of the hours, so it would have one date. The
  // exception has no windows and replaces the weekday's hours, and Thursday is closed anyway.
  EXPECT_TRUE(generateSlots(&a, t, "UTC", april1, 1).empty());
}

TEST(GenerateSlots, StoredHoursBeyondTheChecksStayBounded) {
  // Hours the checks refuse, as a row written past them holds: 60 windows
  // of the whole day on every weekday, 500 exceptions, a step of 1 minute.
  std::string day = "[";
  for (int i = 0; i < 60; ++i)
    day += (i ? "," : "") + std::string(R"({"start":"00:00","end":"23:55"})");
  day += "]";
  std::string week = "[";
  for (int i = 0; i < 7; ++i) week += (i ? "," : "") + day;
  week += "]";
  std::string exceptions = "[";
  // The exceptions lie far in the past and close none of the days looked at. They only make the
  // list longer than the checks allow.
  for (int i = 0; i < 500; ++i) {
    exceptions += (i ? "," : "") + std::string(R"({"date":"1999-01-01","windows":[]})");
  }
  exceptions += "]";
  availability a;
  json::decode(R"({"hours":)" + week + R"(,"exceptions":)" + exceptions + "}", a);
  const std::int64_t april1 = 1775001600;  // 2026-04-01 00:00 UTC
  // The window has 1435 minutes. At 5 minutes each that makes 287 dates, and at 60 minutes 23
  // whole ones. The interval of 1 is treated as 5, since a real step of one minute would give 1431
  // starts. Repeating the window 60 times must not multiply any of this.
  const struct {
    int duration, interval;
    std::size_t perDay;
  } cases[] = {{5, 0, 287}, {5, 1, 287}, {60, 0, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration) + "/" + std::to_string(c.interval));
    bookingType t;
    t.Duration = c.duration;
    t.Interval = c.interval;
    // One window of a day counts; the days are the horizon's 8.
    EXPECT_EQ(generateSlots(&a, t, "UTC", april1, 7).size(), 8 * c.perDay);
  }
}

TEST(GenerateSlots, DaylightSavingChangesInBerlin) {
  availability a;
  std::string all = "[";
  for (int i = 0; i < 7; ++i)
    all += (i ? "," : "") + std::string(R"([{"start":"09:00","end":"10:00"}])");
  json::decode(R"({"hours":)" + all + "]}", a);
  bookingType t;
  t.Duration = 60;
  // Two days around each change: one 09:00 date per day, at 09:00 local.
  const struct {
    std::int64_t now;
    std::vector<std::int64_t> from;
  } cases[] = {
      {1774612800 + kDay, {1774684800, 1774767600}},  // 28 and 29 March 2026
      {1792756800 + kDay, {1792825200, 1792915200}},  // 24 and 25 October 2026
  };
  for (const auto& c : cases) {
    const auto slots = generateSlots(&a, t, "Europe/Berlin", c.now, 1);
    ASSERT_EQ(slots.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(slots[i].Start, "09:00");
      EXPECT_EQ(slotSpan("Europe/Berlin", slots[i]).first, c.from[i]);
    }
  }
  // 02:30 does not exist on 29 March and exists twice on 25 October: the
  // offset before the gap, the earlier of the two.
  EXPECT_EQ(slotSpan("Europe/Berlin", dateOf("2026-03-29", "02:30", "03:30")).first, 1774747800);
  EXPECT_EQ(slotSpan("Europe/Berlin", dateOf("2026-10-25", "02:30", "03:30")).first, 1792888200);
  // An all-day date over two days runs to midnight after its last day.
  const auto span = slotSpan("UTC", dateOf("2026-04-01", "", "", "2026-04-02"));
  EXPECT_EQ(span.second - span.first, 2 * kDay);
}

// ---- Options and settings ----

TEST_F(BookingTest, RefusalsWithTheirParams) {
  // Stored but not published, so attaching it to an option has to be refused. Its ID goes into the
  // body of one case and into the message check at the end.
  const store::Form draft = st->CreateForm("f", "F", json::encode(forms::NewIn("en")), "t");
  const std::string a25 = "a_" + std::string(25, 'x');
  // The part before the filler has 20 characters, so 481 more give 501. Cut by one character it is
  // accepted, which pins the limit at exactly 500.
  const std::string longURL = "https://example.com/" + std::string(481, 'x');  // 501 bytes
  std::string exceptions = R"({"availability":{"hours":[],"exceptions":[)";
  for (int i = 0; i < 401; ++i)
    exceptions += (i ? "," : "") + std::string(R"({"date":"2027-01-01"})");
  exceptions += "]}}";
  // Many values sit just past a limit, such as 401 exceptions, 21 options or an interval of 4, so
  // a limit moved by one shows up. The overlapping windows are sent in the wrong order, so
  // comparing them as they come is not enough. The two descriptions differ on purpose: for the
  // page, trailing spaces count towards the 5000, while an option's text is trimmed before it is
  // measured.
  const struct {
    const char* name;
    std::string body;
    int status;
    const char* code;
    object params;
  } cases[] = {
      {"hour of one digit",
       R"({"settings":)" + windowsOf(R"([{"start":"9:00","end":"12:00"}])") + "}",
       400,
       "booking.hoursInvalid",
       {{"day", "0"}}},
      {"hour 24",
       R"({"settings":)" + windowsOf(R"([{"start":"09:00","end":"24:00"}])") + "}",
       400,
       "booking.hoursInvalid",
       {{"day", "0"}}},
      {"empty window",
       R"({"settings":)" + windowsOf(R"([{"start":"12:00","end":"12:00"}])") + "}",
       400,
       "booking.hoursInvalid",
       {{"day", "0"}}},
      {"overlapping windows",
       R"({"settings":)" +
           windowsOf(R"([{"start":"12:00","end":"13:00"},{"start":"09:00","end":"12:30"}])") + "}",
       400,
       "booking.hoursOverlap",
       {{"day", "0"}}},
      {"401 exceptions",
       R"({"settings":)" + exceptions + "}",
       400,
       "booking.exceptionInvalid",
       {{"max", 400}}},
      {"interval 4",
       R"({"types":[{"name":"O","source":"availability","duration":30,"interval":4}]})",
       400,
       "booking.intervalInvalid",
       {{"name", "O"}, {"max", 720}}},
      {"21 options",
       R"({"types":)" + options(21) + "}",
       400,
       "booking.tooManyTypes",
       {{"max", 20}}},
      {"id too long",
       R"({"types":[{"id":")" + a25 + R"(","name":"O"}]})",
       400,
       "booking.typesInvalid",
       {{"id", a25}}},
      {"id in capitals",
       R"({"types":[{"id":"A_x","name":"O"}]})",
       400,
       "booking.typesInvalid",
       {{"id", "A_x"}}},
      {"id twice",
       R"({"types":[{"id":"a_x","name":"O"},{"id":"a_x","name":"P"}]})",
       400,
       "booking.typesInvalid",
       {{"id", "a_x"}}},
      {"capacity 10001",
       R"({"types":[{"name":"O","capacity":10001}]})",
       400,
       "booking.capacityInvalid",
       {{"max", 10000}}},
      {"ftp link",
       R"({"types":[{"name":"O","meeting_url":"ftp://example.com/r"}]})",
       400,
       "booking.meetingURLInvalid",
       {{"name", "O"}}},
      {"link without host",
       R"({"types":[{"name":"O","meeting_url":"https:///room"}]})",
       400,
       "booking.meetingURLInvalid",
       {{"name", "O"}}},
      {"link with a space",
       R"({"types":[{"name":"O","meeting_url":"https://ex ample.com"}]})",
       400,
       "booking.meetingURLInvalid",
       {{"name", "O"}}},
      {"link of 501 bytes",
       R"({"types":[{"name":"O","meeting_url":")" + longURL + R"("}]})",
       400,
       "booking.meetingURLInvalid",
       {{"name", "O"}}},
      {"link of 500 bytes",
       R"({"types":[{"name":"O","meeting_url":")" + longURL.substr(0, 500) + R"("}]})",
       0,
       "",
       {}},
      {"Local zone",
       R"({"timezone":"Local"})",
       400,
       "booking.timezoneInvalid",
       {{"timezone", "Local"}}},
      {"empty zone", R"({"timezone":""})", 400, "booking.timezoneInvalid", {{"timezone", ""}}},
      {"Berlin", R"({"timezone":"Europe/Berlin"})", 0, "", {}},
      {"address with a name",
       R"({"settings":{"notify_email":"A <a@b.c>"}})",
       400,
       "booking.notifyEmailInvalid",
       {}},
      {"description of 5001 before trimming",
       R"({"description":")" + std::string(4999, 'd') + R"(  "})",
       400,
       "booking.descriptionTooLong",
       {{"max", 5000}}},
      {"option description trimmed first",
       R"({"types":[{"name":"O","description":")" + std::string(5000, 'd') + R"(  "}]})",
       0,
       "",
       {}},
      {"never-published form",
       R"({"types":[{"name":"O","form":)" + std::to_string(draft.ID) + "}]}",
       400,
       "poll.formUnpublished",
       {{"name", "O"}}},
      {"notice -1",
       R"({"settings":{"min_notice_hours":-1}})",
       400,
       "booking.minNoticeInvalid",
       {{"max", 8760}}},
      {"unknown theme", R"({"settings":{"theme":99}})", 400, "booking.themeUnknown", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new page, so nothing applied by an earlier body can influence the next one.
    store::BookingPage p;
    const Refusal r = refusalOf([&] { apply(p, c.body); });
    EXPECT_EQ(r.code, c.code);
    if (c.status == 0) continue;
    EXPECT_EQ(r.status, c.status);
    // Compared as text, so the order of the keys and the type of the values count. The day is a
    // string and the limits are numbers, and mixing them up would fail here.
    EXPECT_EQ(boost::json::serialize(r.params), boost::json::serialize(c.params));
  }
  store::BookingPage p;
  // That this body is refused is already covered by its row in the table. Here only the wording of
  // the English message is compared.
  try {
    apply(p, R"({"types":[{"name":"O","form":)" + std::to_string(draft.ID) + "}]}");
  } catch (const apierr::Error& e) {
    EXPECT_EQ(e.Msg,
              "this form cannot be attached – it has to be published with the usage “only in "
              "scheduling”");
  }
}

TEST_F(BookingTest, NormalForm) {
  store::BookingPage p;
  apply(
      p,
      R"({"types":[)"
      R"({"name":" Call ","capacity":0,"max_seats":1,"duration":30,)"
      R"("slots":[{"date":"2027-02-01","start":"10:00","end":"11:00","cancelled":{"at":1}}]},)"
      R"({"id":"a_av","name":"Visit","source":"availability","duration":45,"interval":0,)"
      R"("buffer_after":240,"slots":[{"date":"2027-02-01"}]}],)"
      R"("settings":{"min_notice_hours":0,"availability":{"hours":[[{"start":"12:00","end":"13:00"},)"
      R"({"start":"09:00","end":"12:00"}]]}}})");
  // Decoded to learn the IDs made up for the option and the date that came without one. They are
  // random, so the expected text below is put together from them.
  std::vector<bookingType> types;
  json::decode(p.Types.text, types);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_TRUE(std::regex_match(types[0].ID, std::regex("^a_[a-z2-7]{10}$"))) << types[0].ID;
  const std::string slotID = types[0].Slots.at(0).ID;
  // A sent cancellation mark is dropped; a fixed option keeps no duration.
  EXPECT_EQ(p.Types.text, R"([{"id":")" + types[0].ID +
                              R"(","name":"Call","source":"fixed","capacity":1,"slots":[{"id":")" +
                              slotID +
                              R"(","date":"2027-02-01","start":"10:00","end":"11:00"}]},)"
                              R"({"id":"a_av","name":"Visit","source":"availability","capacity":1,)"
                              R"("duration":45,"interval":45,"buffer_after":240,"slots":[]}])");
  // The single day sent is filled up to seven and its windows are sorted. They meet at 12:00,
  // which is not an overlap, and they are not merged. A notice of 0 is kept in the text because a
  // missing one means the default notice instead.
  EXPECT_EQ(p.Settings.text,
            R"({"min_notice_hours":0,"availability":{"hours":[[{"start":"09:00","end":"12:00"},)"
            R"({"start":"12:00","end":"13:00"}],[],[],[],[],[],[]]}})");
  // Null empties both fields. Leaving them out, as other tests do with one of the two, keeps the
  // earlier content.
  apply(p, R"({"settings":null,"types":null})");
  EXPECT_EQ(p.Settings.text, "{}");
  EXPECT_EQ(p.Types.text, "[]");
}

TEST_F(BookingTest, UpcomingBookingsKeepTheirOptionAndDate) {
  store::BookingPage p =
      page(R"({"types":[{"id":"a_1","name":"Call","slots":[)"
           R"({"id":"t_1","date":"2027-02-01","start":"10:00","end":"11:00"},)"
           R"({"id":"t_2","date":"2027-02-02","start":"10:00","end":"11:00"}]}]})");
  // Two bookings stand on a date with one place, which only a direct write can do. The refusals
  // below can then show that they count bookings.
  book(p, "a_1", "t_1");
  book(p, "a_1", "t_1", 1, "b@example.com");
  // The date cancellation mark of t_2, as the date routes set it.
  st->exec(
      "UPDATE booking_pages SET types = ? WHERE id = ?",
      R"([{"id":"a_1","name":"Call","source":"fixed","capacity":1,"slots":[)"
      R"({"id":"t_1","date":"2027-02-01","start":"10:00","end":"11:00"},)"
      R"({"id":"t_2","date":"2027-02-02","start":"10:00","end":"11:00","cancelled":{"at":7,"reason":"ill"}}]}])",
      p.ID);
  p = st->GetBookingPage(p.ID);

  Refusal r = refusalOf([&] { apply(p, R"({"types":null})"); });
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code, "booking.typeInUse");
  EXPECT_EQ(boost::json::serialize(r.params), R"({"count":2})");
  // The date keeps its ID but starts at 10:30 instead of 10:00. People are booked for the old
  // time, so the change is refused, and the parameters name the stored start rather than the one
  // sent.
  r = refusalOf([&] {
    apply(p, R"({"types":[{"id":"a_1","name":"Call","slots":[)"
             R"({"id":"t_1","date":"2027-02-01","start":"10:30","end":"11:00"}]}]})");
  });
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code, "booking.slotInUse");
  EXPECT_EQ(boost::json::serialize(r.params), R"({"date":"2027-02-01","start":"10:00","count":2})");

  // Renaming, a new date, and a save that omits the mark: the mark stays.
  apply(p, R"({"types":[{"id":"a_1","name":"Talk","capacity":1,"slots":[)"
           R"({"id":"t_1","date":"2027-02-01","start":"10:00","end":"11:00"},)"
           R"({"id":"t_2","date":"2027-02-02","start":"10:00","end":"11:00"},)"
           R"({"date":"2027-02-03"}]}]})");
  std::vector<bookingType> types;
  json::decode(p.Types.text, types);
  // The cancellation mark is taken from the stored date with the same ID. The second date
  // therefore keeps it although the body left it out, while the first had none and gets none.
  ASSERT_EQ(types[0].Slots.size(), 3u);
  ASSERT_TRUE(types[0].Slots[1].Cancelled);
  EXPECT_EQ(types[0].Slots[1].Cancelled->Reason, "ill");
  EXPECT_FALSE(types[0].Slots[0].Cancelled);
}

// ---- The offer ----

TEST_F(BookingTest, OfferNoticePlacesBuffersAndAddresses) {
  // Now is 2027-01-15 08:00 UTC.
  const std::int64_t now = clock.load();
  // The settings name no notice, so the default applies. The hours open only on Wednesday from
  // 10:00 to 10:30, which gives option A one date on 20 January, and that date is meant to collide
  // with those of option B.
  store::BookingPage p = page(
      R"({"types":[)"
      R"({"id":"a_a","name":"A","source":"availability","duration":30,"interval":30,"buffer_after":15},)"
      R"({"id":"a_b","name":"B","slots":[)"
      R"({"id":"t_soon","date":"2027-01-16","start":"07:00","end":"07:30"},)"
      R"({"id":"t_begun","date":"2027-01-15","start":"07:59","end":"09:00"},)"
      R"({"id":"t_b1","date":"2027-01-20","start":"10:15","end":"10:45"},)"
      R"({"id":"t_b2","date":"2027-01-20","start":"10:40","end":"11:10"},)"
      R"({"id":"t_b3","date":"2027-01-20","start":"10:45","end":"11:15"}]},)"
      R"({"id":"a_c","name":"C","capacity":3,"show_remaining":true,"slots":[)"
      R"({"id":"t_c","date":"2027-01-22","start":"10:00","end":"11:00"}]},)"
      R"({"id":"a_d","name":"D","capacity":8,"max_seats":5,"slots":[)"
      R"({"id":"t_d","date":"2027-01-23","start":"10:00","end":"11:00"},)"
      R"({"id":"t_e","date":"2027-01-24","start":"10:00","end":"11:00"}]}],)"
      R"("settings":{"availability":{"hours":[[],[],[{"start":"10:00","end":"10:30"}],[],[],[],[]]}}})");
  // Guards the premise of the next checks: this date starts 23 hours from now, which is still
  // inside the default notice. If the start of the fake clock were changed, the test would stop
  // here instead of failing less clearly below.
  ASSERT_EQ(slotSpan("UTC", dateOf("2027-01-16", "07:00", "07:30")).first, now + 23 * 3600);

  auto visitor = offer(p, "a_b", false);
  auto admin = offer(p, "a_b", true);
  EXPECT_FALSE(visitor.contains("t_soon"));
  EXPECT_TRUE(admin.contains("t_soon"));
  // This date began one minute ago and has not ended. The notice does not bind administrators, but
  // a date that has begun is gone for them too.
  EXPECT_FALSE(admin.contains("t_begun"));

  // A booked 10:00–10:30 with 15 minutes after blocks B at 10:15 and 10:40.
  book(p, "a_a", "g_202701201000");
  admin = offer(p, "a_b", true);
  visitor = offer(p, "a_b", false);
  // With its buffer the booking holds the time until 10:45, so a date from 10:40 collides by five
  // minutes and one starting at 10:45 does not. Visitors learn only that a date is not available.
  // The reason, blocked by another booking, is shown to administrators alone.
  for (const char* id : {"t_b1", "t_b2"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(visitor.at(id).Available);
    EXPECT_FALSE(visitor.at(id).Blocked);
    EXPECT_TRUE(admin.at(id).Blocked);
  }
  EXPECT_TRUE(visitor.at("t_b3").Available);
  EXPECT_FALSE(admin.at("t_b3").Blocked);
  EXPECT_TRUE(offer(p, "a_a", false).at("g_202701201000").Available == false);

  // Capacity 3, free places shown: 2 + 1 seats fill it.
  EXPECT_EQ(offer(p, "a_c", false).at("t_c").Remaining, 3);
  book(p, "a_c", "t_c", 2, "x@example.com");
  book(p, "a_c", "t_c", 1, "y@example.com");
  // Taken as a copy because offer returns a temporary map, and a reference into it would not
  // outlive this statement.
  const slotOffer full = offer(p, "a_c", false).at("t_c");
  EXPECT_FALSE(full.Available);
  EXPECT_EQ(full.Remaining, 0);
  // Zero has to be written out. A field left out for being empty would look the same as an option
  // that does not show its free places.
  EXPECT_NE(json::encode(full).find(R"("remaining":0)"), std::string::npos);

  // 5 per booking with 3 left; one place per booking gives no seats.
  book(p, "a_d", "t_d", 5, "x@example.com");
  // The seats offered are the smaller of the limit per booking and the places left: 5 and 3 give
  // 3, while on the untouched date 5 and 8 give 5.
  EXPECT_EQ(offer(p, "a_d", false).at("t_d").Seats, 3);
  EXPECT_EQ(offer(p, "a_d", false).at("t_e").Seats, 5);
  EXPECT_EQ(offer(p, "a_b", false).at("t_b3").Seats, 0);

  // The same address in other letters may not book the date again.
  const store::Booking again = wish("X@EXAMPLE.com", 1);
  EXPECT_EQ(srv->pickSlot(p, "a_d", "t_d", again, "", false).code, "booking.alreadyBooked");
  EXPECT_EQ(srv->pickSlot(p, "a_d", "t_e", again, "", false).code, "");
  const store::Booking many = wish("z@example.com", 4);
  EXPECT_EQ(srv->pickSlot(p, "a_d", "t_d", many, "", false).code, "booking.notEnoughSeats");
  const store::Booking tooMany = wish("z@example.com", 6);
  EXPECT_EQ(srv->pickSlot(p, "a_d", "t_e", tooMany, "", false).code, "booking.tooManySeats");
  EXPECT_EQ(srv->pickSlot(p, "a_c", "t_c", many, "", false).code, "booking.slotTaken");
  EXPECT_EQ(srv->pickSlot(p, "a_b", "t_soon", many, "", false).code, "booking.changed");
}

// The offer's sweep against the walk over every booking per date.
TEST_F(BookingTest, OfferAgreesWithTheWalkOverEveryBooking) {
  // The fixed seed repeats the same bookings on each run, so a failure can be looked into.
  // std::shuffle may draw differently in another standard library, so nothing below depends on
  // particular dates.
  std::mt19937 rng(42);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // 40 distinct fixed dates of 40 minutes on three days.
  std::vector<int> combos(60);
  for (int i = 0; i < 60; ++i) combos[static_cast<std::size_t>(i)] = i;
  std::shuffle(combos.begin(), combos.end(), rng);
  std::string fixed;
  for (int i = 0; i < 40; ++i) {
    // Each number stands for one of three days and one of twenty starts, 20 minutes apart from
    // 08:00. For 45 the day is 19 January and the start is 480 + 5 * 20 = 580 minutes, so the date
    // runs from 09:40 to 10:20. Shuffling distinct numbers avoids equal dates, while neighbouring
    // ones still overlap.
    const int c = combos[static_cast<std::size_t>(i)];
    const int start = 8 * 60 + c % 20 * 20;
    fixed += (i ? "," : "") + fmt::format(R"({{"date":"2027-01-{:02}","start":"{:02}:{:02}",)"
                                          R"("end":"{:02}:{:02}"}})",
                                          17 + c / 20, start / 60, start % 60, (start + 40) / 60,
                                          (start + 40) % 60);
  }
  std::string all = "[";
  for (int i = 0; i < 7; ++i)
    all += (i ? "," : "") + std::string(R"([{"start":"08:00","end":"16:00"}])");
  store::BookingPage p = page(
      R"({"types":[)"
      R"({"id":"a_a","name":"A","source":"availability","capacity":2,"duration":30,"interval":20,)"
      R"("buffer_before":10,"buffer_after":25},)"
      R"({"id":"a_b","name":"B","capacity":3,"slots":[)" +
      fixed +
      R"(]},)"
      R"({"id":"a_c","name":"C","source":"availability","duration":60,"buffer_before":30}],)"
      R"("settings":{"horizon_days":5,"availability":{"hours":)" +
      all + "]}}}");
  // Bookings on random offered dates, some of them on the same date.
  std::vector<std::pair<std::string, std::string>> dates;
  for (const typeOffer& o : srv->bookingOfferWith(p, "", true)) {
    for (const slotOffer& s : o.Slots) dates.emplace_back(o.ID, s.slot.ID);
  }
  for (int i = 0; i < 60; ++i) {
    const auto& [type, slot] =
        dates[static_cast<std::size_t>(pick(static_cast<int>(dates.size())))];
    // The pick may hit a full or blocked date, and the booking is stored all the same. Overfilled
    // and colliding dates are wanted here, since those are the states in which the two
    // calculations could differ.
    book(p, type, slot, 1 + pick(2), "p" + std::to_string(i) + "@example.com");
  }
  const std::vector<store::Booking> bookings = st->ActiveBookings(p.ID, clock.load());
  // The buffers before and after each option in seconds, so 10 and 25 minutes become 600 and 1500.
  // They repeat what the body of the page says and have to be changed together with it.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> buffers{
      {"a_a", {600, 1500}}, {"a_b", {0, 0}}, {"a_c", {1800, 0}}};
  // Also with one booking left out, as a move does: the one of its date
  // or one of several on it.
  std::vector<std::string> leaveOuts{""};
  // Every seventh booking is left out once, so 60 bookings give nine runs besides the one with all
  // of them.
  for (std::size_t i = 0; i < bookings.size(); i += 7) leaveOuts.push_back(bookings[i].ID);
  int blocked = 0;
  for (const std::string& leaveOut : leaveOuts) {
    for (const bool admin : {false, true}) {
      for (const typeOffer& o : srv->bookingOfferWith(st->GetBookingPage(p.ID), leaveOut, admin)) {
        const auto [before, after] = buffers[o.ID];
        for (const slotOffer& s : o.Slots) {
          int used = 0;
          bool overlap = false;
          for (const store::Booking& b : bookings) {
            if (b.ID == leaveOut) continue;
            // A booking on this very date uses up places. Any other one blocks it when the two
            // spans, each widened by its own buffers, overlap, also within the same option. A
            // booking of A from 10:00 to 10:30 holds 09:50 to 10:55, so it blocks C at 11:00,
            // which needs the time from 10:30. Spans that only touch do not collide.
            if (b.TypeID == o.ID && b.SlotID == s.slot.ID) {
              used += std::max(b.Seats, 1);
            } else if (b.StartsAt - buffers[b.TypeID].first < s.To + after &&
                       s.From - before < b.EndsAt + buffers[b.TypeID].second) {
              overlap = true;
            }
          }
          const int left = overlap ? 0 : std::max(o.Capacity - used, 0);
          SCOPED_TRACE(o.ID + " " + s.slot.ID + " without " + leaveOut);
          EXPECT_EQ(s.free, left);
          // A date counts as blocked only if it would still have places without the overlap. One
          // that is full by its own bookings is not marked, not even for administrators.
          EXPECT_EQ(s.Blocked, admin && overlap && o.Capacity - used > 0);
          blocked += s.Blocked;
        }
      }
    }
  }
  EXPECT_GT(blocked, 0);  // the case the sweep has to get right occurred
}

// The places per date come from sums that triggers keep on the bookings:
// after every kind of change they agree with the bookings themselves.
TEST_F(BookingTest, BookedDatesFollowEveryChangeOfTheBookings) {
  store::BookingPage p =
      page(R"({"types":[{"id":"a_x","name":"X","capacity":20,"max_seats":5,"slots":[)"
           R"({"id":"t_1","date":"2027-01-20","start":"10:00","end":"11:00"},)"
           R"({"id":"t_2","date":"2027-01-21","start":"10:00","end":"11:00"},)"
           R"({"id":"t_3","date":"2027-01-22","start":"10:00","end":"11:00"}]}]})");
  // Uses the same option and date IDs as the first page, so sums that did not separate the pages
  // would be mixed up.
  store::BookingPage other =
      page(R"({"types":[{"id":"a_x","name":"X","capacity":20,"slots":[)"
           R"({"id":"t_1","date":"2027-01-20","start":"10:00","end":"11:00"}]}]})",
           "other");
  // Works out the expected sums from the bookings themselves. The key includes the times, so
  // bookings with the same date ID but different times are summed apart. A missing entry starts at
  // zero seats and zero bookings.
  const auto summed = [&](std::int64_t pageID, std::int64_t t) {
    std::map<std::tuple<std::string, std::string, std::int64_t, std::int64_t>,
             std::pair<std::int64_t, std::int64_t>>
        out;
    for (const store::Booking& b : st->ListBookings(pageID)) {
      if (b.Status != "booked" || b.EndsAt <= t) continue;
      auto& [seats, n] = out[{b.TypeID, b.SlotID, b.StartsAt, b.EndsAt}];
      seats += std::max<std::int64_t>(b.Seats, 1);
      n += 1;
    }
    return out;
  };
  const auto kept = [&](std::int64_t pageID, std::int64_t t) {
    std::map<std::tuple<std::string, std::string, std::int64_t, std::int64_t>,
             std::pair<std::int64_t, std::int64_t>>
        out;
    for (const store::BookedDate& d : st->BookedDates(pageID, t)) {
      // The insertion must succeed, which proves that the store returns one row per date and not
      // several partial sums.
      EXPECT_TRUE(out.emplace(std::tuple{d.TypeID, d.SlotID, d.StartsAt, d.EndsAt},
                              std::pair{d.Seats, d.Count})
                      .second);
    }
    return out;
  };
  const auto agree = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const std::int64_t pageID : {p.ID, other.ID}) {
      // Time 0 includes dates of any age, and the current time leaves out those already over, so
      // both the sums and the filter on the end are compared.
      for (const std::int64_t t : {std::int64_t{0}, clock.load()}) {
        EXPECT_EQ(kept(pageID, t), summed(pageID, t));
      }
    }
  };

  store::Booking a = book(p, "a_x", "t_1", 2, "a@example.com");
  store::Booking b = book(p, "a_x", "t_1", 1, "b@example.com");
  store::Booking c = book(p, "a_x", "t_2", 3, "c@example.com");
  book(other, "a_x", "t_1", 1, "a@example.com");
  agree("booked");
  EXPECT_EQ(kept(p.ID, 0).size(), 2u);

  // Moved to another date, and back onto a date that has others.
  const store::Booking t3 = book(p, "a_x", "t_3", 1, "d@example.com");
  b.SlotID = t3.SlotID;
  b.Date = t3.Date;
  b.StartsAt = t3.StartsAt;
  b.EndsAt = t3.EndsAt;
  st->MoveBooking(b);
  agree("moved away");
  // Remembered before the move overwrites it. This was the only booking on that date, and its sum
  // has to disappear rather than stay behind with zero seats.
  const std::int64_t t2 = c.StartsAt;
  c.SlotID = a.SlotID;
  c.Date = a.Date;
  c.StartsAt = a.StartsAt;
  c.EndsAt = a.EndsAt;
  st->MoveBooking(c);
  agree("moved onto another's date");
  EXPECT_EQ(kept(p.ID, 0).count({"a_x", "t_2", t2, t2 + 3600}), 0u);

  // Cancelled, a cancelled row written as such, seats of 0 counted as one,
  // then deleted and the page itself deleted.
  st->CancelBooking(a, "ill", "visitor");
  agree("cancelled");
  // A copy of a booked row with the ID cleared becomes a new row that is cancelled from the start.
  // It must not add to the sums, although it is inserted like any other booking.
  store::Booking gone = t3;
  gone.ID.clear();
  gone.Status = "cancelled";
  st->CreateBooking(gone);
  agree("written cancelled");
  st->exec("UPDATE bookings SET seats = 0 WHERE id = ?", t3.ID);
  agree("seats 0");
  st->exec("UPDATE bookings SET seats = 4 WHERE id = ?", t3.ID);
  agree("seats changed");
  // The first of these bookings still counts on the third date, and the second was cancelled
  // before. Deleting the cancelled one must not take its seats off a second time.
  st->DeleteBooking(p.ID, b.ID);
  st->DeleteBooking(p.ID, a.ID);
  agree("deleted");
  // The remaining booking of the first date was moved there and ends at this moment. A date that
  // ends exactly now no longer counts, while the one on 22 January still does.
  clock.store(c.EndsAt);
  agree("the first date over");
  st->DeleteBookingPage(p.ID);
  EXPECT_TRUE(kept(p.ID, 0).empty());
  EXPECT_EQ(kept(other.ID, 0).size(), 1u);
  EXPECT_EQ(
      st->queryValue<std::int64_t>("SELECT COUNT(*) FROM booking_sums WHERE page_id = ?", p.ID), 0);
}

// An address books a date once, whatever case its letters are written in,
// also where folding maps a letter beyond ASCII onto an ASCII one.
TEST_F(BookingTest, OneAddressPerDateInAnyCase) {
  store::BookingPage p =
      page(R"({"types":[{"id":"a_x","name":"X","capacity":20,"slots":[)"
           R"({"id":"t_1","date":"2027-01-20","start":"10:00","end":"11:00"},)"
           R"({"id":"t_2","date":"2027-01-21","start":"10:00","end":"11:00"}]}]})");
  // Bookings on the date that do not hold any of the addresses below.
  for (int i = 0; i < 5; ++i) book(p, "a_x", "t_1", 1, fmt::format("n{}@example.com", i));
  // The same address on another date, which must not stop it from booking the first one. The
  // capacity of 20 leaves enough room that a refusal can come only from the address.
  book(p, "a_x", "t_2", 1, "ann@example.com");
  store::Booking cancelled = book(p, "a_x", "t_1", 1, "cat@example.com");
  st->CancelBooking(cancelled, "", "visitor");
  struct Case {
    std::string booked;  // on t_1; empty for none
    std::string wished;
    bool taken;
  };
  // The Kelvin sign folds to an ordinary k and is tried on both sides, since either the stored or
  // the wished address may contain it. Folding changes only the case, so an accented letter still
  // differs from the plain one.
  const std::vector<Case> cases{
      {"ann@example.com", "ann@example.com", true},
      {"ann@example.com", "ANN@Example.COM", true},
      {"ann@example.com", "anne@example.com", false},
      {"", "cat@example.com", false},                     // only a cancelled booking has it
      {"kim@example.com", "\u212Aim@example.com", true},  // Kelvin sign wished
      {"\u212Aim@example.com", "KIM@example.com", true},  // Kelvin sign booked
      {"\u00e9mile@example.com", "\u00c9MILE@example.com", true},
      {"\u00e9mile@example.com", "emile@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.booked + " / " + c.wished);
    std::string id;
    if (!c.booked.empty()) id = book(p, "a_x", "t_1", 1, c.booked).ID;
    EXPECT_EQ(srv->pickSlot(p, "a_x", "t_1", wish(c.wished, 1), "", false).code,
              c.taken ? "booking.alreadyBooked" : "");
    // Leaving out the booking of that address, as its move does, frees it.
    if (!id.empty()) {
      EXPECT_EQ(srv->pickSlot(p, "a_x", "t_1", wish(c.wished, 1), id, false).code, "");
      // Removes the booking again, so the next case starts from the same bookings and may use the
      // same address.
      st->DeleteBooking(p.ID, id);
    }
  }
}

// A page's options are kept between offers only while its texts and zone
// stay the same.
TEST_F(BookingTest, OfferFollowsChangedOptionsAndZone) {
  store::BookingPage p =
      page(R"({"types":[{"id":"a_x","name":"X","capacity":2,"slots":[)"
           R"({"id":"t_1","date":"2027-01-20","start":"10:00","end":"11:00"}]}]})");
  // This first offer makes the server read the options once. Without it, the later checks could
  // not show that something kept from before is replaced.
  const auto first = offer(p, "a_x", false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at("t_1").From, slotSpan("UTC", dateOf("2027-01-20", "10:00")).first);

  store::BookingPage changed = st->GetBookingPage(p.ID);
  apply(changed, R"({"types":[{"id":"a_x","name":"X","capacity":2,"slots":[)"
                 R"({"id":"t_1","date":"2027-01-20","start":"10:00","end":"11:00"},)"
                 R"({"id":"t_2","date":"2027-01-21","start":"09:00","end":"10:00"}]}]})");
  st->UpdateBookingPage(changed, 0);
  auto now = offer(p, "a_x", false);
  EXPECT_EQ(now.size(), 2u);

  changed = st->GetBookingPage(p.ID);
  changed.TimeZone = "Europe/Berlin";
  st->UpdateBookingPage(changed, 0);
  now = offer(p, "a_x", false);
  // In January Berlin is one hour ahead of UTC, so 10:00 there is an hour earlier than before. The
  // texts are the same as in the last save and only the zone differs.
  EXPECT_EQ(now.at("t_1").From, slotSpan("Europe/Berlin", dateOf("2027-01-20", "10:00")).first);

  changed = st->GetBookingPage(p.ID);
  // The horizon ends on 19 January, one day before the first date. With a notice of 0 nothing else
  // can empty the offer.
  changed.Settings.text = R"({"min_notice_hours":0,"horizon_days":4})";
  st->UpdateBookingPage(changed, 0);
  EXPECT_TRUE(offer(p, "a_x", false).empty());
}

// The visitors' offer is kept for a page while its options, settings, zone
// and bookings stay and the clock changes nothing in it. Kept or made again,
// it writes the bytes of the offer made afresh; it is made again after each
// change of what it was made from, and only then.
TEST_F(BookingTest, KeptVisitorOfferFollowsEveryChange) {
  // Now is Friday 2027-01-15 08:00 UTC; the page shows ten days ahead.
  const std::string options =
      R"([{"id":"a_a","name":"A","source":"availability","duration":30,"interval":30,)"
      R"("buffer_after":60},)"
      R"({"id":"a_b","name":"B","capacity":3,"show_remaining":true,"max_seats":3,"slots":[)"
      R"({"id":"t_1","date":"2027-01-16","start":"10:00","end":"11:00"},)"
      R"({"id":"t_2","date":"2027-01-20","start":"12:00","end":"13:00"},)"
      R"({"id":"t_far","date":"2027-01-27","start":"10:00","end":"11:00"}]}])";
  // Both arguments that vary time matter here: the notice is given by the caller and the horizon
  // is fixed at ten days. On Wednesday 10:00 to 11:30 holds three dates of half an hour. The
  // doubled braces are how fmt writes a single one.
  const auto settings = [](int notice) {
    return fmt::format(
        R"({{"min_notice_hours":{},"horizon_days":10,"availability":{{"hours":[[],[],)"
        R"([{{"start":"10:00","end":"11:30"}}],[],[],[],[]]}}}})",
        notice);
  };
  store::BookingPage p =
      page(R"({"types":)" + options + R"(,"settings":)" + settings(1) + "}", "kept");
  store::BookingPage other = page(R"({"types":)" + options + "}", "other");

  // The address of the written offer seen at the last look. It is only compared, never read
  // through, and null makes the first look count as made again.
  const void* last = nullptr;
  // Whether the offer was made again since the last look, once both the
  // offer and the one kept after it write the offer made afresh.
  const auto remade = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const store::BookingPage read = st->GetBookingPageByKey(p.Key);
    EXPECT_GE(read.BookingsChanged, 0);
    // The page is read by its key with the current change stamp of its bookings, and the offer is
    // asked for twice. Both answers must equal the one computed without anything kept, so an
    // outdated offer fails even in steps that ignore the returned value.
    const visitorOffer o = srv->publicOffer(read);
    const std::string fresh = json::encode(srv->bookingOfferWith(read, "", false));
    EXPECT_EQ(json::encode(o.types), fresh);
    EXPECT_EQ(json::encode(srv->publicOffer(read).types), fresh);
    // Equal bytes cannot tell a kept offer from one made again with the same content. The address
    // of the shared text can, so this is what decides the result.
    const void* written = o.types.at(0).Slots.written.get();
    EXPECT_NE(written, nullptr);
    const bool made = written != last;
    last = written;
    return made;
  };
  const auto at = [&](const char* date, const char* time) {
    return slotSpan("UTC", dateOf(date, time)).first;
  };

  EXPECT_TRUE(remade("first view"));
  EXPECT_FALSE(remade("nothing changed"));
  clock += 3600;
  EXPECT_FALSE(remade("an hour later"));
  book(other, "a_b", "t_2");
  EXPECT_FALSE(remade("a booking of another page"));

  // Every change of the bookings, through the store or straight in the file.
  store::Booking moved = book(p, "a_b", "t_1", 2, "x@example.com");
  EXPECT_TRUE(remade("booked"));
  // The booking ends at 10:30 and its buffer of 60 minutes holds the time until 11:30. That takes
  // the dates at 10:30 and 11:00 of the same option, while the fixed date at 12:00 stays free.
  const store::Booking blocking = book(p, "a_a", "g_202701201000");
  EXPECT_TRUE(remade("booked with a buffer"));
  moved.SlotID = "t_2";
  moved.Date = "2027-01-20";
  moved.StartsAt = at("2027-01-20", "12:00");
  moved.EndsAt = at("2027-01-20", "13:00");
  st->MoveBooking(moved);
  EXPECT_TRUE(remade("moved"));
  st->CancelBooking(moved, "", "visitor");
  EXPECT_TRUE(remade("cancelled"));
  const store::Booking again = book(p, "a_b", "t_2", 1, "y@example.com");
  EXPECT_TRUE(remade("booked again"));
  st->exec("UPDATE bookings SET seats = 3 WHERE id = ?", again.ID);
  EXPECT_TRUE(remade("places changed in the file"));
  st->DeleteBooking(p.ID, again.ID);
  EXPECT_TRUE(remade("deleted"));

  // Options, settings and zone saved.
  store::BookingPage saved = st->GetBookingPage(p.ID);
  apply(saved, R"({"types":)" +
                   std::regex_replace(options, std::regex(R"("capacity":3)"), R"("capacity":4)") +
                   "}");
  st->UpdateBookingPage(saved, 0);
  EXPECT_TRUE(remade("options saved"));
  saved = st->GetBookingPage(p.ID);
  // Sets the notice to 0 and leaves the options alone. From here on a date stays in the offer
  // until it starts, on which the times checked further down depend.
  apply(saved, R"({"settings":)" + settings(0) + "}");
  st->UpdateBookingPage(saved, 0);
  EXPECT_TRUE(remade("settings saved"));
  // The zone goes to Berlin and back, so the steps below can give their times in UTC. The return
  // has to make the offer again as well.
  for (const char* zone : {"Europe/Berlin", "UTC"}) {
    saved = st->GetBookingPage(p.ID);
    saved.TimeZone = zone;
    st->UpdateBookingPage(saved, 0);
    EXPECT_TRUE(remade(std::string("zone ") + zone));
  }

  // Time: a date leaves at its start, a new day brings its generated dates,
  // the horizon reaches a date, a booking's end frees the dates its buffer
  // held.
  clock = at("2027-01-16", "00:00");
  // The result is left unchecked because the jump passes several limits at once. The call sets the
  // comparison for the next step and still checks the content.
  remade("the day of a date");
  clock = at("2027-01-16", "10:00");
  // A date is offered up to and including the second in which it starts, and one second later it
  // is gone.
  EXPECT_FALSE(remade("a date starts"));
  clock += 1;
  EXPECT_TRUE(remade("a date has begun"));
  clock = at("2027-01-17", "00:00") - 1;
  EXPECT_FALSE(remade("the day ends"));
  clock += 1;
  // With 17 January as today, ten days ahead reach 27 January, which is a Wednesday with opening
  // hours.
  EXPECT_TRUE(remade("a new day"));
  clock = at("2027-01-17", "10:00") - 1;
  EXPECT_FALSE(remade("the horizon nears a date"));
  clock += 1;
  // The fixed date on 27 January starts at 10:00, exactly ten days from this second. It is offered
  // once the distance equals the horizon, not a day earlier or later.
  EXPECT_TRUE(remade("the horizon reaches a date"));
  clock = blocking.EndsAt - 1;
  // At one second before the end the booking is still active, and its buffer holds the next date
  // at 10:30.
  EXPECT_FALSE(offer(p, "a_a", false).at("g_202701201030").Available);
  remade("the booking ends");
  clock = blocking.EndsAt;
  EXPECT_TRUE(remade("the booking has ended"));
  // Once the booking is over it no longer counts, and its buffer goes with it although that would
  // have run until 11:30. The date at 10:30 starts at this very second and is therefore still
  // offered.
  EXPECT_TRUE(offer(p, "a_a", false).at("g_202701201030").Available);
}

}  // namespace
}  // namespace velmora::server
