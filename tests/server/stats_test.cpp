// The statistics API through the whole front: the start and event beacons
// with their limits and refusals, the cache of version targets across a
// deleted form, the dashboard with its range rules, breakdowns, options,
// funnel and form table, and the days of one form.
#include <gtest/gtest.h>

#include <set>

#include "auth_fixture.hpp"
#include "json/writer.hpp"
#include "server/limiter.hpp"
#include "server/stats/stats.hpp"
#include "server/submissions/protect.hpp"
#include "store/store.hpp"
#include "store/values.hpp"

namespace velmora::server {
namespace {

using testing::Answer;
using testing::ServerFixture;

// Two steps: the first with a text, a hidden and an html field, the second
// with a number.
const std::string kDraft =
    R"({"steps":[{"id":"s1","name":"Start","title":"Who?","fields":[)"
    R"({"id":"f1","type":"text","key":"name","label":"Name"},)"
    R"({"id":"h1","type":"hidden","key":"src"},)"
    R"({"id":"x1","type":"html","key":"intro","html":"<p>Hi</p>"}]},)"
    R"({"id":"s2","title":"Age","fields":[{"id":"f2","type":"number","key":"age","label":"Age"}]}],)"
    R"("thanks":{"mode":"message"}})";

// The draft with the title of its first step changed, so that it can be
// published as a version of its own.
std::string variant(int n) {
  // The first "Who?" in the draft is the title of step s1, so variant(2) reads "Who 2?". Step and
  // field ids stay the same, which lets counts be compared across versions.
  std::string d = kDraft;
  d.replace(d.find("Who?"), 4, "Who " + std::to_string(n) + "?");
  return d;
}

// Runs the server with an admin session at hand. Beacons go in without that session, the dashboard
// is read with it, and counters() looks at the stored rows directly, so that writing and reading
// can be checked apart.
class StatsTest : public ServerFixture {
 protected:
  void SetUp() override {
    // The base sets up the server first; setup() then has something to create the admin on.
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
  }

  // A form published as often as drafts are given, one version each.
  std::int64_t publish(const std::string& key, const std::vector<std::string>& drafts) {
    // `drafts` must not be empty, since the form is created from its first entry. Three drafts
    // give versions 1, 2 and 3.
    auto f = st->CreateForm(key, "Form " + key, drafts.front(), "ann");
    for (const auto& d : drafts) {
      // The form returned here carries the new DraftUpdatedAt that PublishForm is given next.
      // Using the value from an earlier round would name a draft that has since been replaced.
      f = st->UpdateForm(f.ID, [&] {
        store::FormUpdate u;
        u.Draft = d;
        return u;
      }());
      st->PublishForm(f.ID, d, f.DraftUpdatedAt, "ann");
    }
    return f.ID;
  }

  // Posts as an embedding page would: without a session, with JSON sent as text/plain, and from an
  // address the test can choose, because the limiter counts by client.
  Answer beacon(const std::string& key, const std::string& kind, const std::string& body,
                const std::string& ip = "192.0.2.1") {
    return call("POST", "/api/v1/public/forms/" + key + "/" + kind, "",
                {{"Content-Type", "text/plain;charset=UTF-8"}}, ip, body);
  }

