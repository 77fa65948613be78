// The form store: change stamps, optimistic updates, versions, the "changed"
// mark, keys, and what goes with a deleted form.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

// These tests take forms through draft saves, publishing, discarding and deletion on a store whose
// clock reads `ms`. DraftUpdatedAt ties the calls together: draft saves and discards raise it,
// publishing leaves it alone, and callers hand it back as the base that a save or publish is
// checked against. Three tests race threads on one form while the clock stands still, so the
// stamps they expect are exact. Refusals are told apart by error code or by ConflictError, which
// carries the stored stamp.
constexpr std::int64_t kStart = 1'800'000'000'123;  // Unix ms

class FormStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.file("velmora.db"));
    store->Clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load()));
    };
  }

  // Forms start with "ann" as author while draftUpdate saves as "bob", so DraftUpdatedBy shows
  // whether a later save took hold.
  Form create(const std::string& key, const std::string& draft = R"({"steps":[]})") {
    return store->CreateForm(key, "Name of " + key, draft, "ann");
  }

  // Sets only the draft, so name, key and retention stay as stored. The default base of 0 saves
  // without a stamp check.
  static FormUpdate draftUpdate(std::string draft, std::int64_t base = 0) {
    FormUpdate u;
    u.Draft = std::move(draft);
    u.By = "bob";
    u.BaseUpdatedAt = base;
    return u;
  }

  testing::TempDir dir;
  std::unique_ptr<Store> store;
  // Atomic because the racing tests make the store read the clock from several threads at once.
  std::atomic<std::int64_t> ms{kStart};
};

TEST_F(FormStoreTest, CreatedFormIsANeverPublishedDraft) {
  const Form f = create("contact");
  EXPECT_EQ(f.Key, "contact");
  EXPECT_EQ(f.Draft.text, R"({"steps":[]})");
  EXPECT_EQ(f.DraftUpdatedAt, kStart);
  EXPECT_EQ(f.DraftUpdatedBy, "ann");
  EXPECT_EQ(f.CreatedAt, kStart / 1000);
  EXPECT_EQ(f.Version, 0);
  EXPECT_EQ(f.PublishedAt, 0);
  // With no version to compare against, a draft counts as changed.
  EXPECT_TRUE(f.Changed);
  EXPECT_EQ(f.RetentionDays, 0);
  EXPECT_EQ(f.PartialRetentionDays, 30);
  EXPECT_EQ(store->GetFormByKey("contact").ID, f.ID);
  EXPECT_TRUE(store->FormKeyExists("contact"));
  // Keys are matched with case.
  EXPECT_FALSE(store->FormKeyExists("Contact"));

  struct Case {
    const char* name;
    std::function<void()> run;
    std::string wantCode;
  };
  // The lambdas run later, in the loop, and each must throw. `f` is the only form, so f.ID + 1 is
  // unknown.
  const Case refused[] = {
      {"same key", [&] { create("contact"); }, "form.keyTaken"},
      {"unknown id", [&] { store->GetForm(f.ID + 1); }, "common.notFound"},
      {"unknown key", [&] { store->GetFormByKey("other"); }, "common.notFound"},
      {"update of unknown id", [&] { store->UpdateForm(f.ID + 1, draftUpdate("{}")); },
       "common.notFound"},
      {"discard without version", [&] { store->DiscardDraft(f.ID, "bob"); }, "form.neverPublished"},
      {"missing version", [&] { store->GetFormVersion(f.ID, 1); }, "common.notFound"},
      {"delete of unknown id", [&] { store->DeleteForm(f.ID + 1); }, "common.notFound"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const apierr::Error& e) {
      EXPECT_EQ(e.Code, c.wantCode);
    }
  }
  // The refused discard left the draft alone.
  EXPECT_EQ(store->GetForm(f.ID).DraftUpdatedAt, kStart);
}

