// Casting and changing votes in process on a real server: the start token
// and honeypot, the checks of a vote, the per-address limit and the
// deadlines, the attached form's answers, the workflow starts with their
// payload (written with the vote or not at all), fixing, the sample of test
// runs, the live calls of an attached form and the mail of the edit link
// through a real SMTP server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "http/inprocess.hpp"
#include "json/parse.hpp"
#include "server/polls/polls.hpp"
#include "server/polls/votes.hpp"
#include "server/server.hpp"
#include "server_testing.hpp"
#include "smtp_peer.hpp"
#include "store/store.hpp"
#include "util/log_capture.hpp"
#include "workflows/graph.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using boost::json::value;

// 2026-05-28, before every date below.
constexpr std::int64_t kStart = 1'780'000'000'000;
// The delimiter lines in the body are this text with two more dashes in front, and the closing one
// has two more behind it as well.
constexpr std::string_view kBoundary = "----vlVoteBoundary";

// A winter evening, a summer evening, a night into the next day and three
// days without a time, in the zone of the date finding (Europe/Berlin).
constexpr std::string_view kSlots =
    R"([{"id":"t_win","date":"2026-12-05","start":"19:00","end":"21:00"},)"
    R"({"id":"t_sum","date":"2026-07-05","start":"19:00"},)"
    R"({"id":"t_night","date":"2026-12-05","start":"18:00","end":"04:00","end_date":"2026-12-06"},)"
    R"({"id":"t_days","date":"2026-12-14","end_date":"2026-12-16"}])";

// A definition with one required text field, whose id and key are both `field`, and an optional
// file field "doc". A vote that sends no answer for `field` is refused, while "doc" may be
// missing. The name goes into the JSON unescaped, so it must not hold quotes or backslashes.
std::string pollOnlyForm(std::string_view field) {
  return R"({"settings":{"usage":"poll"},"steps":[{"id":"s1","name":"One","fields":[)"
         R"({"id":")" +
         std::string(field) + R"(","type":"text","key":")" + std::string(field) +
         R"(","label":"Answer","required":true},)"
         R"({"id":"doc","type":"file","key":"doc","label":"Doc"}]}],"thanks":{"mode":"message"}})";
}

// Two nodes with one wire, the start node first. The poll setting is a JSON value and not a
// string, so that tests can give the poll's id as a number or as text, or "" for any poll.
std::string graphOf(std::string_view startType, const value& pollSetting) {
  const object start{{"id", "s"}, {"type", startType}, {"config", object{{"poll", pollSetting}}}};
  const object debug{{"id", "d"}, {"type", "debug"}, {"config", object{}}};
  return boost::json::serialize(
      object{{"nodes", array{start, debug}},
             {"wires", array{object{{"from", "s"}, {"out", 0}, {"to", "d"}}}}});
}

// Each test gets its own clock, server and store. Votes go through the HTTP calls below, while
// st() reaches the rows directly, to set up what the public calls would refuse and to check what
// they wrote. No test moves the clock, so ages of tokens and deadlines are exact.
class VoteTest : public ::testing::Test {
 protected:
  explicit VoteTest(Config cfg = {}) : ts(clock, std::move(cfg)) {}

  store::Store& st() { return ts.store(); }
  Server& srv() { return ts.server(); }

  // CreatePoll fills in the ID, and the poll is then read back so that the caller holds the row as
  // stored, with the Token that the public addresses are built from.
  store::Poll poll(std::string settings = "{}", std::string name = "Sommerfest") {
    store::Poll p;
    p.Name = std::move(name);
    p.TimeZone = "Europe/Berlin";
    p.Lang = "de";
    p.Slots.text = kSlots;
    p.Settings.text = std::move(settings);
    st().CreatePoll(p);
    return st().GetPoll(p.ID);
  }

  // Publishes the same definition that was created as the draft, with the draft's own time stamp.
  // The returned id goes into a poll's "form" setting, whereas a submission workflow names the
  // form by `key`.
  std::int64_t form(std::string key, std::string_view field) {
    const std::string def = pollOnlyForm(field);
    const store::Form f = st().CreateForm(key, key, def, "ann");
    st().PublishForm(f.ID, def, f.DraftUpdatedAt, "ann");
    return f.ID;
  }

  // The counter gives each workflow of a test its own name. The graph is stored as it comes, so a
  // test can also store text that is not valid JSON. The returned value carries the ID that jobs()
  // looks up.
  store::Flow flow(const std::string& graph, bool enabled = true) {
    store::Flow f;
    f.Name = "flow " + std::to_string(++made);
    f.Enabled = enabled;
    f.Graph.text = graph;
    st().CreateFlow(f);
    return f;
  }

  // The token is bound to the poll through its scope and dated back by `age`. With the default of
  // 5 seconds a vote is accepted, and with 0 ms it is refused as too fast.
  std::string started(const store::Poll& p, std::chrono::milliseconds age = 5s) {
    return srv().startToken(pollStartScope(p.ID), clock.now() - age);
  }

