// The administration of date findings through the whole front with a fake
// clock: create and its defaults, the checks of a body, the change stamp,
// passwords, votes, fixing, closing and reopening, and deletion with all
// that hangs on a date finding.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "json/writer.hpp"
#include "server/polls/polls.hpp"
#include "store/password.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using boost::json::object;
using testing::Answer;
using testing::ServerFixture;

// The value of a slots field as raw JSON, spliced into request bodies. t_a has a start time and
// t_b has none; tests name t_a by its id when they fix a date.
constexpr const char* kSlots =
    R"([{"id":"t_a","date":"2026-12-10","start":"19:00"},{"id":"t_b","date":"2026-12-11"}])";

// Every request goes through as() with the token made in SetUp, while st gives direct access to
// the store for rows the polls routes do not create, such as votes, forms and submissions. Time
// stands still unless a test advances clock itself.
class PollsAdminTest : public ServerFixture {
 protected:
  // The token's name is what later shows up as the actor: answers and deletion logs read Token
  // „ci“.
  void SetUp() override {
    ServerFixture::SetUp();
    setup();
    ci = st->CreateAPIToken("ci", true, "", 0).secret;
  }

  // An empty path addresses the whole collection; "/7" or "/7/votes" addresses one date finding,
  // which is why create() returns its id with a leading slash.
  Answer as(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, "/api/v1/polls" + path, body, bearer(ci));
  }

  // A new date finding with two dates; its id as a path.
  std::string create(const std::string& extra = "") {
    // extra lands behind the slots value and before the closing brace, so it has to begin with a
    // comma, as in ,"settings":{...}.
    const auto a =
        as("POST", "", R"({"name":"Sommerfest","slots":)" + std::string(kSlots) + extra + "}");
    // EXPECT instead of ASSERT, because gtest's fatal checks return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(a.status, 201) << a.body;
    return "/" + std::to_string(a.json.at("id").as_int64());
  }

  // Creates and publishes a form with the usage given, leaving it at version 1. The same
  // definition serves as draft and as published text.
  std::int64_t form(const std::string& usage) {
    forms::Definition d = forms::NewIn("en");
    d.Settings.Usage = usage;
    const std::string def = json::encode(d);
    // The counter keeps the keys distinct within a test: f1, f2 and so on.
    const store::Form f = st->CreateForm("f" + std::to_string(++made), "F", def, "ann");
    st->PublishForm(f.ID, def, f.DraftUpdatedAt, "ann");
    return f.ID;
  }

  std::string ci;
  int made = 0;
};

