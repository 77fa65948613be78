// Date records, the scheduling counts of bookings, the booking page beacon,
// the read-only view of booking pages, and the workflow check of date
// findings and booking pages, on a real `Server` with a fake clock.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "apierr/error.hpp"
#include "auth_fixture.hpp"
#include "json/decode.hpp"
#include "server/booking/booking.hpp"
#include "server/polls/polls.hpp"
#include "server/polls/sched.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using testing::Answer;
using testing::ServerFixture;

// The code and parameters of what `cleanSlots` refuses, or "" when it passes.
std::pair<std::string, object> refusal(std::string_view raw) {
  // An exception of another type isn't caught here, so it fails the calling test instead of
  // passing for a refusal. Params is optional, and a refusal without it yields an empty object.
  try {
    cleanSlots(raw);
  } catch (const apierr::Error& e) {
    return {e.Code, e.Params.value_or(object{})};
  }
  return {"", {}};
}

// Builds a JSON list of n dates, `first` plus n - 1 generated ones. The hour comes from i % 10 and
// the minute from i / 10, so no two generated dates are equal: i = 1 gives 11:10, i = 10 gives
// 10:11, i = 200 gives 10:30. Both parts stay two digits long, so the duplicate and time checks
// don't trip over the filler.
std::string slotsOf(int n, const std::string& first) {
  std::string out = "[" + first;
  for (int i = 1; i < n; ++i)
    out += R"(,{"date":"2026-12-01","start":")" + std::to_string(10 + i % 10) + ":" +
           std::to_string(10 + i / 10) + "\"}";
  return out + "]";
}

TEST(CleanSlots, Refusals) {
  struct Case {
    const char* name;
    // A std::string and not a pointer, because some inputs are joined at run time to reach a given
    // length.
    std::string in;
    const char* code;
  };
  // Each input breaks one rule, so the code shows which check fired. The length of a date is the
  // difference between its days: 2026-12-01 to 2027-01-02 is 32 and refused, while 2027-01-01
  // makes 31 and passes in NormalForm. A date over several days needs both times or neither, and
  // the two halves fail with different codes. An end of 00:00 after a 23:00 start is refused here
  // because no end_date puts it on the next day.
  const Case cases[] = {
      {"not a list", R"({"date":"2026-12-01"})", "poll.slotsInvalid"},
      {"member of the wrong type", R"([{"date":20261201}])", "poll.slotsInvalid"},
      {"id too long", R"([{"id":"t_)" + std::string(25, 'a') + R"(","date":"2026-12-01"}])",
       "poll.slotsInvalid"},
      {"id with capitals", R"([{"id":"t_Abc","date":"2026-12-01"}])", "poll.slotsInvalid"},
      {"same id twice", R"([{"id":"t_a","date":"2026-12-01"},{"id":"t_a","date":"2026-12-02"}])",
       "poll.slotsInvalid"},
      {"series too long",
       R"([{"id":"t_a","date":"2026-12-01","series":"s_)" + std::string(21, 'b') + R"("}])",
       "poll.slotsInvalid"},
      {"day not in the month", R"([{"date":"2026-02-30"}])", "poll.slotDateInvalid"},
      {"hour 24", R"([{"date":"2026-12-01","start":"24:00"}])", "poll.slotTimeInvalid"},
      {"one-digit hour", R"([{"date":"2026-12-01","start":"7:00"}])", "poll.slotTimeInvalid"},
      {"end before first day", R"([{"date":"2026-12-05","end_date":"2026-12-04"}])",
       "poll.slotEndDateInvalid"},
      {"32 days", R"([{"date":"2026-12-01","end_date":"2027-01-02"}])", "poll.slotTooLong"},
      {"several days, start only",
       R"([{"date":"2026-12-01","end_date":"2026-12-02","start":"18:00"}])", "poll.slotEndMissing"},
      {"several days, end only", R"([{"date":"2026-12-01","end_date":"2026-12-02","end":"04:00"}])",
       "poll.slotEndInvalid"},
      {"end at midnight of one day", R"([{"date":"2026-12-01","start":"23:00","end":"00:00"}])",
       "poll.slotEndInvalid"},
      {"only the ids differ",
       R"([{"id":"t_a","date":"2026-12-01","start":"19:00"},{"id":"t_b","date":"2026-12-01","start":"19:00"}])",
       "poll.slotDuplicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.in).first, c.code);
  }

  // 201 dates are refused before any is looked at, a bad first one too.
  const auto many = refusal(slotsOf(201, R"({"date":"2026-02-30"})"));
  // The first date, 30 February, would give poll.slotDateInvalid if it were checked, so this code
  // proves that the count is tested first.
  EXPECT_EQ(many.first, "poll.tooManySlots");
  EXPECT_EQ(many.second.at("max"), 200);
  // Exactly 200 is still allowed. The first date lies on another day than the filler, so it can't
  // count as a duplicate.
  EXPECT_EQ(refusal(slotsOf(200, R"({"date":"2026-12-02"})")).first, "");

  // The parameters carry the offending id as it was sent, capitals included.
  EXPECT_EQ(refusal(R"([{"id":"t_ABC","date":"2026-12-01"}])").second.at("id"), "t_ABC");
  const auto series =
      refusal(R"([{"id":"t_a","date":"2026-12-01","series":"s_)" + std::string(21, 'b') + "\"}]");
  // A bad series is reported by the id of its date, not by the series itself.
  EXPECT_EQ(series.second.at("id"), "t_a");
  EXPECT_EQ(refusal(R"([{"date":"2026-12-01","end_date":"2027-01-02"}])").second.at("max"), 31);
}

