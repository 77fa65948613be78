#include "workflows/errors.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "apierr/error.hpp"
#include "json/writer.hpp"

namespace velmora::workflows {
namespace {

std::exception_ptr plain(const char* text) {
  return std::make_exception_ptr(std::runtime_error(text));
}

TEST(RetryMarks, Table) {
  const std::exception_ptr base = plain("boom");
  struct Case {
    const char* name;
    std::exception_ptr err;
    bool permanent;
    bool retryable;
  };
  const Case cases[] = {
      {"unmarked", base, false, false},
      {"retryable", Retryable(base), false, true},
      {"permanent", Permanent(base), true, false},
      {"permanent around retryable", Permanent(Retryable(base)), true, false},
      {"retryable around permanent", Retryable(Permanent(base)), true, false},
      {"retryable inside a wrapper",
       std::make_exception_ptr(apierr::wrap("send: ", Retryable(base))), false, true},
      {"no error", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPermanent(c.err), c.permanent);
    EXPECT_EQ(IsRetryable(c.err), c.retryable);
  }
}

TEST(RetryMarks, KeepTextAndCode) {
  EXPECT_EQ(Retryable(nullptr), nullptr);
  EXPECT_EQ(Permanent(nullptr), nullptr);

  const auto coded =
      std::make_exception_ptr(NewError("flowNode.x", "node “A”: bad", {"node", "A"}));
  const auto marked = Permanent(Retryable(coded));
  EXPECT_EQ(apierr::textOf(marked), "node “A”: bad");
  const auto found = apierr::As(marked);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code, "flowNode.x");
  EXPECT_EQ(found->Msg, "node “A”: bad");
  ASSERT_TRUE(found->Params);
  EXPECT_EQ(json::encode(*found->Params), R"({"node":"A"})");
}

TEST(NewError, Pairs) {
  struct Case {
    const char* name;
    Error err;
    const char* wantParams;  // nullptr: no params
  };
  const Case cases[] = {
      {"none", NewError("c", "m"), nullptr},
      {"one pair", NewError("c", "m", {"id", "x"}), R"({"id":"x"})"},
      {"odd last element ignored", NewError("c", "m", {"id", "x", "lone"}), R"({"id":"x"})"},
      {"name that is no text skipped", NewError("c", "m", {1, "x", "max", 10}), R"({"max":10})"},
      {"only a lone value", NewError("c", "m", {"lone"}), nullptr},
      {"several kinds", NewError("c", "m", {"a", true, "b", 2.5, "c", std::string("s")}),
       R"({"a":true,"b":2.5,"c":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.ErrorCode(), "c");
    EXPECT_STREQ(c.err.what(), "m");
    if (c.wantParams) {
      ASSERT_TRUE(c.err.ErrorParams());
      EXPECT_EQ(json::encode(*c.err.ErrorParams()), c.wantParams);
    } else {
      EXPECT_FALSE(c.err.ErrorParams());
    }
  }
}

}  // namespace
}  // namespace velmora::workflows
