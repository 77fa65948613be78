// Partial saves and resume through the whole front: a three-step form whose
// second step only some answers visit, saved step by step, continued with
// its token, completed in place, and handed back to a returning visitor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <boost/json.hpp>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "http/inprocess.hpp"
#include "json/writer.hpp"
#include "server/limiter.hpp"
#include "server/server.hpp"
#include "server/server_testing.hpp"
#include "server/submissions/protect.hpp"
#include "store/store.hpp"
#include "store/store_testing.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using boost::json::value;

// Takes a form through partial saves, continuing, completion and resume by HTTP calls to a
// TestServer, with direct looks into its store. The fixture publishes definitions built by
// longForm; save() adds the members of a partial save and hands over to send(), which fetches the
// form for its "started" value and posts one multipart body. The id and token answered by the
// first save are what later calls present: the matching pair continues that submission, while with
// a wrong token a save opens another one and resume answers 404. A form has to be published before
// it can be saved to.
constexpr std::string_view kBoundary = "----vlPartialBoundary";

// The label repeats the ID, so a changed ID changes the label too. Hidden fields are left without
// one.
forms::Field field(std::string id, std::string type, std::string key) {
  forms::Field f;
  f.ID = std::move(id);
  f.Type = std::move(type);
  f.Key = std::move(key);
  if (f.Type != "hidden") f.Label = f.ID;
  return f;
}

// Step "s1": the required "name", the choice "route" and the hidden
// "ref.code"; step "s2" only when route is "long"; step "s3" with "note".
std::string longForm(bool partial, bool resume, std::string nameID = "name") {
  // Writes straight into Steps[0], so it relies on NewIn giving at least one step. nameID changes
  // the ID and label of the first field while its key stays "name", which lets a test publish a
  // later version that differs in that field.
  forms::Definition d = forms::NewIn("en");
  d.Settings.Partial = partial;
  d.Settings.ResumeLink = resume;
  d.Steps[0].ID = "s1";
  forms::Field name = field(std::move(nameID), "text", "name");
  name.Required = true;
  d.Steps[0].Fields = {name, field("route", "text", "route"), field("ref", "hidden", "ref.code")};
  forms::Step second;
  second.ID = "s2";
  // The step is skipped rather than removed: with route "short" the index 1 is invalid, but "s3"
  // keeps the index 2.
  second.ShowIf = forms::Condition{"", {forms::Rule{"route", "eq", value("long")}}};
  second.Fields = {field("age", "number", "age")};
  forms::Step third;
  third.ID = "s3";
  third.Fields = {field("note", "text", "note")};
  d.Steps.push_back(second);
  d.Steps.push_back(third);
  return json::encode(d);
}

class Partial : public ::testing::Test {
 protected:
  // May be called again with the same key: the first call creates the form, later ones publish the
  // definition as a newer version of it. The form is read anew each time, because PublishForm is
  // given the draft's current stamp. The ID is the same on each call for a key.
  std::int64_t publish(const std::string& key, const std::string& definition) {
    if (const auto existing = st->StatFormByKey(key)) {
      const store::Form f = st->GetForm(existing->ID);
      st->PublishForm(f.ID, definition, f.DraftUpdatedAt, "admin");
      return f.ID;
    }
    const store::Form f = st->CreateForm(key, "Form " + key, definition, "admin");
    st->PublishForm(f.ID, definition, f.DraftUpdatedAt, "admin");
    return f.ID;
  }

  // Sends a submission body; partial saves may come at once after the fetch.
  http::Recorded send(const std::string& key, object body) {
    // A body that brings its own "started" skips both the fetch and the step of the clock.
    if (!body.contains("started")) {
      http::Call f;
      f.target = "/api/v1/public/forms/" + key;
      const auto r = ts.call(std::move(f));
      EXPECT_EQ(r.status, 200) << r.body;
      body["started"] = boost::json::parse(r.body).at("started");
      // Only final submissions wait for the minimum fill time.
      if (!body.contains("partial")) clock.ms += 3000;
    }
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/forms/" + key + "/submissions";
    c.headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
    // One part named "submission" holds the JSON. The empty line after its header and the line
    // break before the closing boundary belong to the multipart format, as do the two dashes in
    // front of each boundary and after the last.
    c.body = "--" + std::string(kBoundary) +
             "\r\nContent-Disposition: form-data; name=\"submission\"\r\n\r\n" +
             boost::json::serialize(body) + "\r\n--" + std::string(kBoundary) + "--\r\n";
    return ts.call(std::move(c));
  }

  // The step is an index from 0 over all steps, skipped ones included: 0 is "s1" and 2 is "s3".
  // The members set here replace equally named ones in more, which brings extras such as id,
  // token, hidden and utm.
  http::Recorded save(const std::string& key, int step, object answers, object more = {}) {
    more["partial"] = true;
    more["step"] = step;
    more["answers"] = std::move(answers);
    return send(key, std::move(more));
  }