// Compares the exact text that cleanSlots returns, so the order of the keys and the left-out
// fields are part of what is checked.
TEST(CleanSlots, NormalForm) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Missing input, null and an empty list all become "[]". An end_date equal to the date, an empty
  // start and the unknown key x are dropped. In the sorting case t_a comes first because it has no
  // start; t_c and t_d share day and start and are ordered by their ends. t_b follows them
  // although it ends at 09:00, since its later last day is compared before the end. The ids run
  // against the expected order in places, so sorting by id would fail.
  const Case cases[] = {
      {"empty", "", "[]"},
      {"null", "null", "[]"},
      {"empty list", "[]", "[]"},
      {"end_date on the same day goes",
       R"([{"id":"t_a","date":"2026-12-01","end_date":"2026-12-01","start":"","x":1}])",
       R"([{"id":"t_a","date":"2026-12-01"}])"},
      {"past midnight with a last day",
       R"([{"id":"t_a","date":"2026-12-01","start":"23:00","end":"00:00","end_date":"2026-12-02"}])",
       R"([{"id":"t_a","date":"2026-12-01","start":"23:00","end":"00:00","end_date":"2026-12-02"}])"},
      {"31 days", R"([{"id":"t_a","date":"2026-12-01","end_date":"2027-01-01"}])",
       R"([{"id":"t_a","date":"2026-12-01","end_date":"2027-01-01"}])"},
      {"sorted by day, start, last day, end",
       R"([{"id":"t_e","date":"2026-12-02"},{"id":"t_d","date":"2026-12-01","start":"10:00","end":"12:00"},)"
       R"({"id":"t_c","date":"2026-12-01","start":"10:00","end":"11:00"},)"
       R"({"id":"t_b","date":"2026-12-01","start":"10:00","end":"09:00","end_date":"2026-12-03"},)"
       R"({"id":"t_a","date":"2026-12-01"}])",
       R"([{"id":"t_a","date":"2026-12-01"},{"id":"t_c","date":"2026-12-01","start":"10:00","end":"11:00"},)"
       R"({"id":"t_d","date":"2026-12-01","start":"10:00","end":"12:00"},)"
       R"({"id":"t_b","date":"2026-12-01","start":"10:00","end":"09:00","end_date":"2026-12-03"},)"
       R"({"id":"t_e","date":"2026-12-02"}])"},
      {"a cancelled date keeps its mark, its reason cut",
       R"([{"id":"t_a","date":"2026-12-01","series":"s_x","cancelled":{"at":5,"reason":")" +
           std::string(501, 'r') + R"(","by":"ann"}}])",
       R"([{"id":"t_a","date":"2026-12-01","series":"s_x","cancelled":{"at":5,"reason":")" +
           std::string(500, 'r') + R"(","by":"ann"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanSlots(c.in), c.want);
  }
  // Code points, not bytes, are cut.
  const std::string umlauts =
      cleanSlots(R"([{"id":"t_a","date":"2026-12-01","cancelled":{"at":1,"reason":")" + [] {
        // 501 two-byte characters make 1002 bytes. A cut at 500 bytes would leave 250 of them, a
        // cut at 500 code points leaves 500.
        std::string s;
        for (int i = 0; i < 501; ++i) s += "\xc3\xa4";
        return s;
      }() + "\"}}]");
  std::size_t count = 0;
  // Steps by two bytes, the length of one character, so each is counted once.
  for (std::size_t at = umlauts.find("\xc3\xa4"); at != std::string::npos;
       at = umlauts.find("\xc3\xa4", at + 2)) {
    ++count;
  }
  EXPECT_EQ(count, 500u);
}

