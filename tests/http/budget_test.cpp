#include "http/budget.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::http