  // A new vote's body: a fresh-enough start token and a name.
  object ballot(const store::Poll& p, object extra = {}) {
    // The extras are assigned after the defaults and replace them: an extra "started" or "name"
    // wins over the one set here.
    object b{{"started", started(p)}, {"name", "Ann"}};
    for (auto& kv : extra) b[kv.key()] = kv.value();
    return b;
  }

  // The address picks the bucket of the vote limit, so tests that need a fresh bucket pass another
  // one.
  http::Recorded post(std::string target, const object& body, std::string ip = "10.0.0.1") {
    http::Call c;
    c.method = "POST";
    c.target = std::move(target);
    c.headers = {{"Content-Type", "application/json"}};
    c.body = boost::json::serialize(body);
    c.remoteIP = std::move(ip);
    return ts.call(std::move(c));
  }

  http::Recorded cast(const store::Poll& p, const object& body, std::string ip = "10.0.0.1") {
    return post("/api/v1/public/polls/" + p.Token + "/votes", body, std::move(ip));
  }

  // The edit token is worked out by the server from the vote's id alone. That is why votes put
  // straight into the store can be changed this way too. A change needs no start token.
  http::Recorded change(const std::string& vid, object body, std::string ip = "10.0.0.1") {
    body["token"] = srv().voteToken(vid);
    return post("/api/v1/public/votes/" + vid + "/update", body, std::move(ip));
  }

  // A multipart vote: the JSON part "vote" and one text file for the field.
  http::Recorded castWithFile(const store::Poll& p, const object& body, std::string field,
                              std::string content) {
    const std::string b(kBoundary);
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/polls/" + p.Token + "/votes";
    c.headers = {{"Content-Type", "multipart/form-data; boundary=" + b}};
    // The line break before each delimiter belongs to the delimiter, so the file holds exactly
    // `content`. The empty line after the headers of each part is what ends them.
    c.body = "--" + b + "\r\nContent-Disposition: form-data; name=\"vote\"\r\n\r\n" +
             boost::json::serialize(body) + "\r\n--" + b +
             "\r\nContent-Disposition: form-data; name=\"" + field +
             "\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--" + b +
             "--\r\n";
    c.remoteIP = "10.0.0.9";
    return ts.call(std::move(c));
  }

  // The start messages of the workflow's queued jobs, oldest first.
  std::vector<object> jobs(const store::Flow& f) {
    std::vector<object> out;
    for (const store::FlowJob& j : st().FlowJobs(f.ID)) {
      out.push_back(boost::json::parse(j.Msg.text).as_object());
    }
    return out;
  }

  // Members are built in the order they are declared, and the server is handed the clock in the
  // constructor, so the clock has to stay above it.
  testing::ManualClock clock{kStart};
  testing::TestServer ts;
  int made = 0;
};

value json(const http::Recorded& r) { return testing::bodyJSON(r); }
// Gives "" when the body is no object or has no "error", so that a comparison with the expected
// text fails with a readable message instead of an exception.
std::string error(const http::Recorded& r) {
  const value v = json(r);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string())
                                                          : "";
}

// ---- The vote's road ----

