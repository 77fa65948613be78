// The example content's pure parts: the days the example findings count
// from, the forms' visitor texts, and the findings' deferred votes over a
// scripted transport with a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "seed/content.hpp"
#include "seed_testing.hpp"

namespace velmora::seed {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::at;
using testing::FakePace;
using testing::LocalZone;
using testing::Scripted;

// Formats a calendar day as YYYY-MM-DD without going through a time zone, so the zone under test
// cannot shift the expected text. Ten characters and the terminator fit the buffer.
std::string day(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// F is the first Friday on or after the local day plus 14 days. From Friday 4 December that is 18
// December itself; from Saturday the 5th, day 14 is Saturday the 19th and F moves on to the 25th.
// In the last case the UTC day would give 23 October, a week too early.
TEST(SeedPollDates, FridaysCountedInLocalCalendarDays) {
  const LocalZone berlin("Europe/Berlin");
  struct Case {
    const char* what;
    std::int64_t now;
    const char* F;
  };
  const Case cases[] = {
      // Friday 4 December, 10:00: two weeks on is a Friday itself.
      {"friday in two weeks", 1796374800, "2026-12-18"},
      // Saturday 5 December: two weeks on is a Saturday, six days to Friday.
      {"saturday in two weeks", 1796461200, "2026-12-25"},
      // 00:30 on Saturday 10 October in Berlin is still Friday in UTC; the
      // local day decides.
      {"local day, not UTC", 1791585000, "2026-10-30"},
  };
  for (const Case& k : cases) {
    const PollDays d = pollDates(at(k.now));
    EXPECT_EQ(day(d.F), k.F) << k.what;
    // S is always the Saturday right after F.
    EXPECT_EQ(d.S, d.F + std::chrono::days{1}) << k.what;
  }
}

// The later dates must be counted in calendar days, not in spans of 24 hours. Local midnight on 23
// October plus 7 times 24 hours is 23:00 on the 29th once the clocks have gone back, which would
// name a Thursday.
TEST(SeedPollDates, DatesStayOnTheirWeekdaysAcrossTheOctoberChange) {
  const LocalZone berlin("Europe/Berlin");
  // 00:30 on Friday 9 October: F is 23 October, a week before the clocks go
  // back; the later dates lie after the change and keep their weekdays.
  const std::vector<seedPoll> polls = seedPollList(pollDates(at(1791498600)));
  // polls[3] is read at the end, so a shorter list has to stop the test here.
  ASSERT_EQ(polls.size(), 4u);
  std::map<std::string, std::vector<std::string>> dates;
  for (const seedPoll& p : polls) {
    for (const bj::value& s : p.slots) {
      std::string text(s.at("date").as_string());
      // Slots over several days become "start/end"; a slot without end_date keeps its single date.
      if (const auto* end = s.as_object().if_contains("end_date")) {
        text += "/" + std::string(end->as_string());
      }
      dates[p.name].push_back(text);
    }
  }
  using V = std::vector<std::string>;
  // These are F, S twice and F plus 7 days. Two slots on the same day remain two entries, since
  // the order and number of slots matter to the votes.
  EXPECT_EQ(dates["Team Christmas dinner"],
            (V{"2026-10-23", "2026-10-24", "2026-10-24", "2026-10-30"}));
  // F plus 14, 21 and 28 days, all Fridays after the change of clocks.
  EXPECT_EQ(dates["Board meeting Q1"], (V{"2026-11-06", "2026-11-13", "2026-11-20"}));
  EXPECT_EQ(dates["Team offsite weekend"],
            (V{"2026-11-07/2026-11-08", "2026-11-14/2026-11-15", "2026-11-21/2026-11-22"}));
  EXPECT_EQ(dates["Interviews – Frontend developer"],
            (V{"2026-10-30", "2026-10-30", "2026-11-06"}));
  // The Wednesday before the first interview day.
  EXPECT_EQ(polls[3].voteUntil, "2026-10-28T18:00");
}

// First the merge on a small table, then the same rules on the real forms. An override replaces
// the engine's text under its key, other texts stay, and custom_error is left out.
TEST(SeedForms, TextsAreTheEnginesWithTheFormsOverrides) {
  const TextTable english{{"next", "Next"}, {"submit", "Submit"}, {"custom_error", "oops"}};
  const bj::object t = texts(english, {{"submit", "Register"}});
  EXPECT_EQ(t, (bj::object{{"next", "Next"}, {"submit", "Register"}}));

  std::map<std::string, std::string> submit;
  // The list is built from the same three-entry table, so a form without its own submit text must
  // show "Submit".
  for (const seedForm& f : seedFormList(english)) {
    const bj::object& texts = f.def.at("settings").at("texts").as_object();
    EXPECT_FALSE(texts.contains("custom_error")) << f.key;
    EXPECT_EQ(texts.at("next"), "Next") << f.key;
    // Collected by form key. Should a form be missing, the lookup below yields an empty string and
    // the comparison fails.
    submit[f.key] = texts.at("submit").as_string();
  }
  EXPECT_EQ(submit["lead-seo"], "Submit");
  EXPECT_EQ(submit["workshop"], "Register");
  EXPECT_EQ(submit["dinner-order"], "Send vote and order");
}

// Only the dinner finding is missing; the others exist.
Scripted dinnerOnly() {
  // The create answer has no slots and the update answer has four, so votes can get their date ids
  // only from the update. The form listing supplies id 5 for dinner-order, which the dinner
  // finding cannot do without.
  Scripted s;
  s.answers["GET /api/v1/polls"] = {
      200, R"([{"name":"Board meeting Q1"},{"name":"Team offsite weekend"},)"
           R"({"name":"Interviews – Frontend developer"}])"};
  s.answers["GET /api/v1/forms"] = {200, R"([{"key":"dinner-order","id":5}])"};
  s.answers["POST /api/v1/polls"] = {201, R"({"id":9,"token":"tk","slots":[]})"};
  s.answers["PUT /api/v1/polls/9"] = {
      200,
      R"({"id":9,"token":"tk","slots":[{"id":"t_a"},{"id":"t_b"},{"id":"t_c"},{"id":"t_d"}]})"};
  s.answers["POST /api/v1/public/polls/tk"] = {200, R"({"started":"st1"})"};
  return s;
}

// The wait before the votes is 3.2 s from the start of the finding, less the time that has already
// gone by. After 1 s 2.2 s remain; after 5 s nothing remains.
TEST(SeedPolls, VotesWaitOnlyForWhatIsLeftOfTheFillTime) {
  const NameIDs themes{{"Bakery warm", 3}};
  for (const auto& [later, sleep] : {std::pair{1000ms, 2200ms}, {5000ms, 0ms}}) {
    Scripted s = dinnerOnly();
    FakePace pace;
    std::string log;
    Client c("http://h", s.bind(), [&log](std::string_view l) { log += l; });
    c.setPace(pace.bind());
    const auto votes = seedPolls(c, themes);
    // Creating the findings must not send votes; they wait in the returned callable.
    EXPECT_TRUE(s.sent("POST /api/v1/public/polls/tk/votes").empty());
    pace.t += later;
    votes();
    // When no time is left, sleep is not called at all, so the expected list is empty and does not
    // hold a zero.
    EXPECT_EQ(pace.slept,
              sleep == 0ms ? std::vector<std::chrono::milliseconds>{} : std::vector{sleep});
    // Five votes are counted, although the wait happens once for the whole finding.
    EXPECT_EQ(log,
              "  poll         Team Christmas dinner: http://h/p/tk\n"
              "  polls        1 created, 5 votes\n");
  }
}

// Checks that the ids handed out by the server reach later calls: form and theme in the update,
// date ids and the start token in the votes.
TEST(SeedPolls, VotesNameTheStoredDatesAndCarryTheOrder) {
  Scripted s = dinnerOnly();
  FakePace pace;
  Client c("http://h", s.bind(), nullptr);
  c.setPace(pace.bind());
  seedPolls(c, {{"Bakery warm", 3}})();

  const auto update = bj::parse(s.sent("PUT /api/v1/polls/9").at(0));
  // 5 is the id of dinner-order in the form listing and 3 the id of the theme in the map passed
  // in.
  EXPECT_EQ(update.at("settings"), (bj::object{{"maybe", true}, {"form", 5}, {"theme", 3}}));
  const auto votes = s.sent("POST /api/v1/public/polls/tk/votes");
  ASSERT_EQ(votes.size(), 5u);
  const bj::value first = bj::parse(votes[0]);
  EXPECT_EQ(first.at("started"), "st1");
  EXPECT_EQ(first.at("password"), "");
  // The answers are keyed by the ids of the update answer in slot order. The second date, t_b, has
  // no answer from this voter and is left out.
  EXPECT_EQ(first.at("answers"), (bj::object{{"t_a", "yes"}, {"t_c", "yes"}, {"t_d", "maybe"}}));
  // The voter's order travels inside the vote, in the answers of the attached form.
  EXPECT_EQ(first.at("form").at("answers"), (bj::object{{"menu", "fish"}, {"dessert", true}}));
  // The dinner is not fixed.
  EXPECT_TRUE(s.sent("POST /api/v1/polls/9/fix").empty());
}

// A finding can only be fixed after its votes are in, so the test compares the whole order of POST
// calls.
TEST(SeedPolls, BoardMeetingFixedOnItsThirdDateAfterItsVotes) {
  Scripted s;
  s.answers["GET /api/v1/polls"] = {
      200, R"([{"name":"Team Christmas dinner"},{"name":"Team offsite weekend"},)"
           R"({"name":"Interviews – Frontend developer"}])"};
  // An empty form list does no harm here: the dinner, which needs a form, already exists.
  s.answers["GET /api/v1/forms"] = {200, "[]"};
  s.answers["POST /api/v1/polls"] = {201, R"({"id":2,"token":"b","slots":[]})"};
  s.answers["PUT /api/v1/polls/2"] = {
      200, R"({"id":2,"token":"b","slots":[{"id":"t_1"},{"id":"t_2"},{"id":"t_3"}]})"};
  s.answers["POST /api/v1/public/polls/b"] = {200, R"({"started":"x"})"};
  FakePace pace;
  Client c("http://h", s.bind(), nullptr);
  c.setPace(pace.bind());
  seedPolls(c, {})();
  std::vector<std::string> order;
  for (const http::Call& call : s.calls) {
    // The short prefix takes in both /polls and /public/polls, so admin and visitor calls land in
    // one sequence. The update is a PUT and stays out.
    if (call.method == "POST" && call.target.starts_with("/api/v1/p")) order.push_back(call.target);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "/api/v1/polls", "/api/v1/public/polls/b", "/api/v1/public/polls/b/votes",
                       "/api/v1/public/polls/b/votes", "/api/v1/polls/2/fix"}));
  // t_3 is the third slot of the update answer: the date is chosen by position and sent by id.
  EXPECT_EQ(bj::parse(s.sent("POST /api/v1/polls/2/fix").at(0)), (bj::object{{"slot", "t_3"}}));
  const auto update = bj::parse(s.sent("PUT /api/v1/polls/2").at(0));
  EXPECT_EQ(update.at("settings"), (bj::object{{"maybe", false}, {"visibility", "sums"}}));
}

