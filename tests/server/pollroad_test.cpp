// The participants' road into a date finding, through the whole front on a
// real server: link tokens checked before any read, the shared address
// limit, the password with its own guard, own votes and edit links, what a
// participant sees of the other votes, the page with its preview tags, and
// the calendar file of the fixed date, read back by a real calendar reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "assets/tree.hpp"
#include "auth_fixture.hpp"
#include "ics_reader.hpp"
#include "server/polls/polls.hpp"
#include "server/submissions/protect.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using testing::Answer;
using testing::readICS;
using testing::ServerFixture;

constexpr const char* kPage =
    "<!doctype html>\n<html>\n<head>\n    <title>Date finding</title>\n</head>\n"
    "<body><main id=\"page\"></main></body>\n</html>\n";
const assets::File kFiles[] = {{"poll.html", kPage}};

class PollRoadTest : public ServerFixture {
 protected:
  // A date finding written through the store: a timed date in Berlin and an
  // all-day date over three days.
  store::Poll poll(const std::string& settings = "{}", const std::string& password = "") {
    store::Poll p;
    p.Name = "Sommerfest";
    p.Description = "Grillen im Hof";
    p.Location = "Hof";
    p.TimeZone = "Europe/Berlin";
    p.Lang = "de";
    p.Slots.text = R"([{"id":"t_a","date":"2025-03-14","start":"09:00","end":"10:30"},)"
                   R"({"id":"t_b","date":"2025-03-14","end_date":"2025-03-16"}])";
    p.Settings.text = settings;
    st->CreatePoll(p);
    if (!password.empty()) st->SetPollPassword(p.ID, pollPasswordHash(password));
    return st->GetPoll(p.ID);
  }

  store::PollVote vote(std::int64_t pollID, const std::string& name, const std::string& answers) {
    store::PollVote v;
    v.PollID = pollID;
    v.Name = name;
    v.Email = name + "@example.org";
    v.Comment = "note of " + name;
    v.Answers.text = answers;
    st->CreatePollVote(v);
    return v;
  }

  std::string creds(const store::PollVote& v) {
    return R"({"vote":{"id":")" + v.ID + R"(","token":")" + srv->voteToken(v.ID) + R"("}})";
  }

  Answer open(const std::string& token, const std::string& body = "{}",
              const std::string& ip = "198.51.100.7") {
    return call("POST", "/api/v1/public/polls/" + token, body, {}, ip);
  }
  Answer editLink(const std::string& vid, const std::string& token) {
    return call("POST", "/api/v1/public/votes/" + vid, R"({"token":")" + token + R"("})");
  }
  Answer button(const std::string& token, const std::string& body = "{}") {
    return call("POST", "/api/v1/public/polls/" + token + "/event.ics", body);
  }

  static void expectError(const Answer& a, int status, const std::string& code,
                          const std::string& message) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.code(), code);
    if (a.json.is_object() && a.json.as_object().contains("error")) {
      EXPECT_EQ(a.json.at("error").as_string(), message);
    }
    EXPECT_FALSE(a.headers.has("Access-Control-Allow-Origin"));
  }
};