TEST_F(VoteTest, StartTokenHoneypotAndAnswer) {
  const store::Poll p = poll();
  const store::Poll other = poll();

  // The clock stands still, so a token made for this very moment has the age zero when the vote
  // arrives.
  object now = ballot(p);
  now["started"] = started(p, 0ms);
  auto a = cast(p, now);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(testing::codeOf(a), "submission.tooFast");

  // The token is old enough and well formed, but was made for the other poll, whose id is part of
  // its scope.
  a = cast(p, ballot(p, {{"started", started(other)}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(testing::codeOf(a), "submission.startInvalid");

  // The honeypot answers like a vote, without reading the start token.
  a = cast(p, ballot(p, {{"website", "http://spam.test"}, {"started", "garbage"}}));
  EXPECT_EQ(a.status, 201);
  // The answer holds neither an id nor a token, since no vote was made.
  EXPECT_EQ(json(a), (object{{"ok", true}}));
  EXPECT_TRUE(st().ListPollVotes(p.ID).empty());

  a = cast(p, ballot(p, {{"name", "  Ann  "}, {"answers", object{{"t_win", "yes"}}}}));
  ASSERT_EQ(a.status, 201) << a.body;
  const value answer = json(a);
  const object& o = answer.as_object();
  // The size pins the answer to "ok", "mailed", "id" and "token", so a further field would fail
  // here.
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(o.at("ok"), true);
  EXPECT_EQ(o.at("mailed"), false);
  const std::string id(o.at("id").as_string());
  EXPECT_TRUE(id.starts_with("v_"));
  EXPECT_EQ(o.at("token").as_string().size(), 24u);
  EXPECT_EQ(o.at("token"), value(srv().voteToken(id)));
  const store::PollVote v = st().GetPollVote(id);
  EXPECT_EQ(v.Name, "Ann");
  // The spaces around the name are gone, and only the date that was answered is stored.
  EXPECT_EQ(v.Answers.text, R"({"t_win":"yes"})");

  // A date removed meanwhile is the one check answered with 409.
  a = cast(p, ballot(p, {{"answers", object{{"t_gone", "yes"}}}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(testing::codeOf(a), "poll.changed");
}

// The numbers participants see are kept beside the votes: they follow a
// vote, its change, the change of a date, and the deletion of a vote.
TEST_F(VoteTest, SumsFollowEveryRoadThatChangesVotes) {
  const store::Poll p = poll(R"({"visibility":"sums","results_always":true,"maybe":true})");
  // Reads the public page's numbers from an address that casts no votes.
  const auto results = [&] {
    const auto a = post("/api/v1/public/polls/" + p.Token, object{}, "10.0.9.9");
    EXPECT_EQ(a.status, 200) << a.body;
    return json(a).at("results");
  };
  const auto want = [](std::string_view text) { return boost::json::parse(text); };

  auto a = cast(p, ballot(p, {{"answers", object{{"t_win", "yes"}, {"t_sum", "maybe"}}}}));
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string ann(json(a).at("id").as_string());
  a = cast(p, ballot(p, {{"name", "Bob"}, {"answers", object{{"t_win", "yes"}, {"t_days", "no"}}}}),
           "10.0.0.2");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string bob(json(a).at("id").as_string());
  // "no" is not counted, so t_days is missing although Bob answered it. The objects are compared
  // without regard to the order of their keys.
  EXPECT_EQ(results(), want(R"({"voters":2,"sums":{"t_sum":{"maybe":1},"t_win":{"yes":2}}})"));

  // The new answers replace the old ones as a whole: Ann's "yes" for t_win is gone and the count
  // falls from 2 to 1, while her t_sum moves from "maybe" to "yes".
  a = change(ann, ballot(p, {{"answers", object{{"t_sum", "yes"}, {"t_night", "yes"}}}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      results(),
      want(R"({"voters":2,"sums":{"t_night":{"yes":1},"t_sum":{"yes":1},"t_win":{"yes":1}}})"));

  // A date taken out of the date finding keeps its numbers, as the votes
  // keep their answers.
  const std::string writer = ts.token(true);
  // The bearer token stands in for a signed-in session here, so these calls send no cookie and no
  // X-VL-CSRF header.
  const auto admin = [&](std::string method, std::string target, std::string body = "") {
    http::Call c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.headers = {{"Authorization", "Bearer " + writer}, {"Content-Type", "application/json"}};
    c.body = std::move(body);
    return ts.call(std::move(c));
  };
  a = admin("PUT", "/api/v1/polls/" + std::to_string(p.ID),
            R"({"slots":[{"id":"t_win","date":"2026-12-05","start":"19:00","end":"21:00"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      results(),
      want(R"({"voters":2,"sums":{"t_night":{"yes":1},"t_sum":{"yes":1},"t_win":{"yes":1}}})"));

  a = admin("DELETE", "/api/v1/polls/" + std::to_string(p.ID) + "/votes/" + bob);
  ASSERT_EQ(a.status, 204) << a.body;
  // Bob held the last "yes" for t_win. A count that falls to zero takes its key with it, so the
  // date is missing rather than shown with 0.
  EXPECT_EQ(results(), want(R"({"voters":1,"sums":{"t_night":{"yes":1},"t_sum":{"yes":1}}})"));
  EXPECT_EQ(st().GetPoll(p.ID).Votes, 1);
}

// Calls cleanVote directly on a poll built by hand, with no server or store. Each refused case has
// a single fault, and both the code and the exact text of the error are checked.
TEST(CleanVote, ChecksInOrder) {
  store::Poll p;
  p.ID = 3;
  p.Slots.text = std::string(kSlots);
  const std::string hundred(100, 'x');
  // 60 + 1 + 63 + 1 + 63 + 1 + 61 + 5 bytes: an address that parses, one byte too long.
  const std::string longMail = std::string(60, 'a') + "@" + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(61, 'd') + ".test";
  ASSERT_EQ(longMail.size(), 255u);
  // An empty wantCode means that the vote must be accepted, and then wantAnswers is compared.
  // Otherwise wantCode and wantMsg are, and wantAnswers is not read.
  struct Case {
    std::string name, settings, email;
    object answers;
    std::string wantCode, wantMsg, wantAnswers;
  };
  // The first name has 104 characters with its spaces and passes, because 100 remain after
  // trimming; 101 are refused. Answers of "no" and "" are dropped from the stored text, and the
  // rest is sorted by id, so t_days comes before t_win. An unknown date is refused even with "no",
  // which would not be stored. An address with a display name is refused although the part in
  // brackets is well formed.
  const Case cases[] = {
      {"  " + hundred + "  ",
       "{}",
       "",
       {{"t_win", "yes"}, {"t_sum", "no"}, {"t_days", ""}},
       "",
       "",
       R"({"t_win":"yes"})"},
      {"Ann", "{}", "", {{"t_win", "no"}, {"t_sum", ""}}, "", "", "{}"},
      {"Ann",
       R"({"maybe":true})",
       "ann@example.org",
       {{"t_win", "maybe"}, {"t_days", "yes"}},
       "",
       "",
       R"({"t_days":"yes","t_win":"maybe"})"},
      {"Ann",
       "{}",
       "",
       {{"t_win", "maybe"}},
       "poll.answerInvalid",
       "\u201cmaybe\u201d is not possible in this poll",
       ""},
      {"Ann",
       R"({"maybe":true})",
       "",
       {{"t_win", "sure"}},
       "poll.answerInvalid",
       "answers are yes, maybe or no",
       ""},
      {"Ann",
       "{}",
       "",
       {{"t_gone", "no"}},
       "poll.changed",
       "the dates were changed \u2013 please load the page again",
       ""},
      {" \t ", "{}", "", {}, "poll.nameRequired", "please enter your name", ""},
      {hundred + "y",
       "{}",
       "",
       {},
       "poll.nameTooLong",
       "the name is longer than 100 characters",
       ""},
      {"Ann", "{}", longMail, {}, "poll.emailInvalid", "this e-mail address looks wrong", ""},
      {"Ann",
       "{}",
       "Ann <a@b.test>",
       {},
       "poll.emailInvalid",
       "this e-mail address looks wrong",
       ""},
  };
  for (const Case& c : cases) {
    // The cases share one loop, so a failure names its case by the code and the address.
    SCOPED_TRACE(c.wantCode + " " + c.email);
    p.Settings.text = c.settings;
    voteBody b;
    b.Name = c.name;
    b.Email = c.email;
    for (const auto& kv : c.answers) b.Answers[kv.key()] = kv.value().as_string();
    if (c.wantCode.empty()) {
      const store::PollVote v = cleanVote(p, b);
      EXPECT_EQ(v.Answers.text, c.wantAnswers);
      EXPECT_EQ(v.PollID, 3);
      // Just one accepted case has a name other than "Ann", the padded one, and it must come back
      // as the bare hundred characters.
      EXPECT_EQ(v.Name, c.name == "Ann" ? "Ann" : hundred);
      continue;
    }
    // A call that returns is recorded as a failure by hand. An exception of another type is not
    // caught here and fails the test through the framework.
    try {
      cleanVote(p, b);
      ADD_FAILURE() << "accepted";
    } catch (const apierr::Error& e) {
      EXPECT_EQ(e.Code, c.wantCode);
      EXPECT_EQ(e.Msg, c.wantMsg);
      // Params is dereferenced only for the case that is known to carry it: the limit travels
      // beside the text.
      if (c.wantCode == "poll.nameTooLong") {
        EXPECT_EQ(e.Params->at("max"), 100);
      }
    }
  }
}

// With the clock standing still the bucket does not refill during the loop, so twenty votes use it
// up and the next call from the address gets 429.
TEST_F(VoteTest, PerAddressLimitAndDeadlines) {
  const store::Poll p = poll();
  const store::Poll other = poll();
  std::string first;
  for (int i = 0; i < 20; ++i) {
    const auto a = cast(p, ballot(p));
    ASSERT_EQ(a.status, 201) << i << a.body;
    if (i == 0) first = std::string(json(a).at("id").as_string());
  }
  // Changes share the bucket of new votes.
  auto a = change(first, object{{"name", "Ann"}});
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(error(a), "too many votes \u2013 please try again later");
  // The same address still votes in another poll, and another address in the same one: the limit
  // counts each pair of poll and address.
  EXPECT_EQ(cast(other, ballot(other)).status, 201);
  EXPECT_EQ(cast(p, ballot(p), "10.0.0.2").status, 201);

  // After the voting deadline: no new votes; changes only with a form.
  const std::int64_t formID = form("extra", "city");
  // The deadline lies 27 days before kStart. Both polls are new, so their buckets are untouched
  // and the default address gets the deadline's answer, not 429.
  const store::Poll ended = poll(R"({"vote_until":"2026-05-01T00:00"})");
  const store::Poll endedForm =
      poll(R"({"vote_until":"2026-05-01T00:00","form":)" + std::to_string(formID) + "}");
  a = cast(ended, ballot(ended));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(error(a), "this poll accepts no more votes");

  // The public call takes no vote after the deadline, so the votes to be changed are written
  // straight into the store.
  store::PollVote v;
  v.PollID = ended.ID;
  v.Name = "Bea";
  st().CreatePollVote(v);
  a = change(v.ID, object{{"name", "Bea"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(error(a), "this poll can no longer be changed");

  store::PollVote w;
  w.PollID = endedForm.ID;
  w.Name = "Cem";
  w.Answers.text = R"({"t_win":"yes"})";
  st().CreatePollVote(w);
  // The change brings a new name, another date and form answers in one body. After the deadline
  // the name and the form's answers are taken, but the dates are left as they were: t_win stays
  // and t_sum is not stored. No error tells the participant so. The vote had no submission before
  // and gets its first one here.
  a = change(w.ID, object{{"name", "Cem K."},
                          {"answers", object{{"t_sum", "yes"}}},
                          {"form", object{{"answers", object{{"city", "Rome"}}}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json(a).at("token"), value(srv().voteToken(w.ID)));
  const store::PollVote after = st().GetPollVote(w.ID);
  EXPECT_EQ(after.Name, "Cem K.");
  EXPECT_EQ(after.Answers.text, R"({"t_win":"yes"})");
  EXPECT_FALSE(after.SubmissionID.empty());
}

// ---- The attached form ----

TEST_F(VoteTest, FormAnswersTravelWithTheVote) {
  const std::int64_t first = form("first", "city");
  const store::Poll p = poll(R"({"form":)" + std::to_string(first) + "}");

  // "city" is required and missing. The refusal comes before the vote is stored, even though the
  // dates and the file are in order. A file's part is named "file:" and the key of its field.
  auto a = castWithFile(p, ballot(p, {{"form", object{{"answers", object{}}}}}), "file:doc", "x");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(error(a), "1 answer(s) need attention");
  EXPECT_TRUE(st().ListPollVotes(p.ID).empty());

  a = castWithFile(p, ballot(p, {{"form", object{{"answers", object{{"city", "Rome"}}}}}}),
                   "file:doc", "hello");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string vid(json(a).at("id").as_string());
  const store::PollVote v = st().GetPollVote(vid);
  const store::Submission s = st().GetSubmission(v.SubmissionID);
  EXPECT_EQ(s.FormID, first);
  EXPECT_EQ(s.Files.size(), 1u);
  // The vote points to its submission through SubmissionID, and the submission points back through
  // its meta data. Both ends must agree for a reader to find the one from the other.
  const value meta = boost::json::parse(s.Meta.text);
  EXPECT_EQ(meta.at("poll").at("vote"), value(vid));
  EXPECT_EQ(meta.at("poll").at("id"), p.ID);

  // The date finding gets another form: a change makes answers of the new
  // form, drops the old ones and starts the new form's workflows.
  const std::int64_t second = form("second", "town");
  // Created before the change, so that the change is what starts it. Its start node names the form
  // by key.
  const store::Flow onSecond =
      flow(R"({"nodes":[{"id":"s","type":"submission","config":{"form":"second"}},)"
           R"({"id":"d","type":"debug","config":{}}],"wires":[{"from":"s","out":0,"to":"d"}]})");
  // Only the setting is changed, directly in the store. The vote still points to a submission of
  // the first form until it is changed itself.
  store::Poll moved = p;
  moved.Settings.text = R"({"form":)" + std::to_string(second) + "}";
  st().UpdatePoll(moved, 0);
  a = change(vid, object{{"name", "Ann"}, {"form", object{{"answers", object{{"town", "Oslo"}}}}}});
  ASSERT_EQ(a.status, 200) << a.body;
  const store::PollVote changed = st().GetPollVote(vid);
  EXPECT_NE(changed.SubmissionID, v.SubmissionID);
  EXPECT_EQ(st().GetSubmission(changed.SubmissionID).FormID, second);
  EXPECT_FALSE(st().FindSubmission(v.SubmissionID).has_value());
  // The dropped answers are entered in the deletion log of the form they belonged to, not in that
  // of the new form.
  const auto log = st().ListDeletions(first, 10);
  ASSERT_EQ(log.Items.size(), 1u);
  EXPECT_EQ(log.Items[0].Reason, "manual");
  const auto started = jobs(onSecond);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("topic"), "submission");
  EXPECT_EQ(started[0].at("payload").at("meta").at("poll").at("edit_url"),
            value("/p/" + vid + "#" + srv().voteToken(vid)));
}

// A vote whose row or jobs cannot be written leaves nothing: no vote, no
// answers of its form, no job.
TEST_F(VoteTest, AVoteIsStoredWithItsJobsOrNotAtAll) {
  const std::int64_t formID = form("extra", "city");
  const store::Poll p = poll(R"({"form":)" + std::to_string(formID) + "}");
  // The setting "" matches any poll, so the vote has a job to insert. Without a matching workflow
  // the trigger would not fire and the vote would go through.
  const store::Flow f = flow(graphOf("poll-vote", ""));
  {
    // The transaction is committed and its block left before the vote is cast, so that the
    // server's own writes meet the trigger and not an open transaction.
    store::Tx tx = st().begin();
    tx.execScript(
        "CREATE TRIGGER refuse_jobs BEFORE INSERT ON flow_jobs "
        "BEGIN SELECT RAISE(ABORT, 'no jobs today'); END;");
    tx.commit();
  }
  util::LogCapture log;
  const auto a = cast(p, ballot(p, {{"form", object{{"answers", object{{"city", "Rome"}}}}}}));
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(st().ListPollVotes(p.ID).empty());
  EXPECT_TRUE(jobs(f).empty());
  // The form's answers leave one entry in the deletion log, with the reason "discarded" and no
  // user, as the server removed them itself.
  const auto gone = st().ListDeletions(formID, 10);
  ASSERT_EQ(gone.Items.size(), 1u);
  EXPECT_EQ(gone.Items[0].Reason, "discarded");
  EXPECT_EQ(gone.Items[0].DeletedBy, "");
}

// ---- Workflows ----

TEST_F(VoteTest, PollVoteStartsMatchingNodesWithThePayload) {
  const store::Poll p = poll();
  const store::Poll other = poll();
  const std::string id = std::to_string(p.ID);
  // The first three must start: the id as text, the id as a number, and "" for any poll. The
  // others must not: another poll, a workflow that is switched off, a graph that does not parse,
  // and a start node for changes.
  const store::Flow byText = flow(graphOf("poll-vote", value(id)));
  const store::Flow byNumber = flow(graphOf("poll-vote", value(p.ID)));
  const store::Flow every = flow(graphOf("poll-vote", value("")));
  const store::Flow elsewhere = flow(graphOf("poll-vote", value(std::to_string(other.ID))));
  const store::Flow off = flow(graphOf("poll-vote", value("")), false);
  const store::Flow broken = flow("{\"nodes\":[");
  const store::Flow changedOnly = flow(graphOf("poll-vote-changed", value("")));

  // Set up before the vote, because the check below is that the broken graph is passed over
  // without a log line and without keeping the others from starting.
  util::LogCapture log;
  const auto a = cast(p, ballot(p, {{"answers", object{{"t_win", "yes"}, {"t_days", "yes"}}}}));
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string vid(json(a).at("id").as_string());
  EXPECT_EQ(jobs(byText).size(), 1u);
  EXPECT_EQ(jobs(byNumber).size(), 1u);
  EXPECT_EQ(jobs(every).size(), 1u);
  EXPECT_TRUE(jobs(elsewhere).empty());
  EXPECT_TRUE(jobs(off).empty());
  EXPECT_TRUE(jobs(broken).empty());
  EXPECT_TRUE(jobs(changedOnly).empty());
  EXPECT_TRUE(log.lines().empty());

  const object msg = jobs(byText)[0];
  EXPECT_EQ(msg.at("topic"), "poll-vote");
  const object& payload = msg.at("payload").as_object();
  EXPECT_EQ(payload.at("poll").at("id"), p.ID);
  EXPECT_EQ(payload.at("poll").at("status"), "open");
  EXPECT_EQ(payload.at("poll").at("final"), nullptr);
  EXPECT_EQ(payload.at("form"), nullptr);
  const object& v = payload.at("vote").as_object();
  EXPECT_EQ(v.at("email"), "");
  // Without a public address and without a sign-in, links are paths.
  EXPECT_EQ(v.at("edit_url"), value("/p/" + vid + "#" + srv().voteToken(vid)));
  // The calendar link is null as long as no date is fixed; the test of fixing sees it filled.
  EXPECT_EQ(v.at("ics_url"), nullptr);
  EXPECT_TRUE(v.at("created_at").as_string().ends_with("Z"));

  // All four dates are listed in the poll's order, not just the answered ones: t_sum was left out
  // of the ballot and appears as "no". The offsets follow the season in the poll's zone, +01:00 in
  // December and +02:00 in July. A date without an end has no "ends_at", one over midnight ends on
  // its end_date, and one without a time is marked "all_day" and has no "starts_at".
  const array& dates = payload.at("dates").as_array();
  ASSERT_EQ(dates.size(), 4u);
  EXPECT_EQ(dates[0].at("answer"), "yes");
  EXPECT_EQ(dates[0].at("starts_at"), "2026-12-05T19:00:00+01:00");
  EXPECT_EQ(dates[0].at("ends_at"), "2026-12-05T21:00:00+01:00");
  EXPECT_EQ(dates[1].at("answer"), "no");
  EXPECT_EQ(dates[1].at("starts_at"), "2026-07-05T19:00:00+02:00");
  EXPECT_FALSE(dates[1].as_object().contains("ends_at"));
  EXPECT_EQ(dates[2].at("ends_at"), "2026-12-06T04:00:00+01:00");
  EXPECT_EQ(dates[3].at("all_day"), true);
  EXPECT_EQ(dates[3].at("end_date"), "2026-12-16");
  EXPECT_FALSE(dates[3].as_object().contains("starts_at"));

  // The same vote now starts the workflow for changes, which had no job after the vote was cast.
  EXPECT_EQ(change(vid, object{{"name", "Ann"}}).status, 200);
  ASSERT_EQ(jobs(changedOnly).size(), 1u);
  EXPECT_EQ(jobs(changedOnly)[0].at("topic"), "poll-vote-changed");
}

// Three votes and one start node in each workflow make 3 jobs per workflow and fixing. Fixing the
// same date again is not suppressed, so each workflow then holds 6.
TEST_F(VoteTest, FixingStartsOncePerVoteAndNode) {
  const store::Poll p = poll();
  const store::Flow one = flow(graphOf("poll-fixed", value("")));
  const store::Flow two = flow(graphOf("poll-fixed", value(p.ID)));
  for (const char* name : {"Ann", "Bea", "Cem"}) {
    store::PollVote v;
    v.PollID = p.ID;
    v.Name = name;
    st().CreatePollVote(v);
  }
  const std::string session = ts.session();
  // This call is signed in by the session cookie and carries the X-VL-CSRF header, unlike the
  // bearer calls of the test of the sums.
  const auto fix = [&] {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/polls/" + std::to_string(p.ID) + "/fix";
    c.headers = {{"Content-Type", "application/json"},
                 {"Cookie", "vl_session=" + session},
                 {"X-VL-CSRF", "1"}};
    c.body = R"({"slot":"t_win"})";
    return ts.call(std::move(c));
  };
  ASSERT_EQ(fix().status, 200);
  EXPECT_EQ(jobs(one).size(), 3u);
  EXPECT_EQ(jobs(two).size(), 3u);
  ASSERT_EQ(fix().status, 200);
  const auto runs = jobs(one);
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(jobs(two).size(), 6u);
  std::vector<std::string> names;
  // The jobs come oldest first, so the first three are those of the first fixing. All must carry
  // the fixed date and a calendar link.
  for (std::size_t i = 0; i < 3; ++i) {
    const object& payload = runs[i].at("payload").as_object();
    EXPECT_EQ(payload.at("poll").at("status"), "fixed");
    EXPECT_EQ(payload.at("poll").at("final").at("id"), "t_win");
    EXPECT_TRUE(payload.at("vote").at("ics_url").as_string().find("/event.ics?k=") !=
                std::string::npos);
    names.emplace_back(payload.at("vote").at("name").as_string());
  }
  // One job for each vote; within one second the order is the ids'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bea", "Cem"}));
}

TEST_F(VoteTest, SampleOfTestRuns) {
  const store::Poll quiet = poll();
  const store::Poll busy = poll();
  store::PollVote v;
  v.PollID = busy.ID;
  v.Name = "Ann";
  st().CreatePollVote(v);

  const auto sample = [&](const value& setting) {
    // graphOf puts the start node first, so front() is the node that holds the poll setting.
    return srv().samplePollPayload(workflows::Parse(graphOf("poll-vote", setting)).nodes().front());
  };
  const value fixed = boost::json::parse(
      R"({"form":null,"poll":{"final":null,"id":0,"name":"","status":"open"},"vote":{},"dates":[]})");
  // A poll without votes gives a fixed sample with id 0 and empty parts, even though the poll
  // itself exists. With "" the sample is taken from a vote of any poll, here the only one there
  // is.
  EXPECT_EQ(sample(value(quiet.ID)), fixed);
  EXPECT_EQ(sample(value("")).at("vote").at("id"), value(v.ID));
  EXPECT_EQ(sample(value(std::to_string(busy.ID))).at("poll").at("id"), busy.ID);
}

// ---- Live calls ----

TEST_F(VoteTest, LiveCalls) {
  store::Poll bare = poll();
  // The password is set after `bare` was read. The copy stays good for these calls, which need
  // only its ID and Token.
  st().SetPollPassword(bare.ID, pollPasswordHash("secret"));
  const store::Poll withForm = poll(R"({"form":)" + std::to_string(form("extra", "city")) + "}");
  const auto live = [&](const store::Poll& p, object body) {
    body["event"] = object{{"type", "step"}, {"step", "s1"}};
    return post("/api/v1/public/polls/" + p.Token + "/live", body);
  };

  auto a = live(bare, object{{"started", started(bare)}, {"password", "secret"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(testing::codeOf(a), "submission.formUnavailable");
  EXPECT_EQ(error(a), "this poll has no form");
  // Without the password the answer is 401, not the 404 from above: the password is checked before
  // the question whether there is a form.
  EXPECT_EQ(live(bare, object{{"started", started(bare)}}).status, 401);

  EXPECT_EQ(live(withForm, object{{"started", started(withForm, 1s)}}).status, 200);
  // A start token is bound to its poll for live calls as well, so the one of the other poll is
  // refused.
  a = live(withForm, object{{"started", started(bare)}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(testing::codeOf(a), "submission.startInvalid");
  EXPECT_EQ(error(a), "reload the page");
}

// ---- The edit-link mail ----

Config publicAt(std::string url) {
  Config cfg;
  cfg.PublicURL = std::move(url);
  return cfg;
}

// The same fixture with a public address, which the edit link needs, and an SMTP server in process
// that records what it receives.
class VoteMailTest : public VoteTest {
 protected:
  // The address ends in a slash, yet the links expected below have just one slash before "p/".
  VoteMailTest() : VoteTest(publicAt("https://forms.example.org/")) {}

  // Called in the body of a test, when the peer is already listening and its port is known. An
  // empty `from` sets up a mail server without a sender.
  void configure(std::string_view from = "Velmora <noreply@example.org>") {
    st().SetSetting(
        "smtp", boost::json::serialize(object{
                    {"host", "127.0.0.1"}, {"port", peer.port()}, {"user", ""}, {"from", from}}));
  }

  // The messages once there are `n`; fails after 20 seconds.
  std::vector<std::string> messages(std::size_t n) {
    // Mail is sent in the background after the answer, so this waits on the real clock and not on
    // the test's own. When the time is up it returns what has arrived, which may be too few, so
    // callers check the size before they index.
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto got = peer.messages();
      if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
      std::this_thread::sleep_for(20ms);
    }
  }

  static std::string subject(const std::string& msg) {
    const auto at = msg.find("\r\nSubject: ");
    if (at == std::string::npos) return "";
    // 11 is the length of the text searched for: two characters of line break, eight of "Subject:"
    // and one space.
    const auto from = at + 11;
    return msg.substr(from, msg.find("\r\n", from) - from);
  }

  testing::SmtpPeer peer{testing::SmtpPeer::Mode::Plain};
};

TEST_F(VoteMailTest, MailsTheEditLinkInThePagesLanguage) {
  configure();
  const store::Poll p = poll();
  auto a = cast(p, ballot(p, {{"email", "ann@example.org"}, {"lang", "fr"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(json(a).at("mailed"), true);
  const std::string vid(json(a).at("id").as_string());
  // The token stands behind "#", in the part of an address that browsers do not send to the
  // server.
  const std::string link = "https://forms.example.org/p/" + vid + "#" + srv().voteToken(vid);
  auto got = messages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(subject(got[0]), "Votre vote : Sommerfest");
  // The link must fill a line of its own, whole, with no folding or encoding inside it.
  EXPECT_NE(got[0].find("\r\n" + link + "\r\n"), std::string::npos) << got[0];

  // An unknown language falls back to the date finding's; a placeholder in
  // the title stays as written.
  const store::Poll braces = poll("{}", "Fest {name}");
  a = cast(braces, ballot(braces, {{"email", "bea@example.org"}, {"lang", "xx"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  got = messages(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(subject(got[1]), "Deine Stimme: Fest {name}");

  // A change mails again only to a new address.
  EXPECT_EQ(json(change(vid, object{{"name", "Ann"}, {"email", "ANN@example.org"}})).at("mailed"),
            false);
  EXPECT_EQ(json(change(vid, object{{"name", "Ann"}, {"email", "ann@example.net"}, {"lang", "en"}}))
                .at("mailed"),
            true);
  got = messages(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(subject(got[2]), "Your vote: Sommerfest");
  // The link in the second mail is the one from the first: changing a vote does not change its
  // token.
  EXPECT_NE(got[2].find(link), std::string::npos);
  EXPECT_EQ(peer.events("rcpt").back().at("address"), "ann@example.net");
}

TEST_F(VoteMailTest, AFailedDeliveryIsLoggedOnly) {
  configure();
  const store::Poll p = poll();
  util::LogCapture log;
  const auto a = cast(p, ballot(p, {{"email", "refuse@example.org"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  // "mailed" says that the mail was handed to the sender, not that it arrived. The vote stands
  // although the delivery fails.
  EXPECT_EQ(json(a).at("mailed"), true);
  EXPECT_EQ(st().ListPollVotes(p.ID).size(), 1u);
  // The failure is logged by the background thread, so the sender must be done before the lines
  // are read.
  EXPECT_TRUE(srv().WaitSender(std::chrono::steady_clock::now() + 30s));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("poll " + std::to_string(p.ID) + ": edit link not mailed: "))
      << lines[0];
}

// A mail server without a sender address counts as mail not being set up: the vote is taken,
// "mailed" is false and the log stays empty.
TEST_F(VoteMailTest, SettingsWithoutSenderMailNothingAndSayNothing) {
  configure("");
  const store::Poll p = poll();
  util::LogCapture log;
  const auto a = cast(p, ballot(p, {{"email", "ann@example.org"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(json(a).at("mailed"), false);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(VoteTest, WithoutAPublicAddressNothingIsMailed) {
  // The mail settings are complete here, so the missing public address is the only reason left for
  // not mailing. Unlike a missing sender, it is logged.
  testing::SmtpPeer peer{testing::SmtpPeer::Mode::Plain};
  st().SetSetting("smtp", boost::json::serialize(object{{"host", "127.0.0.1"},
                                                        {"port", peer.port()},
                                                        {"user", ""},
                                                        {"from", "noreply@example.org"}}));
  const store::Poll p = poll();
  util::LogCapture log;
  const auto a = cast(p, ballot(p, {{"email", "ann@example.org"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(json(a).at("mailed"), false);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"poll " + std::to_string(p.ID) +
                                     ": no public address known (VL_PUBLIC_URL) \u2013 edit link "
                                     "not mailed"});
}

// ---- The background sender ----

TEST(BackgroundSender, RefusesWhenFullAndDrainsWithinItsDeadline) {
  // One thread and room for two waiting tasks.
  BackgroundSender sender(1, 2);
  // Starts at zero, so the first task blocks until the test releases it. The tasks hold references
  // to these locals, so they must have finished before the test returns.
  std::binary_semaphore release(0);
  std::atomic<int> ran{0};
  // The one thread holds the first task; two wait; the fourth is refused.
  EXPECT_TRUE(sender.post([&] {
    release.acquire();
    ++ran;
  }));
  // Gives the thread time to take the first task out of the queue. If it still waited there, it
  // would fill one of the two places and the third post would be refused.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(sender.post([&] { ++ran; }));
  EXPECT_TRUE(sender.post([&] { ++ran; }));
  EXPECT_FALSE(sender.post([&] { ++ran; }));
  // The deadline passes while the first task is blocked, so drain reports false. The waiting tasks
  // are not dropped by that: once the first is released, the second drain sees all three done, and
  // the refused one is not counted.
  EXPECT_FALSE(sender.drain(std::chrono::steady_clock::now() + 20ms));
  release.release();
  EXPECT_TRUE(sender.drain(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(ran.load(), 3);
  // A drained sender takes nothing more.
  EXPECT_FALSE(sender.post([] {}));
}

}  // namespace
}  // namespace velmora::server
