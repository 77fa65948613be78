#include "forms/pattern.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "forms/submit.hpp"
#include "json/writer.hpp"

namespace velmora::forms {
namespace {

// The publish check and the submission check read a pattern the same way:
// a pattern is refused at publishing exactly when it rejects nothing later.
TEST(UserPattern, PublishAndSubmissionAgree) {
  struct Case {
    std::string pattern;
    bool valid;
    std::string accepted;  // when valid
    std::string rejected;  // when valid
  };
  const Case cases[] = {
      {R"(a|b)", true, "a", "ab"},
      {R"(\p{L}{1,500})", true, "Zo\u00eb", "Zo\u00eb1"},
      {R"(\p{L}{1,1000})", true, std::string(1000, 'x'), std::string(1001, 'x')},
      {R"([^\p{Ll}\p{Mn}]{1,1000})", true, "ABC 1", "aBC"},
      {R"([a-)", false, "", ""},
      {R"(\p{L}{1,1001})", false, "", ""},               // past RE2's repeat limit
      {R"(\p{L}{1,1000}\p{L}{1,1000})", false, "", ""},  // past the memory budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const boost::json::object field{
        {"id", "f"}, {"type", "text"}, {"key", "k"}, {"label", "K"}, {"pattern", c.pattern}};
    const Definition d =
        Parse(fmt::format(R"({{"steps":[{{"id":"s","fields":[{}]}}]}})", json::encode(field)));
    bool refused = false;
    for (const Problem& p : d.Problems()) refused = refused || p.Code == "form.patternInvalid";
    EXPECT_EQ(refused, !c.valid);

    const Field& f = d.Steps[0].Fields[0];
    if (c.valid) {
      EXPECT_EQ(check(f, boost::json::value(c.accepted), false).Code, "");
      EXPECT_EQ(check(f, boost::json::value(c.rejected), false).Code, "pattern");
    } else {
      EXPECT_EQ(check(f, boost::json::value("anything at all"), false).Code, "");
    }
  }
}

TEST(PatternCache, KeepsTheRecentlyUsedWithinItsBytes) {
  const std::string p[] = {"p1-[0-9]+", "p2-[0-9]+", "p3-[0-9]+", "p4-[0-9]+"};
  std::size_t each[4];
  for (int i = 0; i < 4; ++i) {
    RE2 re("^(?:" + p[i] + ")$");
    each[i] = PatternCache::estimate(p[i], re);
  }
  PatternCache cache(each[0] + each[1] + each[2]);

  const auto first = cache.get(p[0]);
  EXPECT_EQ(cache.get(p[0]), first);  // compiled once
  cache.get(p[1]);
  cache.get(p[2]);
  cache.get(p[0]);  // now the most recently used
  cache.get(p[3]);  // makes room by dropping p2, the least recently used
  EXPECT_TRUE(cache.holds(p[0]));
  EXPECT_FALSE(cache.holds(p[1]));
  EXPECT_TRUE(cache.holds(p[2]));
  EXPECT_TRUE(cache.holds(p[3]));
  EXPECT_EQ(cache.bytes(), each[0] + each[2] + each[3]);

  // An expression larger than the whole cache still works; it is not kept,
  // and nothing is dropped for it.
  PatternCache tiny(1024);
  const auto re = tiny.get("[0-9]{3}");
  ASSERT_TRUE(re->ok());
  EXPECT_TRUE(RE2::FullMatch("123", *re));
  EXPECT_FALSE(tiny.holds("[0-9]{3}"));
  EXPECT_EQ(tiny.bytes(), 0u);
}

// Many more distinct patterns than fit, from several threads at once: every
// expression handed out is its own pattern's, and the cache stays in bounds.
TEST(PatternCache, SharedAcrossThreadsWhileEvicting) {
  RE2 one("^(?:p0-[0-9]+)$");
  const std::size_t budget = 5 * PatternCache::estimate("p0-[0-9]+", one);
  PatternCache cache(budget);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &cache, &wrong] {
      for (int i = 0; i < 300; ++i) {
        const int n = (i * 7 + t * 13) % 50;
        const auto re = cache.get(fmt::format("p{}-[0-9]+", n));
        if (!RE2::FullMatch(fmt::format("p{}-42", n), *re)) ++wrong;
        if (RE2::FullMatch(fmt::format("p{}-42", n + 1), *re)) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.bytes(), budget);
}

}  // namespace
}  // namespace velmora::forms
