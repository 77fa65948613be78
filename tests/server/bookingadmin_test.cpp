// The administration of booking pages through the whole front with a fake
// clock: creating with its defaults and keys, the change stamp, the lookups of
// a path, the booking list's filters and deletion dates, deleting pages with
// all that hangs on them, retention, the booking lock against a page save,
// and the request limit and token of the public booking road.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/inprocess.hpp"
#include "json/writer.hpp"
#include "server/booking/booking.hpp"
#include "store/store.hpp"
#include "util/log_capture.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using testing::Answer;
using testing::ServerFixture;

// Fixture for the booking administration. Requests run through the front with the token made in
// SetUp, while add and form write straight to the store to set up states quickly. Time comes from
// the fake clock, so tests move it instead of waiting.
class BookingAdminTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    setup();
    // The token's name matters: changes made with it are attributed to it by name, and the tests
    // below compare that text.
    ci = st->CreateAPIToken("ci", true, "", 0).secret;
  }

  Answer as(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, "/api/v1/booking-pages" + path, body, bearer(ci));
  }

  // A new page from a body; the created page.
  object create(const std::string& body) {
    const auto a = as("POST", "", body);
    EXPECT_EQ(a.status, 201) << a.body;
    // After a failed creation the caller gets an empty object, so its next at() throws and ends
    // the test instead of working on a page that does not exist.
    return a.json.is_object() ? a.json.as_object() : object{};
  }

  // A booking stored as it is, starting an hour before it ends.
  store::Booking add(std::int64_t page, const std::string& slot, const std::string& date,
                     const std::string& start, std::int64_t endsAt,
                     const std::string& status = "booked") {
    // Goes past the slot and capacity checks of the public road, so the page need not have the
    // slot or even the type. Date and start are plain text beside the two time stamps, and nothing
    // here makes them agree; the caller chooses both.
    store::Booking b;
    b.PageID = page;
    b.TypeID = "a_x";
    b.SlotID = slot;
    b.Date = date;
    b.Start = start;
    b.StartsAt = endsAt - 3600;
    b.EndsAt = endsAt;
    b.Name = "Ann Example";
    b.Email = "ann@example.com";
    b.Status = status;
    // The booking has its id after this call, which is why the returned copy can be compared with
    // the ids in an answer.
    st->CreateBooking(b);
    // Bookings of one date keep the order in which they were made.
    clock += 1;
    return b;
  }

  // A published form with the usage poll, which bookingForm accepts. The counter gives each one a
  // key of its own, f1, f2 and so on, and the draft's stamp from the creation is handed to the
  // publishing step.
  std::int64_t form() {
    forms::Definition d = forms::NewIn("en");
    d.Settings.Usage = "poll";
    const std::string def = json::encode(d);
    const store::Form f = st->CreateForm("f" + std::to_string(++made), "F", def, "ann");
    st->PublishForm(f.ID, def, f.DraftUpdatedAt, "ann");
    return f.ID;
  }

  std::string ci;
  int made = 0;
};

std::string idPath(const object& page) { return "/" + std::to_string(page.at("id").as_int64()); }

TEST_F(BookingAdminTest, CreateTakesTheDefaultsAndAFreeKey) {
  const auto made = as("POST", "", R"({"name":"Erstgespräch & Beratung"})");
  ASSERT_EQ(made.status, 201) << made.body;
  // The settings exactly, in this order.
  EXPECT_NE(
      made.body.find(R"("settings":{"min_notice_hours":24,"horizon_days":56,"retention_days":90})"),
      std::string::npos)
      << made.body;
  const object& first = made.json.as_object();
  // The key is made from the name: ä becomes ae, and the run of spaces and the ampersand shrinks
  // to one hyphen. A second page of the same name gets the suffix -2, and a name with nothing
  // usable in it falls back to form.
  EXPECT_EQ(first.at("key"), "erstgespraech-beratung");
  EXPECT_EQ(first.at("timezone"), "UTC");
  EXPECT_EQ(first.at("lang"), "en");
  EXPECT_EQ(first.at("types"), boost::json::array());
  EXPECT_EQ(first.at("feed_token"), "");
  EXPECT_EQ(first.at("bookings"), 0);
  EXPECT_EQ(first.at("updated_by"), "Token \u201Eci\u201C");
  EXPECT_EQ(create(R"({"name":"Erstgespräch & Beratung"})").at("key"), "erstgespraech-beratung-2");
  EXPECT_EQ(create(R"({"name":"?!& …"})").at("key"), "form");

  // A missing name and one of blanks alone get the same refusal. The count after the loop shows
  // that neither attempt left a page behind: three were created before it.
  for (const char* body : {"{}", R"({"name":"  "})"}) {
    const auto a = as("POST", "", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.code(), "form.nameRequired") << body;
  }
  EXPECT_EQ(as("GET", "").json.as_array().size(), 3u);
}