// First a dinner finding whose form is missing, then a run where all four findings exist.
TEST(SeedPolls, MissingFormAndSecondRun) {
  {
    Scripted s;
    s.answers["GET /api/v1/polls"] = {200, "[]"};
    s.answers["GET /api/v1/forms"] = {200, "[]"};
    Client c("http://h", s.bind(), nullptr);
    try {
      // The error has to come from seedPolls itself, not from the callable it returns. A missing
      // form stops the findings, unlike the recruiting page, which does without.
      seedPolls(c, {});
      ADD_FAILURE() << "no error";
    } catch (const seedError& e) {
      EXPECT_STREQ(e.what(), "poll Team Christmas dinner: form dinner-order missing");
    }
  }
  {
    Scripted s;
    s.answers["GET /api/v1/polls"] = {
        200, R"([{"name":"Team Christmas dinner"},{"name":"Board meeting Q1"},)"
             R"({"name":"Team offsite weekend"},{"name":"Interviews – Frontend developer"}])"};
    FakePace pace;
    std::string log;
    Client c("http://h", s.bind(), [&log](std::string_view l) { log += l; });
    c.setPace(pace.bind());
    // The callable is still valid with nothing to do, and neither sends nor sleeps.
    seedPolls(c, {})();
    EXPECT_EQ(log, "  polls        exist\n");
    EXPECT_TRUE(pace.slept.empty());
    EXPECT_EQ(s.calls.size(), 2u);  // the two listings
  }
}

