// The statistics store: cleaning of what browsers send, counting with the
// per-day caps, the grouped queries and their filters, days in the local time
// zone, counts from many threads, and counts that wait in memory when the
// store closes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

// 2027-01-15 12:00:00 UTC.
constexpr std::int64_t kNoon = 1'800'000'000 - 1'800'000'000 % 86400 + 12 * 3600;

// Sets the process's time zone for one test and restores it afterwards.
class ZoneScope {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive the change. The tzset call makes the C library's local time functions take up the
  // new zone.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts the variable back as it was, removing it if it had not been set. Nested scopes must end
  // in reverse order, as block scoping gives them, so that the inner one restores the outer one's
  // zone.
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means TZ was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// Member order matters here: utc is built first, so the store opens under UTC, and dir is declared
// before store, so the directory outlives the store when the members are destroyed in reverse.
class StatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.file("velmora.db"));
    // The clock is read on each call, so changing seconds moves the store to another day without
    // reopening it.
    store->Clock = [this] { return std::chrono::system_clock::time_point(seconds.load() * 1s); };
    form = store->CreateForm("contact", "Contact", R"({"steps":[]})", "ann").ID;
  }

  void count(std::string_view event, std::string_view target = "", StatDims dims = {}) {
    store->CountStat(form, event, target, dims);
  }
  // A filter of the form and days with the further conditions given.
  static StatFilter span(std::int64_t form, std::string from, std::string to, int version = 0,
                         std::string device = "", std::string site = "", std::string source = "") {
    // Version 0 and empty strings set no condition. To ask for counts that have no site or no
    // source, pass "-", as the filter cases below do.
    StatFilter f;
    f.FormID = form;
    f.From = std::move(from);
    f.To = std::move(to);
    f.Version = version;
    f.Device = std::move(device);
    f.Site = std::move(site);
    f.Source = std::move(source);
    return f;
  }
  static StatDims site(std::string s) {
    StatDims d;
    d.Site = std::move(s);
    return d;
  }
  static StatDims campaign(std::string source, std::string name) {
    StatDims d;
    d.Source = std::move(source);
    d.Campaign = std::move(name);
    return d;
  }

  // Every row of the table, "site|source|campaign|event|target" → n.
  std::map<std::string, std::int64_t> rows() {
    store->StatDays(span(form, "0000-00-00", "9999-99-99"));  // waits for the counts made before
    std::map<std::string, std::int64_t> out;
    // The key leaves out day, version and device, and rows are assigned, not added up. Use this
    // helper where the counts do not differ in those columns, or a later row would replace an
    // earlier one.
    for (const Row& r :
         store->query("SELECT site, source, campaign, event, target, n FROM stat_counts "
                      "WHERE form_id = ?",
                      form)) {
      out[r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" + r.get<std::string>(2) + "|" +
          r.get<std::string>(3) + "|" + r.get<std::string>(4)] = r.get<std::int64_t>(5);
    }
    return out;
  }

  // Sums by key and event of a grouped query.
  static std::map<std::string, std::int64_t> sums(const std::vector<StatRow>& rows) {
    std::map<std::string, std::int64_t> out;
    // Adds up rows with the same key and event, so an expectation such as {"s1/step", 2} holds
    // however the counts are split over rows.
    for (const auto& r : rows) out[r.Key + "/" + r.Event] += r.N;
    return out;
  }

  ZoneScope utc{"UTC"};
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  // Atomic because the store may read the clock from several threads, as in the concurrent test.
  std::atomic<std::int64_t> seconds{kNoon};
  std::int64_t form = 0;
};