// The first half covers a date sent without an id, the second the lookup of a date in the text
// stored with a poll.
TEST(CleanSlots, DrawsMissingIdsAndFindsStoredDates) {
  const std::string out = cleanSlots(R"([{"date":"2026-12-01"}])");
  std::vector<pollSlot> slots;
  json::decode(out, slots);
  // Stops the test here on an empty list, before slots[0] is read.
  ASSERT_EQ(slots.size(), 1u);
  // The prefix "t_" and ten drawn characters, which are checked from position 2 on against the
  // lowercase base32 alphabet.
  ASSERT_EQ(slots[0].ID.size(), 12u);
  EXPECT_TRUE(slots[0].ID.starts_with("t_"));
  EXPECT_EQ(slots[0].ID.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 2),
            std::string::npos);

  store::Poll p;
  // Set directly, without cleanSlots, so the lookup works on text as it would be read from the
  // table.
  p.Slots.text =
      R"([{"id":"t_a","date":"2026-12-01"},{"id":"t_b","date":"2026-12-02","start":"19:00"}])";
  const auto b = slotByID(p, "t_b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Start, "19:00");
  EXPECT_FALSE(slotByID(p, "t_c"));
  // An empty id finds no date, just like an unknown one.
  EXPECT_FALSE(slotByID(p, ""));
  // Broken stored text counts as having no dates; the lookup doesn't throw.
  p.Slots.text = "{";
  EXPECT_FALSE(slotByID(p, "t_a"));
}

// The readers supply defaults for what is unset: "names" and 90 days. A retention of 0 is a value
// of its own and must not fall back to 90, while an unknown visibility does fall back to "names".
// Encoding leaves unset fields out, but writes maybe even when it is false.
TEST(PollSettings, Readers) {
  pollSettings s;
  EXPECT_EQ(s.visibility(), "names");
  EXPECT_EQ(s.retention(), 90);
  json::decode(R"({"visibility":"sums","retention_days":0})", s);
  EXPECT_EQ(s.visibility(), "sums");
  EXPECT_EQ(s.retention(), 0);
  s.Visibility = "everyone";
  EXPECT_EQ(s.visibility(), "names");
  EXPECT_EQ(json::encode(pollSettings{}), R"({"maybe":false})");
}

