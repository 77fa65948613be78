// The date-finding store on a fake clock: change stamps and the conflict
// check, what moves the stamp, votes bound to their date finding, the
// deletion log's year, and the scheduling counters with their caps.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

// 2027-01-15 12:00:00 UTC, in milliseconds.
constexpr std::int64_t kNoonMS = (1'800'000'000 - 1'800'000'000 % 86400 + 12 * 3600) * 1000LL;

// Every test gets its own database file and a clock that stands still until the test moves ms.
// Time therefore changes only where a test says so, and a stamp that rises between two writes in
// one test shows the store's own ordering, not elapsed time.
class PollStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.file("velmora.db"));
    // The store asks this function for the time, so adding to ms moves its day, its second stamps
    // and its retention limits together. The lambda holds the fixture's pointer and reads ms at
    // each call.
    store->Clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load()));
    };
  }

  // CreatePoll fills in the id, token, status and stamps of the object it is given, so the
  // returned copy can serve as the caller's first known state, with UpdatedAt as the base for a
  // later update.
  Poll newPoll(std::string name = "Team dinner") {
    Poll p;
    p.Name = std::move(name);
    p.TimeZone = "Europe/Berlin";
    p.Lang = "en";
    p.Slots.text = "[]";
    p.Settings.text = "{}";
    store->CreatePoll(p);
    return p;
  }

  // Sets no answers, so such a vote raises the number of voters but adds nothing to the sums per
  // date. The returned copy carries the id that the store gave it.
  PollVote newVote(std::int64_t poll, std::string name) {
    PollVote v;
    v.PollID = poll;
    v.Name = std::move(name);
    store->CreatePollVote(v);
    return v;
  }

  // Every scheduling counter of the object, "site|source|campaign|event|target" → n.
  std::map<std::string, std::int64_t> counters(std::string_view kind, std::int64_t ref) {
    store->SchedRows(SchedFilter{});  // waits for the counts made before
    std::map<std::string, std::int64_t> out;
    // The day is selected last but leads the key built below, so read column 6 first when matching
    // expected keys. The device is not selected, and these tests leave it at its default.
    for (const Row& r : store->query("SELECT site, source, campaign, event, target, n, day "
                                     "FROM sched_stats WHERE kind = ? AND ref_id = ?",
                                     kind, ref)) {
      // With empty site, source and campaign the key has four bars between day and event, as in
      // day + "||||seats|a_1". A row's n is assigned, not added, so each key must stand for one
      // row.
      out[r.get<std::string>(6) + "|" + r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" +
          r.get<std::string>(2) + "|" + r.get<std::string>(3) + "|" + r.get<std::string>(4)] =
          r.get<std::int64_t>(5);
    }
    return out;
  }

  // Leaves the device untouched, which keeps the keys of counters() unambiguous.
  static StatDims dims(std::string site, std::string source = "", std::string campaign = "") {
    StatDims d;
    d.Site = std::move(site);
    d.Source = std::move(source);
    d.Campaign = std::move(campaign);
    return d;
  }

  // Declared before the store, hence destroyed after it: the database is closed before its
  // directory goes.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  // Atomic because the clock may be read on another thread, as when a test counts from a second
  // one.
  std::atomic<std::int64_t> ms{kNoonMS};
};

