// The sliding window's cap, and the login limiter's window, sweep, cap and
// reservation of attempts.
#include "server/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
using TimePoint = loginLimiter::TimePoint;

TEST(SlidingWindow, MakesRoomFromQuietKeysOnly) {
  const TimePoint t0(1000s);
  using Limits = std::vector<SlidingWindow::Limit>;
  const auto admit = [](SlidingWindow& w, const Limits& l, TimePoint at) { return w.admit(l, at); };
  {
    SCOPED_TRACE("a limited key outlives quieter keys that are newer");
    SlidingWindow w(10min, 3, 100);
    ASSERT_TRUE(admit(w, {{"a", 1}}, t0));  // at its limit
    ASSERT_TRUE(admit(w, {{"b", 5}}, t0 + 1ms));
    ASSERT_TRUE(admit(w, {{"c", 5}}, t0 + 2ms));
    ASSERT_TRUE(admit(w, {{"d", 5}}, t0 + 3ms));
    EXPECT_EQ(w.size(), 3u);
    EXPECT_EQ(w.count("a", t0 + 3ms), 1u);
    EXPECT_EQ(w.count("b", t0 + 3ms), 0u);  // the quiet key quiet the longest
    EXPECT_FALSE(admit(w, {{"a", 1}}, t0 + 4ms));

    // Asked with a lower limit, "c" and "d" are limited too: a full map of
    // limited keys refuses a new key rather than forget one of them.
    EXPECT_FALSE(admit(w, {{"c", 1}}, t0 + 4ms));
    EXPECT_FALSE(admit(w, {{"d", 1}}, t0 + 4ms));
    EXPECT_FALSE(admit(w, {{"e", 5}}, t0 + 4ms));
    EXPECT_EQ(w.count("e", t0 + 4ms), 0u);
    EXPECT_FALSE(admit(w, {{"a", 1}}, t0 + 4ms));
    // Once their hits leave the window there is room again.
    EXPECT_TRUE(admit(w, {{"e", 5}}, t0 + 10min + 3ms + 1ns));
    EXPECT_EQ(w.size(), 1u);
  }
  {
    SCOPED_TRACE("the keys of the hit itself keep their counts");
    SlidingWindow w(10min, 2, 100);
    ASSERT_TRUE(admit(w, {{"x", 5}}, t0));
    ASSERT_TRUE(admit(w, {{"y", 5}}, t0 + 1ms));
    ASSERT_TRUE(admit(w, {{"x", 5}, {"z", 5}}, t0 + 2ms));
    EXPECT_EQ(w.count("x", t0 + 2ms), 2u);
    EXPECT_EQ(w.count("y", t0 + 2ms), 0u);
  }
  {
    SCOPED_TRACE("a hit taken back makes a limited key quiet again");
    SlidingWindow w(10min, 2, 100);
    ASSERT_TRUE(admit(w, {{"p", 1}}, t0));
    ASSERT_TRUE(admit(w, {{"q", 2}}, t0 + 1ms));
    ASSERT_TRUE(admit(w, {{"q", 2}}, t0 + 1ms));
    EXPECT_FALSE(admit(w, {{"r", 1}}, t0 + 2ms));
    const std::string q = "q";
    w.takeBack({&q, 1}, t0 + 1ms);
    EXPECT_EQ(w.count("q", t0 + 2ms), 1u);
    EXPECT_TRUE(admit(w, {{"r", 1}}, t0 + 2ms));
    EXPECT_EQ(w.count("q", t0 + 2ms), 0u);
    EXPECT_EQ(w.count("p", t0 + 2ms), 1u);
  }
}

class LimiterTest : public ::testing::Test {
 protected:
  std::atomic<TimePoint::rep> ticks{TimePoint(1000s).time_since_epoch().count()};
  loginLimiter limiter{[this] { return TimePoint(TimePoint::duration(ticks.load())); }};

  void advance(TimePoint::duration d) { ticks += d.count(); }

  // A failed attempt under the key, as a wrong password leaves it.
  void fail(const std::string& key) {
    auto a = limiter.reserve({{key, std::numeric_limits<int>::max()}});
    ASSERT_TRUE(a);
    a->failed();
  }

  // Whether an attempt under the key is refused at `threshold`. One that is
  // let through is taken back at once, as a success takes it back.
  bool blocked(const std::string& key, int threshold) {
    return !limiter.reserve({{key, threshold}});
  }
};