TEST(CleanDims, Table) {
  struct Case {
    const char* name;
    int version;
    std::string device, site;
    int wantVersion;
    std::string wantDevice, wantSite;
  };
  // 96 letters and the 4 bytes of ".com" make exactly 100, the longest site kept. One more "a" in
  // front gives the 101-byte case, which is dropped.
  const std::string long100 = std::string(96, 'a') + ".com";
  // A bad value is blanked, or set to 0 for the version, and raises no error, so the remaining
  // dimensions still count. Devices must match exactly, while a site is first trimmed, lower-cased
  // and relieved of one trailing dot: "  Shop.Example.COM.  " becomes "shop.example.com", but
  // "example.com.." still ends in a dot and is dropped.
  const Case cases[] = {
      {"as sent", 2, "mobile", "shop.example.com", 2, "mobile", "shop.example.com"},
      {"negative version", -3, "tablet", "", 0, "tablet", ""},
      {"device in capitals", 1, "Mobile", "", 1, "", ""},
      {"device with a blank", 1, " desktop", "", 1, "", ""},
      {"unknown device", 1, "phone", "", 1, "", ""},
      {"site case, blanks, one dot", 1, "", "  Shop.Example.COM.  ", 1, "", "shop.example.com"},
      {"two trailing dots", 1, "", "example.com..", 1, "", ""},
      {"underscore", 1, "", "my_shop.com", 1, "", ""},
      {"leading dash in a label", 1, "", "-shop.com", 1, "", ""},
      {"trailing dash in a label", 1, "", "shop-.com", 1, "", ""},
      {"empty label", 1, "", "a..com", 1, "", ""},
      {"inner dashes", 1, "", "my-own--shop.com", 1, "", "my-own--shop.com"},
      {"100 bytes", 1, "", long100, 1, "", long100},
      {"101 bytes", 1, "", "a" + long100, 1, "", ""},
      {"a port", 1, "", "example.com:8080", 1, "", ""},
      {"non-ASCII", 1, "", "bücher.de", 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StatDims d = CleanDims(c.version, c.device, c.site, "", "");
    EXPECT_EQ(d.Version, c.wantVersion);
    EXPECT_EQ(d.Device, c.wantDevice);
    EXPECT_EQ(d.Site, c.wantSite);
  }
}

TEST(CleanUTM, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // The limit of 60 is in characters, not bytes: 62 times "é" is 124 bytes and is cut to 60
  // characters, or 120 bytes. The control character case is split into several literals because a
  // hex escape would otherwise take the following "b" as another digit. "~other" is emptied since
  // the store uses it for counts past the daily cap, and a browser must not be able to send it as
  // a source.
  const Case cases[] = {
      {"as sent", "newsletter", "newsletter"},
      {"trimmed and lower-cased", "  Spring SALE \t", "spring sale"},
      {"Unicode capitals", "ÄRGER Über", "ärger über"},
      {"controls dropped",
       "a\x01"
       "b\x7f"
       "c\u0085d",
       "abcd"},
      {"70 characters cut to 60", std::string(70, 'x'), std::string(60, 'x')},
      {"60 two-byte characters kept",
       [] {
         std::string s;
         for (int i = 0; i < 62; ++i) s += "\u00e9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\u00e9";
         return s;
       }()},
      {"the overflow value", "~other", ""},
      {"the overflow value in capitals", " ~OTHER ", ""},
      {"near the overflow value", "~others", "~others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanUTM(c.in), c.want);
  }
  // Both go through the same cleaning in CleanDims.
  const StatDims d = CleanDims(1, "", "", " Google ", "~Other");
  EXPECT_EQ(d.Source, "google");
  EXPECT_EQ(d.Campaign, "");
}

TEST_F(StatStoreTest, CountsSumPerCounterAndDropWhatIsNoEvent) {
  count("view");
  count("view");
  // Unknown or empty event names are dropped silently: the call does not throw and leaves no row.
  count("views");
  count("");
  // A target of 65 bytes loses the whole count and is not shortened, since a cut name could run
  // together with another target. 64 bytes is still accepted.
  count("field", std::string(65, 'f'));
  count("field", std::string(64, 'f'));
  count("step", "s1", site("example.com"));
  EXPECT_EQ(rows(), (std::map<std::string, std::int64_t>{
                        {"|||view|", 2},
                        {"|||field|" + std::string(64, 'f'), 1},
                        {"example.com|||step|s1", 1},
                    }));
}

TEST_F(StatStoreTest, SiteCapPerFormAndDay) {
  count("view");  // the empty site is one of the 50
  for (int i = 1; i <= 49; ++i) count("view", "", site("site" + std::to_string(i) + ".com"));
  rows();  // the 50 are in the table now, none waits in memory
  count("view", "", site("late.com"));
  // The cap limits new site names, not counts: site7.com is already among today's 50, so a
  // different event for it is still stored under its own name.
  count("start", "", site("site7.com"));  // counted today: keeps its name
  // Another form has its own 50.
  const auto other = store->CreateForm("other", "Other", R"({"steps":[]})", "ann").ID;
  store->CountStat(other, "view", "", site("late.com"));

  // Indexing the map adds a missing key with the value 0, so the check that late.com has no row
  // uses count instead.
  auto r = rows();
  EXPECT_EQ(r["~other|||view|"], 1);
  EXPECT_EQ(r.count("late.com|||view|"), 0u);
  EXPECT_EQ(r["site7.com|||start|"], 1);
  const StatFilter f = span(other, "0000-00-00", "9999-99-99");
  EXPECT_EQ(sums(store->StatBreakdown("site", f))["late.com/view"], 1);

  // The next day starts afresh.
  seconds += 86400;
  count("view", "", site("late.com"));
  const StatFilter next = span(form, store->today(), store->today());
  EXPECT_EQ(sums(store->StatBreakdown("site", next)),
            (std::map<std::string, std::int64_t>{{"late.com/view", 1}}));
}

TEST_F(StatStoreTest, FiftySitesWithoutTheEmptyOneLeaveRoomForNoMore) {
  for (int i = 1; i <= 49; ++i) count("view", "", site("site" + std::to_string(i) + ".com"));
  // 49 named sites are in use, so this is the 50th and keeps its name. The next new one, late.com,
  // goes to "~other".
  count("view", "", site("fiftieth.com"));  // no counter without a site: still room
  count("view", "", site("late.com"));
  auto r = rows();
  EXPECT_EQ(r["fiftieth.com|||view|"], 1);
  EXPECT_EQ(r["~other|||view|"], 1);
}

TEST_F(StatStoreTest, CampaignPairOverflowsIntoOtherWithoutCampaign) {
  // Source and campaign are capped as a pair: these are 50 different pairs although the source is
  // the same throughout.
  for (int i = 0; i < 50; ++i) count("view", "", campaign("news", "c" + std::to_string(i)));
  // The 51st pair is stored with source "~other" and an empty campaign, so even the known source
  // "news" is not kept for it.
  count("view", "", campaign("news", "late"));
  // The pair news and c3 is already known today, so it is counted again under its own name and
  // reaches 2.
  count("view", "", campaign("news", "c3"));
  auto r = rows();
  EXPECT_EQ(r["|~other||view|"], 1);
  EXPECT_EQ(r["|news|c3|view|"], 2);
  EXPECT_EQ(r.count("|news|late|view|"), 0u);
}

TEST_F(StatStoreTest, FiltersAndGroupedQueries) {
  // v1 has a device but no site or source, and v2 has a site and a source but no device. The
  // filter cases rely on this split, so a field added to either one changes their expected
  // numbers.
  StatDims v1;
  v1.Version = 1;
  v1.Device = "mobile";
  StatDims v2 = site("example.com");
  v2.Version = 2;
  v2.Source = "news";
  store->CountStat(form, "view", "", v1);
  store->CountStat(form, "start", "", v1);
  store->CountStat(form, "view", "", v2);
  store->CountStat(form, "complete", "", v2);
  store->CountStat(form, "partial", "", v2);
  store->CountStat(form, "step", "s1", v1);
  store->CountStat(form, "step", "s1", v2);
  store->CountStat(form, "done", "s1", v2);
  store->CountStat(form, "field", "f1", v2);
  const auto other = store->CreateForm("other", "Other", R"({"steps":[]})", "ann").ID;
  store->CountStat(other, "view", "", v1);
  // Counts are filed under the store's current day, so the clock goes back for one count and then
  // returns.
  seconds -= 86400;  // yesterday
  store->CountStat(form, "view", "", v1);
  seconds += 86400;

  const std::string today = store->today();
  struct Case {
    const char* name;
    StatFilter filter;
    std::map<std::string, std::int64_t> wantDays;  // "form/day/event"
  };
  const std::string y = "2027-01-14", t = "2027-01-15";
  // The expected dates are written out by hand, so stop here if the clock constant no longer falls
  // on that day.
  ASSERT_EQ(today, t);
  auto key = [](std::int64_t f, const std::string& d, const char* e) {
    return std::to_string(f) + "/" + d + "/" + e;
  };
  // The step, done and field counts appear in none of these results, as StatDays leaves out the
  // events that carry a target. Conditions must hold together: device mobile matches v1 and source
  // news matches v2, so asking for both finds nothing.
  const Case cases[] = {
      {"today, all forms",
       span(0, t, t),
       {{key(form, t, "view"), 2},
        {key(form, t, "start"), 1},
        {key(form, t, "complete"), 1},
        {key(form, t, "partial"), 1},
        {key(other, t, "view"), 1}}},
      {"two days of one form",
       span(form, y, t),
       {{key(form, y, "view"), 1},
        {key(form, t, "view"), 2},
        {key(form, t, "start"), 1},
        {key(form, t, "complete"), 1},
        {key(form, t, "partial"), 1}}},
      {"version 2",
       span(form, y, t, 2),
       {{key(form, t, "view"), 1}, {key(form, t, "complete"), 1}, {key(form, t, "partial"), 1}}},
      {"only without a site",
       span(form, t, t, 0, "", "-"),
       {{key(form, t, "view"), 1}, {key(form, t, "start"), 1}}},
      {"one site",
       span(form, t, t, 0, "", "example.com"),
       {{key(form, t, "view"), 1}, {key(form, t, "complete"), 1}, {key(form, t, "partial"), 1}}},
      {"device and source", span(form, t, t, 0, "mobile", "", "news"), {}},
      {"no source",
       span(form, y, t, 0, "", "", "-"),
       {{key(form, y, "view"), 1}, {key(form, t, "view"), 1}, {key(form, t, "start"), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::int64_t> got;
    for (const auto& r : store->StatDays(c.filter))
      got[key(r.FormID, r.Day, r.Event.c_str())] += r.N;
    EXPECT_EQ(got, c.wantDays);
  }

  const StatFilter all = span(form, t, t);
  // s1 was counted as a step once with v1 and once with v2, which makes 2. The version filter
  // below leaves the one from v1.
  EXPECT_EQ(sums(store->StatTargets(all)),
            (std::map<std::string, std::int64_t>{{"s1/step", 2}, {"s1/done", 1}, {"f1/field", 1}}));
  const StatFilter version1 = span(form, t, t, 1);
  EXPECT_EQ(sums(store->StatTargets(version1)),
            (std::map<std::string, std::int64_t>{{"s1/step", 1}}));
  // Versions come out as text; partial saves are not broken down.
  EXPECT_EQ(sums(store->StatBreakdown("version", all)),
            (std::map<std::string, std::int64_t>{
                {"1/view", 1}, {"1/start", 1}, {"2/view", 1}, {"2/complete", 1}}));
  // Counts without a device are not skipped but grouped under an empty key, which gives "/view"
  // and "/complete".
  EXPECT_EQ(sums(store->StatBreakdown("device", all)),
            (std::map<std::string, std::int64_t>{
                {"mobile/view", 1}, {"mobile/start", 1}, {"/view", 1}, {"/complete", 1}}));
  // A name that is not an allowed dimension gives an empty result and no error, even form_id,
  // which is a real column of the table.
  EXPECT_TRUE(store->StatBreakdown("event", all).empty());
  EXPECT_TRUE(store->StatBreakdown("form_id", all).empty());
}

TEST_F(StatStoreTest, FormStatsListsEveryDayEndingToday) {
  count("view");
  count("complete");
  // The clock goes from the 15th to the 13th, then 30 days further back to 2026-12-14. The 32 days
  // added at the end bring it back to the 15th.
  seconds -= 2 * 86400;
  count("start");
  count("partial");
  seconds -= 30 * 86400;  // outside the seven days
  count("view");
  seconds += 32 * 86400;

  const auto days = store->FormStats(form, 7);
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days.front().Day, "2027-01-09");
  EXPECT_EQ(days.back().Day, "2027-01-15");
  std::vector<std::string> got;
  for (const auto& d : days) {
    // The four digits are views, starts, partials and completes. "2027-01-13 0110" thus means one
    // start and one partial save, and days without counts must still appear as "0000".
    got.push_back(d.Day + " " + std::to_string(d.Views) + std::to_string(d.Starts) +
                  std::to_string(d.Partials) + std::to_string(d.Completes));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2027-01-09 0000", "2027-01-10 0000", "2027-01-11 0000",
                                           "2027-01-12 0000", "2027-01-13 0110", "2027-01-14 0000",
                                           "2027-01-15 1001"}));
  EXPECT_EQ(store->FormStats(form, 1).size(), 1u);
  // The range includes today, so 366 days begin 365 days earlier. In the same way, StatRange(30)
  // starts 29 days back, on 2026-12-17.
  EXPECT_EQ(store->FormStats(form, 366).front().Day, "2026-01-15");
  EXPECT_EQ(store->StatRange(30),
            (std::pair<std::string, std::string>{"2026-12-17", "2027-01-15"}));
}

TEST_F(StatStoreTest, DaysAreThoseOfTheLocalZone) {
  // Overrides the fixture's UTC until the end of this test. The store is already open, so its days
  // must follow the zone in force at the time of the call.
  ZoneScope berlin("Europe/Berlin");
  seconds = kNoon + 11 * 3600 + 30 * 60;  // 23:30 UTC, 00:30 in Berlin
  EXPECT_EQ(store->today(), "2027-01-16");
  count("view");
  EXPECT_EQ(store->FormStats(form, 1).front().Views, 1);
  EXPECT_EQ(store->FormStats(form, 1).front().Day, "2027-01-16");
}

TEST_F(StatStoreTest, CountsOfAFormThatIsGoneSpoilNoOtherCount) {
  // No form has this id. The call must not throw, and if both counts are waiting in memory
  // together, the bad one must not take the good one down with it.
  store->CountStat(form + 1000, "view", "", {});
  count("view");
  EXPECT_EQ(rows(), (std::map<std::string, std::int64_t>{{"|||view|", 1}}));
}

TEST_F(StatStoreTest, ConcurrentCountsLoseNothing) {
  constexpr int kThreads = 8, kEach = 200;
  // Holds the threads until the last has started, so that their counts overlap instead of running
  // one after another.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      for (int j = 0; j < kEach; ++j) {
        // The threads share this one counter, where a lost update would show, while the field
        // target below belongs to a single thread.
        count("view");
        count("field", "f" + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  const StatFilter today = span(form, store->today(), store->today());
  const auto days = store->StatDays(today);
  // A single row is expected because the views share one day and event, and StatDays does not
  // report the field counts. Its sum must be 8 * 200 = 1600.
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].N, kThreads * kEach);
  const auto targets = sums(store->StatTargets(today));
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(targets.at("f" + std::to_string(i) + "/field"), kEach);
}

TEST_F(StatStoreTest, CloseWritesTheCountsStillWaiting) {
  // No query may come between these counts and Close, because reading would wait for them to be
  // written and the test would then prove nothing about closing.
  for (int i = 0; i < 100; ++i) count("view");
  store->Close();
  // After Close a count is refused with an exception and not silently lost.
  EXPECT_THROW(count("view"), std::runtime_error);
  // The first store is destroyed before the same file is opened again, so the sum of 100 is read
  // from what was written to disk.
  store.reset();
  auto again = Store::Open(dir.file("velmora.db"));
  EXPECT_EQ(again->queryValue<std::int64_t>("SELECT SUM(n) FROM stat_counts"), 100);
  again->Close();
}

}  // namespace
}  // namespace velmora::store
