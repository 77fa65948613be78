// The effective state of a date finding and its retention on a fake clock:
// deadlines in the date finding's zone, the table of states, the planned
// deletion with the fixed date's last day and daylight-saving changes, the
// attached form's codes, and the retention pass with all that goes with a
// date finding.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "json/writer.hpp"
#include "server/polls/polls.hpp"
#include "store/store.hpp"
#include "util/log_capture.hpp"

namespace velmora::server {
namespace {

using testing::ServerFixture;

// 2026-12-01 12:00 UTC.
constexpr std::int64_t kNoon = 1796083200 + 12 * 3600;
// A day of 24 hours in seconds. It fits sums that cross no daylight-saving change; the test that
// does cross one compares with an absolute time.
constexpr std::int64_t kDay = 86400;

// Most tests call the server's functions directly on rows built by poll(), so that each status,
// deadline and zone can be set without going through the routes.
class PollStateTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    clock = kNoon;
  }

  // A form published with the usage given ("" none).
  std::int64_t form(const std::string& key, const std::string& usage, bool publish = true) {
    forms::Definition d = forms::NewIn("en");
    d.Settings.Usage = usage;
    const std::string def = json::encode(d);
    const store::Form f = st->CreateForm(key, key, def, "ann");
    if (publish) st->PublishForm(f.ID, def, f.DraftUpdatedAt, "ann");
    return f.ID;
  }

  // Makes a row in any status, including ones with a chosen status time such as 0. The settings
  // are stored as given, even with an unreadable deadline.
  store::Poll poll(const std::string& status, const std::string& settings,
                   std::int64_t statusAt = 0, const std::string& finalSlot = "",
                   const std::string& zone = "UTC") {
    store::Poll p;
    p.Name = "Dinner";
    p.TimeZone = zone;
    // t_a is a single day, while t_b ends on the first day of the next year, so its last day
    // differs from its date.
    p.Slots.text = R"([{"id":"t_a","date":"2026-12-10","start":"19:00"},)"
                   R"({"id":"t_b","date":"2026-12-31","end_date":"2027-01-01"}])";
    p.Settings.text = settings;
    st->CreatePoll(p);
    // Written straight to the table, so the status time is the one given and not the clock's.
    st->exec("UPDATE polls SET status = ?, final_slot = ?, status_at = ? WHERE id = ?", status,
             finalSlot, statusAt, p.ID);
    // Read back, because p does not know what the UPDATE changed.
    return st->GetPoll(p.ID);
  }
};

TEST_F(PollStateTest, StateFollowsStatusDeadlinesAndTheForm) {
  const std::int64_t usable = form("extra", "poll");
  // Published, but without the usage poll, so it must not count as an attached form.
  const std::int64_t plain = form("plain", "");
  const std::string withForm = R"({"form":)" + std::to_string(usable) + "}";
  struct Case {
    const char* name;
    std::string status;
    std::string settings;
    const char* state;
    bool canVote, datesOpen, formOpen;
  };
  // The clock stands at 12:00. A deadline of 12:01 is ahead, one of 12:00 has already passed.
  // After voting has ended, or once a date is fixed, a usable form stays open until form_until
  // passes or the date finding is closed.
  const Case cases[] = {
      {"open, deadline a minute ahead", "open", R"({"vote_until":"2026-12-01T12:01"})", "open",
       true, true, true},
      {"open at the deadline minute", "open", R"({"vote_until":"2026-12-01T12:00"})", "ended",
       false, false, false},
      {"ended with a form", "open",
       R"({"vote_until":"2026-12-01T11:00","form":)" + std::to_string(usable) + "}", "ended", false,
       false, true},
      {"unreadable deadline has not passed", "open", R"({"vote_until":"tomorrow"})", "open", true,
       true, true},
      {"fixed without form", "fixed", "{}", "fixed", false, false, false},
      {"fixed with a form, no form deadline", "fixed", withForm, "fixed", false, false, true},
      {"fixed, form deadline passed", "fixed",
       R"({"form_until":"2026-12-01T11:59","form":)" + std::to_string(usable) + "}", "closed",
       false, false, false},
      {"a form no longer for date findings counts as none", "fixed",
       R"({"form":)" + std::to_string(plain) + "}", "fixed", false, false, false},
      {"closed", "closed", withForm, "closed", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets t_a as its final slot, even the open ones, so the slot has to be resolved
    // whatever the status is.
    const store::Poll p = poll(c.status, c.settings, kNoon, "t_a");
    const pollState s = srv->stateOf(p);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.can_vote, c.canVote);
    EXPECT_EQ(s.dates_open, c.datesOpen);
    EXPECT_EQ(s.form_open, c.formOpen);
    ASSERT_TRUE(s.final);
    EXPECT_EQ(s.final->ID, "t_a");
  }
  // The deadline is a wall-clock time of the date finding's zone: 12:30 in
  // Berlin passed at 11:30 UTC.
  EXPECT_TRUE(srv->deadlinePassed(poll("open", "{}", 0, "", "Europe/Berlin"), "2026-12-01T12:30"));
  // An unknown zone does not make the call fail, and 12:30 still counts as ahead at 12:00 UTC.
  EXPECT_FALSE(srv->deadlinePassed(poll("open", "{}", 0, "", "Nowhere/Zone"), "2026-12-01T12:30"));
}