  // Hides the call() of the base to add a raw body. With an empty `rawBody` the base does the
  // work; otherwise the body goes to the server as given and `jsonBody` is ignored. That is how
  // text that isn't JSON can be sent.
  Answer call(std::string method, std::string target, std::string jsonBody = "",
              testing::Headers headers = {}, std::string ip = "127.0.0.1",
              std::string rawBody = "") {
    if (rawBody.empty()) return ServerFixture::call(method, target, jsonBody, headers, ip);
    http::Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.headers = std::move(headers);
    c.body = std::move(rawBody);
    c.remoteIP = std::move(ip);
    auto rec = http::dispatchInProcess(
        [this](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
    // The answer to a raw request isn't parsed, so its `json` is null and tests should look at
    // status, headers and body only.
    return Answer{rec.status, std::move(rec.headers), std::move(rec.body), nullptr};
  }

  Answer get(const std::string& target) {
    return ServerFixture::call("GET", target, "", browser(admin));
  }

  // Every counter of the form: "event/target/version/device/site" → n.
  std::map<std::string, std::int64_t> counters(std::int64_t form) {
    st->StatDays(store::StatFilter{});  // waits for the counts made before
    std::map<std::string, std::int64_t> out;
    // The key also holds source and campaign, seven parts in all, so a start of version 2 without
    // dimensions is "start//2////". The day isn't part of it: rows that differ only by day are
    // added up.
    for (const auto& r : st->query(
             "SELECT event, target, version, device, site, source, campaign, n FROM stat_counts "
             "WHERE form_id = ?",
             form)) {
      out[r.get<std::string>(0) + "/" + r.get<std::string>(1) + "/" +
          std::to_string(r.get<int>(2)) + "/" + r.get<std::string>(3) + "/" +
          r.get<std::string>(4) + "/" + r.get<std::string>(5) + "/" + r.get<std::string>(6)] +=
          r.get<std::int64_t>(7);
    }
    return out;
  }

  std::string admin;
};

// A start counts whenever the form has a published version. An unusable version or body falls back
// to the latest version instead of losing the start, and the client gets the same empty 204
// whether or not anything was counted.
TEST_F(StatsTest, StartBeacons) {
  const auto form = publish("contact", {kDraft, variant(2), variant(3)});
  const auto draftOnly = st->CreateForm("draft", "Draft", kDraft, "ann").ID;
  struct Case {
    const char* name;
    std::string key;
    std::string body;
    std::map<std::string, std::int64_t> want;  // added to the form's counters
  };
  // The untidy spelling is deliberate: case, outer spaces and the host's final dot must be gone
  // from the counter's key, which ends in "shop.example.com/news/spring".
  const std::string ctx =
      R"("ctx":{"d":"mobile","s":"Shop.Example.com.","us":" News ","uc":"Spring"})";
  // The form has versions 1 to 3, so 0, -1 and 4 all count as 3. In the case past 2048 bytes the
  // padding alone is 2100 characters; its version 2 and its device are dropped with the rest of
  // the body, and a bare start of version 3 is counted.
  const Case cases[] = {
      {"latest version with its dimensions",
       "contact",
       "{" + ctx + "}",
       {{"start//3/mobile/shop.example.com/news/spring", 1}}},
      {"an earlier version", "contact", R"({"version":2})", {{"start//2////", 1}}},
      {"version 0", "contact", R"({"version":0})", {{"start//3////", 1}}},
      {"negative version", "contact", R"({"version":-1})", {{"start//3////", 1}}},
      {"version above the latest", "contact", R"({"version":4})", {{"start//3////", 1}}},
      {"not JSON", "contact", "version=2", {{"start//3////", 1}}},
      {"JSON past 2048 bytes",
       "contact",
       R"({"version":2,"ctx":{"d":"mobile"},"pad":")" + std::string(2100, 'x') + R"("})",
       {{"start//3////", 1}}},
      {"no such form", "nothing", R"({"version":1})", {}},
      {"never published", "draft", R"({"version":1})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters pile up over the cases, so each case is measured against the state just before it.
    const auto before = counters(form);
    const auto a = beacon(c.key, "start", c.body);
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
    // Comparing the full map, not just the expected key, also catches a count that lands on
    // another version or dimension.
    auto want = before;
    for (const auto& [k, n] : c.want) want[k] += n;
    EXPECT_EQ(counters(form), want);
  }
  EXPECT_TRUE(counters(draftOnly).empty());
}

// Event beacons are stricter than starts: without a step or field that belongs to the version,
// nothing is counted. The answer is 204 either way.
TEST_F(StatsTest, EventBeaconsCountOnlyStepsAndFieldsOfTheVersion) {
  // Version 2 shares no id with version 1, so an id shows which version it was checked against.
  const std::string v2 =
      R"({"steps":[{"id":"s9","fields":[{"id":"f9","type":"text","key":"n"}]}],"thanks":{"mode":"message"}})";
  const auto form = publish("contact", {kDraft, v2});
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the counter added, "" for none
  };
  // Without a version the latest, 2, applies, so s1 is unknown there though version 1 has it. An
  // id must also suit its event: f9 is a field and can't be shown as a step. View, start and
  // complete are real events but aren't taken on this route.
  const Case cases[] = {
      {"step shown", R"({"e":"step","id":"s9"})", "step/s9/2////"},
      {"step passed, first version", R"({"e":"done","id":"s1","version":1})", "done/s1/1////"},
      {"field filled", R"({"e":"field","id":"f9","ctx":{"d":"tablet"}})", "field/f9/2/tablet///"},
      {"html field of the first version", R"({"e":"field","id":"x1","version":1})",
       "field/x1/1////"},
      {"hidden field", R"({"e":"field","id":"h1","version":1})", "field/h1/1////"},
      {"step of another version", R"({"e":"step","id":"s1"})", ""},
      {"field id as a step", R"({"e":"step","id":"f9"})", ""},
      {"view", R"({"e":"view","id":""})", ""},
      {"start", R"({"e":"start"})", ""},
      {"complete", R"({"e":"complete","id":"s9"})", ""},
      {"unknown event", R"({"e":"click","id":"s9"})", ""},
      {"no JSON", "e=step&id=s9", ""},
      {"JSON past 2048 bytes",
       R"({"e":"step","id":"s9","pad":")" + std::string(2100, 'x') + R"("})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = counters(form);
    const auto a = beacon("contact", "event", c.body);
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    auto want = before;
    if (!std::string(c.want).empty()) want[c.want] += 1;
    EXPECT_EQ(counters(form), want);
  }
}

TEST_F(StatsTest, StartsAreLimitedPerClientAndIPv6PrefixShares) {
  const auto form = publish("contact", {kDraft});
  // Two addresses of one /64 alternate: one client to the limiter.
  for (int i = 0; i < 60; ++i) {
    beacon("contact", "start", "{}", i % 2 == 0 ? "2001:db8:1:2::a" : "2001:db8:1:2:ffff::b");
  }
  beacon("contact", "start", "{}", "2001:db8:1:2::c");  // the 61st: not counted
  beacon("contact", "start", "{}", "2001:db8:1:3::a");  // another /64
  beacon("contact", "start", "{}", "192.0.2.7");
  // 60 from the shared prefix, none for the 61st, and one each from the other prefix and the IPv4
  // address make 62.
  EXPECT_EQ(counters(form)["start//1////"], 62);
  // Ten minutes later the window has moved on.
  clock += 601;
  beacon("contact", "start", "{}", "2001:db8:1:2::c");
  EXPECT_EQ(counters(form)["start//1////"], 63);
}

// The limiter must not store an entry before the key is known to lead to a published form.
// Otherwise made-up keys or many addresses could fill it without a single countable event.
TEST_F(StatsTest, BeaconsForKeysWithoutAPublishedFormLeaveTheLimiterAlone) {
  publish("contact", {kDraft});
  st->CreateForm("draft", "Draft", kDraft, "ann");
  for (int i = 0; i < 200; ++i) {
    beacon("random-" + std::to_string(i), i % 2 ? "start" : "event", "{}");
    // A form that exists but was never published is treated like an unknown key, here from 200
    // different addresses.
    beacon("draft", "event", R"({"e":"step","id":"s1"})", "192.0.2." + std::to_string(i));
  }
  EXPECT_EQ(srv->submits.size(), 0u);
  beacon("contact", "start", "{}");
  // The one beacon for a published form shows that the limiter does keep entries, so the zero
  // above means something.
  EXPECT_EQ(srv->submits.size(), 1u);
}

TEST_F(StatsTest, TargetsOfADeletedFormDoNotOutliveIt) {
  const auto first = publish("first", {kDraft});
  // Makes the server look up and keep the steps and fields of version 1 of this form before the
  // form goes away.
  EXPECT_EQ(beacon("first", "event", R"({"e":"step","id":"s1"})").status, 204);
  EXPECT_EQ(counters(first)["step/s1/1////"], 1);
  // Deletes through the API, not the store, since the kept targets belong to the server and a
  // deletion in the store alone would pass it by.
  ASSERT_EQ(call("DELETE", "/api/v1/forms/" + std::to_string(first), "", browser(admin)).status,
            204);

  // The next form takes the id that came free, with other steps.
  const std::string other =
      R"({"steps":[{"id":"t1","fields":[{"id":"g1","type":"text","key":"n"}]}],"thanks":{"mode":"message"}})";
  const auto second = publish("second", {other});
  // The test depends on the id being used again. If the store gave out a fresh one, stale targets
  // could not show up and the checks below would prove nothing.
  ASSERT_EQ(second, first);
  beacon("second", "event", R"({"e":"step","id":"t1"})");
  beacon("second", "event", R"({"e":"step","id":"s1"})");
  // s1 belonged to the deleted form, so counting it would mean the old targets were still in use.
  // The exact map also shows that the old form's counters are gone.
  EXPECT_EQ(counters(second), (std::map<std::string, std::int64_t>{{"step/t1/1////", 1}}));
}

// Without parameters the dashboard covers the 30 days up to today. Days without counts still
// appear, with zeros, so a chart has no gaps.
TEST_F(StatsTest, DashboardDefaultsAndEmptyLists) {
  const auto a = get("/api/v1/stats");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& o = a.json.as_object();
  const auto [from, to] = st->StatRange(30);
  EXPECT_EQ(o.at("from").as_string(), from);
  EXPECT_EQ(o.at("to").as_string(), to);
  EXPECT_EQ(to, st->today());
  ASSERT_EQ(o.at("days").as_array().size(), 30u);
  EXPECT_EQ(o.at("days").as_array().front().at("day").as_string(), from);
  EXPECT_EQ(o.at("days").as_array().back(),
            boost::json::parse(R"({"day":")" + to +
                               R"(","views":0,"starts":0,"partials":0,"completes":0})"));
  EXPECT_EQ(o.at("totals"),
            boost::json::parse(R"({"views":0,"starts":0,"partials":0,"completes":0})"));
  for (const char* dim : {"version", "device", "site", "source", "campaign"}) {
    SCOPED_TRACE(dim);
    EXPECT_TRUE(o.at("breakdown").at(dim).as_array().empty());
    EXPECT_TRUE(o.at("options").at(dim).as_array().empty());
  }
  EXPECT_TRUE(o.at("forms").as_array().empty());
  // A funnel needs the steps of one form, so it is absent when no form is chosen.
  EXPECT_FALSE(o.contains("funnel"));
  // Empty lists must be written as [], because a client that loops over them would stumble over
  // null.
  EXPECT_EQ(a.body.find("null"), std::string::npos);
}

// A date of the wrong shape is ignored and the default range applies, while a date of the right
// shape that doesn't exist, or a range that is reversed or too long, is refused with 400.
TEST_F(StatsTest, DashboardRange) {
  struct Case {
    std::string query;
    int wantStatus;
    std::string wantFrom, wantTo;
    std::size_t wantDays;
  };
  const auto [from30, today] = st->StatRange(30);
  // The limit applies to the distance between the dates, while the list includes both ends. From
  // 2025-01-01 to 2026-01-02 the distance is 366, which is allowed and gives 367 days; one day
  // later is refused. The pair in 2024 checks that a leap day is accepted as a real date.
  const Case cases[] = {
      {"from=2025-01-01&to=2026-01-02", 200, "2025-01-01", "2026-01-02", 367},
      {"from=2025-01-01&to=2026-01-03", 400, "", "", 0},
      {"from=2026-03-02&to=2026-03-01", 400, "", "", 0},
      {"from=2026-03-01&to=2026-03-01", 200, "2026-03-01", "2026-03-01", 1},
      {"from=2026-02-30&to=2026-03-05", 400, "", "", 0},
      {"from=2026-13-01&to=2026-03-05", 400, "", "", 0},
      {"from=2024-02-29&to=2024-03-01", 200, "2024-02-29", "2024-03-01", 2},
      {"from=2026-1-5", 200, from30, today, 30},  // another shape: the default
      {"to=yesterday", 200, from30, today, 30},
      {"from=2026-01-05x", 200, from30, today, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto a = get("/api/v1/stats?" + c.query);
    ASSERT_EQ(a.status, c.wantStatus) << a.body;
    if (c.wantStatus != 200) {
      EXPECT_EQ(a.code(), "stats.rangeInvalid");
      EXPECT_EQ(a.json.at("error"), "the date range is invalid (at most 366 days)");
      continue;
    }
    EXPECT_EQ(a.json.at("from").as_string(), c.wantFrom);
    EXPECT_EQ(a.json.at("to").as_string(), c.wantTo);
    EXPECT_EQ(a.json.at("days").as_array().size(), c.wantDays);
  }
  EXPECT_EQ(get("/api/v1/stats?form=99").status, 404);
  EXPECT_EQ(call("GET", "/api/v1/stats").status, 401);
}

TEST_F(StatsTest, DashboardFiguresBreakdownsOptionsAndForms) {
  const auto contact = publish("contact", {kDraft});
  const auto quiet = publish("quiet", {kDraft});
  // Counts directly on the server, past the beacons and their checks. That allows events the
  // beacons refuse, such as "view", and versions 9 and 10 of a form that has only version 1.
  auto count = [&](std::int64_t form, const char* event, int version, const char* site,
                   int times = 1) {
    for (int i = 0; i < times; ++i) {
      srv->count(form, event, "", store::CleanDims(version, "desktop", site, "", ""));
    }
  };
  count(contact, "view", 9, "a.example", 2);
  count(contact, "view", 10, "b.example", 2);
  count(contact, "start", 10, "b.example");
  count(contact, "partial", 10, "b.example");
  count(contact, "complete", 9, "");
  count(contact, "view", 9, "", 3);

  const auto all = get("/api/v1/stats");
  ASSERT_EQ(all.status, 200);
  // Views are 2 + 2 + 3 = 7. The partial save is part of the totals, although the breakdowns below
  // leave it out.
  EXPECT_EQ(all.json.at("totals"),
            boost::json::parse(R"({"views":7,"starts":1,"partials":1,"completes":1})"));
  EXPECT_EQ(all.json.at("days").as_array().back().at("views"), 7);
  // Partial saves are not broken down.
  EXPECT_EQ(
      all.json.at("breakdown").at("version"),
      boost::json::parse(R"([{"value":"9","views":5,"starts":0,"partials":0,"completes":1},)"
                         R"({"value":"10","views":2,"starts":1,"partials":0,"completes":0}])"));
  // The empty site leads with 3 views; the other two are level at 2 and follow in order of their
  // text.
  EXPECT_EQ(all.json.at("breakdown").at("site"),
            boost::json::parse(
                R"([{"value":"","views":3,"starts":0,"partials":0,"completes":1},)"
                R"({"value":"a.example","views":2,"starts":0,"partials":0,"completes":0},)"
                R"({"value":"b.example","views":2,"starts":1,"partials":0,"completes":0}])"));
  const auto& forms = all.json.at("forms").as_array();
  ASSERT_EQ(forms.size(), 2u);
  std::map<std::int64_t, std::int64_t> viewsByForm;
  for (const auto& f : forms) viewsByForm[f.at("id").as_int64()] = f.at("views").as_int64();
  // A published form without any counts is still listed, with zeros.
  EXPECT_EQ(viewsByForm, (std::map<std::int64_t, std::int64_t>{{contact, 7}, {quiet, 0}}));
  EXPECT_EQ(forms[0].as_object().size(), 7u);  // id, key, name and the four sums

  // A site filter narrows the figures, not the options.
  const auto one = get("/api/v1/stats?form=" + std::to_string(contact) + "&site=b.example");
  ASSERT_EQ(one.status, 200) << one.body;
  // Under the site filter only the counts made with b.example remain: two views, one start and one
  // partial save.
  EXPECT_EQ(one.json.at("totals"),
            boost::json::parse(R"({"views":2,"starts":1,"partials":1,"completes":0})"));
  // The options keep what the filter hides, so that a user can switch from one site straight to
  // another.
  EXPECT_EQ(one.json.at("options").at("site"),
            boost::json::parse(R"(["","a.example","b.example"])"));
  EXPECT_EQ(one.json.at("options").at("version"), boost::json::parse(R"(["9","10"])"));
  EXPECT_FALSE(one.json.as_object().contains("forms"));
  EXPECT_TRUE(one.json.as_object().contains("funnel"));
  // "-" selects the counters without a site.
  const auto bare = get("/api/v1/stats?site=-");
  EXPECT_EQ(bare.json.at("totals"),
            boost::json::parse(R"({"views":3,"starts":0,"partials":0,"completes":1})"));
}

// The dashboard sums one pass over the counters in memory; under every kind
// of filter it must give what the grouped queries of the statistics store
// give, summed as each figure's rule says.
TEST_F(StatsTest, DashboardFromOnePassMatchesTheGroupedQueries) {
  const auto a = publish("contact", {kDraft, variant(2)});
  const auto b = publish("quiet", {kDraft});
  // The range asked for below runs from 2026-03-01 to 2026-03-04. The first and the last day here
  // lie just outside it and must not add to any figure.
  const char* const days[] = {"2026-02-28", "2026-03-01", "2026-03-02", "2026-03-05"};
  const char* const events[] = {"view", "start", "step", "done", "field", "partial", "complete"};
  const char* const devices[] = {"", "mobile", "desktop"};
  const char* const sites[] = {"", "a.example", "b.example"};
  const char* const sources[] = {"", "mail", "~other"};
  std::int64_t n = 1;
  for (const auto form : {a, b}) {
    // The columns step at different rates, so many combinations occur without random data. 5 and 7
    // have no common factor, so all seven events come round: i = 0 is a view, 1 a partial, 2 a
    // done. The campaign is set when i divides by 7, and those rows are views.
    for (int i = 0; i < 300; ++i) {
      const char* event = events[(i * 5) % 7];
      const std::string target =
          std::string_view(event) == "field" ? "f" + std::to_string(i % 3)
          : std::string_view(event) == "step" || std::string_view(event) == "done"
              ? "s" + std::to_string(1 + i % 2)
              : "";
      // Writes rows straight to the table to choose the day freely. A combination that is already
      // there is skipped, not added, which does no harm because both sides of the comparison read
      // the same table.
      st->exec(
          "INSERT OR IGNORE INTO stat_counts (form_id, day, version, device, site, source, "
          "campaign, event, target, n) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          form, days[i % 4], i % 3, devices[(i / 2) % 3], sites[(i / 3) % 3], sources[(i / 5) % 3],
          i % 7 == 0 ? "spring" : "", event, target, n);
      // Runs from 1 to 11 and starts again, so rows carry different weights and a mix-up is likely
      // to change a sum.
      n = n % 11 + 1;
    }
  }
  // Turns grouped values into the JSON of the dashboard. It keeps the order it is given, so
  // comparing the results checks the order as well as the sums.
  const auto sorted = [](std::vector<statValue> v) {
    boost::json::array out;
    for (const auto& x : v) {
      out.push_back(boost::json::object{{"value", x.value},
                                        {"views", x.sums.views},
                                        {"starts", x.sums.starts},
                                        {"partials", x.sums.partials},
                                        {"completes", x.sums.completes}});
    }
    return boost::json::value(std::move(out));
  };
  const std::string from = "2026-03-01";
  const std::string to = "2026-03-04";
  struct Case {
    std::string query;
    store::StatFilter f;
  };
  // Builds the store's filter for the fixed range. Version 0 and empty text mean no restriction;
  // "-" stands for counters without a value, as in the query.
  const auto filter = [&](std::int64_t form, int version, std::string device, std::string site,
                          std::string source, std::string campaign) {
    store::StatFilter f;
    f.FormID = form;
    f.From = from;
    f.To = to;
    f.Version = version;
    f.Device = std::move(device);
    f.Site = std::move(site);
    f.Source = std::move(source);
    f.Campaign = std::move(campaign);
    return f;
  };
  const std::string formA = std::to_string(a);
  // Each query string and its filter must describe the same selection, since one goes to the
  // dashboard and the other to the grouped queries.
  const Case cases[] = {
      {"", filter(0, 0, "", "", "", "")},
      {"&version=2", filter(0, 2, "", "", "", "")},
      {"&device=mobile&site=-", filter(0, 0, "mobile", "-", "", "")},
      {"&source=~other&campaign=-", filter(0, 0, "", "", "~other", "-")},
      {"&form=" + formA, filter(a, 0, "", "", "", "")},
      {"&form=" + formA + "&version=1&site=b.example", filter(a, 1, "", "b.example", "", "")},
      {"&form=" + formA + "&campaign=spring", filter(a, 0, "", "", "", "spring")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto got = get("/api/v1/stats?from=" + from + "&to=" + to + c.query);
    ASSERT_EQ(got.status, 200) << got.body;

    // The expected figures come from one grouped query, added up in three ways: in total, by day
    // and by form.
    statSums totals;
    std::map<std::string, statSums> byDay;
    std::map<std::int64_t, statSums> byForm;
    for (const auto& r : st->StatDays(c.f)) {
      totals.add(r.Event, r.N);
      byDay[r.Day].add(r.Event, r.N);
      byForm[r.FormID].add(r.Event, r.N);
    }
    EXPECT_EQ(got.json.at("totals"), boost::json::parse(json::encode(totals)));
    for (const auto& day : got.json.at("days").as_array()) {
      const std::string d(day.at("day").as_string());
      // Indexing the map creates zeros for a day without rows, which is what the dashboard must
      // report for it.
      EXPECT_EQ(day.at("views"), byDay[d].views) << d;
      EXPECT_EQ(day.at("completes"), byDay[d].completes) << d;
    }
    // Keeps the form and the range but drops the other filters, because options are offered
    // regardless of the current selection.
    store::StatFilter seen = filter(c.f.FormID, 0, "", "", "", "");
    for (const auto& [dim, column] : store::statBreakdownColumns) {
      const std::string name(dim);
      EXPECT_EQ(got.json.at("breakdown").at(name), sorted(groupValues(st->StatBreakdown(dim, c.f))))
          << name;
      boost::json::array options;
      for (const auto& v : groupValues(st->StatBreakdown(dim, seen)))
        options.push_back(v.value.c_str());
      EXPECT_EQ(got.json.at("options").at(name), options) << name;
    }
    if (c.f.FormID > 0) {
      std::map<std::string, std::int64_t> reached;
      for (const auto& r : st->StatTargets(c.f)) {
        // Reached counts the "step" events only; "done" and "field" rows for the same form are
        // passed over.
        if (r.Event == "step") reached[r.Key] += r.N;
      }
      for (const auto& step : got.json.at("funnel").at("steps").as_array()) {
        const std::string id(step.at("id").as_string());
        EXPECT_EQ(step.at("reached"), reached[id]) << id;
      }
    } else {
      // Without a form the answer has the table of forms instead of the funnel, so these rows are
      // compared by form id.
      for (const auto& row : got.json.at("forms").as_array()) {
        EXPECT_EQ(row.at("views"), byForm[row.at("id").as_int64()].views);
        EXPECT_EQ(row.at("starts"), byForm[row.at("id").as_int64()].starts);
      }
    }
  }
}

// With one view each, versions 9, 10 and 2 are level and fall back to comparing text, where "10"
// comes before "2" and "2" before "9". Ordering by number would give 2, 9, 10.
TEST_F(StatsTest, EqualViewsOrderByText) {
  const auto form = publish("contact", {kDraft});
  for (int v : {9, 10, 2}) srv->count(form, "view", "", store::CleanDims(v, "", "", "", ""));
  const auto a = get("/api/v1/stats");
  std::vector<std::string> order;
  for (const auto& v : a.json.at("breakdown").at("version").as_array()) {
    order.emplace_back(v.at("value").as_string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"10", "2", "9"}));
}

TEST_F(StatsTest, Funnel) {
  // The second version drops step s2 and the step's name, so the expected funnels differ in shape
  // as well as in counts.
  const std::string v2 =
      R"({"steps":[{"id":"s1","title":"Who?","fields":[{"id":"f1","type":"text","key":"name","label":"Name"}]}],)"
      R"("thanks":{"mode":"message"}})";
  const auto form = publish("contact", {kDraft, v2});
  const auto dims = [](int v) { return store::CleanDims(v, "", "", "", ""); };
  srv->count(form, "step", "s1", dims(1));
  srv->count(form, "step", "s1", dims(2));
  srv->count(form, "done", "s1", dims(2));
  srv->count(form, "field", "f1", dims(1));
  srv->count(form, "field", "x1", dims(1));  // html: counted, not shown
  srv->count(form, "step", "s2", dims(1));

  const std::string base = "/api/v1/stats?form=" + std::to_string(form);
  const auto latest = get(base);
  ASSERT_EQ(latest.status, 200) << latest.body;
  // Without a version filter the counts of every version add up by id.
  EXPECT_EQ(latest.json.at("funnel"),
            boost::json::parse(
                R"({"version":2,"steps":[)"
                R"({"id":"s1","title":"Who?","name":"","reached":2,"done":1,"fields":[)"
                R"({"id":"f1","key":"name","label":"Name","type":"text","filled":1}]}]})"));
  const auto first = get(base + "&version=1");
  // With version 1 chosen, its own steps are shown. The "done" belonged to version 2, so it is 0
  // here. The hidden field h1 and the html field x1 are left out of the list, while the unfilled
  // f2 stays with 0.
  EXPECT_EQ(first.json.at("funnel"),
            boost::json::parse(
                R"({"version":1,"steps":[)"
                R"({"id":"s1","title":"Who?","name":"Start","reached":1,"done":0,"fields":[)"
                R"({"id":"f1","key":"name","label":"Name","type":"text","filled":1}]},)"
                R"({"id":"s2","title":"Age","name":"","reached":1,"done":0,"fields":[)"
                R"({"id":"f2","key":"age","label":"Age","type":"number","filled":0}]}]})"));
  // A version the form does not have shows the latest, counted under the
  // filter (nothing).
  const auto beyond = get(base + "&version=7");
  EXPECT_EQ(beyond.json.at("funnel").at("version"), 2);
  EXPECT_EQ(beyond.json.at("funnel").at("steps").at(0).at("reached"), 0);

  const auto never = st->CreateForm("never", "Never", kDraft, "ann").ID;
  // A form without a published version gives an empty funnel with version 0, not an error; its
  // draft steps aren't shown.
  EXPECT_EQ(get("/api/v1/stats?form=" + std::to_string(never)).json.at("funnel"),
            boost::json::parse(R"({"version":0,"steps":[]})"));
}

TEST_F(StatsTest, DaysOfOneForm) {
  const auto form = publish("contact", {kDraft});
  srv->count(form, "view", "", {});
  srv->count(form, "complete", "", {});
  // Stepping the clock back places the start on yesterday, apart from today's view and complete.
  // It must be put back before the queries, because their range ends today.
  clock -= 86400;
  srv->count(form, "start", "", {});
  clock += 86400;
  struct Case {
    std::string query;
    std::size_t wantDays;
  };
  // Accepted are 1 to 366 days. Anything else, including text and negative numbers, gives the
  // default of 30 rather than an error.
  const Case cases[] = {{"", 30},         {"?days=0", 30},    {"?days=400", 30},
                        {"?days=-5", 30}, {"?days=x", 30},    {"?days=1", 1},
                        {"?days=7", 7},   {"?days=366", 366}, {"?days=367", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto a = get("/api/v1/forms/" + std::to_string(form) + "/stats" + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto& days = a.json.at("days").as_array();
    ASSERT_EQ(days.size(), c.wantDays);
    EXPECT_EQ(days.back().at("day").as_string(), st->today());
    EXPECT_EQ(days.back().at("views"), 1);
    // A range of one day holds just today, so yesterday's start is missing from its total; every
    // longer range here includes it. The total has the shape of a day with its date left empty.
    const std::string wantTotal =
        c.wantDays == 1 ? R"({"day":"","views":1,"starts":0,"partials":0,"completes":1})"
                        : R"({"day":"","views":1,"starts":1,"partials":0,"completes":1})";
    EXPECT_EQ(a.json.at("total"), boost::json::parse(wantTotal));
  }
  // An id that isn't a number is told apart from a number that no form has.
  EXPECT_EQ(get("/api/v1/forms/x/stats").code(), "common.invalidID");
  EXPECT_EQ(get("/api/v1/forms/99/stats").status, 404);
}

}  // namespace
}  // namespace velmora::server