TEST_F(PollStoreTest, CreateReadsBackWithDefaultsAndCountedVotes) {
  Poll p = newPoll();
  EXPECT_EQ(p.Token.size(), 22u);
  EXPECT_EQ(p.Status, "open");
  // Creation is kept in seconds, the change stamp in milliseconds, both from the same clock
  // reading.
  EXPECT_EQ(p.CreatedAt, kNoonMS / 1000);
  EXPECT_EQ(p.UpdatedAt, kNoonMS);
  newVote(p.ID, "Ann");
  newVote(p.ID, "Bob");
  // The number of votes comes with the read; the local p was filled before Ann and Bob voted and
  // does not show them.
  const Poll got = store->GetPollByToken(p.Token);
  EXPECT_EQ(got.ID, p.ID);
  EXPECT_EQ(got.Votes, 2);
  EXPECT_FALSE(got.HasPassword);
  // Checks the encoded text, since a field hidden in the struct could still be written out by the
  // encoder.
  EXPECT_EQ(json::encode(got).find("password_hash"), std::string::npos);

  // Empty stored texts read as the empty list and object.
  store->exec("UPDATE polls SET slots = '', settings = '' WHERE id = ?", p.ID);
  EXPECT_EQ(store->GetPoll(p.ID).Slots.text, "[]");
  EXPECT_EQ(store->GetPoll(p.ID).Settings.text, "{}");

  // The votes go with their date finding. It is the only one in this database, so the whole vote
  // table must be empty afterwards.
  store->DeletePoll(p.ID);
  EXPECT_TRUE(store->PollSubmissions(p.ID).empty());
  EXPECT_EQ(store->query("SELECT id FROM poll_votes").size(), 0u);
  // A missing id is an error, not an empty object.
  EXPECT_THROW(store->GetPoll(p.ID), apierr::Error);
}

TEST_F(PollStoreTest, StampsRiseWithinOneMillisecondAndStaleBasesChangeNothing) {
  Poll p = newPoll();
  const std::int64_t first = p.UpdatedAt;
  p.Name = "Second";
  // The base is passed apart from the object. On success the new stamp is written back into p,
  // which lets the next save build on it.
  store->UpdatePoll(p, first);
  const std::int64_t second = p.UpdatedAt;
  EXPECT_GT(second, first);  // same millisecond on the fake clock
  p.Name = "Third";
  store->UpdatePoll(p, 0);  // a base of 0 always saves
  EXPECT_GT(p.UpdatedAt, second);
  const std::int64_t stored = p.UpdatedAt;

  // The copy holds the current stamp in its own field, yet the save below fails: only the base
  // argument is compared with the stored stamp.
  Poll stale = p;
  stale.Name = "Lost";
  try {
    store->UpdatePoll(stale, first);
    FAIL() << "a stale base saved";
  } catch (const ConflictError& e) {
    // The error carries the stamp now stored, so a caller can tell which state it lost against.
    EXPECT_EQ(e.UpdatedAt, stored);
  }
  // Read from the database again, because the refused write must have changed neither the name nor
  // the stamp.
  const Poll now = store->GetPoll(p.ID);
  EXPECT_EQ(now.Name, "Third");
  EXPECT_EQ(now.UpdatedAt, stored);

  // Base 0 skips the conflict check but not the check that the row exists.
  Poll missing = p;
  missing.ID = p.ID + 100;
  EXPECT_THROW(store->UpdatePoll(missing, 0), apierr::Error);
}

TEST_F(PollStoreTest, StatusMovesTheStampTokenAndPasswordDoNot) {
  Poll p = newPoll();
  std::int64_t stamp = p.UpdatedAt;
  struct Step {
    std::string status;
    std::string finalSlot;
  };
  // The steps build on one another: the date fixed first is kept on closing by passing it again,
  // and the empty text on reopening clears it.
  for (const Step& s : {Step{"fixed", "t_a"}, Step{"closed", "t_a"}, Step{"open", ""}}) {
    SCOPED_TRACE(s.status);
    // One full second per step, as StatusAt counts seconds and would otherwise look the same
    // whether or not it was written.
    ms += 1000;
    store->SetPollStatus(p.ID, s.status, s.finalSlot);
    const Poll got = store->GetPoll(p.ID);
    EXPECT_EQ(got.Status, s.status);
    EXPECT_EQ(got.FinalSlot, s.finalSlot);
    EXPECT_EQ(got.StatusAt, ms.load() / 1000);
    EXPECT_GT(got.UpdatedAt, stamp);
    // Each step is measured against the one before it, not against the creation.
    stamp = got.UpdatedAt;
  }
  // Closing without a date keeps the one stored at the write: a fixing made
  // after the closer read the date finding stays.
  store->SetPollStatus(p.ID, "fixed", "t_b");
  // No value and an empty value differ: nullopt leaves the stored date alone, while "" erases it,
  // as the reopening does.
  store->SetPollStatus(p.ID, "closed", std::nullopt);
  EXPECT_EQ(store->GetPoll(p.ID).FinalSlot, "t_b");
  store->SetPollStatus(p.ID, "open", "");
  // Taken after the last status change, so that the comparison further down covers the token and
  // the password alone.
  stamp = store->GetPoll(p.ID).UpdatedAt;
  // An editor who started before the reopening is stale now.
  EXPECT_THROW(store->UpdatePoll(p, p.UpdatedAt), ConflictError);

  // Neither write takes a base or moves the stamp, so an editor with the form open is not turned
  // away because of them.
  store->SetPollToken(p.ID, "new-token");
  store->SetPollPassword(p.ID, "$2b$10$hash");
  const Poll got = store->GetPoll(p.ID);
  EXPECT_EQ(got.Token, "new-token");
  EXPECT_TRUE(got.HasPassword);
  EXPECT_EQ(json::encode(got).find("$2b$"), std::string::npos);  // the hash never leaves
  EXPECT_EQ(got.UpdatedAt, stamp);
  // An update that matches no row is reported as an error by these setters too.
  EXPECT_THROW(store->SetPollStatus(p.ID + 100, "closed", ""), apierr::Error);
  EXPECT_THROW(store->SetPollToken(p.ID + 100, "x"), apierr::Error);
}