TEST_F(PollRoadTest, LinkTokensAreCheckedBeforeTheyAreLookedUp) {
  const store::Poll p = poll();
  // Rows whose stored tokens are not link tokens: were the shape checked
  // after the lookup, these would open.
  const std::vector<std::string> malformed = {std::string(21, 'a'), std::string(23, 'b'),
                                              "abc+defghijklmnopqrstu"};
  for (const std::string& t : malformed) {
    SCOPED_TRACE(t);
    const std::int64_t id = poll().ID;
    st->exec("UPDATE polls SET token = ? WHERE id = ?", t, id);
    expectError(open(t), 404, "poll.notFound", "this date finding does not exist (any more)");
  }
  const Answer unknown = open("AAAAAAAAAAAAAAAAAAAAAA");
  expectError(unknown, 404, "poll.notFound", "this date finding does not exist (any more)");
  EXPECT_EQ(unknown.body, open(std::string(21, 'a')).body);

  const Answer a = open(p.Token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.headers.has("Access-Control-Allow-Origin"));
  const auto& o = a.json.as_object();
  EXPECT_FALSE(o.contains("own"));
  EXPECT_FALSE(o.contains("results"));
  EXPECT_FALSE(o.contains("form"));
  EXPECT_EQ(o.at("name").as_string(), "Sommerfest");
  EXPECT_EQ(o.at("status").as_string(), "open");
  EXPECT_TRUE(o.at("can_vote").as_bool());
  EXPECT_EQ(o.at("slots").as_array().size(), 2u);
  EXPECT_EQ(o.at("slots").at(1).at("end_date").as_string(), "2025-03-16");
  EXPECT_TRUE(o.at("final").is_null());
  EXPECT_TRUE(o.at("theme").is_null());
  EXPECT_EQ(o.at("visibility").as_string(), "names");
  const std::string started(o.at("started").as_string());
  EXPECT_THAT(started, ::testing::MatchesRegex("[0-9]+\\.[A-Za-z0-9_-]{24}"));
  // The token is one of this date finding's scope, not another's.
  EXPECT_NE(srv->checkStart(pollStartScope(p.ID), started), &errStartInvalid);
  EXPECT_EQ(srv->checkStart(pollStartScope(p.ID + 1), started), &errStartInvalid);
}

TEST_F(PollRoadTest, BodiesAndViews) {
  const store::Poll p = poll();
  auto padded = [](std::size_t size) {
    const std::string head = R"({"password":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  EXPECT_EQ(open(p.Token, padded(4096)).status, 200);
  expectError(open(p.Token, padded(4097)), 400, "common.invalidJSON", "invalid JSON");
  const Answer text =
      call("POST", "/api/v1/public/polls/" + p.Token, "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(text.code(), "common.jsonRequired");

  // Only a call with the page's dimensions counts a view.
  ASSERT_EQ(open(p.Token, R"({"ctx":{"d":"mobile","s":"example.org"}})").status, 200);
  ASSERT_EQ(open(p.Token, R"({"ctx":null})").status, 200);
  std::vector<std::string> rows;
  st->SchedRows(store::SchedFilter{});  // waits for the counts made before
  for (const auto& r : st->query("SELECT event, device, site, n FROM sched_stats "
                                 "WHERE kind = 'poll' AND ref_id = ?",
                                 p.ID)) {
    rows.push_back(r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" +
                   r.get<std::string>(2) + "|" + std::to_string(r.get<std::int64_t>(3)));
  }
  EXPECT_THAT(rows, ::testing::ElementsAre("view|mobile|example.org|1"));
}

TEST_F(PollRoadTest, PasswordAndItsGuard) {
  const store::Poll p = poll("{}", "geheim");
  const store::Poll other = poll("{}", "geheim");
  const std::string right = R"({"password":"geheim"})", wrong = R"({"password":"falsch"})";

  // Asking without a password records nothing.
  for (int i = 0; i < 12; ++i) {
    expectError(open(p.Token), 401, "poll.passwordRequired",
                "this poll is protected by a password");
  }
  EXPECT_EQ(open(p.Token, right).status, 200);
  for (int i = 0; i < 10; ++i) {
    expectError(open(p.Token, wrong), 401, "poll.passwordWrong", "wrong password");
  }
  // The guard is full: even the right password is refused, at this date
  // finding from this address only.
  expectError(open(p.Token, right), 429, "poll.tooMany",
              "too many wrong passwords – please try again later");
  EXPECT_EQ(open(other.Token, right).status, 200);
  EXPECT_EQ(open(p.Token, right, "198.51.100.8").status, 200);
  clock += 601;
  EXPECT_EQ(open(p.Token, right).status, 200);

  // A proved own vote of this date finding replaces the password; one of
  // another date finding does not.
  const store::PollVote mine = vote(p.ID, "ada", R"({"t_a":"yes"})");
  const store::PollVote elsewhere = vote(other.ID, "bob", R"({"t_a":"yes"})");
  const Answer own = open(p.Token, creds(mine));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json.at("own").at("id").as_string(), mine.ID);
  expectError(open(p.Token, creds(elsewhere)), 401, "poll.passwordRequired",
              "this poll is protected by a password");
  std::string forged = creds(mine);
  forged[forged.size() - 4] ^= 1;
  expectError(open(p.Token, forged), 401, "poll.passwordRequired",
              "this poll is protected by a password");

  // A password bcrypt cannot take whole counts in full.
  std::string longPw;
  for (int i = 0; longPw.size() < 200; ++i) longPw += std::to_string(i % 10);
  const store::Poll longOne = poll("{}", longPw);
  EXPECT_EQ(open(longOne.Token, R"({"password":")" + longPw + R"("})").status, 200);
  expectError(open(longOne.Token, R"({"password":")" + longPw.substr(0, 72) + R"("})"), 401,
              "poll.passwordWrong", "wrong password");
}

// A burst of wrong passwords from one address is compared at most as often
// as the guard allows, however many arrive at once; a right password given
// back its try does not use up the guard.
TEST_F(PollRoadTest, PasswordGuardHoldsUnderABurst) {
  const store::Poll p = poll("{}", "geheim");
  const std::string wrong = R"({"password":"falsch"})";
  for (int i = 0; i < 12; ++i) ASSERT_EQ(open(p.Token, R"({"password":"geheim"})").status, 200);

  constexpr int kBurst = 60;
  std::vector<Answer> answers(kBurst);
  {
    std::latch go(kBurst);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kBurst; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[i] = open(p.Token, wrong);
      });
    }
  }
  int compared = 0, refused = 0;
  for (const Answer& a : answers) {
    if (a.code() == "poll.passwordWrong") ++compared;
    if (a.status == 429 && a.code() == "poll.tooMany") ++refused;
  }
  EXPECT_EQ(compared, 10);
  EXPECT_EQ(refused, kBurst - 10);
}

