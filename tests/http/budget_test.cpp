#include "http/budget.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/ahead_buffer.hpp"

namespace velmora::http {
namespace {

// Waits are granted as room is given back, oldest first, but a small one
// does not wait behind a large one that does not fit yet; a cancelled wait
// is never granted.
TEST(ReadAheadBudget, WaitsGetRoomAsItIsGivenBack) {
  ReadAheadBudget budget(100);
  EXPECT_EQ(budget.share(500), 100u);
  EXPECT_EQ(budget.share(30), 30u);

  std::vector<std::string> granted;
  const auto wait = [&](const char* name) { return [&granted, name] { granted.push_back(name); }; };
  int a, b, c, d;
  ASSERT_TRUE(budget.take(&a, 70, wait("a")));
  EXPECT_FALSE(budget.take(&b, 60, wait("b")));
  EXPECT_FALSE(budget.take(&c, 50, wait("c")));
  EXPECT_FALSE(budget.take(&d, 40, wait("d")));
  EXPECT_TRUE(budget.cancel(&d));
  EXPECT_FALSE(budget.cancel(&d));
  EXPECT_TRUE(granted.empty());

  budget.give(70);  // b (60) fits, c (50) not beside it
  EXPECT_EQ(granted, (std::vector<std::string>{"b"}));
  EXPECT_EQ(budget.used(), 60u);
  budget.give(60);
  EXPECT_EQ(granted, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(budget.used(), 50u);

  // A small body takes free room even while a large one waits for more.
  int e, f;
  EXPECT_FALSE(budget.take(&e, 100, wait("e")));
  EXPECT_TRUE(budget.take(&f, 20, wait("f")));
  budget.give(70);
  EXPECT_EQ(granted, (std::vector<std::string>{"b", "c", "e"}));
  EXPECT_EQ(budget.used(), 100u);
}

// A body's room holds every byte it was made for, whichever side of the
// allocator's limit it lies on, and a room made anew drops the one before,
// giving it back the way it was taken (the sanitizer build sees a wrong way
// or a room left behind).
TEST(AheadBuffer, RoomOnBothSidesOfTheAllocatorsLimit) {
  constexpr std::size_t limit = AheadBuffer::kHeapLimit;
  const struct {
    std::size_t bytes;
    bool mapped;
  } cases[] = {{1, false}, {limit, false}, {limit + 1, true}, {1024 * 1024, true}, {7, false}};
  AheadBuffer b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    b.reserve(c.bytes);
    EXPECT_EQ(b.mapped(), c.mapped);
    ASSERT_EQ(b.capacity(), c.bytes);
    ASSERT_EQ(b.room(), c.bytes);
    const std::string bytes(c.bytes, 'x');
    std::memcpy(b.end(), bytes.data(), bytes.size());
    b.grow(bytes.size());
    EXPECT_EQ(b.room(), 0u);
    EXPECT_EQ(std::string(b.data(), b.size()), bytes);
  }
  b.reset();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.data(), nullptr);
  b.reset();
  b.reserve(0);
  EXPECT_EQ(b.data(), nullptr);
}

}  // namespace
}  // namespace velmora::http