TEST_F(PollStoreTest, VotesBelongToTheirDateFinding) {
  const Poll mine = newPoll("Mine");
  const Poll other = newPoll("Other");
  PollVote v = newVote(other.ID, "Ann");
  EXPECT_TRUE(v.ID.starts_with("v_"));
  EXPECT_TRUE(ValidID(v.ID, "v_"));
  EXPECT_EQ(store->GetPollVote(v.ID).PollID, other.ID);  // found whatever its date finding

  // The id is right and only the date finding is wrong, so a write that matched on the id alone
  // would succeed here.
  PollVote wrong = v;
  wrong.PollID = mine.ID;
  wrong.Name = "Mallory";
  EXPECT_THROW(store->UpdatePollVote(wrong), apierr::Error);
  EXPECT_THROW(store->DeletePollVote(mine.ID, v.ID), apierr::Error);
  // Shows that the refused update did not rename the vote and the refused delete did not remove
  // it.
  EXPECT_EQ(store->GetPollVote(v.ID).Name, "Ann");

  v.SubmissionID = "s_aaaaaaaaaaaaaaaa";
  v.Answers.text = R"({"t_a":"yes"})";
  // Moves the clock past the creation time; without this the UpdatedAt check below would pass even
  // if the update wrote no time.
  ms += 5000;
  store->UpdatePollVote(v);
  const PollVote bob = newVote(other.ID, "Bob");
  EXPECT_EQ(store->GetPollVote(v.ID).UpdatedAt, ms.load() / 1000);
  // Bob has voted too but has no submission, and votes without one are left out of the map.
  EXPECT_EQ(store->PollSubmissions(other.ID),
            (std::map<std::string, std::string>{{v.ID, "s_aaaaaaaaaaaaaaaa"}}));
  const auto votes = store->ListPollVotes(other.ID);
  ASSERT_EQ(votes.size(), 2u);
  // Ann voted five seconds before Bob, and the list gives the older vote first.
  EXPECT_EQ(votes[0].Name, "Ann");
  // The delete gives the submission it removed the vote of.
  EXPECT_EQ(store->DeletePollVote(other.ID, v.ID), "s_aaaaaaaaaaaaaaaa");
  // A vote without a submission gives an empty text, so the caller can tell that there is no
  // submission to follow up.
  EXPECT_EQ(store->DeletePollVote(other.ID, bob.ID), "");
  EXPECT_TRUE(store->ListPollVotes(other.ID).empty());
  // Deleting the same vote twice is an error, not a silent success.
  EXPECT_THROW(store->DeletePollVote(other.ID, v.ID), apierr::Error);
}

