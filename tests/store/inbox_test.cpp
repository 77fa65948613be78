// The inbox read marks: what is new for a reader, the counts by form, marking
// read and new again; and the read transaction that exports read through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "store/snapshot.hpp"
#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

class InboxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.file("velmora.db"));
    store->Clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load()));
    };
    form = store->CreateForm("a", "A", "{}", "").ID;
    otherForm = store->CreateForm("b", "B", "{}", "").ID;
  }

  Submission add(std::int64_t formID, std::string status = "complete") {
    Submission s = testing::newSubmission(formID, std::move(status));
    store->CreateSubmission(s);
    return s;
  }

  std::int64_t unread(const Reader& r) {
    std::int64_t n = 0;
    for (const auto& [id, c] : store->UnreadCounts(r)) n += c;
    return n;
  }

  testing::TempDir dir;
  std::unique_ptr<Store> store;
  std::atomic<std::int64_t> clock{kNow};
  std::int64_t form = 0;
  std::int64_t otherForm = 0;
};

// New means complete, received at or after the reader's creation, unmarked.
TEST_F(InboxStoreTest, WhatIsNew) {
  const Reader ann{"u:1", kNow};
  clock = kNow - 1;
  const Submission before = add(form);
  clock = kNow;
  const Submission partial = add(form, "partial");
  const Submission fresh = add(form);

  InboxList all = store->ListInbox(SubmissionQuery{}, ann, false);
  ASSERT_EQ(all.Items.size(), 3u);
  EXPECT_EQ(all.Total, 3);
  // Newest first, the later insert first among equal times.
  EXPECT_EQ(all.Items[0].ID, fresh.ID);
  EXPECT_EQ(all.Unread, (std::vector<bool>{true, false, false}));

  InboxList fresh1 = store->ListInbox(SubmissionQuery{}, ann, true);
  ASSERT_EQ(fresh1.Items.size(), 1u);
  EXPECT_EQ(fresh1.Items[0].ID, fresh.ID);
  EXPECT_EQ(fresh1.Total, 1);
  EXPECT_EQ(store->UnreadCounts(ann), (std::map<std::int64_t, std::int64_t>{{form, 1}}));

  // Marking new again cannot make new what never was.
  store->MarkRead(ann, {before.ID, partial.ID}, false, 0);
  store->MarkUnread(ann, {before.ID, partial.ID});
  EXPECT_EQ(unread(ann), 1);

  // A partial submission completed after the reader's creation is new.
  clock = kNow + 60;
  Submission done = partial;
  done.Status = "complete";
  store->UpdateSubmission(done);
  EXPECT_EQ(unread(ann), 2);

  // Paging keeps the total of all matches.
  SubmissionQuery page;
  page.Limit = 1;
  page.Offset = 1;
  InboxList second = store->ListInbox(page, ann, false);
  ASSERT_EQ(second.Items.size(), 1u);
  EXPECT_EQ(second.Items[0].ID, fresh.ID);
  EXPECT_EQ(second.Total, 3);
}

TEST_F(InboxStoreTest, MarksBelongToOneReaderAndOneForm) {
  const Reader ann{"u:1", kNow};
  const Reader tok{"t:1", kNow};
  const Submission a1 = add(form);
  add(form);
  add(otherForm);
  const Submission p = add(otherForm, "partial");

  store->MarkRead(ann, {}, true, form);
  EXPECT_EQ(store->UnreadCounts(ann), (std::map<std::int64_t, std::int64_t>{{otherForm, 1}}));
  EXPECT_EQ(unread(tok), 3);

  // An unknown id writes nothing; a partial submission gets its mark.
  store->MarkRead(tok, {"s_doesnotexist2345", p.ID, a1.ID, a1.ID}, false, 0);
  EXPECT_EQ(
      store->queryValue<std::int64_t>("SELECT COUNT(*) FROM submission_reads WHERE reader = 't:1'"),
      2);
  EXPECT_EQ(unread(tok), 2);
  store->MarkUnread(tok, {a1.ID});
  EXPECT_EQ(unread(tok), 3);

  store->MarkRead(ann, {}, true, 0);
  EXPECT_EQ(unread(ann), 0);
  EXPECT_EQ(unread(tok), 3);

  // The marks go with the submission and with the reader.
  store->DeleteSubmissions(form, {a1.ID}, "manual", "ann");
  EXPECT_EQ(store->queryValue<std::int64_t>(
                "SELECT COUNT(*) FROM submission_reads WHERE submission_id = ?", a1.ID),
            0);
}

// A snapshot reads the database as it was at its first read, while
// submissions are added and deleted beside it.
TEST_F(InboxStoreTest, SnapshotSeesOneState) {
  std::vector<std::string> before;
  for (int i = 0; i < 3; ++i) {
    clock = kNow + i;
    before.insert(before.begin(), add(form).ID);
  }
  std::vector<std::string> seen;
  {
    Snapshot snap(*store);
    EXPECT_TRUE(snap.FormVersionsMap(form).empty());
    SubmissionQuery q;
    q.FormID = form;
    q.Limit = 1;  // ignored: a snapshot hands over every match
    snap.EachSubmission(q, [&](const Submission& s) {
      seen.push_back(s.ID);
      if (seen.size() == 1) {
        clock = kNow + 10;
        add(form);
        store->DeleteSubmissions(form, {before.back()}, "manual", "");
      }
    });
  }
  EXPECT_EQ(seen, before);
  // Afterwards the store sees the changes, and the read connection is free.
  SubmissionQuery all;
  all.FormID = form;
  EXPECT_EQ(store->ListSubmissions(all).Total, 3);
}

}  // namespace
}  // namespace velmora::store
