#include "workflows/context.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::workflows {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellationReachesChildrenNotDetachedCopies) {
  CancelContext parent{Context{}};
  const Context withValue = parent.context().withValue(std::make_shared<const int>(7));
  CancelContext child(withValue);
  const Context detached = child.context().withoutCancel();
  EXPECT_EQ(child.context().end(), ContextEnd::none);

  parent.cancel();
  EXPECT_EQ(parent.context().end(), ContextEnd::cancelled);
  EXPECT_EQ(withValue.end(), ContextEnd::cancelled);
  EXPECT_EQ(child.context().end(), ContextEnd::cancelled);
  EXPECT_FALSE(detached.done());
  ASSERT_NE(detached.value<int>(), nullptr);
  EXPECT_EQ(*detached.value<int>(), 7);
  EXPECT_EQ(detached.value<long>(), nullptr);

  // A child of an ended context has ended from the start.
  CancelContext late(parent.context());
  EXPECT_EQ(late.context().end(), ContextEnd::cancelled);
  EXPECT_FALSE(Context{}.done());
}

TEST(Context, TheWatchOutlivesTheDeadlineItWaitsFor) {
  // The watch waits for the earliest deadline; that entry goes away, and a
  // new earlier one wakes the watch, which must not look at the old one.
  for (int i = 0; i < 3; ++i) {
    CancelContext far(Context{}, Clock::now() + 1h);
    std::optional<AfterDone> waiting(far.context().afterDone([] {}));
    std::this_thread::sleep_for(20ms);
    waiting.reset();
    CancelContext near(Context{}, Clock::now() + 30min);
    const AfterDone wake = near.context().afterDone([] {});
    std::this_thread::sleep_for(20ms);
  }
  std::atomic<bool> fired = false;
  CancelContext soon(Context{}, Clock::now() + 10ms);
  const AfterDone done = soon.context().afterDone([&] { fired = true; });
  EXPECT_TRUE(soon.context().waitUntil(Clock::now() + 10s));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fired);
}

TEST(Context, DeadlinesComeFromTheEarliestAncestor) {
  CancelContext outer(Context{}, Clock::now() + 30ms);
  CancelContext inner(outer.context(), Clock::now() + 1h);
  ASSERT_TRUE(inner.context().deadline());
  EXPECT_EQ(*inner.context().deadline(), *outer.context().deadline());

  // Waiting ends at the deadline, not at the later time asked for.
  EXPECT_TRUE(inner.context().waitUntil(Clock::now() + 1h));
  EXPECT_EQ(inner.context().end(), ContextEnd::deadlineExceeded);
  EXPECT_EQ(outer.context().end(), ContextEnd::deadlineExceeded);

  // A wait that ends first reports a running context.
  CancelContext roomy(Context{}, Clock::now() + 1h);
  EXPECT_FALSE(roomy.context().waitUntil(Clock::now() + 1ms));
  // Cancelling after the deadline passed still reports the deadline.
  CancelContext passed(Context{}, Clock::now() - 1ms);
  passed.cancel();
  EXPECT_EQ(passed.context().end(), ContextEnd::deadlineExceeded);
}

TEST(Context, AfterDoneFiresOnceFromAnotherThread) {
  {
    SCOPED_TRACE("the deadline watch");
    CancelContext c(Context{}, Clock::now() + 20ms);
    std::atomic<int> calls = 0;
    std::atomic<bool> sameThread = true;
    const auto self = std::this_thread::get_id();
    AfterDone hook = c.context().afterDone([&] {
      ++calls;
      sameThread = std::this_thread::get_id() == self;
    });
    // Nobody looks at the context here: the watch must end it.
    for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(sameThread);
    c.cancel();
    EXPECT_EQ(calls, 1);
  }
  {
    SCOPED_TRACE("a canceller, a stopped hook, an ended context");
    CancelContext c{Context{}};
    std::atomic<int> kept = 0;
    std::atomic<int> stopped = 0;
    AfterDone keep = c.context().afterDone([&] { ++kept; });
    AfterDone stop = c.context().afterDone([&] { ++stopped; });
    stop.stop();
    std::thread([&] { c.cancel(); }).join();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(stopped, 0);
    int now = 0;
    AfterDone late = c.context().afterDone([&] { ++now; });
    EXPECT_EQ(now, 1);
  }
}

}  // namespace
}  // namespace velmora::workflows