TEST_F(PollStoreTest, KeptSumsFollowEveryWriteOfVotes) {
  const Poll p = newPoll("Mine");
  const Poll other = newPoll("Other");
  using Results = std::map<std::string, std::int64_t>;
  // Unlike newVote, this one sets the answers as raw text, which lets a test store malformed JSON.
  const auto vote = [&](std::int64_t poll, std::string name, std::string answers) {
    PollVote v;
    v.PollID = poll;
    v.Name = std::move(name);
    v.Answers.text = std::move(answers);
    store->CreatePollVote(v);
    return v;
  };
  // Compares the kept sums, a fresh recount from the votes and the count read with the date
  // finding. The wanted map must hold "voters", or at() throws.
  const auto check = [&](const Results& want) {
    EXPECT_EQ(testing::keptResults(*store, p.ID), want);
    EXPECT_EQ(testing::recountedResults(*store, p.ID), want);
    EXPECT_EQ(store->GetPoll(p.ID).Votes, want.at("voters"));
  };

  PollVote ann = vote(p.ID, "Ann", R"({"t_a":"yes","t_b":"maybe"})");
  PollVote bob = vote(p.ID, "Bob", R"({"t_a":"yes","t_c":"no"})");
  // Unreadable answers, answers that are no object and answers holding
  // anything but texts count as none; the votes still count.
  vote(p.ID, "Cid", "not json");
  vote(p.ID, "Dan", R"(["yes"])");
  vote(p.ID, "Eve", R"({"t_a":"yes","t_b":1})");
  vote(other.ID, "Oz", R"({"t_a":"maybe"})");
  // Ann and Bob give t_a two yes, Ann gives t_b one maybe. Bob's "no" has no entry, Eve's valid
  // yes is dropped along with her number, and Oz belongs to the other date finding.
  check({{"voters", 5}, {"t_a|yes", 2}, {"t_b|maybe", 1}});

  // Replaces both of Ann's answers: t_a loses one yes, the maybe for t_b falls to 0 and its yes
  // appears. The JSON escape must be stored decoded, as the two UTF-8 bytes in the expected key.
  ann.Answers.text = R"({"t_b":"yes","t_\u00e9":"maybe"})";
  store->UpdatePollVote(ann);
  check({{"voters", 5}, {"t_a|yes", 1}, {"t_b|yes", 1}, {"t_\xc3\xa9|maybe", 1}});

  // A change of anything but the answers keeps the sums.
  ann.Name = "Anna";
  store->UpdatePollVote(ann);
  check({{"voters", 5}, {"t_a|yes", 1}, {"t_b|yes", 1}, {"t_\xc3\xa9|maybe", 1}});

  // A count that falls to 0 leaves no entry.
  store->DeletePollVote(p.ID, bob.ID);
  // Bob held the last yes for t_a, so that entry vanishes while the number of voters drops from 5
  // to 4.
  check({{"voters", 4}, {"t_b|yes", 1}, {"t_\xc3\xa9|maybe", 1}});

  // A vote written in a transaction that is rolled back leaves no trace.
  {
    // Leaving the block without a commit rolls back, and the sums written along with the vote must
    // go the same way.
    Tx tx(*store);
    PollVote v;
    v.PollID = p.ID;
    v.Name = "Gone";
    v.Answers.text = R"({"t_b":"yes"})";
    createPollVote(tx, v);
  }
  check({{"voters", 4}, {"t_b|yes", 1}, {"t_\xc3\xa9|maybe", 1}});
  // The other date finding has kept its single vote through all the writes above.
  EXPECT_EQ(testing::keptResults(*store, other.ID), (Results{{"voters", 1}, {"t_a|maybe", 1}}));

  // Deleting a date finding takes its sums along and leaves the others'.
  store->DeletePoll(p.ID);
  EXPECT_EQ(store->query("SELECT 1 FROM poll_sums WHERE poll_id = ?", p.ID).size(), 0u);
  EXPECT_EQ(store->query("SELECT 1 FROM poll_vote_counts WHERE poll_id = ?", p.ID).size(), 0u);
  EXPECT_EQ(testing::keptResults(*store, other.ID), (Results{{"voters", 1}, {"t_a|maybe", 1}}));
  // Only the other date finding is left, so it is the front of the list.
  EXPECT_EQ(store->ListPolls().front().Votes, 1);
}

