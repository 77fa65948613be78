// The lanes' deferred handlers: one at a time, each behind what the lane had
// ready when the one before it started, and every one counted by the bound;
// the threads a lane gets while handlers wait, and their leaving.
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "http/pool.hpp"
#include "util/wait.hpp"

namespace velmora::http {
namespace {

TEST(WorkerPool, WorkArrivingDuringADeferredHandlerRunsBeforeTheNextOne) {
  WorkerPool pool(1, 16);
  pool.start();
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::promise<void> done;
  boost::asio::post(pool.lane(0), [&] {
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(pool.admit());
      pool.defer(pool.lane(0), [&, i] {
        note("deferred " + std::to_string(i));
        // Stands for a quick request whose header arrives meanwhile.
        if (i == 1) boost::asio::post(pool.lane(0), [&] { note("quick"); });
        pool.leave();
        if (i == 3) done.set_value();
      });
    }
  });
  done.get_future().wait();
  pool.stop();
  EXPECT_EQ(order, (std::vector<std::string>{"deferred 1", "quick", "deferred 2", "deferred 3"}));
}

// Handlers that wait get threads of their own; once they are done, the lane
// goes back to what it needs although its work never pauses long enough for
// a thread to sit idle.
TEST(WorkerPool, ThreadsAddedForWaitingHandlersLeaveUnderSteadyWork) {
  WorkerPool pool(1, 64);
  pool.start();
  constexpr int kWaiting = 6;
  std::latch entered(kWaiting);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kWaiting; ++i) {
    boost::asio::post(pool.lane(0), [&] {
      ASSERT_TRUE(pool.enter());
      {
        const util::Waiting waiting;
        entered.count_down();
        released.wait();
      }
      pool.leave();
    });
  }
  entered.wait();
  EXPECT_GT(pool.threads(), static_cast<std::size_t>(kWaiting));
  release.set_value();

  // Small work every millisecond, for at most 20 s; idle threads would only
  // leave after 30 s without any.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pool.threads() > 2 && std::chrono::steady_clock::now() < deadline) {
    boost::asio::post(pool.lane(0), [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(pool.threads(), 2u);
  pool.stop();
}

TEST(WorkerPool, DeferredHandlersCountTowardsTheBound) {
  WorkerPool pool(1, 2);
  ASSERT_TRUE(pool.admit());
  ASSERT_TRUE(pool.enter());
  EXPECT_FALSE(pool.admit());
  EXPECT_FALSE(pool.enter());
  pool.leave();
  EXPECT_TRUE(pool.admit());
}

// The quiet call comes once per pause after work: never while a handler
// runs, however long, and not again until another handler has run.
TEST(WorkerPool, QuietSpellsAreReportedOnceAfterWork) {
  using namespace std::chrono_literals;
  WorkerPool pool(1, 4);
  std::atomic<int> quiet{0};
  pool.onQuiet([&] { ++quiet; }, 20ms);
  pool.start();
  auto waitFor = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (quiet.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return quiet.load();
  };
  auto run = [&](std::chrono::milliseconds length) {
    auto done = std::make_shared<std::promise<void>>();
    boost::asio::post(pool.lane(0), [&pool, done, length] {
      ASSERT_TRUE(pool.enter());
      std::this_thread::sleep_for(length);
      pool.leave();
      done->set_value();
    });
    return done->get_future();
  };

  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quiet.load(), 0) << "no work yet, so nothing to give back";
  auto handler = run(150ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quiet.load(), 0) << "a running handler is no quiet spell";
  handler.wait();
  EXPECT_EQ(waitFor(1), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quiet.load(), 1) << "one call per quiet spell";
  run(0ms).wait();
  EXPECT_EQ(waitFor(2), 2);
  pool.stop();
}

}  // namespace
}  // namespace velmora::http