// Besides the defaults, this pins that a refused create stores nothing.
TEST_F(PollsAdminTest, CreateWithOnlyANameTakesTheDefaults) {
  const auto a = as("POST", "", R"({"name":"Sommerfest"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const auto& p = a.json.as_object();
  EXPECT_EQ(p.at("timezone"), "UTC");
  EXPECT_EQ(p.at("lang"), "en");
  EXPECT_EQ(p.at("slots"), boost::json::array());
  // Searched in the raw text with both braces, so a further settings field, or another order of
  // the two, fails the check too.
  EXPECT_NE(a.body.find(R"("settings":{"maybe":true,"retention_days":90})"), std::string::npos);
  EXPECT_EQ(p.at("status"), "open");
  EXPECT_EQ(p.at("state"), "open");
  // While a date finding is open no deletion is planned, and the field is left out instead of
  // being sent as 0.
  EXPECT_FALSE(p.contains("delete_at"));
  EXPECT_EQ(p.at("token").as_string().size(), 22u);
  EXPECT_EQ(p.at("updated_by"), "Token \u201Eci\u201C");

  // A name of blanks counts as no name, so both bodies get the same code.
  for (const char* body : {"{}", R"({"name":"   "})"}) {
    EXPECT_EQ(as("POST", "", body).code(), "form.nameRequired") << body;
  }
  // Only the first create left a row; the two refused ones did not.
  EXPECT_EQ(as("GET", "").json.as_array().size(), 1u);
}

// All cases run in order against the same date finding, each body changing one field. A body
// without a name is accepted on PUT, unlike on create.
TEST_F(PollsAdminTest, BodyChecks) {
  const std::string id = create();
  // Exists but was never published, so attaching it has to be refused.
  const std::int64_t unpublished =
      st->CreateForm("draft", "Draft", json::encode(forms::NewIn("en")), "ann").ID;
  // Empty params and an empty error mean that this part of the answer is not compared.
  struct Case {
    std::string body;
    const char* code;  // "" passes
    object params;
    const char* error = "";
  };
  const std::string desc5000 = std::string(2500, 'a') + std::string(2500, 'x');
  // The cases sit on both sides of each limit. The description of 4999 letters and one ä has 5000
  // characters but 5001 bytes and passes, so characters are counted, not bytes. Retention takes 0
  // and 3650 and refuses -1 and 3651. A deadline needs the T, no seconds and a real month.
  const Case cases[] = {
      {R"({"timezone":"Europe/Berlin"})", "", {}},
      {R"({"timezone":"UTC"})", "", {}},
      {R"({"timezone":""})", "poll.timezoneInvalid", {{"timezone", ""}}},
      {R"({"timezone":"Local"})", "poll.timezoneInvalid", {{"timezone", "Local"}}},
      {R"({"timezone":"Nowhere/Zone"})", "poll.timezoneInvalid", {{"timezone", "Nowhere/Zone"}}},
      {R"({"lang":"pt"})", "poll.langInvalid", {}},
      {R"({"description":")" + std::string(4999, 'a') + "\u00e4\"}", "", {}},
      {R"({"description":")" + std::string(5001, 'a') + "\"}",
       "poll.descriptionTooLong",
       {{"max", 5000}}},
      {R"({"location":")" + std::string(301, 'a') + "\"}", "poll.locationTooLong", {{"max", 300}}},
      {R"({"settings":{"retention_days":0}})", "", {}},
      {R"({"settings":{"retention_days":3650}})", "", {}},
      {R"({"settings":{"retention_days":-1}})", "poll.retentionInvalid", {{"max", 3650}}},
      {R"({"settings":{"retention_days":3651}})", "poll.retentionInvalid", {{"max", 3650}}},
      {R"({"settings":{"vote_until":"2026-12-01T18:00"}})", "", {}},
      {R"({"settings":{"vote_until":"2026-12-01 18:00"}})",
       "poll.deadlineInvalid",
       {{"value", "2026-12-01 18:00"}}},
      {R"({"settings":{"form_until":"2026-12-01T18:00:00"}})",
       "poll.deadlineInvalid",
       {{"value", "2026-12-01T18:00:00"}}},
      {R"({"settings":{"vote_until":"2026-13-01T18:00"}})",
       "poll.deadlineInvalid",
       {{"value", "2026-13-01T18:00"}}},
      {R"({"settings":{"visibility":"all"}})",
       "poll.settingsInvalid",
       {},
       "visibility must be admin, sums or names"},
      {R"({"settings":{"form":)" + std::to_string(unpublished) + "}}",
       "poll.formUnpublished",
       {},
       "this form cannot be attached \u2013 it has to be published with the usage \u201Conly in "
       "scheduling\u201D"},
      {R"({"settings":{"theme":999}})", "poll.themeUnknown", {}},
      {R"({"slots":[{"id":"t_x","date":"2026-02-30"}]})",
       "poll.slotDateInvalid",
       {{"date", "2026-02-30"}}},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes, as the description bodies run past 5000.
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto a = as("PUT", id, c.body);
    if (*c.code == 0) {
      EXPECT_EQ(a.status, 200) << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), c.code);
    if (!c.params.empty()) {
      EXPECT_EQ(a.json.at("params"), c.params);
    }
    if (*c.error != 0) {
      EXPECT_EQ(a.json.at("error"), c.error);
    }
  }

  // Settings are replaced whole; dates lose their cancellation marks.
  store::Theme t;
  // A stored theme, in contrast to the unknown id 999 in the table.
  t.Name = "Dark";
  st->CreateTheme(t);
  auto a = as("PUT", id,
              R"({"settings":{"theme":)" + std::to_string(t.ID) +
                  R"(},"slots":[{"id":"t_c","date":"2026-12-12","cancelled":{"at":5}}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The default of true for maybe belongs to creation. A settings object sent without it on PUT
  // saves false, and a retention that was not sent does not appear at all.
  EXPECT_EQ(a.json.at("settings"), (object{{"maybe", false}, {"theme", t.ID}}));
  EXPECT_EQ(a.json.at("slots"), boost::json::parse(R"([{"id":"t_c","date":"2026-12-12"}])"));
}

// The client sends the updated_at it loaded as base_updated_at, and the save is refused when the
// stored stamp differs from it.
TEST_F(PollsAdminTest, StaleBaseIsAConflict) {
  const std::string id = create();
  const std::int64_t loaded = as("GET", id).json.at("updated_at").as_int64();
  // A new link or password leaves the stamp alone; fixing moves it.
  EXPECT_EQ(as("POST", id + "/link").status, 200);
  EXPECT_EQ(as("PUT", id + "/password", R"({"password":"geheim"})").status, 200);
  // This base was read before the new link and the password, so a 200 proves that neither of them
  // moved the stamp.
  EXPECT_EQ(
      as("PUT", id, R"({"name":"A","base_updated_at":)" + std::to_string(loaded) + "}").status,
      200);
  const std::int64_t saved = as("GET", id).json.at("updated_at").as_int64();
  // Without this step the fix would happen at the same clock time as the save, and its stamp could
  // equal the base that is meant to be stale.
  ++clock;
  EXPECT_EQ(as("POST", id + "/fix", R"({"slot":"t_a"})").status, 200);
  const auto a = as("PUT", id, R"({"name":"B","base_updated_at":)" + std::to_string(saved) + "}");
  ASSERT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.json.at("error"), "the poll was changed in the meantime");
  EXPECT_EQ(a.code(), "poll.conflict");
  EXPECT_EQ(a.json.at("conflict"), true);
  // The refusal carries the current stamp, so a client can tell which state it collided with.
  EXPECT_EQ(a.json.at("updated_at"), as("GET", id).json.at("updated_at"));
  // The refused save changed nothing: the name is still the one from the save before.
  EXPECT_EQ(as("GET", id).json.at("name"), "A");
  // Without a base it always saves.
  EXPECT_EQ(as("PUT", id, R"({"name":"C"})").status, 200);
}

