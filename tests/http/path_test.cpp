// The two percent-decodings side by side: the router's keeps a segment with a
// broken escape whole, the front's decodes around it.
#include "http/path.hpp"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

TEST(PercentDecoding, Table) {
  struct Case {
    std::string_view in;
    std::string_view wantSegment;
    std::string_view wantPath;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a%2Fb", "a/b", "a/b"},
      {"%41%6a", "Aj", "Aj"},
      {"a+b%20c", "a+b c", "a+b c"},
      {"%00", "\0"sv, "\0"sv},
      {"%C3%A9", "\u00e9", "\u00e9"},
      {"%", "%", "%"},
      {"%4", "%4", "%4"},
      {"100%", "100%", "100%"},
      {"%zz%41", "%zz%41", "%zzA"},
      {"%41%", "%41%", "A%"},
      {"%%41", "%%41", "%A"},
      {"%2%41", "%2%41", "%2A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescapeSegment(c.in), c.wantSegment);
    EXPECT_EQ(decodedPath(c.in), c.wantPath);
  }
}

}  // namespace
}  // namespace velmora::http