TEST(PollSumsOnOpening, AFileWithoutThemGetsThemCounted) {
  testing::TempDir dir;
  const auto path = dir.file("velmora.db");
  std::int64_t poll = 0;
  {
    // The block closes this store before the file is altered through a raw connection.
    auto s = Store::Open(path);
    Poll p;
    p.Name = "Old";
    p.TimeZone = "UTC";
    s->CreatePoll(p);
    poll = p.ID;
    PollVote v;
    v.PollID = poll;
    v.Name = "Ann";
    v.Answers.text = R"({"t_a":"yes"})";
    s->CreatePollVote(v);
  }
  {
    // As a file of an earlier release of the same schema would be, with a
    // vote written after.
    auto raw = testing::openRaw(path);
    // The triggers go first and then the tables they fill, so the vote inserted next is recorded
    // in no sum.
    raw.exec(
        "DROP TRIGGER poll_votes_changed_insert; DROP TRIGGER poll_votes_changed_update; "
        "DROP TRIGGER poll_votes_changed_delete; "
        "DROP TRIGGER poll_sums_insert; DROP TRIGGER poll_sums_update; "
        "DROP TRIGGER poll_sums_delete; DROP TABLE poll_sums; DROP TABLE poll_vote_counts");
    raw.exec(
        "INSERT INTO poll_votes (id, poll_id, name, answers, created_at, updated_at) VALUES "
        "('v_rawrawrawrawrawr', " +
        std::to_string(poll) + ", 'Bob', '{\"t_a\":\"yes\",\"t_b\":\"maybe\"}', 5, 5)");
  }
  // Opening must create the missing tables and count the votes already there, both Ann's and the
  // raw one.
  auto s = Store::Open(path);
  // Ann and Bob each say yes to t_a, which makes 2; Bob alone says maybe to t_b.
  const std::map<std::string, std::int64_t> want{{"voters", 2}, {"t_a|yes", 2}, {"t_b|maybe", 1}};
  EXPECT_EQ(testing::keptResults(*s, poll), want);
  EXPECT_EQ(s->GetPoll(poll).Votes, 2);
  // And it keeps them from then on.
  s->DeletePollVote(poll, "v_rawrawrawrawrawr");
  // After a normal delete the kept sums must equal a recount, which shows that the triggers are
  // back too.
  EXPECT_EQ(testing::keptResults(*s, poll), testing::recountedResults(*s, poll));
  // The change stamp of the votes came with them.
  const std::int64_t before = s->GetPoll(poll).VotesChanged;
  EXPECT_GT(before, 0);
  // Plain SQL goes past the vote methods, so only a trigger can move the stamp here.
  s->exec("UPDATE poll_votes SET name = 'Ann B' WHERE poll_id = ?", poll);
  EXPECT_GT(s->GetPoll(poll).VotesChanged, before);
}