TEST(LeadBucket, Table) {
  constexpr std::int64_t now = 1'800'000'000;
  constexpr std::int64_t hour = 3600;
  struct Case {
    std::int64_t in;
    const char* want;
  };
  // Whole days count, rounded down, and a start in the past falls into "0". 7 days and 23 hours
  // are still 7 days and so "4-7"; one hour more makes 8 and "8-14". The cases sit on both sides
  // of such edges.
  const Case cases[] = {
      {-48 * hour, "0"},       {23 * hour, "0"},          {24 * hour, "1"},
      {47 * hour, "1"},        {48 * hour, "2-3"},        {(7 * 24 + 23) * hour, "4-7"},
      {8 * 24 * hour, "8-14"}, {30 * 24 * hour, "15-30"}, {31 * 24 * hour, "31+"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(leadBucket(now + c.in, now), c.want);
  }
}

class SchedTest : public ServerFixture {
 protected:
  // A booking page written straight into its table, with options a_1 and a_2.
  std::int64_t page(const std::string& key, const std::string& zone = "UTC",
                    const std::string& settings = "{}") {
    // created_at takes the clock as it is, updated_at the same time multiplied by 1000. Tests that
    // depend on the order of pages must move the clock between two calls.
    return st
        ->exec(
            "INSERT INTO booking_pages (key, name, timezone, types, settings, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            key, "Page " + key, zone,
            R"([{"id":"a_1","name":"Call","source":"fixed","capacity":2,"slots":[]},)"
            R"({"id":"a_2","name":"Visit","source":"fixed","capacity":0,"slots":[]}])",
            settings, clock.load(), clock.load() * 1000)
        .lastInsertId;
  }

  // Every counter of the page, "device|site|event|target" → n.
  std::map<std::string, std::int64_t> counters(std::int64_t pageID) {
    st->SchedRows(store::SchedFilter{});  // waits for the counts made before
    std::map<std::string, std::int64_t> out;
    for (const auto& r : st->query("SELECT device, site, event, target, n FROM sched_stats "
                                   "WHERE kind = 'booking' AND ref_id = ?",
                                   pageID)) {
      // The target may hold more parts split by "|", so a key can have more than four: in
      // "mobile|example.com|when|a_1|0|9" the target is "a_1|0|9".
      out[r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" + r.get<std::string>(2) + "|" +
          r.get<std::string>(3)] = r.get<std::int64_t>(4);
    }
    return out;
  }

  // Posts to the public endpoint without a session, passing the request straight to the server's
  // handler. The JSON goes out as text/plain, a type that browsers send to other origins without a
  // preflight. The address matters because the limit on beacons is kept per address and page.
  http::Recorded beacon(const std::string& key, const std::string& body,
                        const std::string& ip = "203.0.113.7") {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/booking-pages/" + key + "/event";
    c.headers = {{"Content-Type", "text/plain"}};
    c.body = body;
    c.remoteIP = ip;
    return http::dispatchInProcess(
        [this](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
  }
};

TEST_F(SchedTest, CountBookingCountsWhoPlacesWhenAndLead) {
  const std::int64_t id = page("nz", "Pacific/Auckland");
  const store::BookingPage p = st->GetBookingPage(id);
  store::Booking b;
  b.TypeID = "a_1";
  b.Start = "09:30";
  b.StartsAt = 1800131400;  // Sunday 09:30 in Auckland, still Saturday in UTC
  b.Seats = 3;
  srv->countBooking(p, b, false, "mobile", "Example.com", "", "");
  // One booking adds 1 to booked but its 3 seats to seats. The "when" target holds weekday 0 for
  // Sunday and hour 9, both in the page's zone; in UTC it would be Saturday at 20. The host is
  // stored in lower case, and lead 1 means 24 to under 48 hours ahead.
  EXPECT_EQ(counters(id), (std::map<std::string, std::int64_t>{
                              {"mobile|example.com|booked|a_1", 1},
                              {"mobile|example.com|seats|a_1", 3},
                              {"mobile|example.com|when|a_1|0|9", 1},
                              {"mobile|example.com|lead|a_1|1", 1},
                          }));

  // An administrator's all-day booking in the past: no dimensions, no hour.
  st->DeleteSchedStats("booking", id);
  store::Booking admin;
  admin.TypeID = "a_2";
  admin.StartsAt = clock.load() - 86400;
  // The `true` makes the booking count as "admin" instead of "booked". Seats isn't set and still
  // counts as 1, and the empty Start leaves out the "when" counter.
  srv->countBooking(p, admin, true, "", "", "", "");
  EXPECT_EQ(counters(id), (std::map<std::string, std::int64_t>{
                              {"||admin|a_2", 1},
                              {"||seats|a_2", 1},
                              {"||lead|a_2|0", 1},
                          }));
}

TEST_F(SchedTest, BeaconAnswers204AndCountsOnlyFunnelStepsOfItsOwnOptions) {
  const std::int64_t id = page("consult");
  const std::int64_t other = page("other");
  // a_9 now exists, but on the other page, so the refusal below tests ownership and not merely an
  // unknown id.
  st->exec("UPDATE booking_pages SET types = ? WHERE id = ?",
           R"([{"id":"a_9","name":"Other","source":"fixed","capacity":1,"slots":[]}])", other);

  const auto ok = beacon("consult", R"({"e":"slot","id":"a_1","ctx":{"d":"tablet"}})");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Origin"), "*");
  // The device comes from ctx.d; no site was sent, so that part stays empty.
  EXPECT_EQ(counters(id), (std::map<std::string, std::int64_t>{{"tablet||slot|a_1", 1}}));

  struct Case {
    const char* name;
    const char* key;
    const char* body;
  };
  const Case refused[] = {
      {"booked is no beacon event", "consult", R"({"e":"booked","id":"a_1"})"},
      {"option of another page", "consult", R"({"e":"type","id":"a_9"})"},
      {"broken body", "consult", R"({"e":"type","id":)"},
      {"unknown page key", "nope", R"({"e":"type","id":"a_1"})"},
  };
  // A refused beacon gets the same status and header as a counted one, so the difference shows in
  // the counters alone.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto a = beacon(c.key, c.body);
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(counters(id).size(), 1u);
  EXPECT_TRUE(counters(other).empty());

  // 600 beacons per address and page in 10 minutes (30 × the default 20):
  // four of this address for "consult" so far.
  for (int i = 4; i < 600; ++i) beacon("consult", R"({"e":"booked","id":"a_1"})");
  // Number 601, a valid event that would be counted if the limit let it through.
  beacon("consult", R"({"e":"type","id":"a_1"})");
  EXPECT_EQ(counters(id).count("||type|a_1"), 0u);
  beacon("consult", R"({"e":"type","id":"a_1"})", "203.0.113.8");
  // Another address has its own allowance. The count of 1 also shows that the dropped beacon
  // wasn't added late.
  EXPECT_EQ(counters(id)["||type|a_1"], 1);
}

TEST_F(SchedTest, AdminBookingsMarkFullDatesFilterAndKnowTheirDeletion) {
  const std::int64_t id = page("list", "Europe/Berlin", R"({"retention_days":90})");
  // Takes the end and puts the start one hour before it. The date is fixed, also for b_past, whose
  // times lie elsewhere; an empty start stands for an all-day booking.
  auto add = [&](std::string bid, std::string type, std::string slot, std::string start,
                 std::int64_t endsAt, std::string status) {
    st->exec(
        "INSERT INTO bookings (id, page_id, type_id, slot_id, date, start_time, starts_at, "
        "ends_at, status, name, email, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, '2027-03-01', ?, ?, ?, ?, 'N', 'n@example.com', 0, 0)",
        bid, id, type, slot, start, endsAt - 3600, endsAt, status);
  };
  const std::int64_t marchFirst10 = 1803891600;  // 2027-03-01 10:00 in Berlin
  add("b_past", "a_1", "t_1", "09:00", clock.load() - 10, "booked");
  add("b_next", "a_1", "t_1", "09:00", marchFirst10, "booked");
  // The ends from here on are a second apart, so no two bookings tie on their times.
  add("b_gone", "a_1", "t_2", "", marchFirst10 + 1, "cancelled");
  add("b_lone", "a_1", "t_2", "", marchFirst10 + 2, "booked");
  add("b_old", "a_7", "t_3", "10:00", marchFirst10 + 3, "booked");

  const store::BookingPage p = st->GetBookingPage(id);
  EXPECT_EQ(p.Bookings, 3);  // booked and not ended
  const auto all = srv->adminBookings(p);
  ASSERT_EQ(all.size(), 5u);
  std::map<std::string, const adminBooking*> by;
  // The pointers lead into `all`, which must stay unchanged while `by` is in use.
  for (const auto& a : all) by[a.booking.ID] = &a;
  // Option a_1 has 2 places. b_past and b_next take both on t_1, while on t_2 b_lone is the one
  // booking left that holds a place.
  EXPECT_TRUE(by["b_past"]->Full);  // past bookings fill their date too
  EXPECT_TRUE(by["b_next"]->Full);
  EXPECT_FALSE(by["b_lone"]->Full);  // the cancelled one frees its place
  EXPECT_EQ(by["b_next"]->TypeName, "Call");
  // The page has no option a_7, so the booking stays in the list without a name and its date isn't
  // full.
  EXPECT_EQ(by["b_old"]->TypeName, "");
  EXPECT_FALSE(by["b_old"]->Full);
  // Counted from the end of the booking in calendar days of the page's zone: 90 days after 1 March
  // is 30 May, at the same local hour. Summer time starts in between, so the result is one hour
  // less than 90 × 86400 seconds after the end.
  EXPECT_EQ(by["b_next"]->DeleteAt, 1811664000);  // 2027-05-30 10:00 in Berlin

  auto ids = [&](const std::string& query) {
    http::Request r;
    r.setTarget("/x?" + query);
    std::string out;
    for (const auto& a : filterBookings(all, r, clock.load())) out += a.booking.ID + " ";
    return out;
  };
  EXPECT_EQ(ids(""), "b_past b_next b_gone b_lone b_old ");
  // "allday" matches the bookings with an empty start time.
  EXPECT_EQ(ids("time=allday"), "b_gone b_lone ");
  EXPECT_EQ(ids("time=09:00&upcoming=1"), "b_next ");
  // upcoming=1 leaves out b_past, which has ended, but keeps the cancelled b_gone. full=0 removes
  // b_next and type=a_1 removes b_old.
  EXPECT_EQ(ids("full=0&upcoming=1&type=a_1"), "b_gone b_lone ");
  EXPECT_EQ(ids("date=2027-03-02"), "");

  EXPECT_EQ(bookingTypeOf(p, "a_2")->Name, "Visit");
  EXPECT_FALSE(bookingTypeOf(p, "a_7"));
  // A retention of 0 days gives DeleteAt 0, not the end of the booking. The page is read again so
  // that the new settings apply.
  st->exec("UPDATE booking_pages SET settings = '{\"retention_days\":0}' WHERE id = ?", id);
  EXPECT_EQ(srv->adminBookings(st->GetBookingPage(id))[1].DeleteAt, 0);
}

TEST_F(SchedTest, PagesUsingAThemeInListOrder) {
  page("a", "UTC", R"({"theme":4})");
  page("b", "UTC", R"({"theme":5})");
  // Gives page c later stamps than page a; the expected list puts the later page first.
  clock += 10;
  page("c", "UTC", R"({"theme":4})");
  EXPECT_EQ(srv->bookingPagesUsingTheme(4), (std::vector<std::string>{"Page c", "Page a"}));
  EXPECT_TRUE(srv->bookingPagesUsingTheme(6).empty());
}

class FlowRefTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
  }
  // Saves a workflow of a single node with one config entry. The graph is serialized by itself and
  // then placed in the body as a string, so it is JSON within JSON.
  Answer save(const std::string& type, const std::string& key, const std::string& value) {
    const object node{{"id", "s"}, {"type", type}, {"config", object{{key, value}}}};
    const object graph{{"nodes", boost::json::array{node}}, {"wires", boost::json::array{}}};
    const std::string body =
        boost::json::serialize(object{{"name", "F"}, {"flow", boost::json::serialize(graph)}});
    return call("POST", "/api/v1/flows", body, browser(admin));
  }
  std::string admin;
};

TEST_F(FlowRefTest, StartNodesNameStoredDateFindingsAndBookingPages) {
  store::Poll p;
  p.Name = "Dinner";
  p.TimeZone = "UTC";
  st->CreatePoll(p);
  const std::int64_t pageID = st->exec(
                                    "INSERT INTO booking_pages (key, name, created_at, updated_at) "
                                    "VALUES ('k', 'K', 0, 0)")
                                  .lastInsertId;

  // The references are numbers written as text, and a save succeeds when the row they name exists.
  EXPECT_EQ(save("poll-vote", "poll", std::to_string(p.ID)).status, 201);
  EXPECT_EQ(save("booking-created", "page", std::to_string(pageID)).status, 201);
  struct Case {
    const char* type;
    const char* key;
    const char* value;
    const char* code;
  };
  // A number without a row and a text that is no number get the same code, and booking pages have
  // a code of their own.
  const Case cases[] = {
      {"poll-vote", "poll", "99", "flow.pollUnknown"},
      {"poll-fixed", "poll", "one", "flow.pollUnknown"},
      {"booking-moved", "page", "99", "flow.bookingPageUnknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Answer a = save(c.type, c.key, c.value);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), c.code);
  }
}

}  // namespace
}  // namespace velmora::server