  // Takes the body as raw text, so that a test can send broken or oversized JSON, and the client's
  // address, so that the rate limit can be seen from two clients.
  http::Recorded resume(const std::string& key, std::string body,
                        std::string contentType = "application/json",
                        const std::string& ip = "10.0.0.1") {
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/public/forms/" + key + "/resume";
    c.headers = {{"Content-Type", std::move(contentType)}};
    c.body = std::move(body);
    c.remoteIP = ip;
    return ts.call(std::move(c));
  }
  // Takes JSON values, so the id and token of a save's answer can be passed on as they came.
  http::Recorded resumeWith(const std::string& key, const value& id, const value& token) {
    return resume(key, boost::json::serialize(object{{"id", id}, {"token", token}}));
  }

  // The order of the members matters: ts takes clock, and st and srv point into ts. GoogleTest
  // builds a new fixture for each test, so no forms, submissions or counts carry over.
  testing::ManualClock clock;
  testing::TestServer ts{clock};
  store::Store* const st = &ts.store();
  Server* const srv = &ts.server();
};

// An unreadable body gives null instead of an exception. Calling at() on that null would throw,
// which is why the tests assert the status before they read members.
value json(const http::Recorded& r) {
  boost::system::error_code ec;
  value v = boost::json::parse(r.body, ec);
  return ec ? value() : v;
}

// Gives "" when the body is no object or has no text under "code", so that a wrong answer shows up
// as a mismatch and not as an exception.
std::string code(const http::Recorded& r) {
  const value v = json(r);
  const auto* c = v.is_object() ? v.as_object().if_contains("code") : nullptr;
  return c && c->is_string() ? std::string(c->as_string()) : "";
}

TEST_F(Partial, RefusedSavesStoreNothing) {
  const std::int64_t id = publish("long", longForm(true, true));
  publish("short", longForm(false, false));
  // Fits step 0 of the long form; each case below departs from a valid save in one respect.
  const object ok{{"name", "Ann"}, {"route", "short"}};
  struct Case {
    const char* name;
    std::string key;
    int step;
    object answers;
    int wantStatus;
    std::string wantCode;
  };
  // The steps run from 0 to 2, so -1 and 3 are the nearest values outside. Step 1 exists but needs
  // route "long", which these answers do not give.
  const Case cases[] = {
      {"partial saves off", "short", 0, ok, 400, "submission.partialOff"},
      {"step below 0", "long", -1, ok, 400, "submission.stepInvalid"},
      {"step past the last", "long", 3, ok, 400, "submission.stepInvalid"},
      {"a step these answers skip", "long", 1, ok, 400, "submission.stepInvalid"},
      {"a required answer missing", "long", 0, {{"route", "short"}}, 422, "submission.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = save(c.key, c.step, c.answers);
    EXPECT_EQ(r.status, c.wantStatus) << r.body;
    EXPECT_EQ(code(r), c.wantCode);
  }
  // Has to stand before the successful save at the end of the test, which does store a submission.
  EXPECT_TRUE(st->SubmissionIDs(id).empty());
  // The answer of field errors is made up as a map: keys in byte order.
  EXPECT_EQ(
      save("long", 0, {{"route", "short"}})
          .body.rfind(
              R"({"code":"submission.invalid","error":"1 answer(s) need attention","errors":[)", 0),
      0u);
  // The step the answers do visit is saved.
  EXPECT_EQ(save("long", 1, {{"name", "Ann"}, {"route", "long"}}).status, 201);
}

TEST_F(Partial, SavesContinueAndCompleteOneSubmission) {
  const std::int64_t id = publish("long", longForm(true, true));
  const auto first = save("long", 0, {{"name", "Ann"}, {"route", "short"}},
                          {{"hidden", object{{"ref.code", "X1"}}},
                           {"utm", object{{"utm_source", "news"}}},
                           {"ctx", object{{"d", "mobile"}}}});
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string sid(json(first).at("id").as_string());
  const std::string token(json(first).at("token").as_string());
  // The token follows from the id alone, so other tests can compute a fitting token for an id that
  // no save ever answered.
  EXPECT_EQ(token, srv->subToken(sid));
  EXPECT_EQ(json(first).at("ok"), true);

  store::Submission s = st->GetSubmission(sid);
  EXPECT_EQ(s.Status, "partial");
  EXPECT_EQ(st->SubmissionStep(sid), "s1");
  const value meta = boost::json::parse(s.Meta.text);
  // The dot in a hidden key becomes nesting in the store, "ref.code" turning into
  // {"ref":{"code":"X1"}}, and "utm_source" is kept as "source". Resume turns both back.
  EXPECT_EQ(meta.at("hidden"), (object{{"ref", object{{"code", "X1"}}}}));
  EXPECT_EQ(meta.at("utm"), (object{{"source", "news"}}));
  EXPECT_FALSE(meta.as_object().contains("end"));

  // The second save with the token changes the same submission and its
  // step; the visit's "partial" is counted once.
  const auto second = save("long", 2, {{"name", "Ann"}, {"route", "short"}, {"note", "hi"}},
                           {{"id", sid}, {"token", token}});
  // A continued save answers 201 just like a first one, so the id and the number of submissions
  // have to show that nothing new was made.
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(json(second).at("id"), sid.c_str());
  EXPECT_EQ(st->SubmissionStep(sid), "s3");
  EXPECT_EQ(boost::json::parse(st->GetSubmission(sid).Data.text).at("note"), "hi");
  EXPECT_EQ(st->SubmissionIDs(id).size(), 1u);
  EXPECT_EQ(st->FormStats(id, 1).back().Partials, 1);

  // A wrong token starts another submission.
  const auto stranger = save("long", 0, {{"name", "Bob"}}, {{"id", sid}, {"token", "wrong"}});
  ASSERT_EQ(stranger.status, 201);
  EXPECT_NE(json(stranger).at("id"), sid.c_str());
  EXPECT_EQ(st->SubmissionIDs(id).size(), 2u);
  EXPECT_EQ(st->FormStats(id, 1).back().Partials, 2);

  // The final submission completes the same id, and sending it again
  // answers that id once more.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Without "partial" this is a final submission, so send() moves the clock on before posting.
    const auto done = send(
        "long",
        {{"answers", object{{"name", "Ann"}, {"route", "short"}}}, {"id", sid}, {"token", token}});
    ASSERT_EQ(done.status, 201) << done.body;
    EXPECT_EQ(json(done).at("id"), sid.c_str());
  }
  EXPECT_EQ(st->GetSubmission(sid).Status, "complete");
  // The two are the completed submission and the one begun with the wrong token; the repeated
  // final submission adds none.
  EXPECT_EQ(st->SubmissionIDs(id).size(), 2u);
}