TEST_F(BookingAdminTest, StaleBaseIsAConflictAndKeysStayUnique) {
  const object page = create(R"({"name":"A"})");
  create(R"({"name":"B","key":"taken"})");
  const std::int64_t stored = page.at("updated_at").as_int64();

  // A base one second older than the stored stamp stands for an editor who loaded the page before
  // someone else saved. The answer carries the current stamp, and the name read back shows that
  // nothing was written.
  const auto stale = as("PUT", idPath(page),
                        R"({"name":"New","base_updated_at":)" + std::to_string(stored - 1) + "}");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json, (object{{"error", "the appointment booking was changed in the meantime"},
                                {"code", "booking.conflict"},
                                {"conflict", true},
                                {"updated_at", stored}}));
  EXPECT_EQ(as("GET", idPath(page)).json.at("name"), "A");

  // A base of 0 skips the comparison, so this save goes through although the stored stamp is
  // different.
  const auto saved = as("PUT", idPath(page), R"({"name":"New","base_updated_at":0})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json.at("name"), "New");
  // The stamp has to rise although the test does not move the clock between creating and saving.
  // If it stayed equal, a base taken before this save would still match after it.
  EXPECT_GT(saved.json.at("updated_at").as_int64(), stored);

  // Both refusals answer 409, so the code is what tells a taken key from a stale base.
  const auto taken = as("PUT", idPath(page), R"({"key":"taken"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.code(), "booking.keyTaken");
}

TEST_F(BookingAdminTest, PathsTokensAndTheEmbedList) {
  const object a = create(R"({"name":"A"})");
  const object b = create(R"({"name":"B","types":[{"name":"Talk"}]})");
  // The booking belongs to page B. Deleting it by page A's path must fail as if it did not exist,
  // which is what the cases below try.
  const store::Booking other = add(b.at("id").as_int64(), "t_1", "2027-02-01", "", 1'801'000'000);

  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  const std::string pa = idPath(a);
  // Ids that are not positive numbers answer 400, well-formed but unknown pages 404. For bookings,
  // one of another page, an unknown one and a malformed one all get the same answer, so the reply
  // does not reveal which it was.
  for (const Case& c : std::vector<Case>{
           {"GET", "/0", 400, "common.invalidID"},
           {"GET", "/-3", 400, "common.invalidID"},
           {"PUT", "/abc", 400, "common.invalidID"},
           {"GET", "/999", 404, "common.notFound"},
           {"GET", "/999/bookings", 404, "common.notFound"},
           {"DELETE", pa + "/bookings/" + other.ID, 404, "booking.bookingNotFound"},
           {"DELETE", pa + "/bookings/b_aaaaaaaaaaaaaaa", 404, "booking.bookingNotFound"},
           {"DELETE", pa + "/bookings/x", 404, "booking.bookingNotFound"},
       }) {
    // The PUT case gets an empty object as its body, so the refusal concerns the id and not
    // unreadable JSON.
    const auto r = as(c.method, c.path, c.method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.code(), c.code) << c.method << " " << c.path;
  }
  EXPECT_EQ(as("DELETE", pa + "/bookings/" + other.ID).json.at("error"),
            "this booking does not exist (any more)");
  // Two deletions by the wrong page have been refused by now; the booking must still be in the
  // store.
  EXPECT_NO_THROW(st->GetBooking(other.ID));

  const std::string forms = st->CreateAPIToken("embed", false, "forms", 0).secret;
  // This token is limited to forms: the full list is closed to it, while the short list for
  // embedding is open.
  const auto list = call("GET", "/api/v1/booking-pages", "", bearer(forms));
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.code(), "auth.tokenScope");
  const auto embed = call("GET", "/api/v1/booking-pages/embed", "", bearer(forms));
  ASSERT_EQ(embed.status, 200) << embed.body;
  // The comparison covers the whole answer, so an added field would fail it. Page A, created
  // without any type, is not listed; B is, with its key and name.
  EXPECT_EQ(embed.json, (boost::json::array{object{{"key", "b"}, {"name", "B"}}}));
}

TEST_F(BookingAdminTest, BookingListFiltersFullAndDeleteAt) {
  // With a capacity of 2, the slots t_past and t_full are full with two bookings each. t_half also
  // has two rows, but one is cancelled and takes no seat, so it counts as 1 of 2.
  const object page = create(R"({"name":"P","types":[{"id":"a_x","name":"Talk","capacity":2}]})");
  const std::int64_t id = page.at("id").as_int64();
  const std::int64_t now = clock.load();
  const auto past = add(id, "t_past", "2027-01-10", "09:30", now - 5 * 86400);
  const auto past2 = add(id, "t_past", "2027-01-10", "09:30", now - 5 * 86400);
  const auto allday = add(id, "t_day", "2027-02-01", "", now + 10 * 86400);
  const auto half = add(id, "t_half", "2027-02-02", "09:30", now + 11 * 86400);
  const auto gone = add(id, "t_half", "2027-02-02", "09:30", now + 11 * 86400, "cancelled");
  const auto full = add(id, "t_full", "2027-02-03", "11:00", now + 12 * 86400);
  const auto full2 = add(id, "t_full", "2027-02-03", "11:00", now + 12 * 86400);

  // Collects the ids in the order of the answer, so each comparison checks the sorting by date,
  // and by creation within a date, along with the filter.
  const auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    const auto a = as("GET", idPath(page) + "/bookings" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    for (const auto& b : a.json.as_array()) out.emplace_back(b.at("id").as_string());
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // The value allday picks the bookings without a start time. On the date of the last case both
  // bookings are full and still to come, so it shows that full=2 and upcoming=0 do not turn into
  // the opposite filter.
  for (const Case& c : std::vector<Case>{
           {"", {past.ID, past2.ID, allday.ID, half.ID, gone.ID, full.ID, full2.ID}},
           {"?time=allday", {allday.ID}},
           {"?time=09:30", {past.ID, past2.ID, half.ID, gone.ID}},
           {"?full=0&upcoming=1", {allday.ID, half.ID, gone.ID}},
           {"?full=1", {past.ID, past2.ID, full.ID, full2.ID}},
           {"?type=a_y", {}},
           {"?date=2027-02-03&full=2&upcoming=0", {full.ID, full2.ID}},
       }) {
    EXPECT_EQ(ids(c.query), c.want) << c.query;
  }
  // Two bookings share this date; the first is the one that is booked, as it was made before the
  // cancelled one.
  const auto one = as("GET", idPath(page) + "/bookings?date=2027-02-02").json.at(0).as_object();
  EXPECT_EQ(one.at("type_name"), "Talk");
  EXPECT_EQ(one.at("full"), false);

  // Retention counts calendar days of the page's zone from the end.
  ASSERT_EQ(as("PUT", idPath(page), R"({"timezone":"Europe/Berlin"})").status, 200);
  // The default of 90 days leads from 1 March to 30 May, across the change to summer time. 10:00
  // is 09:00 UTC at the start and 08:00 UTC at the end, so the expected stamp is 3600 less than
  // adding 90 times 86400 would give.
  const std::int64_t march1 = 1'803'891'600;  // 1 March 2027 10:00 in Berlin
  const auto spring = add(id, "t_spring", "2027-03-01", "09:00", march1);
  // Gives no value when the booking has no delete_at, and likewise when no booking has the id. The
  // field is absent, not null or 0, when retention is off.
  const auto deleteAt = [&](const std::string& bid) -> std::optional<std::int64_t> {
    const auto a = as("GET", idPath(page) + "/bookings");
    for (const auto& b : a.json.as_array()) {
      if (b.at("id").as_string() != bid) continue;
      if (const auto* v = b.as_object().if_contains("delete_at")) return v->as_int64();
    }
    return std::nullopt;
  };
  EXPECT_EQ(deleteAt(spring.ID), 1'811'664'000);  // 30 May 2027 10:00 in Berlin
  ASSERT_EQ(as("PUT", idPath(page), R"({"settings":{"retention_days":0}})").status, 200);
  EXPECT_EQ(deleteAt(spring.ID), std::nullopt);
}

TEST_F(BookingAdminTest, DeletingAPageTakesItsBookingsAnswersAndStatistics) {
  const std::int64_t formID = form();
  // The type has the id a_x because add() books that one.
  const object page = create(R"({"name":"Coaching","types":[{"id":"a_x","name":"Talk","form":)" +
                             std::to_string(formID) + "}]}");
  const std::int64_t id = page.at("id").as_int64();
  store::Submission s;
  s.ID = store::NewID("s_");
  s.FormID = formID;
  s.Version = 1;
  s.Status = "complete";
  s.Data.text = "{}";
  s.Meta.text = "{}";
  st->CreateSubmission(s);
  // Uploads of a submission lie in a folder named after its id. One is made by hand here to show
  // that deleting the page reaches the disk as well as the database.
  const auto folder = std::filesystem::path(srv->cfg.DataDir) / "files" / s.ID;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "f_x") << "x";
  add(id, "t_1", "2027-02-01", "", clock.load() + 86400);
  // Built by hand because add() has no parameter for a submission. Together with the booking
  // before it, the page has one booking with answers and one without.
  store::Booking answered;
  answered.PageID = id;
  answered.TypeID = "a_x";
  answered.SlotID = "t_1";
  answered.Date = "2027-02-01";
  answered.StartsAt = clock.load();
  answered.EndsAt = clock.load() + 86400;
  answered.Name = "Bea Example";
  answered.Email = "bea@example.com";
  answered.SubmissionID = s.ID;
  st->CreateBooking(answered);
  st->CountSched("booking", id, "view", "", {}, 1);

  EXPECT_EQ(as("DELETE", idPath(page)).status, 204);
  EXPECT_EQ(as("GET", idPath(page)).status, 404);
  EXPECT_FALSE(st->FindSubmission(s.ID));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(st->ListDeletions(formID, 10).Items.at(0).Reason, "manual");
  // The page answers 404 by now, so its bookings and statistics can no longer be seen through the
  // interface; the tables are asked directly for leftover rows.
  EXPECT_TRUE(st->query("SELECT 1 FROM bookings WHERE page_id = ?", id).empty());
  EXPECT_TRUE(st->query("SELECT 1 FROM sched_stats WHERE ref_id = ?", id).empty());
  const auto log = as("GET", "/deletions");
  ASSERT_EQ(log.json.as_array().size(), 2u) << log.body;
  for (const auto& row : log.json.as_array()) {
    // The log keeps the page's id and name itself, so both can still be read after the page is
    // gone.
    EXPECT_EQ(row.at("page_id"), id);
    EXPECT_EQ(row.at("name"), "Coaching");
    EXPECT_EQ(row.at("reason"), "manual");
    EXPECT_EQ(row.at("deleted_by"), "Token \u201Eci\u201C");
  }
  // The log must hold nothing of the guests. Both test guests share the surname and the mail
  // domain, so two searches cover the names and addresses of both.
  EXPECT_EQ(log.body.find("example.com"), std::string::npos);
  EXPECT_EQ(log.body.find("Example"), std::string::npos);

  // The log answers the newest 200.
  store::Booking b;
  b.CreatedAt = clock.load();
  // With the two rows from the deletion above the log holds 202. The answer is cut to 200, newest
  // first, so it runs from P199 to P0 and the two older rows fall out. The clock step gives each
  // row a time of its own.
  for (int i = 0; i < 200; ++i) {
    clock += 1;
    st->LogBookingDeletion(7, "P" + std::to_string(i), b, "manual", "");
  }
  const auto rows = as("GET", "/deletions").json.as_array();
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front().at("name"), "P199");
  EXPECT_EQ(rows.back().at("name"), "P0");
}

TEST_F(BookingAdminTest, RetentionRemovesEndedBookings) {
  const object page = create(R"({"name":"Kurs","settings":{"retention_days":1}})");
  const std::int64_t id = page.at("id").as_int64();
  const std::int64_t now = clock.load();
  // With one day of retention, a booking that ended two days ago is due and one that ended twelve
  // hours ago is not. The page has no types at all, which shows that the removal does not depend
  // on them.
  const auto due = add(id, "t_1", "2027-01-13", "09:00", now - 2 * 86400);
  const auto kept = add(id, "t_2", "2027-01-14", "20:00", now - 12 * 3600);
  // Retention 0 on another page keeps even old bookings.
  const object never = create(R"({"name":"Nie","settings":{"retention_days":0}})");
  const auto old = add(never.at("id").as_int64(), "t_1", "2026-01-01", "", now - 300 * 86400);

  // The capture has to exist before the pass, or its lines would be missed. The count in the
  // expected line is exact, so a second removed booking would fail the test.
  util::LogCapture log;
  srv->maintenancePass();
  EXPECT_FALSE(st->FindBooking(due.ID));
  EXPECT_TRUE(st->FindBooking(kept.ID));
  EXPECT_TRUE(st->FindBooking(old.ID));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "retention: 1 booking(s) deleted"), lines.end());
  const auto row = as("GET", "/deletions").json.at(0);
  EXPECT_EQ(row.at("reason"), "retention");
  // An automatic removal has no acting user, so the field is present but empty, unlike a deletion
  // by token.
  EXPECT_EQ(row.at("deleted_by"), "");
  EXPECT_EQ(row.at("name"), "Kurs");
}

