// Scripts that never end on their own: the run's time limit interrupts them
// once it passes. Deadlines of a fraction of a second.
#include <gtest/gtest.h>

#include "workflows/custom.hpp"
#include "workflows/script.hpp"
#include "workflows/workflows_testing.hpp"

namespace velmora::workflows {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const scriptEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::ScriptEnvironment);

TEST(ScriptDeadline, EndsARunawayScript) {
  struct Case {
    const char* code;
  };
  const Case cases[] = {
      {"for (;;) {}"},
      {"for (;;) { try { for (;;) {} } finally { continue } }"},
      {"const f = () => f; for (;;) f()"},
      {"Promise.resolve().then(function again() { Promise.resolve().then(again) }); return msg"},
  };
  const Engine e = New({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string graph = R"({"nodes":[{"id":"f","type":"function","config":{"code":")" +
                              std::string(c.code) + R"("}}]})";
    const Result r = testing::runGraph(e, graph, "f", "{}", {.Timeout = 300ms}).result;
    ASSERT_EQ(r.Trace.size(), 1u);
    EXPECT_EQ(r.Trace[0].Error, "cancelled");
    EXPECT_EQ(r.Error, "time limit exceeded (300ms)");
    EXPECT_TRUE(r.Failures.empty());
    // Ended by the deadline, not by anything much later; how promptly is a
    // matter of speed, which a loaded machine cannot show.
    EXPECT_LT(r.Duration, 5s);
  }
}

TEST(ScriptDeadline, EndsARunawayCustomNodeTest) {
  const CustomDef d{.Key = "loop", .Name = "Loop", .Inputs = 1, .Code = "for (;;) {}"};
  const CustomTest t = New({}).TestCustom({}, d, std::nullopt, std::nullopt, {.Timeout = 300ms});
  EXPECT_EQ(t.Status, "error");
  EXPECT_EQ(t.Error, "time limit exceeded (300ms)");
  EXPECT_TRUE(t.Outputs.empty());
}

}  // namespace
}  // namespace velmora::workflows
