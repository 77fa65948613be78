// The scheduling statistics report through the whole front: the range and
// kind checks, the dimension and option filters, breakdowns, heat map and
// lead times, the objects without a choice, and the occupancy of fixed
// dates, over counters and bookings written straight into their tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "server/polls/sched.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using boost::json::array;
using boost::json::object;
using testing::Answer;
using testing::ServerFixture;

// Seeds counters and bookings directly and reads the report as an API client, so the expected sums
// depend on these rows alone and not on how visits are counted.
class SchedStatsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    ci = st->CreateAPIToken("ci", false, "", 0).secret;
  }

  // `query` goes into the address as it is, so callers must pass text that needs no escaping.
  Answer report(const std::string& query) {
    return call("GET", "/api/v1/stats/scheduling?" + query, "", bearer(ci));
  }

  // Creates a booking page with `types` as raw JSON and returns its ID. The clock moves on
  // afterwards, so that two pages differ in age and the newest-first order of the report is
  // certain.
  std::int64_t page(const std::string& key, const std::string& types = "[]") {
    store::BookingPage p;
    p.Key = key;
    p.Name = "Page " + key;
    p.TimeZone = "UTC";
    p.Lang = "en";
    p.Types.text = types;
    p.Settings.text = "{}";
    st->CreateBookingPage(p);
    ++clock;
    return p.ID;
  }

  // Writes one counter row. An empty device or site is a value of its own, "not known", which the
  // report lists as "" and selects with "-". The target is empty or starts with an option's ID,
  // with further parts after "|", as in "a_1|0|9".
  void row(std::string_view kind, std::int64_t ref, std::string_view day, std::string_view event,
           std::string_view target, std::int64_t n, std::string_view device = "",
           std::string_view site = "") {
    st->exec(
        "INSERT INTO sched_stats (kind, ref_id, day, device, site, event, target, n) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        kind, ref, day, device, site, event, target, n);
  }

  std::string ci;
};

// An event missing from the totals reads as 0, so a check for 0 holds whether the report leaves
// the event out or lists it as zero.
std::int64_t totalOf(const Answer& a, const char* event) {
  const auto* v = a.json.at("totals").as_object().if_contains(event);
  return v == nullptr ? 0 : v->as_int64();
}

TEST_F(SchedStatsTest, KindAndRange) {
  Answer a = report("kind=x");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "stats.kindInvalid");
  // The text is part of what clients see, so it is checked along with the code.
  EXPECT_EQ(a.json.at("error"), "kind must be booking or poll");

  // The longest range allowed. Both ends count: 365 days of 2025 plus two of 2026 make 367
  // entries, because the limit of 366 applies to the distance between the dates. One day more is
  // refused further down.
  a = report("kind=booking&from=2025-01-01&to=2026-01-02");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& days = a.json.at("days").as_array();
  ASSERT_EQ(days.size(), 367u);
  EXPECT_EQ(days.front().at("day"), "2025-01-01");
  EXPECT_EQ(days.back().at("day"), "2026-01-02");
  // A day without counters still appears, with its views as 0 and the other fields left out.
  EXPECT_EQ(days.front().as_object(), (object{{"day", "2025-01-01"}, {"views", 0}}));
  // The grid is complete even without data: seven days of 24 hours, so a reader can index it
  // without checks.
  const auto& heat = a.json.at("heat").as_array();
  ASSERT_EQ(heat.size(), 7u);
  for (const auto& hours : heat) EXPECT_EQ(hours.as_array().size(), 24u);
  std::vector<std::string> buckets;
  // All seven buckets are present in a fixed order, also when each is empty.
  for (const auto& b : a.json.at("lead").as_array()) {
    buckets.emplace_back(b.at("bucket").as_string());
    EXPECT_EQ(b.at("n"), 0);
  }
  EXPECT_EQ(buckets, (std::vector<std::string>{"0", "1", "2-3", "4-7", "8-14", "15-30", "31+"}));
  // Empty lists, never null.
  EXPECT_EQ(a.json.at("items"), array());
  EXPECT_EQ(a.json.at("breakdown").at("site"), array());
  EXPECT_EQ(a.json.at("options").at("campaign"), array());

  // In turn: one day too long, a month 13, an end before the start, and 30 February. All have the
  // shape of a date, which is why they are refused and not replaced by the default range.
  for (const char* q : {"from=2025-01-01&to=2026-01-03", "from=2025-13-01&to=2025-12-01",
                        "from=2025-02-01&to=2025-01-31", "from=2025-02-30&to=2025-03-01"}) {
    SCOPED_TRACE(q);
    a = report(std::string("kind=booking&") + q);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "stats.rangeInvalid");
    EXPECT_EQ(a.json.at("error"), "the date range is invalid (at most 366 days)");
  }

  // Words and other shapes fall back to the default range, without a poll-only field.
  const auto [from, to] = st->StatRange(30);
  a = report("kind=poll&from=yesterday&to=2025-1-1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("from").as_string(), from);
  EXPECT_EQ(a.json.at("to").as_string(), to);
  // The default range of 30 counts both of its ends, unlike the distance used for the limit above.
  EXPECT_EQ(a.json.at("days").as_array().size(), 30u);
  EXPECT_FALSE(a.json.as_object().contains("heat"));
  EXPECT_FALSE(a.json.as_object().contains("lead"));
}

