// The lanes' deferred handlers: one at a time, each behind what the lane had
// ready when the one before it started, and every one counted by the bound.
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "http/pool.hpp"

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

TEST(WorkerPool, DeferredHandlersCountTowardsTheBound) {
  WorkerPool pool(1, 2);
  ASSERT_TRUE(pool.admit());
  ASSERT_TRUE(pool.enter());
  EXPECT_FALSE(pool.admit());
  EXPECT_FALSE(pool.enter());
  pool.leave();
  EXPECT_TRUE(pool.admit());
}

}  // namespace
}  // namespace velmora::http