TEST_F(BookingAdminTest, PageSaveAndBookingsTakeTurnsUnderTheLock) {
  // The capacity of 50 lies well above the twenty bookings, so none is turned away for lack of
  // seats and the date is the only thing in question.
  const object page = create(R"({"name":"P","types":[{"id":"a_x","name":"Talk","capacity":50,)"
                             R"("slots":[{"date":"2027-03-01","start":"10:00","end":"11:00"}]}]})");
  const std::int64_t id = page.at("id").as_int64();
  const auto& slot = page.at("types").at(0).at("slots").at(0).as_object();
  const std::string slotID(slot.at("id").as_string());
  // The same slot under its old id, moved by a day. Keeping the id makes this a change of an
  // existing slot, which is refused once the slot has bookings.
  const std::string moved =
      R"({"types":[{"id":"a_x","name":"Talk","capacity":50,"slots":[{"id":")" + slotID +
      R"(","date":"2027-03-02","start":"10:00","end":"11:00"}]}]})";

  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // The lock is held from reading the page until the booking is stored. Without it a save
      // could slip in between, and the booking would be stored with a date the slot no longer has.
      const std::lock_guard lock(srv->booking.pageLock(id));
      store::Booking b;
      b.Email = "p" + std::to_string(i) + "@example.com";
      b.Seats = 1;
      const slotPick pick = srv->pickSlot(st->GetBookingPage(id), "a_x", slotID, b, "", false);
      if (!pick.code.empty()) return;
      b.PageID = id;
      b.TypeID = "a_x";
      b.SlotID = slotID;
      // Date and times are copied from the slot that was picked, not from constants, because the
      // date at the end has to show which state of the page this thread saw.
      b.Date = pick.slot.slot.Date;
      b.Start = pick.slot.slot.Start;
      b.End = pick.slot.slot.End;
      b.StartsAt = pick.slot.From;
      b.EndsAt = pick.slot.To;
      b.Name = "N";
      st->CreateBooking(b);
    });
    // The save starts after eleven of the twenty booking threads, so that it can land among them.
    // The order of running is not fixed, and so both a save and a refusal are accepted.
    if (i == 10)
      threads.emplace_back([&] {
        const auto a = as("PUT", idPath(page), moved);
        if (a.status == 409) {
          EXPECT_EQ(a.code(), "booking.slotInUse");
          return;
        }
        EXPECT_EQ(a.status, 200) << a.body;
      });
  }
  // All threads use locals by reference, so they have to end before the test reads the result or
  // returns.
  for (std::thread& t : threads) t.join();
  // Saved: no booking was taken before the save, or it would have been
  // refused, and every one after it lies on the new day. Refused: all lie on
  // the old day.
  const auto stored = st->GetBookingPage(id);
  // The outcome is read from the stored page, so the same check serves both cases.
  const bool movedDate = stored.Types.text.find("2027-03-02") != std::string::npos;
  for (const store::Booking& b : st->ListBookings(id)) {
    EXPECT_EQ(b.Date, movedDate ? "2027-03-02" : "2027-03-01");
  }
}