TEST_F(SchedStatsTest, FiltersBreakdownsHeatAndLead) {
  // Created in this order, so "quiet" is the newer page and leads the items although it has no
  // counters.
  const std::int64_t busy = page("busy");
  const std::int64_t quiet = page("quiet");
  // Views of this day add up to 5 + 2 + 1 = 8, spread over a named site, no site and "~other",
  // which the site breakdown has to keep apart.
  row("booking", busy, "2025-03-01", "view", "", 5, "mobile", "a.example");
  row("booking", busy, "2025-03-01", "view", "", 2);
  row("booking", busy, "2025-03-01", "view", "", 1, "", "~other");
  // One booking of option a_1 as the counters hold it: the booking, its three places, day 0 at
  // hour 9 of the heat map, and the lead bucket "2-3".
  row("booking", busy, "2025-03-02", "booked", "a_1", 1, "mobile", "a.example");
  row("booking", busy, "2025-03-02", "seats", "a_1", 3, "mobile", "a.example");
  row("booking", busy, "2025-03-02", "when", "a_1|0|9", 1, "mobile", "a.example");
  row("booking", busy, "2025-03-02", "lead", "a_1|2-3", 1, "mobile", "a.example");
  // A booking entered by the administration. It counts towards the day's and the page's bookings,
  // 1 + 1 = 2, but the breakdown by site leaves it out: the entry for "" shows views and no
  // bookings.
  row("booking", busy, "2025-03-02", "admin", "a_2", 1);
  row("booking", busy, "2025-03-02", "when", "a_2|3|14", 1);
  row("booking", busy, "2025-03-02", "lead", "a_2|0", 1);
  // A site that has places but no views. It must still be listed, with 0 views, at the end.
  row("booking", busy, "2025-03-02", "seats", "a_2", 2, "", "seats.example");
  // A cancellation by the host appears as "cancelled" on its own day and does not lower the
  // bookings.
  row("booking", busy, "2025-03-03", "cancel_host", "a_1", 1);
  // Targets of a broken shape, and counters outside the range or of a poll.
  row("booking", busy, "2025-03-02", "when", "a_1|7|9", 4);
  // The line before has a day of 7, past the last index 6; this one has a part too many. Both must
  // be skipped, or the cell for day 1 at hour 9 would show 4.
  row("booking", busy, "2025-03-02", "when", "a_1|1|9|x", 4);
  // No "|" and so no bucket; the lead times must ignore it.
  row("booking", busy, "2025-03-02", "lead", "bare", 4);
  row("booking", busy, "2025-04-01", "view", "", 50);
  // Same reference ID but another kind. Without the check on the kind, these 70 views would be
  // added to the page's 8.
  row("poll", busy, "2025-03-01", "view", "", 70);

  const std::string range = "kind=booking&from=2025-03-01&to=2025-03-31";
  Answer a = report(range);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(totalOf(a, "view"), 8);
  // 3 places for a_1 and 2 for a_2.
  EXPECT_EQ(totalOf(a, "seats"), 5);
  const auto& days = a.json.at("days").as_array();
  EXPECT_EQ(days[0].as_object(), (object{{"day", "2025-03-01"}, {"views", 8}}));
  // The day has no views but keeps the field, while bookings appear because there are some: one
  // "booked" and one "admin".
  EXPECT_EQ(days[1].as_object(), (object{{"day", "2025-03-02"}, {"views", 0}, {"bookings", 2}}));
  EXPECT_EQ(days[2].as_object(), (object{{"day", "2025-03-03"}, {"views", 0}, {"cancelled", 1}}));
  // The target "a_1|0|9" read as day 0, hour 9. The cell two lines on stays 0 because the
  // malformed target was dropped.
  EXPECT_EQ(a.json.at("heat").at(0).at(9), 1);
  EXPECT_EQ(a.json.at("heat").at(3).at(14), 1);
  EXPECT_EQ(a.json.at("heat").at(1).at(9), 0);
  // Index 0 is the bucket "0" from a_2, index 2 the bucket "2-3" from a_1; the counter with the
  // target "bare" went into neither.
  EXPECT_EQ(a.json.at("lead").at(0), (object{{"bucket", "0"}, {"n", 1}}));
  EXPECT_EQ(a.json.at("lead").at(2), (object{{"bucket", "2-3"}, {"n", 1}}));

  // Most views first; a site with only places comes after every site with views.
  EXPECT_EQ(a.json.at("breakdown").at("site"),
            (array{object{{"value", "a.example"}, {"views", 5}, {"bookings", 1}},
                   object{{"value", ""}, {"views", 2}}, object{{"value", "~other"}, {"views", 1}},
                   object{{"value", "seats.example"}, {"views", 0}}}));

  // Without a choice, every page with its sums, newest first, also one without counters.
  EXPECT_EQ(a.json.at("items"),
            (array{object{{"id", quiet}, {"name", "Page quiet"}, {"key", "quiet"}, {"views", 0}},
                   object{{"id", busy},
                          {"name", "Page busy"},
                          {"key", "busy"},
                          {"views", 8},
                          {"bookings", 2},
                          {"seats", 5},
                          {"cancelled", 1}}}));

  // "-" selects the counters without a value; the options ignore the filter.
  a = report(range + "&device=-");
  // The rows without a device carry 2 + 1 views. The booking came from "mobile" and falls out.
  EXPECT_EQ(totalOf(a, "view"), 3);
  EXPECT_EQ(totalOf(a, "booked"), 0);
  // Were the options filtered too, choosing one value would remove the others from the menu.
  EXPECT_EQ(a.json.at("options").at("device"), (array{"", "mobile"}));
  a = report(range + "&site=~other");
  EXPECT_EQ(totalOf(a, "view"), 1);
  // No places were counted under "~other", so the site filter reaches events besides views.
  EXPECT_EQ(totalOf(a, "seats"), 0);

  // One option: views (no target) stay, the other option's rows go.
  a = report(range + "&type=a_1");
  EXPECT_EQ(totalOf(a, "view"), 8);
  // Only the 3 places of a_1 remain; the 2 of a_2 are gone.
  EXPECT_EQ(totalOf(a, "seats"), 3);
  EXPECT_EQ(totalOf(a, "admin"), 0);
  EXPECT_EQ(a.json.at("heat").at(0).at(9), 1);
  // The heat map and the lead times follow the option as well: what a_2 added at day 3, hour 14
  // and in bucket "0" disappears.
  EXPECT_EQ(a.json.at("heat").at(3).at(14), 0);
  EXPECT_EQ(a.json.at("lead").at(0).at("n"), 0);
  EXPECT_EQ(a.json.at("lead").at(2).at("n"), 1);
  // One site fewer than before, since seats.example had nothing but places of a_2.
  EXPECT_EQ(a.json.at("breakdown").at("site").as_array().size(), 3u);
  // An option id that is only the start of another's is not that option.
  a = report(range + "&type=a_");
  // "a_" begins both options' IDs, so a plain prefix comparison would give 5 here.
  EXPECT_EQ(totalOf(a, "seats"), 0);
  // Views belong to the page and have no target, so even an option that matches nothing leaves
  // them in.
  EXPECT_EQ(totalOf(a, "view"), 8);
}