// When starting a vote answers 501, the finding loses its votes but not its remaining steps: the
// fix is still sent exactly once.
TEST(SeedPolls, WithoutThePublicRoadFindingsAreStillMadeAndFixed) {
  Scripted s;
  s.answers["GET /api/v1/polls"] = {
      200, R"([{"name":"Team Christmas dinner"},{"name":"Team offsite weekend"},)"
           R"({"name":"Interviews – Frontend developer"}])"};
  s.answers["GET /api/v1/forms"] = {200, "[]"};
  s.answers["POST /api/v1/polls"] = {201, R"({"id":2,"token":"b","slots":[]})"};
  s.answers["PUT /api/v1/polls/2"] = {
      200, R"({"id":2,"token":"b","slots":[{"id":"t_1"},{"id":"t_2"},{"id":"t_3"}]})"};
  s.answers["POST /api/v1/public/polls/b"] = {501, R"({"code":"common.notImplemented"})"};
  FakePace pace;
  Client c("http://h", s.bind(), nullptr);
  c.setPace(pace.bind());
  seedPolls(c, {})();
  EXPECT_TRUE(s.sent("POST /api/v1/public/polls/b/votes").empty());
  EXPECT_EQ(s.sent("POST /api/v1/polls/2/fix").size(), 1u);
}

}  // namespace
}  // namespace velmora::seed