TEST_F(FormStoreTest, DraftStampsRiseWithEverySave) {
  const Form f = create("a");
  // Two saves in the creation's millisecond.
  EXPECT_EQ(store->UpdateForm(f.ID, draftUpdate("{\"n\":1}")).DraftUpdatedAt, kStart + 1);
  EXPECT_EQ(store->UpdateForm(f.ID, draftUpdate("{\"n\":2}")).DraftUpdatedAt, kStart + 2);
  // The clock goes back an hour: the stamp still rises.
  ms = kStart - 3'600'000;
  // The new stamp is the clock's time or the last stamp plus one, whichever is later. Here the
  // clock is below kStart + 2, so the stamp becomes kStart + 3; at kStart + 5000 the clock wins.
  EXPECT_EQ(store->UpdateForm(f.ID, draftUpdate("{\"n\":3}")).DraftUpdatedAt, kStart + 3);
  // Ahead again: the clock's own time.
  ms = kStart + 5000;
  const Form saved = store->UpdateForm(f.ID, draftUpdate("{\"n\":4}"));
  EXPECT_EQ(saved.DraftUpdatedAt, kStart + 5000);
  EXPECT_EQ(saved.DraftUpdatedBy, "bob");

  // Key, name and retention leave the draft's stamp and author as they are.
  ms = kStart + 9000;
  FormUpdate rename;
  rename.Name = "Renamed";
  rename.Key = "b";
  rename.RetentionDays = 7;
  // 0 is a value here and not "unset": it replaces the default of 30. Fields that are left out,
  // such as Draft, keep what is stored.
  rename.PartialRetentionDays = 0;
  rename.By = "carl";
  const Form renamed = store->UpdateForm(f.ID, rename);
  EXPECT_EQ(renamed.Name, "Renamed");
  EXPECT_EQ(renamed.Key, "b");
  EXPECT_EQ(renamed.RetentionDays, 7);
  EXPECT_EQ(renamed.PartialRetentionDays, 0);
  EXPECT_EQ(renamed.DraftUpdatedAt, kStart + 5000);
  EXPECT_EQ(renamed.DraftUpdatedBy, "bob");
}

TEST_F(FormStoreTest, StaleBaseStampChangesNothing) {
  const Form f = create("a");
  const Form other = create("b");
  const std::int64_t stamp = store->UpdateForm(f.ID, draftUpdate("{\"n\":1}")).DraftUpdatedAt;

  struct Case {
    const char* name;
    std::int64_t base;
    bool wantConflict;
  };
  // The base must equal the stored stamp, so one from the future conflicts just like an old one.
  const Case cases[] = {
      {"stale", stamp - 1, true}, {"future", stamp + 100, true}, {"current", stamp, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = store->GetForm(f.ID).DraftUpdatedAt;
    // Only the name changes, yet the base is still compared with the draft's stamp.
    FormUpdate u;
    u.Name = "Changed";
    u.BaseUpdatedAt = c.base;
    try {
      store->UpdateForm(f.ID, u);
      EXPECT_FALSE(c.wantConflict);
    } catch (const ConflictError& e) {
      EXPECT_TRUE(c.wantConflict);
      EXPECT_EQ(e.UpdatedAt, before);
      EXPECT_STREQ(e.what(), "the form was changed in the meantime");
      EXPECT_EQ(store->GetForm(f.ID).Name, "Name of a");
    }
    // Puts the name back without a stamp check. Neither update sets a draft, so the stored stamp
    // stays equal to `stamp` and the next case starts from the same state.
    FormUpdate back;
    back.Name = "Name of a";
    store->UpdateForm(f.ID, back);
  }

  // A taken key rolls back the whole update, the name with it.
  FormUpdate u;
  u.Key = "b";
  u.Name = "Never";
  try {
    store->UpdateForm(f.ID, u);
    ADD_FAILURE() << "no error";
  } catch (const apierr::Error& e) {
    EXPECT_EQ(e.Code, "form.keyTaken");
  }
  EXPECT_EQ(store->GetForm(f.ID).Name, "Name of a");
  EXPECT_EQ(store->GetForm(other.ID).Key, "b");

  // Publishing knows no "no check": a base of 0 is stale like any other.
  EXPECT_THROW(store->PublishForm(f.ID, "{}", 0, "bob"), ConflictError);
  // The refused publish made no version.
  EXPECT_EQ(store->GetForm(f.ID).Version, 0);
}

// Saves race with a frozen clock: every save still moves the stamp on by
// one, none is lost.
TEST_F(FormStoreTest, ConcurrentSavesInOneMillisecondGetRisingStamps) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  const Form f = create("a");
  // Holds the threads until all have started, so that their saves overlap instead of running one
  // after the other.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  // One list per thread, sized before the threads start. Each thread appends only to its own, so
  // no lock is needed.
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        store->UpdateForm(f.ID, draftUpdate("{\"t\":" + std::to_string(t) + "}"));
        // Other threads may have saved in between, so this can be later than the thread's own
        // stamp, but it must never fall.
        seen[t].push_back(store->GetForm(f.ID).DraftUpdatedAt);
        (void)store->ListForms();  // reads interleave with the saves
      }
    });
  }
  for (auto& t : threads) t.join();
  // 6 threads with 20 saves each raise the stamp 120 times by one. A lost save or a stamp given
  // twice would leave it lower.
  EXPECT_EQ(store->GetForm(f.ID).DraftUpdatedAt, kStart + kThreads * kRounds);
  // What each thread read back afterwards only ever grew.
  for (const auto& s : seen) EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
}