// A result of 0 means that no deletion is planned. Without a final slot the status time alone
// counts: the last row is due at 1 + 86400, although its slots lie in December 2026.
TEST_F(PollStateTest, PlannedDeletion) {
  const std::int64_t usable = form("extra", "poll");
  // Fixed without form: the later of status time and the midnight after the
  // fixed date, plus 90 days.
  store::Poll fixed = poll("fixed", "{}", kNoon, "t_a");
  EXPECT_EQ(srv->pollDeleteAt(fixed), 1796947200 + 90 * kDay);  // 2026-12-11 00:00 UTC
  // withState also writes into the object passed to it, which is why fixed.State can be checked
  // afterwards.
  EXPECT_EQ(srv->withState(fixed).DeleteAt, 1796947200 + 90 * kDay);
  EXPECT_EQ(fixed.State, "fixed");
  // Here the status time lies five days after the midnight that follows t_a, so it wins: 5 + 90 =
  // 95 days from that midnight.
  const store::Poll late = poll("fixed", "{}", 1796947200 + 5 * kDay, "t_a");
  EXPECT_EQ(srv->pollDeleteAt(late), 1796947200 + 95 * kDay);

  // A form without form deadline never closes; retention 0 never deletes.
  EXPECT_EQ(
      srv->pollDeleteAt(poll("fixed", R"({"form":)" + std::to_string(usable) + "}", kNoon, "t_a")),
      0);
  EXPECT_EQ(srv->pollDeleteAt(poll("closed", R"({"retention_days":0})", kNoon)), 0);
  EXPECT_EQ(srv->pollDeleteAt(poll("open", "{}", kNoon)), 0);

  // Over the new year: not before 2027-01-02 00:00 local, plus the days.
  EXPECT_EQ(
      srv->pollDeleteAt(poll("closed", R"({"retention_days":3})", kNoon, "t_b", "Europe/Berlin")),
      1798844400 + 3 * kDay);  // 2027-01-01 23:00 UTC
  // A closed row without status time is closed since second 1.
  EXPECT_EQ(srv->pollDeleteAt(poll("closed", R"({"retention_days":1})", 0)), 1 + kDay);
}

TEST_F(PollStateTest, RetentionKeepsTheWallClockAcrossDaylightSaving) {
  // Closed 2026-03-20 10:00 in Berlin, ten days: 2026-03-30 10:00, now at +02:00.
  const store::Poll p = poll("closed", R"({"retention_days":10})", 1773997200, "", "Europe/Berlin");
  // The difference is 860400 seconds, ten days less one hour, because Berlin's clocks went forward
  // on 2026-03-29. Adding 10 * kDay would end at 11:00 local time.
  EXPECT_EQ(srv->pollDeleteAt(p), 1774857600);
}