TEST_F(PollRoadTest, OneAddressLimitForEveryRouteAndIPv6Networks) {
  const store::Poll p = poll();
  const std::string v6 = "2001:db8:1:2::10";
  // Calls of every road count against one bucket, whether they succeed or
  // not: 120 in 10 minutes.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(open(p.Token, "{}", v6).status, 200);
    ASSERT_EQ(
        call("POST", "/api/v1/public/votes/v_aaaaaaaaaaaaaaaa", R"({"token":"x"})", {}, v6).status,
        404);
    ASSERT_EQ(
        call("GET", "/api/v1/public/votes/v_aaaaaaaaaaaaaaaa/event.ics?k=x", "", {}, v6).status,
        404);
  }
  const std::string tooMany = "too many requests – please try again later";
  expectError(open(p.Token, "{}", v6), 429, "poll.tooMany", tooMany);
  // The same /64 shares the bucket; the next network does not.
  expectError(call("POST", "/api/v1/public/polls/" + p.Token + "/event.ics", "{}", {},
                   "2001:db8:1:2:ffff::1"),
              429, "poll.tooMany", tooMany);
  EXPECT_EQ(open(p.Token, "{}", "2001:db8:1:3::10").status, 200);
  clock += 601;
  EXPECT_EQ(open(p.Token, "{}", v6).status, 200);
}