// Editors who all started from the same stamp: exactly one save goes
// through, every other one meets the stamp of that save.
TEST_F(FormStoreTest, OfSavesFromOneBaseOnlyOneWins) {
  constexpr int kThreads = 8;
  const Form f = create("a");
  std::latch start(kThreads);
  std::atomic<int> won{0};
  // -1 stands for "met no conflict" and remains in the winner's slot, which the check at the end
  // skips.
  std::vector<std::int64_t> conflicts(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        // All threads pass the creation's stamp, kStart. The first save to get through moves it to
        // kStart + 1, and from then on that base is stale.
        store->UpdateForm(f.ID, draftUpdate("{\"t\":" + std::to_string(t) + "}", f.DraftUpdatedAt));
        ++won;
      } catch (const ConflictError& e) {
        conflicts[t] = e.UpdatedAt;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  const std::int64_t stamp = store->GetForm(f.ID).DraftUpdatedAt;
  EXPECT_EQ(stamp, kStart + 1);
  for (std::int64_t c : conflicts) {
    if (c >= 0) {
      EXPECT_EQ(c, stamp);
    }
  }
}

// Publishing leaves the draft's stamp alone, so publishes of one draft that
// race all pass the stamp check; only one of them makes a version.
TEST_F(FormStoreTest, OneDraftRacedToPublishGivesOneVersion) {
  constexpr int kThreads = 8;
  const Form f = create("a");
  // The second round shows that a new draft can be published after the first race, again just
  // once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Saved before the threads start, so all of them publish the same text with the same valid
    // stamp.
    const Form draft =
        store->UpdateForm(f.ID, draftUpdate("{\"round\":" + std::to_string(round) + "}"));
    std::latch start(kThreads);
    std::atomic<int> published{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Capturing the round's locals by reference works because the threads are joined before the
      // round ends.
      threads.emplace_back([&] {
        start.arrive_and_wait();
        try {
          store->PublishForm(f.ID, draft.Draft.text, draft.DraftUpdatedAt, "bob");
          ++published;
        } catch (const apierr::Error& e) {
          // Only this code is counted, so a refusal for another reason leaves the sum short of the
          // 7 expected.
          if (e.Code == "form.nothingToPublish") ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(published.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
    EXPECT_EQ(store->GetForm(f.ID).Version, round + 1);
  }
}

TEST_F(FormStoreTest, PublishVersionsAndDiscard) {
  const Form f = create("a", R"({"b":2,"a":[1,"x"]})");
  ms = kStart + 2000;
  Form p = store->PublishForm(f.ID, f.Draft.text, f.DraftUpdatedAt, "ann");
  EXPECT_EQ(p.Version, 1);
  // PublishedAt is in whole seconds, 1,800,000,002 here, unlike the draft's stamp.
  EXPECT_EQ(p.PublishedAt, (kStart + 2000) / 1000);
  EXPECT_FALSE(p.Changed);
  EXPECT_EQ(p.DraftUpdatedAt, f.DraftUpdatedAt);

  // A draft that differs only in how it is written is not a change.
  p = store->UpdateForm(f.ID, draftUpdate(R"({ "a": [1.0, "x"], "b": 2.0 })"));
  EXPECT_FALSE(p.Changed);
  // The order of object members did not matter above, but the order of array elements does.
  p = store->UpdateForm(f.ID, draftUpdate(R"({"a":["x",1],"b":2})"));
  EXPECT_TRUE(p.Changed);
  // Passes the stamp of the latest save; the one in `f` is two saves old and would conflict.
  p = store->PublishForm(f.ID, p.Draft.text, p.DraftUpdatedAt, "bob");
  EXPECT_EQ(p.Version, 2);

  const auto versions = store->ListFormVersions(f.ID);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].Version, 2);
  EXPECT_EQ(versions[0].PublishedBy, "bob");
  EXPECT_EQ(versions[1].Version, 1);
  // The list, newest version first, leaves the definitions out; GetFormVersion and FormVersionsMap
  // deliver them.
  EXPECT_TRUE(versions[0].Definition.text.empty());
  // The text comes back exactly as published, with "b" still ahead of "a", although comparison
  // ignores that order.
  EXPECT_EQ(store->GetFormVersion(f.ID, 1).Definition.text, R"({"b":2,"a":[1,"x"]})");
  // An unknown form gives an empty list and not an error.
  EXPECT_TRUE(store->ListFormVersions(f.ID + 1).empty());
  const std::map<int, std::string> definitions = {{1, R"({"b":2,"a":[1,"x"]})"},
                                                  {2, R"({"a":["x",1],"b":2})"}};
  EXPECT_EQ(store->FormVersionsMap(f.ID), definitions);

  // A draft that is not JSON is always a change; discarding brings back the
  // latest version and moves the stamp even so.
  p = store->UpdateForm(f.ID, draftUpdate("{broken"));
  EXPECT_TRUE(p.Changed);
  const Form discarded = store->DiscardDraft(f.ID, "carl");
  EXPECT_EQ(discarded.Draft.text, R"({"a":["x",1],"b":2})");
  EXPECT_FALSE(discarded.Changed);
  EXPECT_EQ(discarded.DraftUpdatedAt, p.DraftUpdatedAt + 1);
  EXPECT_EQ(discarded.DraftUpdatedBy, "carl");
  // The draft already equals the latest version, yet a second discard raises the stamp again.
  EXPECT_EQ(store->DiscardDraft(f.ID, "carl").DraftUpdatedAt, p.DraftUpdatedAt + 2);
}

TEST(SameJSON, Table) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":2})", R"({"a":2.0})", true},
      {R"({"a":2})", R"({ "a" : 20e-1 })", true},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"a":"x"})", R"({"a":"X"})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":"<"})", R"({"a":"\u003c"})", true},
      {"{broken", "{broken", true},
      {"{broken", "{broken }", false},
      {"", R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(sameJSON(c.a, c.b), c.want);
    // The result must not depend on which side comes first.
    EXPECT_EQ(sameJSON(c.b, c.a), c.want);
  }
}