// The change stamp of a date finding's votes moves with every write of one
// of its votes, whatever changes and however it is written, and with no
// other; every read of the date finding gives it.
TEST_F(PollStoreTest, TheVotesChangeStampMovesWithEveryWriteOfItsVotes) {
  const Poll p = newPoll("Mine");
  const Poll other = newPoll("Other");
  // Reads the stamp by id, by token and from the list, and fails if they differ, so each step
  // below checks all three ways.
  const auto stamp = [&] {
    const std::int64_t byID = store->GetPoll(p.ID).VotesChanged;
    EXPECT_EQ(store->GetPollByToken(p.Token).VotesChanged, byID);
    for (const Poll& listed : store->ListPolls()) {
      if (listed.ID == p.ID) {
        EXPECT_EQ(listed.VotesChanged, byID);
      }
    }
    return byID;
  };
  // A date finding without votes has stamp 0.
  EXPECT_EQ(stamp(), 0);
  PollVote ann = newVote(p.ID, "Ann");
  PollVote oz = newVote(other.ID, "Oz");
  std::int64_t last = stamp();
  EXPECT_GT(last, 0);

  // The order matters: the steps change shared objects, and Ann's vote is deleted last because
  // earlier steps still update it.
  const struct {
    const char* what;
    std::function<void()> write;
    bool moves;
  } steps[] = {
      {"a vote cast", [&] { newVote(p.ID, "Bob"); }, true},
      {"the name changed",
       [&] {
         ann.Name = "Anna";
         store->UpdatePollVote(ann);
       },
       true},
      {"the answers changed",
       [&] {
         ann.Answers.text = R"({"t_a":"yes"})";
         store->UpdatePollVote(ann);
       },
       true},
      {"a plain statement", [&] { store->exec("UPDATE poll_votes SET comment = 'x'"); }, true},
      {"another date finding's vote",
       [&] {
         oz.Name = "Ozzy";
         store->UpdatePollVote(oz);
       },
       false},
      {"a write rolled back",
       [&] {
         // Never committed, so the vote and its stamp are both undone.
         Tx tx(*store);
         PollVote v;
         v.PollID = p.ID;
         v.Name = "Gone";
         createPollVote(tx, v);
       },
       false},
      {"the date finding renamed",
       [&] {
         // The date finding's own UpdatedAt moves here; the stamp of its votes is separate and
         // must not.
         Poll q = store->GetPoll(p.ID);
         q.Name = "Ours";
         store->UpdatePoll(q, 0);
       },
       false},
      {"a vote deleted", [&] { store->DeletePollVote(p.ID, ann.ID); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    const std::int64_t now = stamp();
    if (step.moves) {
      // The fake clock is not moved in this test, so the rise cannot come from passing time.
      EXPECT_GT(now, last);
    } else {
      EXPECT_EQ(now, last);
    }
    last = now;
  }
}

TEST_F(PollStoreTest, DeletionLogKeepsAYearNewestFirst) {
  Poll p = newPoll();
  newVote(p.ID, "Ann");
  // Read again so that p holds the vote count, which the log row is expected to show as 1.
  p = store->GetPoll(p.ID);
  // Only writes the log row; the date finding itself stays in place.
  store->LogPollDeletion(p, "manual", "ann");
  ms += 1000;
  store->LogPollDeletion(p, "retention", "");
  const auto rows = store->ListPollDeletions(200);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Reason, "retention");
  EXPECT_EQ(rows[1].DeletedBy, "ann");
  EXPECT_EQ(rows[1].Votes, 1);
  EXPECT_EQ(rows[1].Name, "Team dinner");
  // The argument caps the number of rows returned.
  EXPECT_EQ(store->ListPollDeletions(1).size(), 1u);

  // The first row lies one second further back than the second.
  ms += 365LL * 86400 * 1000;
  // The first row is now 365 days and one second old and goes; the second is exactly 365 days old
  // and stays. The call returns the number removed.
  EXPECT_EQ(store->PurgePollLog(), 1);
  ASSERT_EQ(store->ListPollDeletions(200).size(), 1u);
  EXPECT_EQ(store->ListPollDeletions(200)[0].Reason, "retention");
}

TEST_F(PollStoreTest, SchedCountsAddUpAndDropWhatIsNotCounted) {
  // Four counts that must leave nothing: an event that polls do not have, one that bookings do not
  // have, a target of 81 characters, and a count of 0.
  store->CountSched("poll", 1, "booked", "", {}, 1);
  store->CountSched("booking", 1, "vote", "", {}, 1);
  store->CountSched("booking", 1, "slot", std::string(81, 'a'), {}, 1);
  store->CountSched("booking", 1, "slot", "a_1", {}, 0);
  EXPECT_TRUE(counters("poll", 1).empty());
  EXPECT_TRUE(counters("booking", 1).empty());

  const std::string day1 = store->today();
  // Exactly 80 characters is the longest target still counted.
  store->CountSched("booking", 1, "slot", std::string(80, 'a'), {}, 1);
  store->CountSched("booking", 1, "seats", "a_1", {}, 3);
  // Adds to the row made just before, 3 + 2 = 5, since day, event and target are the same.
  store->CountSched("booking", 1, "seats", "a_1", {}, 2);
  // A new day starts a new row, so the next seat is kept apart from the 5.
  ms += 86400LL * 1000;
  const std::string day2 = store->today();
  store->CountSched("booking", 1, "seats", "a_1", {}, 1);
  store->CountSched("poll", 1, "vote", "", {}, 1);
  EXPECT_EQ(counters("booking", 1), (std::map<std::string, std::int64_t>{
                                        {day1 + "||||slot|" + std::string(80, 'a'), 1},
                                        {day1 + "||||seats|a_1", 5},
                                        {day2 + "||||seats|a_1", 1},
                                    }));
  EXPECT_EQ(counters("poll", 1).size(), 1u);

  // Object ids are unique only within their kind: poll 1 shares the number with booking 1 and must
  // keep its row.
  store->DeleteSchedStats("booking", 1);
  EXPECT_TRUE(counters("booking", 1).empty());
  EXPECT_EQ(counters("poll", 1).size(), 1u);
}

TEST_F(PollStoreTest, SchedCapsSitesAndCampaignPairsPerObjectAndDay) {
  const std::string day = store->today();
  store->CountSched("booking", 1, "view", "", {}, 1);  // the empty site is one of the 50
  // With the empty site these 49 fill the day's 50 places for booking 1.
  for (int i = 1; i <= 49; ++i) {
    store->CountSched("booking", 1, "view", "", dims("site" + std::to_string(i) + ".com"), 1);
  }
  // The 51st site is counted under "~other", so the view is not lost.
  store->CountSched("booking", 1, "view", "", dims("late.com"), 1);
  // A site already known keeps counting under its own name after the cap is reached, here from 1
  // to 2.
  store->CountSched("booking", 1, "view", "", dims("site7.com"), 1);
  store->CountSched("booking", 2, "view", "", dims("late.com"), 1);  // its own 50
  // Not const, because operator[] below inserts a 0 for a missing key. Absence is therefore tested
  // with count().
  auto c = counters("booking", 1);
  EXPECT_EQ(c[day + "|~other|||view|"], 1);
  EXPECT_EQ(c.count(day + "|late.com|||view|"), 0u);
  EXPECT_EQ(c[day + "|site7.com|||view|"], 2);
  EXPECT_EQ(counters("booking", 2).count(day + "|late.com|||view|"), 1u);

  for (int i = 0; i < 49; ++i) {
    store->CountSched("poll", 1, "view", "", dims("", "news", "c" + std::to_string(i)), 1);
  }
  // The pair of empty source and campaign is one of the 50 too.
  store->CountSched("poll", 1, "view", "", {}, 1);
  // 49 news campaigns and the empty pair make 50, so this new pair goes to "~other" with an empty
  // campaign.
  store->CountSched("poll", 1, "view", "", dims("", "mail", "spring"), 1);
  store->CountSched("poll", 1, "view", "", dims("", "news", "c3"), 1);
  auto p = counters("poll", 1);
  EXPECT_EQ(p[day + "||~other||view|"], 1);
  EXPECT_EQ(p[day + "||news|c3|view|"], 2);

  // The caps start afresh each day, so the site refused yesterday now gets its own row.
  ms += 86400LL * 1000;
  store->CountSched("booking", 1, "view", "", dims("late.com"), 1);
  EXPECT_EQ(counters("booking", 1)[store->today() + "|late.com|||view|"], 1);
}

TEST_F(PollStoreTest, SchedCountsDoNotWaitForTheWriteConnection) {
  // A transaction holds the one write connection; a count made meanwhile
  // returns at once and reaches the table once the connection is free.
  std::optional<Tx> tx(std::in_place, *store);
  std::atomic<bool> counted{false};
  // Declared after tx and so destroyed before it: leaving the test early would join this thread
  // while the transaction is still open.
  std::jthread counter([&] {
    store->CountSched("booking", 1, "view", "", dims("a.example"), 1);
    counted = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The limit turns a blocked count into a failed check instead of a hang.
  while (!counted.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // An expectation, not an assertion: the test must go on to the commit, so that a blocked thread
  // can finish and be joined.
  EXPECT_TRUE(counted.load()) << "the count waited for the write connection";
  tx->commit();
  // Ends the transaction object before the counters are read, since that read first waits for
  // pending counts to be written.
  tx.reset();
  counter.join();
  EXPECT_EQ(counters("booking", 1)[store->today() + "|a.example|||view|"], 1);
}

}  // namespace
}  // namespace velmora::store