TEST_F(PollRoadTest, WhatParticipantsSeeOfTheVotes) {
  struct Case {
    const char* settings;
    bool withOwn;
    bool results;
    bool votes;
    const char* visibility;
  };
  const Case cases[] = {
      {R"({"visibility":"names"})", false, false, false, "names"},
      {R"({"visibility":"names"})", true, true, true, "names"},
      {R"({"visibility":"sums"})", false, false, false, "sums"},
      {R"({"visibility":"sums"})", true, true, false, "sums"},
      {R"({"visibility":"sums","results_always":true})", false, true, false, "sums"},
      {R"({"visibility":"admin","results_always":true})", true, false, false, "admin"},
      {R"({"visibility":"everyone","results_always":true})", false, true, true, "names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + std::string(c.withOwn ? " with own vote" : ""));
    const store::Poll p = poll(c.settings);
    const store::PollVote ada = vote(p.ID, "ada", R"({"t_a":"yes","t_b":"maybe"})");
    const store::PollVote bob = vote(p.ID, "bob", R"({"t_a":"no","t_b":"yes","t_gone":"yes"})");
    st->exec("UPDATE poll_votes SET created_at = created_at + 1 WHERE id = ?", bob.ID);
    const Answer a = open(p.Token, c.withOwn ? creds(ada) : "{}");
    ASSERT_EQ(a.status, 200) << a.body;
    const auto& o = a.json.as_object();
    EXPECT_EQ(o.at("visibility").as_string(), c.visibility);
    EXPECT_EQ(o.contains("results"), c.results);
    if (!c.results) continue;
    const auto& r = o.at("results").as_object();
    EXPECT_EQ(r.at("voters").as_int64(), 2);
    // "no" is never summed; a date removed since still is.
    EXPECT_EQ(
        r.at("sums"),
        boost::json::parse(R"({"t_a":{"yes":1},"t_b":{"maybe":1,"yes":1},"t_gone":{"yes":1}})"));
    EXPECT_EQ(r.contains("votes"), c.votes);
    if (c.votes) {
      EXPECT_EQ(r.at("votes"),
                boost::json::parse(
                    std::string(R"([{"name":"ada","answers":{"t_a":"yes","t_b":"maybe"},"me":)") +
                    (c.withOwn ? "true" : "false") +
                    R"(},{"name":"bob","answers":{"t_a":"no","t_b":"yes","t_gone":"yes"},)"
                    R"("me":false}])"));
    }
    // Nobody else's address or comment.
    EXPECT_EQ(a.body.find("bob@example.org"), std::string::npos);
    EXPECT_EQ(a.body.find("note of bob"), std::string::npos);
  }

  const Answer empty = open(poll(R"({"results_always":true})").Token);
  EXPECT_EQ(empty.json.at("results"), boost::json::parse(R"({"voters":0,"sums":{},"votes":[]})"));
}

// Opening a date finding that shows only numbers reads none of its votes,
// so it costs the same however many there are: with the votes' table out of
// reach, the answer is the same.
TEST_F(PollRoadTest, NumbersWithoutReadingTheVotes) {
  const store::Poll p = poll(R"({"visibility":"sums","results_always":true})");
  vote(p.ID, "ada", R"({"t_a":"yes","t_b":"maybe"})");
  vote(p.ID, "bob", R"({"t_a":"no","t_b":"yes"})");
  const Answer before = open(p.Token);
  ASSERT_EQ(before.status, 200) << before.body;
  st->exec("ALTER TABLE poll_votes RENAME TO poll_votes_away");
  // A moved stamp, so that the answer is not the one kept from before.
  st->exec("UPDATE poll_vote_counts SET changed = changed + 1 WHERE poll_id = ?", p.ID);
  const Answer a = open(p.Token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.json.at("results"),
      boost::json::parse(R"({"voters":2,"sums":{"t_a":{"yes":1},"t_b":{"maybe":1,"yes":1}}})"));
  EXPECT_EQ(a.json.at("results"), before.json.at("results"));
  EXPECT_EQ(st->GetPoll(p.ID).Votes, 2);
}

// The answers of each vote go out as the writer writes them, whatever form
// they were stored in.
TEST_F(PollRoadTest, StoredAnswersGoOutInTheWritersForm) {
  struct Case {
    const char* stored;
    const char* want;
  } cases[] = {
      {R"({"t_a":"yes","t_b":"maybe"})", R"({"t_a":"yes","t_b":"maybe"})"},
      {R"({ "t_b" : "yes", "t_a":"maybe" })", R"({"t_a":"maybe","t_b":"yes"})"},
      {R"({"t_b":"yes","t_a":"yes"})", R"({"t_a":"yes","t_b":"yes"})"},
      {R"({"t_<&>":"yes"})", R"({"t_\u003c\u0026\u003e":"yes"})"},
      {R"({"t_\u2028":"maybe","t_\u00e9":"yes"})",
       "{\"t_\xc3\xa9\":\"yes\",\"t_\\u2028\":\"maybe\"}"},
      {R"({"t_a":"yes"} and more)", R"({"t_a":"yes"})"},
      {R"({"t_a":1})", "{}"},
      {R"(["yes"])", "{}"},
      {"not json", "{}"},
      {"", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const store::Poll p = poll(R"({"results_always":true})");
    vote(p.ID, "ada", c.stored);
    const Answer a = open(p.Token);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(std::string(R"("votes":[{"answers":)") + c.want +
                          R"(,"me":false,"name":"ada"}])"),
              std::string::npos)
        << a.body;
  }
}

// The answer is written member by member: every member in byte order of
// the names, the optional ones only when they are there, the dates written
// as before, each date's members in byte order too, and a change of the
// dates shows in the next answer.
TEST_F(PollRoadTest, TheAnswersMembersComeInByteOrder) {
  store::Poll p = poll(R"({"visibility":"names","maybe":true,"vote_until":"2099-01-01T10:00"})");
  const store::PollVote ada = vote(p.ID, "ada", R"({"t_a":"yes"})");
  const auto keys = [](const Answer& a) {
    std::vector<std::string> out;
    for (const auto& kv : a.json.as_object()) out.emplace_back(kv.key());
    return out;
  };
  const std::vector<std::string> always = {
      "can_vote",   "dates_open",     "description", "final",     "form_open",
      "form_until", "lang",           "location",    "maybe",     "name",
      "results",    "results_always", "slots",       "started",   "status",
      "theme",      "timezone",       "visibility",  "vote_until"};
  const struct {
    const char* body;
    bool own;
  } cases[] = {{"{}", false}, {nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own ? "own vote" : "stranger");
    const Answer a = open(p.Token, c.body ? c.body : creds(ada));
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<std::string> want = always;
    if (!c.own) std::erase(want, std::string("results"));
    if (c.own) want.insert(want.begin() + 10, "own");
    EXPECT_EQ(keys(a), want) << a.body;
    EXPECT_TRUE(std::is_sorted(want.begin(), want.end()));
    EXPECT_NE(a.body.find(R"("slots":[{"date":"2025-03-14","end":"10:30","id":"t_a",)"
                          R"("start":"09:00"},{"date":"2025-03-14","end_date":"2025-03-16",)"
                          R"("id":"t_b"}],"started":)"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find(R"("final":null,"form_open":true,"form_until":"","lang":"de",)"
                          R"("location":"Hof","maybe":true,"name":"Sommerfest",)"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find(R"("status":"open","theme":null,"timezone":"Europe/Berlin",)"
                          R"("visibility":"names","vote_until":"2099-01-01T10:00"})"),
              std::string::npos)
        << a.body;
  }

  // New dates, and a fixed one, in the next answer.
  p.Slots.text = R"([{"id":"t_c","date":"2025-04-01"}])";
  st->UpdatePoll(p, 0);
  st->SetPollStatus(p.ID, "fixed", "t_c");
  const Answer moved = open(p.Token);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json.at("slots"), boost::json::parse(R"([{"id":"t_c","date":"2025-04-01"}])"));
  EXPECT_EQ(moved.json.at("final"), boost::json::parse(R"({"id":"t_c","date":"2025-04-01"})"));
  // Another date finding keeps its own.
  const Answer other = open(poll().Token);
  EXPECT_EQ(other.json.at("slots").as_array().size(), 2u);
}

// The results written for visitors without an own vote are kept between
// visits; they follow every change of the votes, however it is written, and
// of what is shown, and a visitor with an own vote gets results of its own.
TEST_F(PollRoadTest, KeptResultsFollowTheVotes) {
  store::Poll p = poll(R"({"results_always":true})");
  store::PollVote ada = vote(p.ID, "ada", R"({"t_a":"yes"})");
  store::PollVote bob;
  const auto setVisibility = [&](const char* settings) {
    p = st->GetPoll(p.ID);
    p.Settings.text = settings;
    st->UpdatePoll(p, 0);
  };
  const struct {
    const char* what;
    std::function<void()> change;
    const char* results;
  } steps[] = {
      {"first visit", [] {},
       R"({"sums":{"t_a":{"yes":1}},"voters":1,"votes":[)"
       R"({"answers":{"t_a":"yes"},"me":false,"name":"ada"}]})"},
      {"second visit", [] {},
       R"({"sums":{"t_a":{"yes":1}},"voters":1,"votes":[)"
       R"({"answers":{"t_a":"yes"},"me":false,"name":"ada"}]})"},
      {"a vote cast",
       [&] {
         bob = vote(p.ID, "bob", R"({"t_b":"maybe"})");
         st->exec("UPDATE poll_votes SET created_at = created_at + 1 WHERE id = ?", bob.ID);
       },
       R"({"sums":{"t_a":{"yes":1},"t_b":{"maybe":1}},"voters":2,"votes":[)"
       R"({"answers":{"t_a":"yes"},"me":false,"name":"ada"},)"
       R"({"answers":{"t_b":"maybe"},"me":false,"name":"bob"}]})"},
      {"a name changed",
       [&] {
         ada.Name = "ada l.";
         st->UpdatePollVote(ada);
       },
       R"({"sums":{"t_a":{"yes":1},"t_b":{"maybe":1}},"voters":2,"votes":[)"
       R"({"answers":{"t_a":"yes"},"me":false,"name":"ada l."},)"
       R"({"answers":{"t_b":"maybe"},"me":false,"name":"bob"}]})"},
      {"answers changed by a plain statement",
       [&] { st->exec(R"(UPDATE poll_votes SET answers = '{"t_b":"yes"}' WHERE id = ?)", bob.ID); },
       R"({"sums":{"t_a":{"yes":1},"t_b":{"yes":1}},"voters":2,"votes":[)"
       R"({"answers":{"t_a":"yes"},"me":false,"name":"ada l."},)"
       R"({"answers":{"t_b":"yes"},"me":false,"name":"bob"}]})"},
      {"only sums shown", [&] { setVisibility(R"({"results_always":true,"visibility":"sums"})"); },
       R"({"sums":{"t_a":{"yes":1},"t_b":{"yes":1}},"voters":2})"},
      {"a vote deleted", [&] { st->DeletePollVote(p.ID, ada.ID); },
       R"({"sums":{"t_b":{"yes":1}},"voters":1})"},
      {"names shown again",
       [&] { setVisibility(R"({"results_always":true,"visibility":"names"})"); },
       R"({"sums":{"t_b":{"yes":1}},"voters":1,"votes":[)"
       R"({"answers":{"t_b":"yes"},"me":false,"name":"bob"}]})"},
  };
  const auto results = [](const Answer& a) {
    const std::size_t at = a.body.find(R"("results":)");
    const std::size_t end = a.body.find(R"(,"results_always":)");
    if (at == std::string::npos || end == std::string::npos) return a.body;
    return a.body.substr(at + 10, end - at - 10);
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const Answer a = open(p.Token);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(results(a), step.results);
  }
  // The own vote is marked for its owner only, before and after a stranger.
  const Answer own = open(p.Token, creds(bob));
  EXPECT_EQ(results(own), R"({"sums":{"t_b":{"yes":1}},"voters":1,"votes":[)"
                          R"({"answers":{"t_b":"yes"},"me":true,"name":"bob"}]})");
  EXPECT_EQ(results(open(p.Token)), steps[std::size(steps) - 1].results);
  EXPECT_EQ(results(open(p.Token, creds(bob))), results(own));
}

// Visitors without an own vote get the kept results as a shared part of
// their answer, the very bytes kept, not a copy; the answer reads the same
// as one written whole.
TEST_F(PollRoadTest, KeptResultsGoOutUncopied) {
  const store::Poll p = poll(R"({"results_always":true,"visibility":"names"})");
  vote(p.ID, "ada", R"({"t_a":"yes"})");
  const std::string results = R"({"sums":{"t_a":{"yes":1}},"voters":1,"votes":[)"
                              R"({"answers":{"t_a":"yes"},"me":false,"name":"ada"}]})";
  const auto visit = [&](http::Response& w) {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/polls/" + p.Token;
    c.headers = {{"Content-Type", "application/json"}};
    c.body = "{}";
    http::Request r = http::makeRequest(std::move(c));
    srv->ServeHTTP(w, r);
    ASSERT_EQ(w.status(), 200);
  };
  http::Response first, second, third;
  visit(first);
  visit(second);
  visit(third);
  const auto keptPart = [&](const http::Response& w) -> const char* {
    for (const std::string_view part : w.bodyParts()) {
      if (part == results) return part.data();
    }
    return nullptr;
  };
  ASSERT_NE(keptPart(first), nullptr);
  EXPECT_EQ(keptPart(second), keptPart(first));
  EXPECT_EQ(keptPart(third), keptPart(first));
  const boost::json::value whole = boost::json::parse(second.body());
  EXPECT_EQ(whole.at("results"), boost::json::parse(results));
  EXPECT_EQ(whole.at("name"), "Sommerfest");
  EXPECT_EQ(second.body().back(), '\n');
}

TEST_F(PollRoadTest, EditLinks) {
  const store::Poll p = poll(R"({"visibility":"sums"})", "geheim");
  const store::PollVote v = vote(p.ID, "ada", R"({"t_b":"maybe","t_a":"yes"})");
  st->SetPollToken(p.ID, store::NewPollToken());

  // Without the password and after a new link.
  const Answer a = editLink(v.ID, srv->voteToken(v.ID));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.headers.has("Access-Control-Allow-Origin"));
  const auto& own = a.json.at("own").as_object();
  EXPECT_EQ(own.at("id").as_string(), v.ID);
  EXPECT_EQ(own.at("token").as_string(), srv->voteToken(v.ID));
  EXPECT_EQ(own.at("token").as_string().size(), 24u);
  EXPECT_EQ(own.at("email").as_string(), "ada@example.org");
  EXPECT_EQ(own.at("comment").as_string(), "note of ada");
  EXPECT_EQ(own.at("answers"), boost::json::parse(R"({"t_b":"maybe","t_a":"yes"})"));
  EXPECT_TRUE(own.at("ics_url").is_null());
  EXPECT_TRUE(a.json.as_object().contains("results"));

  const std::string gone = "this edit link is no longer valid";
  expectError(editLink(v.ID, srv->voteToken("v_aaaaaaaaaaaaaaaa")), 404, "poll.voteGone", gone);
  expectError(editLink("V" + v.ID.substr(1), srv->voteToken(v.ID)), 404, "poll.voteGone", gone);
  st->DeletePollVote(p.ID, v.ID);
  expectError(editLink(v.ID, srv->voteToken(v.ID)), 404, "poll.voteGone", gone);
}

TEST_F(PollRoadTest, PageWithPreviewTags) {
  const assets::Tree tree(kFiles);
  Config cfg;
  cfg.AdminFS = &tree;
  start(cfg);
  const store::Poll open = poll();
  const store::Poll locked = poll("{}", "geheim");
  const store::PollVote v = vote(open.ID, "ada", "{}");

  const Answer a = call("GET", "/p/" + open.Token);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.headers.get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(a.headers.get("X-Frame-Options"), "DENY");
  EXPECT_THAT(a.body, ::testing::HasSubstr(R"(<meta property="og:title" content="Sommerfest" />)"));
  EXPECT_THAT(a.body, ::testing::HasSubstr("<title>Sommerfest</title>"));

  for (const std::string& token : {locked.Token, v.ID, std::string("AAAAAAAAAAAAAAAAAAAAAA")}) {
    SCOPED_TRACE(token);
    const Answer plain = call("GET", "/p/" + token);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, kPage);
  }

  start(Config{});
  const Answer none = call("GET", "/p/" + open.Token);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
}