TEST_F(SchedStatsTest, ObjectsAndPolls) {
  // Creating and deleting a page gives an ID that was once valid. It is not found as a booking
  // page, nor as a poll, since none exists yet.
  const std::int64_t id = page("gone");
  st->DeleteBookingPage(id);
  for (const std::string kind : {"booking", "poll"}) {
    const Answer a = report("kind=" + kind + "&id=" + std::to_string(id));
    EXPECT_EQ(a.status, 404) << kind;
    EXPECT_EQ(a.code(), "common.notFound");
  }

  store::Poll p;
  p.Name = "Sommerfest";
  p.TimeZone = "UTC";
  p.Slots.text = "[]";
  p.Settings.text = "{}";
  st->CreatePoll(p);
  // The reference ID alone does not say what is counted, so these rows carry the kind "poll" like
  // the query.
  row("poll", p.ID, "2025-03-01", "view", "", 4);
  row("poll", p.ID, "2025-03-01", "vote", "", 2);
  row("poll", p.ID, "2025-03-02", "form", "", 1);
  const std::string range = "kind=poll&from=2025-03-01&to=2025-03-02";
  Answer a = report(range);
  ASSERT_EQ(a.status, 200) << a.body;
  // Events are renamed and summed over the range: "vote" becomes votes, "form" becomes forms. A
  // poll's entry has no key, unlike that of a booking page.
  EXPECT_EQ(a.json.at("items"),
            (array{object{
                {"id", p.ID}, {"name", "Sommerfest"}, {"views", 4}, {"votes", 2}, {"forms", 1}}}));
  EXPECT_EQ(a.json.at("days").at(0).as_object(),
            (object{{"day", "2025-03-01"}, {"views", 4}, {"votes", 2}}));
  // The form counter has an empty device too, but the breakdown carries just views and votes.
  EXPECT_EQ(a.json.at("breakdown").at("device"),
            (array{object{{"value", ""}, {"views", 4}, {"votes", 2}}}));

  // One date finding: neither items nor the booking parts.
  a = report(range + "&id=" + std::to_string(p.ID));
  ASSERT_EQ(a.status, 200) << a.body;
  // With an ID chosen, the list of items makes no sense; the other three belong to bookings.
  for (const char* absent : {"items", "types", "occupancy", "heat"}) {
    EXPECT_FALSE(a.json.as_object().contains(absent)) << absent;
  }
}