TEST_F(LimiterTest, TenFailuresWithinTheWindowBlock) {
  EXPECT_FALSE(blocked("k", 10));
  EXPECT_EQ(limiter.size(), 0u);  // a check adds no key
  for (int i = 0; i < 9; ++i) {
    fail("k");
    advance(1s);
  }
  EXPECT_FALSE(blocked("k", 10));
  fail("k");
  EXPECT_TRUE(blocked("k", 10));
  // One threshold against the same count.
  EXPECT_FALSE(blocked("k", 30));
  EXPECT_FALSE(blocked("other", 10));
}

TEST_F(LimiterTest, WindowBoundary) {
  fail("k");
  advance(15min);
  EXPECT_TRUE(blocked("k", 1));  // exactly 15 minutes old still counts
  advance(1ns);
  EXPECT_FALSE(blocked("k", 1));
  EXPECT_EQ(limiter.size(), 0u);  // and the aged-out key is gone
}

TEST_F(LimiterTest, SweepDropsKeysWithoutRecentFailures) {
  for (int i = 0; i < 5; ++i) fail("recent" + std::to_string(i));
  advance(10min);
  for (int i = 0; i < 9996; ++i) fail("old" + std::to_string(i));
  advance(6min);  // the "recent" keys are now 16 minutes old, the "old" ones 6
  EXPECT_EQ(limiter.size(), 10001u);
  fail("new");  // 10,002 keys: sweep
  EXPECT_EQ(limiter.size(), 9997u);
  EXPECT_TRUE(blocked("new", 1));
  EXPECT_TRUE(blocked("old0", 1));
  EXPECT_FALSE(blocked("recent0", 1));
}

TEST_F(LimiterTest, KeysBeyondTheCapShedTheOldest) {
  // Clients choose user names: however many they send within the window,
  // the map stays at the cap, and the newest keys are the ones kept.
  for (std::size_t i = 0; i <= loginLimiter::kMaxKeys; ++i) {
    fail("user:" + std::to_string(i));
    if (i % 1000 == 0) advance(1ms);
  }
  EXPECT_EQ(limiter.size(), loginLimiter::kMaxKeys);
  EXPECT_TRUE(blocked("user:1", 1));
  EXPECT_TRUE(blocked("user:" + std::to_string(loginLimiter::kMaxKeys), 1));
  EXPECT_FALSE(blocked("user:0", 1));  // last: an admitted check adds a key
}

TEST_F(LimiterTest, ABlockedKeySurvivesAFloodOfNewKeys) {
  for (int i = 0; i < 10; ++i) {
    auto a = limiter.reserve({{"10.0.0.1", 10}});
    ASSERT_TRUE(a);
    a->failed();
  }
  advance(1ms);
  for (std::size_t i = 0; i <= loginLimiter::kMaxKeys; ++i) fail("user:" + std::to_string(i));
  EXPECT_EQ(limiter.size(), loginLimiter::kMaxKeys);
  EXPECT_TRUE(blocked("10.0.0.1", 10));
}

TEST_F(LimiterTest, ReservationCountsUntilReleased) {
  const std::vector<loginLimiter::Limit> limits{{"ip", 2}, {"user:x", 30}};
  {
    auto a = limiter.reserve(limits);
    ASSERT_TRUE(a);
    auto b = limiter.reserve(limits);
    ASSERT_TRUE(b);
    // Two attempts in flight fill the threshold of 2.
    EXPECT_FALSE(limiter.reserve(limits));
    b->failed();
  }
  // `a` was released (a success); `b` stays a failure under both keys.
  EXPECT_FALSE(blocked("ip", 2));
  EXPECT_TRUE(blocked("ip", 1));
  EXPECT_TRUE(blocked("user:x", 1));
  EXPECT_FALSE(blocked("user:x", 2));

  // A refused reservation counts nothing under any key.
  fail("ip");
  EXPECT_FALSE(limiter.reserve(limits));
  EXPECT_FALSE(blocked("user:x", 2));

  // Released reservations leave no key behind.
  auto c = limiter.reserve({{"solo", 1}});
  ASSERT_TRUE(c);
  c.reset();
  EXPECT_EQ(limiter.size(), 2u);
}

TEST_F(LimiterTest, ParallelAttemptsNeverPassTheThreshold) {
  constexpr int kThreads = 20;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto a = limiter.reserve({{"ip", 10}});
      if (!a) return;
      ++passed;
      std::this_thread::sleep_for(20ms);  // the password check
      a->failed();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 10);
  EXPECT_TRUE(blocked("ip", 10));
}

}  // namespace
}  // namespace velmora::server