TEST_F(Partial, ResumeHandsBackTheSavedState) {
  publish("long", longForm(true, true));
  const auto saved = save("long", 0, {{"name", "Ann"}, {"route", "short"}},
                          {{"hidden", object{{"ref.code", "X1"}}},
                           {"utm", object{{"utm_source", "news"}, {"utm_medium", "mail"}}}});
  ASSERT_EQ(saved.status, 201) << saved.body;
  const value sid = json(saved).at("id");
  const value token = json(saved).at("token");

  // A later version renames the field that holds "name"; the answers are
  // read with the version they were saved with.
  publish("long", longForm(true, true, "fullname"));
  const auto r = resumeWith("long", sid, token);
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer has the shape of the request and not of the store: the hidden key is flat again and
  // the utm names have their prefix back. The name returns under "name" although the latest
  // version calls that field "fullname". Objects compare without regard to the order of their
  // members.
  EXPECT_EQ(json(r), (object{{"answers", object{{"name", "Ann"}, {"route", "short"}}},
                             {"step", "s1"},
                             {"hidden", object{{"ref.code", "X1"}}},
                             {"utm", object{{"utm_medium", "mail"}, {"utm_source", "news"}}}}));
  // Lets a page from any origin read the answer in a browser.
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
}

TEST_F(Partial, ResumeRefusals) {
  const std::int64_t id = publish("long", longForm(true, true));
  const auto saved = save("long", 0, {{"name", "Ann"}});
  ASSERT_EQ(saved.status, 201) << saved.body;
  const value sid = json(saved).at("id");
  const value token = json(saved).at("token");
  publish("other", longForm(true, true));

  store::Submission complete = store::testing::newSubmission(id);
  st->CreateSubmission(complete);
  // The ids of the next cases get the token computed for exactly that id, so the token fits and
  // the refusal has to come from the id or the state of the submission. All five cases get the
  // same answer, which does not tell the client the reason.
  const std::string unknown = store::NewID("s_");
  const std::string upper = "S_" + std::string(sid.as_string()).substr(2);
  struct Case {
    const char* name;
    std::string key;
    value id;
    value token;
  };
  const Case cases[] = {
      {"wrong token", "long", sid, "x"},
      {"unknown id", "long", value(unknown), value(srv->subToken(unknown))},
      {"malformed id", "long", value(upper), value(srv->subToken(upper))},
      {"complete submission", "long", value(complete.ID), value(srv->subToken(complete.ID))},
      {"another form's submission", "other", sid, token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = resumeWith(c.key, c.id, c.token);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(code(r), "submission.resumeGone");
  }

  // Bodies: too long, not JSON, of the wrong kind.
  const std::string padded = R"({"id":")" + std::string(sid.as_string()) + R"(","pad":")" +
                             std::string(5000 - 40, 'x') + R"("})";
  EXPECT_EQ(code(resume("long", padded)), "common.invalidJSON");
  EXPECT_EQ(resume("long", padded).status, 400);
  EXPECT_EQ(resume("long", R"({"id":1})").status, 400);
  // "{}" is valid JSON, so the content type is what brings the 415.
  const auto plain = resume("long", "{}", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(code(plain), "common.jsonRequired");

  // A latest version without continuing turns resume off.
  publish("long", longForm(true, false));
  // The latest version decides whether resume is on, not the one the answers were saved with.
  // Turning it off leaves the saved state in place: the same id and token work again after the
  // next publish.
  EXPECT_EQ(code(resumeWith("long", sid, token)), "submission.resumeGone");
  publish("long", longForm(true, true));
  EXPECT_EQ(resumeWith("long", sid, token).status, 200);
}