// Covers the length limits, passwords longer than bcrypt reads, and removal by an empty password.
TEST_F(PollsAdminTest, Passwords) {
  const std::string id = create();
  const auto set = [&](const std::string& pw) {
    return as("PUT", id + "/password", json::encode(object{{"password", pw}}));
  };
  auto a = set("abc");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "poll.passwordLength");
  EXPECT_EQ(a.json.at("params"), (object{{"min", 4}, {"max", 200}}));
  // Four characters, exactly the minimum, though they take eight bytes in UTF-8.
  EXPECT_EQ(set("\u00e4\u00f6\u00fc\u00df").status, 200);
  EXPECT_EQ(set(std::string(201, 'a')).code(), "poll.passwordLength");

  // Exactly the maximum of 200. bcrypt reads only the first 72 bytes, so the part behind them must
  // reach the hash in some other way.
  const std::string long200 = std::string(72, 'a') + std::string(128, 'b');
  a = set(long200);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("has_password"), true);
  const std::string hash = st->GetPoll(a.json.at("id").as_int64()).PasswordHash;
  EXPECT_TRUE(pollPasswordMatches(hash, long200));
  // Both wrong passwords share the first 72 bytes with the right one; a match would mean that the
  // rest was ignored.
  EXPECT_FALSE(pollPasswordMatches(hash, std::string(72, 'a')));
  EXPECT_FALSE(pollPasswordMatches(hash, std::string(72, 'a') + std::string(128, 'c')));
  // Hashes made of a password bcrypt takes whole keep matching.
  const std::string p72(72, 'z');
  EXPECT_TRUE(pollPasswordMatches(store::bcryptHash(p72), p72));

  // An empty password is not refused as too short; it takes the protection away.
  a = set("");
  EXPECT_EQ(a.json.at("has_password"), false);
}

TEST_F(PollsAdminTest, Votes) {
  const std::string id = create();
  // Drops the leading slash, which std::stoll could not read.
  const std::int64_t pollID = std::stoll(id.substr(1));
  const std::string other = create();
  store::PollVote foreign;
  foreign.PollID = std::stoll(other.substr(1));
  foreign.Name = "Bo";
  st->CreatePollVote(foreign);
  // A malformed id gets a code of its own. A well-formed id of a vote on another date finding gets
  // 404, so a vote can be deleted only under the date finding it belongs to.
  EXPECT_EQ(as("DELETE", id + "/votes/v_aaaaaaaaaaaaaaaaa").code(), "common.invalidID");
  EXPECT_EQ(as("DELETE", id + "/votes/" + foreign.ID).status, 404);

  // The attached form is at version 3; the vote answered version 2.
  const std::int64_t formID = form("poll");
  // form() already published version 1, so these two rounds make versions 2 and 3.
  for (const char* title : {"two", "three"}) {
    forms::Definition d = forms::NewIn("en");
    d.Settings.Usage = "poll";
    d.Thanks.Title = title;
    // The draft stamp is read afresh for each publish instead of being carried over from the round
    // before.
    st->PublishForm(formID, json::encode(d), st->GetForm(formID).DraftUpdatedAt, "ann");
  }
  ASSERT_EQ(as("PUT", id, R"({"settings":{"form":)" + std::to_string(formID) + "}}").status, 200);
  store::Submission s;
  s.ID = store::NewID("s_");
  s.FormID = formID;
  // One behind the published version 3, which is what makes the vote outdated below.
  s.Version = 2;
  s.Status = "complete";
  s.Data.text = "{}";
  s.Meta.text = "{}";
  st->CreateSubmission(s);
  store::PollVote answered;
  answered.PollID = pollID;
  answered.Name = "Ann";
  answered.SubmissionID = s.ID;
  st->CreatePollVote(answered);
  // Gives the second vote a later time; the checks below rely on Ann being listed before Cy.
  ++clock;
  store::PollVote plain;
  plain.PollID = pollID;
  plain.Name = "Cy";
  st->CreatePollVote(plain);

  const auto list = as("GET", id + "/votes");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto& votes = list.json.as_array();
  ASSERT_EQ(votes.size(), 2u);
  EXPECT_EQ(votes[0].at("form_version"), 2);
  EXPECT_EQ(votes[0].at("outdated"), true);
  // A vote without a submission has no version to compare, so both fields are missing instead of 0
  // and false.
  EXPECT_FALSE(votes[1].as_object().contains("form_version"));
  EXPECT_FALSE(votes[1].as_object().contains("outdated"));

  // Deleting a vote drops its answers.
  EXPECT_EQ(as("DELETE", id + "/votes/" + answered.ID).status, 204);
  EXPECT_FALSE(st->FindSubmission(s.ID));
  EXPECT_EQ(as("GET", id + "/votes").json.as_array().size(), 1u);
}