TEST_F(BookingAdminTest, RequestLimitTokenAndForm) {
  // Calls the limiter alone with a made-up client address, without the rest of the front, and
  // gives its verdict along with the recorded response.
  const auto hit = [&](const std::string& ip) {
    http::Call c;
    c.remoteIP = ip;
    bool limited = false;
    const auto rec = http::dispatchInProcess(
        [&](http::Response& w, http::Request& r) { limited = srv->bookingLimited(w, r); },
        std::move(c));
    return std::pair{limited, rec};
  };
  // One allowance per address for all pages: six times the submission limit;
  // an IPv6 client counts by its /64.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(hit("2001:db8::1").first) << i;
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(hit("2001:db8::" + std::to_string(i + 2)).first) << i;
  const auto [limited, rec] = hit("2001:db8::ffff");
  EXPECT_TRUE(limited);
  EXPECT_EQ(rec.status, 429);
  EXPECT_NE(rec.body.find(R"("code":"booking.tooMany")"), std::string::npos);
  EXPECT_NE(rec.body.find("too many requests – please try again later"), std::string::npos);
  // The fourth group differs, so this is another /64 with an allowance of its own.
  EXPECT_FALSE(hit("2001:db8:0:1::1").first);
  // 601 seconds later the first address is let through again; nothing but the clock resets the
  // count.
  clock += 601;
  EXPECT_FALSE(hit("2001:db8::1").first);

  // No booking with this id was stored, so the token comes from the id alone. It is repeatable,
  // and a change in the last letter gives a different one.
  const std::string token = srv->bookingToken("b_aaaaaaaaaaaaaaaa");
  EXPECT_EQ(token.size(), 24u);
  EXPECT_EQ(token, srv->bookingToken("b_aaaaaaaaaaaaaaaa"));
  EXPECT_NE(token, srv->bookingToken("b_aaaaaaaaaaaaaaab"));

  forms::Definition plain = forms::NewIn("en");
  // Created but not published, for the last check; the form used by the page below is published.
  const store::Form f = st->CreateForm("plain", "F", json::encode(plain), "ann");
  const std::int64_t usable = form();
  const object page = create(R"({"name":"P","types":[{"id":"a_f","name":"F","form":)" +
                             std::to_string(usable) + R"(},{"id":"a_n","name":"N"}]})");
  store::BookingPage p = st->GetBookingPage(page.at("id").as_int64());
  // A form is found for the type that names one. A type without a form and an unknown type both
  // give nothing.
  EXPECT_TRUE(srv->bookingForm(p, "a_f"));
  EXPECT_FALSE(srv->bookingForm(p, "a_n"));
  EXPECT_FALSE(srv->bookingForm(p, "a_none"));
  // A form that is never published cannot be attached any more.
  p.Types.text = R"([{"id":"a_f","name":"F","form":)" + std::to_string(f.ID) + "}]";
  EXPECT_FALSE(srv->bookingForm(p, "a_f"));
}

}  // namespace
}  // namespace velmora::server
