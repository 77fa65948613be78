// The example statistics: the draws, the generated rows of forms, booking
// pages and date findings, today's visits and the rewritten backup, over a
// scripted transport.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "seed/stats.hpp"
#include "seed_testing.hpp"

namespace velmora::seed {
namespace {

namespace bj = boost::json;
using std::chrono::days;
using std::chrono::sys_days;
using testing::FakePace;
using testing::Scripted;

// How many draws a call took, read off a twin generator.
template <class Call>
int drawsOf(Call call) {
  // Both generators start from seed 7 and so give the same sequence. The value that follows the
  // call in g is looked up in the twin's sequence: if it turns up at index 2, the call took two
  // draws.
  Draws g(7);
  Draws twin(7);
  call(g);
  const double next = g.u();
  // Eight values are compared, so 0 to 7 draws can be told apart. A call that takes more ends in
  // -1, which no expectation here accepts.
  for (int n = 0; n < 8; ++n) {
    if (twin.u() == next) return n;
  }
  return -1;
}

TEST(SeedDraws, RandRoundAndPick) {
  // Zero and negative input give 0 without touching the generator, while the whole number 4.0
  // still costs a draw. A change to these counts would shift the values that later calls take from
  // the same generator.
  EXPECT_EQ(drawsOf([](Draws& g) { EXPECT_EQ(g.randRound(0), 0); }), 0);
  EXPECT_EQ(drawsOf([](Draws& g) { EXPECT_EQ(g.randRound(-2.5), 0); }), 0);
  EXPECT_EQ(drawsOf([](Draws& g) { EXPECT_EQ(g.randRound(4.0), 4); }), 1);
  EXPECT_EQ(drawsOf([](Draws& g) { g.pick(5); }), 1);

  Draws g;
  int up = 0;
  std::set<int> picked;
  for (int i = 0; i < 10000; ++i) {
    // 2.3 must come out as 2 or 3, with 3 in about 30 percent of the rounds, so that the mean is
    // kept. Over 10000 rounds the tolerance of 0.02 lets up lie between about 2800 and 3200.
    const std::int64_t r = g.randRound(2.3);
    ASSERT_TRUE(r == 2 || r == 3) << r;
    up += r == 3 ? 1 : 0;
    const int p = g.pick(5);
    ASSERT_TRUE(p >= 0 && p < 5) << p;
    picked.insert(p);
  }
  EXPECT_NEAR(up / 10000.0, 0.3, 0.02);
  EXPECT_EQ(picked.size(), 5u);
  // Halves away from zero, without a draw.
  EXPECT_EQ(nearest(2.5), 3);
  EXPECT_EQ(nearest(2.49), 2);
  EXPECT_EQ(nearest(-2.5), -3);
}

TEST(SeedDraws, PickDimsDrawsOnlyForWhatItMayKeep) {
  struct Case {
    const char* site;
    const char* source;
    double p;
    int draws;
  };
  // One draw is taken in all four rows. With p above zero, a non-empty site adds one and a
  // non-empty source another, hence 1 + 1 + 1 = 3 in the last row. The campaign "c" costs nothing
  // of its own, as the row with a site but no source shows.
  const Case cases[] = {
      {"", "", 0, 1}, {"s.example", "", 0.3, 2}, {"", "li", 0.3, 2}, {"s.example", "li", 0.3, 3}};
  for (const Case& k : cases) {
    EXPECT_EQ(drawsOf([&](Draws& g) { pickDims(g, k.site, k.source, "c", k.p); }), k.draws)
        << k.site << "/" << k.source;
  }
  Draws g;
  std::map<std::string, int> devices;
  for (int i = 0; i < 2000; ++i) {
    // A p of 1 keeps source and campaign together and a p of 0 drops both. The device is filled in
    // even when the rest is dropped.
    const Dims always = pickDims(g, "", "li", "camp", 1);
    EXPECT_EQ(always.source + "/" + always.campaign, "li/camp");
    const Dims never = pickDims(g, "s", "li", "camp", 0);
    EXPECT_EQ(never.source + never.campaign, "");
    devices[never.device]++;
  }
  EXPECT_EQ(devices.size(), 3u);
  EXPECT_GT(devices["mobile"], devices["desktop"] / 2);
}

// The fields ref and intro are of kinds for which the tests expect no field events. The fields
// name and note differ in their flag, and the funnel test expects fewer events for the one with
// false.
const std::vector<seedStep> kSteps = {
    {"s1",
     {{"name", "text", true},
      {"note", "text", false},
      {"ref", "hidden", false},
      {"intro", "html", false}}},
    {"s2", {{"budget", "number", true}}},
    {"s3", {{"ok", "checkbox", true}}},
};

// The sums of one day's rows by event and target.
std::map<std::string, std::int64_t> sums(const std::vector<bj::object>& rows) {
  std::map<std::string, std::int64_t> out;
  for (const bj::object& r : rows) {
    // A new key starts at 0 and rows that differ in device or origin are added up. An event
    // without a target keeps the bare colon, as in "view:", while "done:s1" names its step.
    out[std::string(r.at("event").as_string()) + ":" + std::string(r.at("target").as_string())] +=
        r.at("n").as_int64();
  }
  return out;
}

TEST(SeedStatHistory, FunnelOfOneDay) {
  // Tuesday 10 November 2026, seven days back.
  const sys_days tuesday = std::chrono::year{2026} / 11 / 10;
  for (const bool partial : {true, false}) {
    Draws g;
    const auto rows = statHistoryDay(12, 3, tuesday, 7, g, 38, kSteps, partial);
    std::set<std::string> keys;
    for (const bj::object& r : rows) {
      EXPECT_EQ(r.size(), 10u);
      EXPECT_EQ(r.at("form_id"), 12);
      EXPECT_EQ(r.at("version"), 3);
      EXPECT_EQ(r.at("day"), "2026-11-10");
      EXPECT_GT(r.at("n").as_int64(), 0);
      // Serialized strings keep their quotes, so the joined key stays unambiguous: "a" followed by
      // "" differs from "" followed by "a".
      keys.insert(bj::serialize(r.at("device")) + bj::serialize(r.at("site")) +
                  bj::serialize(r.at("source")) + bj::serialize(r.at("event")) +
                  bj::serialize(r.at("target")));
    }
    EXPECT_EQ(keys.size(), rows.size()) << "a key twice";
    const auto s = sums(rows);
    EXPECT_FALSE(s.contains("field:ref"));
    EXPECT_FALSE(s.contains("field:intro"));
    EXPECT_EQ(s.contains("partial:"), partial);
    if (partial) {
      EXPECT_EQ(s.at("partial:"), s.at("done:s1"));
    }
    // Each step is reached by those who finished the one before, the
    // second loses the most, and the completes are the last step's done.
    EXPECT_EQ(s.at("step:s1"), s.at("view:"));
    EXPECT_EQ(s.at("step:s2"), s.at("done:s1"));
    EXPECT_EQ(s.at("step:s3"), s.at("done:s2"));
    EXPECT_EQ(s.at("complete:"), s.at("done:s3"));
    // Multiplying by 100 before the integer division gives whole percentages: 30 of 50 is 60,
    // whereas 30 / 50 would be cut to 0 and the comparison would lose its meaning.
    EXPECT_LT(s.at("done:s2") * 100 / s.at("step:s2"), s.at("done:s3") * 100 / s.at("step:s3"));
    EXPECT_LE(s.at("field:name"), s.at("step:s1"));
    EXPECT_LT(s.at("field:note"), s.at("field:name"));
  }
}

TEST(SeedStatHistory, WeekdaysBasesAndTrend) {
  const sys_days tuesday = std::chrono::year{2026} / 11 / 10;
  const sys_days saturday = tuesday + days{4};
  // Each call gets a generator of its own, so the draws of one day do not move those of the next.
  // The comparisons below vary one argument at a time: the weekday, the base, then the age, where
  // 42 days back must show fewer views than 1.
  auto views = [](sys_days day, int back, double base) {
    Draws g;
    return sums(statHistoryDay(1, 1, day, back, g, base, kSteps, false)).at("view:");
  };
  EXPECT_LT(views(saturday, 20, 38), views(tuesday, 20, 38));
  EXPECT_LT(views(tuesday, 20, 22), views(tuesday, 20, 38));
  EXPECT_LT(views(tuesday, 42, 38), views(tuesday, 1, 38));
}

// Today's visits of one form with three steps.
TEST(SeedStatVisits, TwelveVisitsThroughThePublicRoad) {
  Scripted s;
  Client c("http://h", s.bind(), nullptr);
  Draws g;
  EXPECT_EQ(statVisitsToday(c, "lead", 2, kSteps, g), 12);
  std::vector<std::string> views;
  int starts = 0;
  for (const http::Call& call : s.calls) {
    // These calls must look like those of an anonymous visitor, so the header that marks writes of
    // the admin application may not appear on them.
    for (const auto& [name, value] : call.headers) EXPECT_NE(name, "X-VL-CSRF");
    if (call.method == "GET") {
      views.push_back(call.target);
      continue;
    }
    EXPECT_EQ(call.method, "POST");
    const std::string type = [&] {
      for (const auto& [name, value] : call.headers)
        if (name == "Content-Type") return value;
      return std::string();
    }();
    // The body is JSON but is declared as text/plain, one of the content types that a browser may
    // send to another origin without a preflight request.
    EXPECT_EQ(type, "text/plain");
    const bj::value body = bj::parse(call.body);
    if (call.target.ends_with("/start")) {
      ++starts;
      // The prefix is exactly 12 characters long, so this pins both the version passed in above
      // and its place as the first key of the body.
      EXPECT_EQ(call.body.substr(0, 12), R"({"version":2)");
      continue;
    }
    // Posts other than a start name a step or field by id. The hidden and html fields must not
    // show up, since a visitor does not fill them in.
    const std::string id(body.at("id").as_string());
    EXPECT_NE(id, "ref");
    EXPECT_NE(id, "intro");
    EXPECT_EQ(body.at("ctx").as_object().size(), 4u);
  }
  ASSERT_EQ(views.size(), 12u);
  // Three of the twelve visits only view the form and never start it.
  EXPECT_EQ(starts, 9);
  EXPECT_EQ(views[0], "/api/v1/public/forms/lead?d=mobile");
  EXPECT_EQ(views[2],
            "/api/v1/public/forms/lead?d=mobile&s=www.sonnenkorn.example&us=google&uc=herbst-seo");
  EXPECT_EQ(views[5], "/api/v1/public/forms/lead?d=desktop&s=www.sonnenkorn.example");
  // The seventh visit repeats the query of the first, so the origins are fixed by position and do
  // not depend on the draws.
  EXPECT_EQ(views[6], views[0]);
}

TEST(SeedStatVisits, FailedBeaconsAreIgnored) {
  // The transport throws on each call. The result is still 12 because it counts the visits played,
  // not the answers received.
  Client c(
      "http://h", [](http::Call) -> http::Recorded { throw std::runtime_error("gone"); }, nullptr);
  Draws g;
  EXPECT_EQ(statVisitsToday(c, "x", 1, kSteps, g), 12);
}

// Two booking pages (one without options) and a date finding with a form.
Scripted scheduling() {
  Scripted s;
  // Page 1 has an option with three seats and a start time on a Tuesday, and one with a bare date
  // on a Friday. Page 3 has an option without listed slots. The three cases lead to different
  // weekday and hour rules in the test below.
  s.answers["GET /api/v1/booking-pages"] = {
      200, R"([{"id":1,"key":"trainings","types":[)"
           R"({"id":"a_basics","max_seats":3,"slots":[{"date":"2026-12-15","start":"09:00"}]},)"
           R"({"id":"a_camp","slots":[{"date":"2027-01-01"}]}]},)"
           R"({"id":2,"key":"empty","types":[]},)"
           R"({"id":3,"key":"recruiting","types":[{"id":"a_intro","source":"availability"}]}])"};
  s.answers["GET /api/v1/polls"] = {200, R"([{"id":9,"settings":{"form":4}}])"};
  return s;
}

TEST(SeedSchedHistory, RowsOfPagesAndFindings) {
  Scripted s = scheduling();
  Client c("http://h", s.bind(), nullptr);
  Draws g;
  const sys_days today = std::chrono::year{2026} / 12 / 1;
  const auto rows = schedHistory(c, 42, today, g);
  // Pages and findings share this map by ref_id alone. That works because the scripted ids 1, 2, 3
  // and 9 do not overlap.
  std::map<std::int64_t, std::set<std::string>> days;  // by page or finding
  std::map<std::string, std::int64_t> byEvent;
  std::set<std::string> keys;
  for (const bj::object& r : rows) {
    EXPECT_EQ(r.size(), 10u);
    const std::int64_t ref = r.at("ref_id").as_int64();
    const std::string event(r.at("event").as_string());
    const std::string target(r.at("target").as_string());
    days[ref].insert(std::string(r.at("day").as_string()));
    byEvent[std::string(r.at("kind").as_string()) + ":" + event] += r.at("n").as_int64();
    keys.insert(bj::serialize(r));
    if (event == "when") {
      // The target reads option, weekday and hour with bars between. For "a_basics|2|9" the bars
      // are at 8 and 10, so the weekday is the one character at 9 and the hour is what follows the
      // second bar.
      const auto a = target.find('|');
      const auto b = target.rfind('|');
      const std::string option = target.substr(0, a);
      const int weekday = std::stoi(target.substr(a + 1, b - a - 1));
      const int hour = std::stoi(target.substr(b + 1));
      if (option == "a_basics") {
        // A Tuesday, counted from Sunday = 0.
        EXPECT_EQ(weekday, 2) << target;
        EXPECT_EQ(hour, 9) << target;
      } else if (option == "a_camp") {
        EXPECT_EQ(weekday, 5) << target;  // a Friday, all day: the hour is drawn
        EXPECT_TRUE(hour >= 9 && hour <= 16) << target;
      } else {
        EXPECT_TRUE(weekday >= 1 && weekday <= 5) << target;
        EXPECT_TRUE(hour >= 9 && hour <= 16) << target;
      }
    }
    // A second tally for the one option without max_seats on page 3. Rows of the event "when" stay
    // out of it, as their target also carries the weekday and hour.
    if (target == "a_intro") byEvent["intro:" + event] += r.at("n").as_int64();
  }
  // The 42 days end on the day before today: 1 December minus 42 days is 20 October, and the last
  // row is of 30 November. The finding covers the last 14 of them, from 17 November.
  EXPECT_EQ(days[1].size(), 42u);
  EXPECT_FALSE(days.contains(2));
  EXPECT_EQ(days[3].size(), 42u);
  EXPECT_EQ(days[9].size(), 14u);
  EXPECT_EQ(*days[1].begin(), "2026-10-20");
  EXPECT_EQ(*days[1].rbegin(), "2026-11-30");
  EXPECT_EQ(*days[9].begin(), "2026-11-17");
  // Bookings of a_basics may take up to three seats, so the seats must exceed the bookings made by
  // visitors and by the staff together.
  EXPECT_GT(byEvent["booking:seats"], byEvent["booking:booked"] + byEvent["booking:admin"]);
  EXPECT_EQ(byEvent["poll:form"], byEvent["poll:vote"]);
  EXPECT_GT(byEvent["booking:view"], byEvent["booking:type"]);
  // One place per booking where the option takes one.
  EXPECT_EQ(byEvent["intro:seats"], byEvent["intro:booked"] + byEvent["intro:admin"]);
  // Without this, the equality above would also hold if the option had no bookings at all.
  EXPECT_GT(byEvent["intro:seats"], 0);
}

// A codec that keeps the entries as JSON text, so the test reads what the
// step wrote.
ZipCodec textCodec() {
  // The first function unpacks and the second packs, each keeping the order of the entries. Text
  // that is not JSON already throws in the parser; the check for an array catches valid JSON of
  // another shape.
  return {[](std::string_view bytes) {
            std::vector<ZipEntry> out;
            const bj::value v = bj::parse(bytes);
            if (!v.is_array()) throw std::runtime_error("not an archive");
            for (const auto& e : v.as_array()) {
              out.push_back({std::string(e.at(0).as_string()), std::string(e.at(1).as_string())});
            }
            return out;
          },
          [](const std::vector<ZipEntry>& entries) {
            bj::array a;
            for (const ZipEntry& e : entries) a.push_back(bj::array{e.name, e.data});
            return bj::serialize(a);
          }};
}

TEST(SeedStatRestore, RowsJoinTheirTablesInTheArchive) {
  for (const bool withSched : {true, false}) {
    Scripted s;
    bj::array archive{bj::array{"manifest.json", "{}"},
                      bj::array{"tables/stat_counts.json", R"([{"n":1}])"}};
    // The table is placed before files/a.txt so that the order check can tell an entry replaced in
    // place from one appended at the end.
    if (withSched) archive.push_back(bj::array{"tables/sched_stats.json", "[]"});
    archive.push_back(bj::array{"files/a.txt", "x"});
    s.answers["GET /api/v1/backup?submissions=1"] = {200, bj::serialize(archive)};
    Client c("http://h", s.bind(), nullptr);
    statRestore(c, textCodec(), {bj::object{{"n", 2}}}, {bj::object{{"n", 3}}});

    ASSERT_EQ(s.calls.size(), 2u);
    const http::Call& post = s.calls[1];
    EXPECT_EQ(post.target, "/api/v1/backup");
    bool csrf = false;
    for (const auto& [name, value] : post.headers) csrf |= name == "X-VL-CSRF" && value == "1";
    EXPECT_TRUE(csrf);
    const auto head = post.body.find("filename=\"seed-statistics.zip\"");
    ASSERT_NE(head, std::string::npos) << post.body;
    // The part's headers end at the first blank line after the file name, and the 4 skips that
    // blank line. The data runs to the next boundary; JSON text escapes line breaks, so it can't
    // contain that mark itself.
    const auto start = post.body.find("\r\n\r\n", head) + 4;
    const bj::value sent =
        bj::parse(post.body.substr(start, post.body.find("\r\n--", start) - start));
    std::vector<std::string> names;
    std::map<std::string, std::string> data;
    for (const auto& e : sent.as_array()) {
      names.emplace_back(e.at(0).as_string());
      data[names.back()] = e.at(1).as_string();
    }
    using V = std::vector<std::string>;
    const V order = withSched ? V{"manifest.json", "tables/stat_counts.json",
                                  "tables/sched_stats.json", "files/a.txt"}
                              : V{"manifest.json", "tables/stat_counts.json", "files/a.txt",
                                  "tables/sched_stats.json"};
    EXPECT_EQ(names, order);
    // The rows of the backup stay and come first, and the new ones follow. Comparing parsed values
    // leaves spacing out of it.
    EXPECT_EQ(bj::parse(data["tables/stat_counts.json"]), bj::parse(R"([{"n":1},{"n":2}])"));
    EXPECT_EQ(bj::parse(data["tables/sched_stats.json"]), bj::parse(R"([{"n":3}])"));
    EXPECT_EQ(data["files/a.txt"], "x");
  }
}

TEST(SeedStatRestore, Failures) {
  struct Case {
    const char* what;
    std::pair<int, std::string> got;
    std::pair<int, std::string> put;
    const char* error;
  };
  const std::string fine = R"([["tables/stat_counts.json","[]"]])";
  // The first pair answers the download, the second the upload. Where the download is at fault the
  // upload is scripted to succeed, so the error can come only from the first half. The last row
  // also shows that blanks before the server's answer are dropped from the message.
  const Case cases[] = {
      {"download refused", {403, "no"}, {200, ""}, "GET /backup: 403"},
      {"no archive", {200, "garbage"}, {200, ""}, "backup archive: "},
      {"restore refused",
       {200, fine},
       {400, " {\"code\":\"backup.rowInvalid\"}\n"},
       "POST /backup: 400 {\"code\":\"backup.rowInvalid\"}"},
  };
  for (const Case& k : cases) {
    Scripted s;
    s.answers["GET /api/v1/backup?submissions=1"] = k.got;
    s.answers["POST /api/v1/backup"] = k.put;
    Client c("http://h", s.bind(), nullptr);
    try {
      statRestore(c, textCodec(), {}, {});
      ADD_FAILURE() << k.what;
    } catch (const seedError& e) {
      // Only the beginning is compared, because the text after "backup archive: " comes from the
      // codec or the parser.
      EXPECT_TRUE(std::string(e.what()).starts_with(k.error)) << k.what << ": " << e.what();
    }
  }
}

TEST(SeedStats, ViewsInThePast42DaysSkipTheStep) {
  Scripted s;
  s.answers["GET /api/v1/forms"] = {200, R"([{"id":1,"key":"a","version":1}])"};
  // Sunday 6 December 2026 in UTC.
  s.answers["GET /api/v1/stats?from=2026-10-25&to=2026-12-05"] = {200, R"({"totals":{"views":1}})"};
  FakePace pace;
  pace.t = testing::at(1796547600);
  std::string log;
  Client c("http://h", s.bind(), [&log](std::string_view l) { log += l; });
  c.setPace(pace.bind());
  // The range of days is derived from the clock and the local zone. Pinning the zone keeps today
  // at 6 December on any machine, so the request matches the scripted dates.
  const testing::LocalZone utc("UTC");
  seedStats(c, textCodec());
  EXPECT_EQ(log, "  statistics   exist\n");
  // A single view is enough to skip the step, and it ends after these two reads: neither the
  // booking pages nor the backup are fetched.
  EXPECT_EQ(s.calls.size(), 2u);
}

}  // namespace
}  // namespace velmora::seed