TEST_F(Partial, ResumeRateLimit) {
  publish("long", longForm(true, true));
  const std::string body = R"({"id":"s_aaaaaaaaaaaaaaaa","token":"x"})";
  // Calls that end in 404 count as well: twenty get through and the twenty-first is refused. The
  // clock is not moved in between.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(resume("long", body).status, 404) << i;
  const auto r = resume("long", body);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(code(r), "submission.tooMany");
  // Another client is not affected.
  EXPECT_EQ(resume("long", body, "application/json", "10.0.0.2").status, 404);
}

TEST_F(Partial, ResumeOfAFormThatDoesNotExistCountsNothing) {
  const std::string body = R"({"id":"s_aaaaaaaaaaaaaaaa","token":"x"})";
  // The size is taken before and after, so a limiter entry left behind by any of the three unknown
  // keys would show. Made-up keys must not make the table grow.
  const std::size_t keys = srv->submits.size();
  for (const std::string& key :
       {std::string("nope"), std::string("nope-2"), std::string(300, 'k')}) {
    SCOPED_TRACE(key.substr(0, 10));
    const auto r = resume(key, body);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(code(r), "submission.formUnavailable");
  }
  EXPECT_EQ(srv->submits.size(), keys);
}

// Hostile ids and tokens, on the road that continues a submission and on
// resume: none continues, none fails the server.
TEST_F(Partial, ContinueAndResumeTokenFuzz) {
  const std::int64_t id = publish("long", longForm(true, true));
  const auto saved = save("long", 0, {{"name", "Ann"}});
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string sid(json(saved).at("id").as_string());
  const std::string token(json(saved).at("token").as_string());
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  const std::string longID = "s_" + std::string(3000, 'a');
  struct Case {
    const char* name;
    std::string id;
    std::string token;
  };
  // An altered id comes with the token computed for that altered id, so the token cannot be the
  // reason for the refusal. The last case does the reverse: it keeps the real id and takes the
  // token of one whose last character is "b" if the real one ends in "a", and "a" otherwise, so
  // the two ids always differ.
  const Case cases[] = {
      {"both empty", "", ""},
      {"token empty", sid, ""},
      {"token longer", sid, token + "A"},
      {"token cut", sid, token.substr(0, 23)},
      {"token with NUL", sid, token.substr(0, 23) + nul},
      {"id with NUL", sid + nul, srv->subToken(sid + nul)},
      {"id with a line feed", sid + "\n", srv->subToken(sid + "\n")},
      {"id in capitals", "S_" + sid.substr(2), srv->subToken("S_" + sid.substr(2))},
      {"id of many bytes", "s_\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4",
       srv->subToken("s_\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4")},
      {"id very long", longID, srv->subToken(longID)},
      {"token of another id", sid,
       srv->subToken(sid.substr(0, 17) + (sid.back() == 'a' ? "b" : "a"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = resumeWith("long", value(c.id), value(c.token));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(code(r), "submission.resumeGone");
    // A save with such a pair is not refused but starts a new submission, so the check is that its
    // id is another one.
    const auto s = save("long", 0, {{"name", "Bob"}}, {{"id", c.id}, {"token", c.token}});
    ASSERT_EQ(s.status, 201) << s.body;
    EXPECT_NE(json(s).at("id"), value(sid));
  }
  // "Bob" was sent with every case, so finding it here would mean that one of them wrote into the
  // saved submission.
  EXPECT_EQ(st->GetSubmission(sid).Data.text.find("Bob"), std::string::npos);
  // One new submission for each case plus the first save: eleven cases make twelve.
  EXPECT_EQ(st->SubmissionIDs(id).size(), std::size(cases) + 1);
}

}  // namespace
}  // namespace velmora::server