// pollFormByID returns the form and a code; the code is empty exactly where a form is expected,
// and each refusal has its own.
TEST_F(PollStateTest, AttachableFormCodes) {
  // Has the right usage, so only the missing publication can be the reason for the refusal.
  const std::int64_t never = form("draft", "poll", false);
  const std::int64_t other = form("other", "");
  const std::int64_t gone = form("gone", "poll");
  // The id was valid a moment ago; after the deletion it is answered like one that never existed.
  st->DeleteForm(gone);
  EXPECT_EQ(srv->pollFormByID(never).second, "poll.formUnpublished");
  EXPECT_EQ(srv->pollFormByID(other).second, "poll.formNotPollOnly");
  EXPECT_EQ(srv->pollFormByID(gone).second, "poll.formUnknown");
  const auto ok = srv->pollFormByID(form("fine", "poll"));
  ASSERT_TRUE(ok.first);
  EXPECT_EQ(ok.first->version, 1);
  EXPECT_EQ(ok.second, "");
}

TEST_F(PollStateTest, RetentionPassDeletesWithEverythingThatHangsOnIt) {
  const std::int64_t formID = form("extra", "poll");
  // A status time of 0 counts as second 1, so with one day of retention this row was due long ago.
  const store::Poll due = poll("closed", R"({"retention_days":1})", 0);
  // Closed at the current clock time, so it is due only a day from now and has to survive the
  // pass.
  const store::Poll kept = poll("closed", R"({"retention_days":1})", kNoon);
  store::Submission s;
  s.ID = store::NewID("s_");
  s.FormID = formID;
  s.Version = 1;
  s.Status = "complete";
  s.Data.text = "{}";
  s.Meta.text = "{}";
  st->CreateSubmission(s);
  const std::filesystem::path folder = std::filesystem::path(srv->cfg.DataDir) / "files" / s.ID;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "f_x") << "x";
  store::PollVote v;
  v.PollID = due.ID;
  v.Name = "Ann";
  v.SubmissionID = s.ID;
  st->CreatePollVote(v);
  st->CountSched("poll", due.ID, "vote", "", {}, 1);

  // Has to exist before the pass, or the line it logs would be missed.
  util::LogCapture log;
  srv->maintenancePass();
  // The store's getters throw for a missing row, so a throw is the proof of deletion here.
  EXPECT_THROW(st->GetPoll(due.ID), apierr::Error);
  EXPECT_NO_THROW(st->GetPoll(kept.ID));
  EXPECT_THROW(st->GetPollVote(v.ID), apierr::Error);
  EXPECT_THROW(st->GetSubmission(s.ID), apierr::Error);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(st->query("SELECT 1 FROM sched_stats WHERE ref_id = ?", due.ID).empty());
  EXPECT_EQ(st->ListDeletions(formID, 10).Items.at(0).Reason, "retention");
  const auto lines = log.lines();
  // The count of 1 also confirms that the second date finding was not touched.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "retention: 1 scheduling poll(s) deleted"),
            lines.end());

  // The pass needed no signed-in user; the session is set up only now, to read the log through its
  // route.
  const auto a = call("GET", "/api/v1/polls/deletions", "", browser(setup()));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& first = a.json.as_array().at(0).as_object();
  EXPECT_EQ(first.at("poll_id"), due.ID);
  EXPECT_EQ(first.at("reason"), "retention");
  // Nobody asked for this deletion, so the actor stays empty, unlike after a DELETE request.
  EXPECT_EQ(first.at("deleted_by"), "");
  // The log keeps the number of votes, although the votes themselves are gone.
  EXPECT_EQ(first.at("votes"), 1);

  // dropVoteSubmissions skips what is no submission id or is gone already.
  srv->dropVoteSubmissions({"", "s_aaaaaaaaaaaaaaa", s.ID}, "manual", "ann");
}

}  // namespace
}  // namespace velmora::server