TEST_F(FormStoreTest, ListNewestDraftFirstWithSubmissionCounts) {
  const Form a = create("a");
  const Form b = create("b");  // same stamp: the higher id first
  ms = kStart + 10;
  const Form c = create("c");
  // Partial submissions count as well, so `b` ends up with 2.
  Submission partial = testing::newSubmission(b.ID, "partial");
  store->CreateSubmission(partial);
  Submission complete = testing::newSubmission(b.ID);
  store->CreateSubmission(complete);

  const auto forms = store->ListForms();
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0].ID, c.ID);
  EXPECT_EQ(forms[1].ID, b.ID);
  EXPECT_EQ(forms[2].ID, a.ID);
  EXPECT_EQ(forms[1].Submissions, 2);
  EXPECT_EQ(forms[0].Submissions, 0);
  // Unlike the list of versions, the list of forms carries the draft's text.
  EXPECT_EQ(forms[1].Draft.text, R"({"steps":[]})");
}

TEST_F(FormStoreTest, DeletingAFormTakesWhatHangsOnIt) {
  const Form f = create("a");
  const Form kept = create("b");
  // Only `f` is published, so no version at all may be left after its deletion.
  store->PublishForm(f.ID, "{}", f.DraftUpdatedAt, "ann");
  Submission s = testing::newSubmission(f.ID);
  s.Files = {testing::fileRow(NewID("f_"), "cv", "cv.pdf", 3)};
  store->CreateSubmission(s);
  Submission other = testing::newSubmission(kept.ID);
  other.Files = {testing::fileRow(NewID("f_"), "cv", "cv.pdf", 3)};
  store->CreateSubmission(other);
  // Deleted by itself before the form goes, which puts one entry into the deletion log.
  Submission gone = testing::newSubmission(f.ID);
  store->CreateSubmission(gone);
  store->DeleteSubmissions(f.ID, {gone.ID}, "manual", "ann");
  // Both forms get the same kinds of rows. After the deletion, a count of 1 means that those of
  // `f` went and those of `kept` stayed.
  for (const Form& form : {f, kept}) {
    store->exec(
        "INSERT INTO stat_counts (form_id, day, event, n) VALUES (?, '2027-01-01', 'view', 1)",
        form.ID);
  }
  store->exec("INSERT INTO submission_reads (reader, submission_id, read_at) VALUES ('u:1', ?, 1)",
              s.ID);
  store->exec("INSERT INTO submission_reads (reader, submission_id, read_at) VALUES ('u:1', ?, 1)",
              other.ID);

  store->DeleteForm(f.ID);
  // The counts are over whole tables, so a row left behind by `f` shows up as much as one wrongly
  // taken from `kept`.
  auto count = [&](const char* sql) { return store->queryValue<std::int64_t>(sql); };
  EXPECT_EQ(count("SELECT COUNT(*) FROM form_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM submissions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM submission_files"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM submission_reads"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stat_counts"), 1);
  // The deletion log outlives its form.
  EXPECT_EQ(store->ListDeletions(f.ID, 10).Total, 1);
  try {
    store->DeleteForm(f.ID);
    ADD_FAILURE() << "deleted twice";
  } catch (const apierr::Error& e) {
    EXPECT_EQ(e.Code, "common.notFound");
  }
}

}  // namespace
}  // namespace velmora::store
