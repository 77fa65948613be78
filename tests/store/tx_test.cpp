// Transactions: rolled back unless committed, and alone on the connection.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

using TxTest = testing::StoreTest;

// Each case inserts the same key through a transaction that ends in its own way. The check then
// reads the key outside it, where a missing row reads as an empty string.
TEST_F(TxTest, OnlyCommitKeepsTheChanges) {
  struct Case {
    const char* name;
    std::function<void(Store&)> run;
    bool kept;
  };
  const Case cases[] = {
      {"commit",
       [](Store& s) {
         Tx tx(s);
         tx.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
         tx.commit();
       },
       true},
      {"exception",
       [](Store& s) {
         try {
           Tx tx(s);
           tx.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
           // Unwinding destroys tx before the handler is entered, so the rollback is done by the
           // time the case returns.
           throw std::runtime_error("boom");
         } catch (const std::runtime_error&) {
         }
       },
       false},
      {"early return",
       [](Store& s) {
         auto body = [&] {
           Tx tx = s.begin();
           tx.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
           // The count sees the transaction's own uncommitted insert, so it is 1 and the lambda
           // returns before the commit.
           if (tx.queryValue<int64_t>("SELECT COUNT(*) FROM settings") > 0) return;
           tx.commit();
         };
         body();
       },
       false},
      {"failed statement",
       [](Store& s) {
         Tx tx(s);
         tx.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
         // The repeated key makes this insert fail. The macro swallows the exception and tx ends
         // uncommitted, which takes the first insert away too.
         EXPECT_ANY_THROW(tx.exec("INSERT INTO settings (key, value) VALUES ('k', 'again')"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row kept by the "commit" case would make the next case's insert fail.
    store->exec("DELETE FROM settings");
    c.run(*store);
    // The connection is free again: a plain statement runs at once.
    EXPECT_EQ(store->Setting("k"), c.kept ? "v" : "");
  }
}

TEST_F(TxTest, EndedTransactionRefusesStatements) {
  Tx tx(*store);
  // Ends the transaction while the object lives on; later calls must throw and not run outside a
  // transaction.
  tx.commit();
  EXPECT_THROW(tx.exec("SELECT 1"), std::logic_error);
  EXPECT_THROW(tx.commit(), std::logic_error);
}

// A plain statement from the thread that holds the transaction would wait
// for the connection forever; it fails instead.
TEST_F(TxTest, SameThreadPlainStatementIsRefused) {
  Tx tx(*store);
  EXPECT_THROW(store->Setting("k"), std::logic_error);
  // A second transaction on the same thread is refused too, and the outer one still works
  // afterwards.
  EXPECT_THROW(Tx inner(*store), std::logic_error);
  EXPECT_EQ(tx.queryValue<int64_t>("SELECT 1"), 1);
}

TEST_F(TxTest, OtherThreadsWaitUntilTheTransactionEnds) {
  std::atomic<bool> otherDone{false};
  std::promise<void> started;
  // Declared outside the block because it can be joined only after tx has ended. A join inside
  // would wait for a thread that itself waits for the connection.
  std::thread other;
  {
    Tx tx(*store);
    tx.exec("INSERT INTO settings (key, value) VALUES ('tx', '1')");
    other = std::thread([&] {
      started.set_value();
      store->SetSetting("other", "1");
      otherDone = true;
    });
    // Without this wait the sleep could pass before the thread has even started.
    started.get_future().wait();
    // Give the other thread every chance to run its statement inside ours.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(otherDone);
    // Only the transaction's own row is there; the other thread's write has not slipped in.
    EXPECT_EQ(tx.queryValue<int64_t>("SELECT COUNT(*) FROM settings"), 1);
  }  // rolled back
  other.join();
  EXPECT_EQ(store->Setting("tx"), "");
  EXPECT_EQ(store->Setting("other"), "1");
}

TEST_F(TxTest, WriterHoldMakesOthersWaitThenRefusesThem) {
  // Short, so that the two refusals below come quickly.
  store->holdWait = 50ms;
  std::thread late;
  {
    Store::WriterHold hold(*store);
    // The holder's own changes pass.
    store->SetSetting("holder", "1");
    // Needs its own thread, since the hold lets its owner's thread through.
    std::thread refused([&] {
      try {
        Tx tx(*store);
        ADD_FAILURE() << "a transaction began under the hold";
      } catch (const apierr::Error& e) {
        EXPECT_EQ(e.Code, "backup.restoring");
      }
      EXPECT_THROW(store->SetSetting("refused", "1"), apierr::Error);
    });
    refused.join();
    // Raised while the hold stands, so the late writer outwaits it where the earlier thread was
    // refused. That thread is joined first and no longer reads the value.
    store->holdWait = 10s;
    late = std::thread([&] { store->SetSetting("late", "1"); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(store->Setting("late"), "");
  }
  // The hold ended with the block, which lets the waiting write finish.
  late.join();
  EXPECT_EQ(store->Setting("holder"), "1");
  EXPECT_EQ(store->Setting("refused"), "");
  EXPECT_EQ(store->Setting("late"), "1");
}

TEST_F(TxTest, ConcurrentReadModifyWriteLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  store->SetSetting("n", "0");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The read and the write share one transaction. Were they apart, two threads could both
        // read 7 and both write 8, and the total would fall short of 4 * 50 = 200.
        Tx tx(*store);
        auto n = tx.queryValue<int64_t>("SELECT value FROM settings WHERE key = 'n'");
        tx.exec("UPDATE settings SET value = ? WHERE key = 'n'", std::to_string(n + 1));
        tx.commit();
        store->Setting("n");  // plain statements interleave with the transactions
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->Setting("n"), std::to_string(kThreads * kRounds));
}

}  // namespace
}  // namespace velmora::store