TEST_F(SchedStatsTest, OccupancyFromTheFirstDayOn) {
  // One type with fixed dates and one with free times. The four fixed slots cover a date before
  // the range, a plain one, one over two days, and a cancelled one.
  const std::int64_t id =
      page("occ",
           R"([{"id":"a_1","name":"Tour","source":"fixed","capacity":10,"form":3,"slots":[)"
           R"({"id":"t_old","date":"2025-02-27","start":"10:00","end":"11:00"},)"
           R"({"id":"t_a","date":"2025-03-05","start":"10:00","end":"11:00"},)"
           R"({"id":"t_b","date":"2025-03-06","end_date":"2025-03-07"},)"
           R"({"id":"t_c","date":"2025-03-07","start":"09:00","cancelled":{"at":1,"by":"ann"}}]},)"
           R"({"id":"a_2","name":"Chat","source":"availability","capacity":1}])");
  // Stores a booking as it is given, without looking at the slot's state or capacity, so one can
  // be placed on the cancelled slot.
  const auto book = [&](const std::string& type, const std::string& slot, const std::string& date,
                        int seats, const std::string& status = "booked") {
    store::Booking b;
    b.PageID = id;
    b.TypeID = type;
    b.SlotID = slot;
    b.Date = date;
    b.Name = "N";
    b.Email = "n@example.com";
    b.Seats = seats;
    b.Status = status;
    st->CreateBooking(b);
    return b.ID;
  };
  // The slot lies before the range's first day, so its 2 places must not be counted.
  book("a_1", "t_old", "2025-02-27", 2);
  book("a_1", "t_a", "2025-03-05", 4);
  // Its ID is kept, since its places are set to 0 at the end.
  const std::string zero = book("a_1", "t_b", "2025-03-06", 4);
  // A cancelled booking on a cancelled slot: it adds neither places nor a booking, so t_c shows 0
  // taken.
  book("a_1", "t_c", "2025-03-07", 3, "cancelled");
  book("a_2", "g_1", "2025-03-09", 1);
  book("a_2", "g_2", "2025-03-10", 1, "cancelled");

  // The range ends on 2 March, before the dates of t_a, t_b and t_c. They are still reported,
  // because occupancy looks ahead from the first day and ignores the last.
  const std::string query = "kind=booking&from=2025-03-01&to=2025-03-02&id=" + std::to_string(id);
  Answer a = report(query);
  ASSERT_EQ(a.status, 200) << a.body;
  // has_form is true for a_1 through its "form":3; a_2 has no such field.
  EXPECT_EQ(a.json.at("types"),
            (array{object{{"id", "a_1"}, {"name", "Tour"}, {"has_form", true}},
                   object{{"id", "a_2"}, {"name", "Chat"}, {"has_form", false}}}));
  EXPECT_FALSE(a.json.as_object().contains("items"));
  const auto& occ = a.json.at("occupancy").as_array();
  ASSERT_EQ(occ.size(), 2u);
  // t_a and t_b offer 10 each. The cancelled t_c stays in the list with its capacity but adds
  // nothing to the offer.
  EXPECT_EQ(occ[0].at("offered"), 20);
  // 4 places on t_a and 4 on t_b, from two bookings.
  EXPECT_EQ(occ[0].at("taken"), 8);
  EXPECT_EQ(occ[0].at("bookings"), 2);
  // Parts a slot does not have, such as the times of t_b, are left out and not sent as empty text.
  EXPECT_EQ(occ[0].at("slots"), (array{object{{"id", "t_a"},
                                              {"date", "2025-03-05"},
                                              {"start", "10:00"},
                                              {"end", "11:00"},
                                              {"taken", 4},
                                              {"capacity", 10}},
                                       object{{"id", "t_b"},
                                              {"date", "2025-03-06"},
                                              {"end_date", "2025-03-07"},
                                              {"taken", 4},
                                              {"capacity", 10}},
                                       object{{"id", "t_c"},
                                              {"date", "2025-03-07"},
                                              {"start", "09:00"},
                                              {"taken", 0},
                                              {"capacity", 10},
                                              {"cancelled", true}}}));
  // Free times have no fixed offer, so offered, taken and slots stay empty and just the live
  // booking is counted; the one on g_2 is cancelled.
  EXPECT_EQ(occ[1].as_object(), (object{{"id", "a_2"},
                                        {"name", "Chat"},
                                        {"source", "availability"},
                                        {"capacity", 1},
                                        {"taken", 0},
                                        {"offered", 0},
                                        {"bookings", 1},
                                        {"slots", array()}}));

  // A booking stored without places takes one.
  st->exec("UPDATE bookings SET seats = 0 WHERE id = ?", zero);
  a = report(query + "&type=a_1");
  // The option filter also removes the other type from the occupancy.
  ASSERT_EQ(a.json.at("occupancy").as_array().size(), 1u);
  // 4 places on t_a plus 1 for the booking with zero.
  EXPECT_EQ(a.json.at("occupancy").at(0).at("taken"), 5);
}

TEST(SchedTargetPasses, OptionFilter) {
  // An empty filter lets each target through, and an empty target passes each filter. Otherwise
  // the target must be the option's ID or continue with "|" right after it: "a_1|0|9" passes for
  // a_1, while "a_12" and "a_1x|0" do not.
  const struct {
    std::string_view target, type;
    bool want;
  } cases[] = {
      {"a_1", "", true},        {"", "a_1", true},        {"a_1", "a_1", true},
      {"a_1|0|9", "a_1", true}, {"a_1|2-3", "a_1", true}, {"a_12", "a_1", false},
      {"a_2|0", "a_1", false},  {"a_1x|0", "a_1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedTargetPasses(c.target, c.type), c.want) << c.target << " " << c.type;
  }
}

}  // namespace
}  // namespace velmora::server
