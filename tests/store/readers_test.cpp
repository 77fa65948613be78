// Reads outside transactions run on read connections beside the one writer:
// they wait for no write, and each sees every change committed before it
// began.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "store/pool.hpp"
#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

using ReadersTest = testing::StoreTest;

TEST_F(ReadersTest, ReadIsNotBlockedByAnOpenWriteTransaction) {
  store->SetSetting("k", "committed");
  Tx tx(*store);
  tx.exec("UPDATE settings SET value = 'pending' WHERE key = 'k'");

  // The transaction stays open while another thread reads. Were reads queued
  // behind it, the read would never end; the wait is a guard against hanging,
  // not a measure of speed.
  auto read = std::async(std::launch::async, [&] { return store->Setting("k"); });
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(read.get(), "committed");  // nothing uncommitted shows

  tx.commit();
  EXPECT_EQ(store->Setting("k"), "pending");
}

// A reader that starts after a write has committed sees it, whichever thread
// wrote: no read connection keeps an older snapshot between statements.
TEST_F(ReadersTest, EveryReadSeesTheWritesCommittedBeforeIt) {
  constexpr int kWrites = 200;
  constexpr int kReaders = 4;
  store->SetSetting("n", "0");
  std::atomic<int> committed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const int before = committed.load();
        const int seen = std::stoi(store->Setting("n"));
        if (seen < before) {
          ADD_FAILURE() << "read " << seen << " after " << before << " was committed";
          return;
        }
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    if (i % 2 == 0) {
      store->SetSetting("n", std::to_string(i));
    } else {
      Tx tx(*store);
      tx.exec("UPDATE settings SET value = ? WHERE key = 'n'", std::to_string(i));
      tx.commit();
    }
    committed = i;
    // The writing thread reads its own write at once.
    EXPECT_EQ(store->Setting("n"), std::to_string(i));
  }
  done = true;
  for (auto& r : readers) r.join();
}

TEST_F(ReadersTest, WritingStatementsGoToTheWriter) {
  // A query that changes the database is run by the write connection, which
  // alone may change it.
  const auto id = store->queryValue<std::int64_t>(
      "INSERT INTO settings (key, value) VALUES ('r', 'v') RETURNING rowid");
  EXPECT_GT(id, 0);
  EXPECT_EQ(store->Setting("r"), "v");
}

// Readers share the file with the writer; a database that lives only in one
// connection (in memory, or a temporary one) has no WAL mode and is refused.
TEST(Open, DatabaseWithoutAFileIsRefused) {
  for (const char* path : {":memory:", ""}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(Store::Open(path), std::runtime_error);
  }
}

TEST(ReaderPool, NeverLendsMoreConnectionsThanItsSize) {
  constexpr std::size_t kSize = 2;
  std::atomic<int> opened{0};
  std::atomic<int> lent{0};
  std::atomic<int> mostLent{0};
  ReaderPool pool(
      [&] {
        ++opened;
        return std::make_unique<Connection>(std::make_unique<SQLite::Database>(":memory:"));
      },
      kSize);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto c = pool.acquire();
        const int now = ++lent;
        int most = mostLent.load();
        while (now > most && !mostLent.compare_exchange_weak(most, now)) {
        }
        std::this_thread::yield();
        --lent;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(mostLent.load(), static_cast<int>(kSize));
  EXPECT_LE(opened.load(), static_cast<int>(kSize));
}

TEST(ReaderPool, CloseWaitsForLentConnectionsThenRefuses) {
  ReaderPool pool(
      [] { return std::make_unique<Connection>(std::make_unique<SQLite::Database>(":memory:")); },
      1);
  std::atomic<bool> closed{false};
  std::thread closer;
  {
    auto c = pool.acquire();
    closer = std::thread([&] {
      pool.close();
      closed = true;
    });
    // Give the closer every chance to finish under the lent connection.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed);
  }
  closer.join();
  EXPECT_THROW(pool.acquire(), std::runtime_error);
  pool.close();  // twice is harmless
}

// A failing open leaves room for the next try.
TEST(ReaderPool, FailedOpenFreesItsPlace) {
  int tries = 0;
  ReaderPool pool(
      [&] {
        if (++tries == 1) throw std::runtime_error("cannot open");
        return std::make_unique<Connection>(std::make_unique<SQLite::Database>(":memory:"));
      },
      1);
  EXPECT_THROW(pool.acquire(), std::runtime_error);
  EXPECT_NO_THROW(pool.acquire());
}

}  // namespace
}  // namespace velmora::store