TEST_F(PollRoadTest, CalendarOfTheFixedDate) {
  const store::Poll p = poll();
  const store::PollVote v = vote(p.ID, "ada", R"({"t_a":"yes"})");
  const store::PollVote other = vote(p.ID, "bob", R"({"t_a":"yes"})");
  auto icsURL = [&] { return open(p.Token, creds(v)).json.at("own").at("ics_url"); };

  expectError(button(p.Token), 404, "poll.notFixed", "no date has been fixed yet");
  EXPECT_TRUE(icsURL().is_null());
  // A recorded date of a date finding that is open again does not count.
  st->exec("UPDATE polls SET final_slot = 't_a' WHERE id = ?", p.ID);
  expectError(button(p.Token), 404, "poll.notFixed", "no date has been fixed yet");

  st->SetPollStatus(p.ID, "fixed", "t_a");
  const std::string wantRead = "poll-" + std::to_string(p.ID) +
                               "-t_a@velmora CONFIRMED 2025-03-14T08:00:00Z "
                               "2025-03-14T09:30:00Z Sommerfest\n";
  const Answer file = button(p.Token);
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.headers.get("Content-Type"), "text/calendar; charset=utf-8");
  EXPECT_EQ(file.headers.get("Content-Disposition"),
            "attachment; filename=\"Sommerfest.ics\"; filename*=UTF-8''Sommerfest.ics");
  EXPECT_FALSE(file.headers.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(readICS(file.body), wantRead);

  // The plain link of the own vote, also once closed.
  const std::string url(icsURL().as_string());
  const std::string prefix = "/api/v1/public/votes/" + v.ID + "/event.ics?k=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_EQ(url.size(), prefix.size() + 16);
  st->SetPollStatus(p.ID, "closed", std::nullopt);
  EXPECT_EQ(icsURL().as_string(), url);
  const Answer linked = call("GET", url);
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(readICS(linked.body), wantRead);

  const std::string key = url.substr(prefix.size());
  const std::string otherKey = icsKey(srv->submitSecret(), other.ID);
  std::string upper = v.ID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> refused = {
      prefix + otherKey,
      prefix + key.substr(0, 15),
      prefix + key + "A",
      "/api/v1/public/votes/" + v.ID + "/event.ics",
      "/api/v1/public/votes/" + upper + "/event.ics?k=" + key,
  };
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    expectError(call("GET", target), 404, "poll.voteGone", "this link is no longer valid");
  }

  // An all-day date over three days ends the day after; a public address
  // names the host of the UID.
  Config cfg;
  cfg.PublicURL = "https://termine.example.org:8443/";
  start(cfg);
  st->SetPollStatus(p.ID, "fixed", "t_b");
  EXPECT_EQ(readICS(call("GET", url).body),
            "poll-" + std::to_string(p.ID) +
                "-t_b@termine.example.org CONFIRMED 2025-03-14 2025-03-17 Sommerfest\n");

  // Reopened: no date, no link.
  st->SetPollStatus(p.ID, "open", "");
  EXPECT_TRUE(icsURL().is_null());
  expectError(call("GET", url), 404, "poll.notFixed", "no date has been fixed yet");
}

}  // namespace
}  // namespace velmora::server