// status is what was stored last, state is what follows from it and the deadlines. The voting
// deadline lies in the past from the start, so the two differ once the date finding is open again.
TEST_F(PollsAdminTest, FixCloseReopen) {
  const std::string id = create(R"(,"settings":{"vote_until":"2020-01-01T00:00"})");
  auto a = as("POST", id + "/fix", R"({"slot":"t_nope"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "poll.slotUnknown");
  EXPECT_EQ(a.json.at("error"), "this date is not part of the poll");

  // Fixing a date still works after the voting deadline.
  a = as("POST", id + "/fix", R"({"slot":"t_a"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.at("status"), "fixed");
  EXPECT_EQ(a.json.at("final_slot"), "t_a");
  EXPECT_EQ(a.json.at("state"), "fixed");
  EXPECT_TRUE(a.json.as_object().contains("delete_at"));

  clock += 10;
  a = as("POST", id + "/close");
  EXPECT_EQ(a.json.at("status"), "closed");
  EXPECT_EQ(a.json.at("final_slot"), "t_a");
  const auto closedAt = a.json.at("status_at");
  clock += 10;
  a = as("POST", id + "/close");
  // Closing a second time is accepted and stamps the time anew, which can push the planned
  // deletion back.
  EXPECT_NE(a.json.at("status_at"), closedAt);

  a = as("POST", id + "/reopen");
  EXPECT_EQ(a.json.at("status"), "open");
  // Reopening forgets the fixed date, while closing kept it.
  EXPECT_EQ(a.json.at("final_slot"), "");
  // The voting deadline has passed.
  EXPECT_EQ(a.json.at("state"), "ended");
  EXPECT_FALSE(a.json.as_object().contains("delete_at"));
  EXPECT_EQ(as("POST", "/99/close").status, 404);
}

// Sets up one row or file of each kind first, so that every check for absence below has something
// that could have been left behind.
TEST_F(PollsAdminTest, DeleteTakesEverythingAndLogsWho) {
  const std::string id = create();
  const std::int64_t pollID = std::stoll(id.substr(1));
  // The form is not attached to the date finding; the submission is found through the vote's
  // SubmissionID alone.
  const std::int64_t formID = form("poll");
  store::Submission s;
  s.ID = store::NewID("s_");
  s.FormID = formID;
  s.Version = 1;
  s.Status = "complete";
  s.Data.text = "{}";
  s.Meta.text = "{}";
  st->CreateSubmission(s);
  const auto folder = std::filesystem::path(srv->cfg.DataDir) / "files" / s.ID;
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // deletion starts.
  std::ofstream(folder / "f_x") << "x";
  store::PollVote v;
  v.PollID = pollID;
  v.Name = "Ann";
  v.SubmissionID = s.ID;
  st->CreatePollVote(v);
  st->CountSched("poll", pollID, "vote", "", {}, 1);

  EXPECT_EQ(as("DELETE", id).status, 204);
  EXPECT_EQ(as("GET", id).status, 404);
  EXPECT_FALSE(st->FindSubmission(s.ID));
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Asks the tables directly, since the routes answer 404 once the date finding is gone.
  EXPECT_TRUE(st->query("SELECT 1 FROM poll_votes WHERE poll_id = ?", pollID).empty());
  EXPECT_TRUE(st->query("SELECT 1 FROM sched_stats WHERE ref_id = ?", pollID).empty());
  const auto log = as("GET", "/deletions").json.at(0);
  EXPECT_EQ(log.at("poll_id"), pollID);
  EXPECT_EQ(log.at("reason"), "manual");
  EXPECT_EQ(log.at("deleted_by"), "Token \u201Eci\u201C");
  // The dropped submission has its own entry in the form's log, naming the same actor as the entry
  // of the date finding.
  EXPECT_EQ(st->ListDeletions(formID, 10).Items.at(0).DeletedBy, "Token \u201Eci\u201C");
}

}  // namespace
}  // namespace velmora::server
