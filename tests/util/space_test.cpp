#include "util/space.hpp"

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

// Plain ASCII ends take a shortcut; every other end is decoded.
TEST(Space, TrimSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {"word and word", "word and word"},
      {" \t\r\n", ""},
      {"\tx ", "x"},
      {"x\n", "x"},
      {"\u00a0x\u3000", "x"},
      {"x\u2009", "x"},
      {"\u00e9", "\u00e9"},
      {"a\u00e9", "a\u00e9"},
      // A stray continuation byte or a cut character is no space.
      {" \x80 ", "\x80"},
      {"x \xe2\x80", "x \xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace velmora::util
