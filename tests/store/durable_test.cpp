// Changes wait for the disk in groups: the write connection commits without
// syncing, and writers share syncs of the log. What must hold: every change
// is there afterwards, syncs never outnumber commits, statements that change nothing sync nothing,
// the log is still checkpointed although the store took over SQLite's commit hook, and a failed
// sync fails every change it covered, however late its writer asks.
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/durable.hpp"
#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

using DurableTest = testing::StoreTest;

TEST_F(DurableTest, ConcurrentChangesAllLandAndShareSyncs) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  const auto syncsBefore = store->walSyncs();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0) {
          store->SetSetting(key, "plain");
        } else {
          Tx tx(*store);
          tx.exec("INSERT INTO settings (key, value) VALUES (?, 'tx')", key);
          tx.commit();
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(store->queryValue<std::int64_t>("SELECT COUNT(*) FROM settings WHERE key LIKE 'k%'"),
            kThreads * kEach);
  const auto syncs = store->walSyncs() - syncsBefore;
  EXPECT_GE(syncs, 1u);
  EXPECT_LE(syncs, static_cast<std::uint64_t>(kThreads * kEach));
}

TEST_F(DurableTest, StatementsThatChangeNothingDoNotSync) {
  store->SetSetting("k", "v");
  const auto before = store->walSyncs();
  EXPECT_EQ(store->Setting("k"), "v");
  store->exec("UPDATE settings SET value = 'w' WHERE key = 'missing'");
  Tx tx(*store);
  EXPECT_EQ(tx.queryValue<std::string>("SELECT value FROM settings WHERE key = 'k'"), "v");
  tx.commit();
  EXPECT_EQ(store->walSyncs(), before);

  store->SetSetting("k", "w");
  EXPECT_EQ(store->walSyncs(), before + 1);
}

TEST_F(DurableTest, TheLogIsStillCheckpointed) {
  // 600 commits of 20 KB values, each unlike the one it replaces, put some
  // 3,000 pages through the log; without checkpoints it would hold them all
  // (over 12 MB).
  for (int i = 0; i < 600; ++i) {
    store->SetSetting("big" + std::to_string(i % 10),
                      std::string(20000, static_cast<char>('a' + i % 26)));
  }
  EXPECT_LT(std::filesystem::file_size(dir.file("velmora.db-wal")), 8u << 20);
}

bool diskFails = false;

int flakySync(int /*fd*/) {
  if (!diskFails) return 0;
  errno = EIO;
  return -1;
}

TEST(GroupSync, AFailedSyncFailsEveryChangeItCovered) {
  testing::TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("log.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (x)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  {
    GroupSync sync;
    sync.attach(db);
    sync.setSyncForTesting(&flakySync);
    auto change = [&] {
      EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
      return sync.commits();
    };
    const auto first = change();
    const auto second = change();

    // The second writer leads a sync that fails; the first asks only after
    // the disk is well again, and must still hear of the failure.
    diskFails = true;
    EXPECT_THROW(sync.waitDurable(second), std::system_error);
    diskFails = false;
    EXPECT_THROW(sync.waitDurable(first), std::system_error);

    // A change after the failure gets a sync of its own.
    EXPECT_NO_THROW(sync.waitDurable(change()));
    EXPECT_EQ(sync.syncs(), 2u);
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace velmora::store
