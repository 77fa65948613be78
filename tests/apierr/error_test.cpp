/*
 * Checks how a chain of nested exceptions becomes a JSON error body and which link supplies the
 * code. The errors are packed into exception pointers and nested by wrap, join or Wrapped, then
 * read back through As or rendered through Body. The body takes its message from the outermost
 * exception, while code and params come from the error that As finds inside.
 */
#include "apierr/error.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace velmora::apierr {
namespace {

// An error of another area that offers a code through `coded`.
class EngineError : public std::exception, public coded {
 public:
  EngineError(std::string code, std::string msg, ParamMap params)
      : code_(std::move(code)), msg_(std::move(msg)), params_(std::move(params)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  std::string ErrorCode() const override { return code_; }
  std::optional<ParamMap> ErrorParams() const override { return params_; }

 private:
  std::string code_, msg_;
  ParamMap params_;
};

// Bodies compare as objects, whatever their member order.
boost::json::value bodyOf(const std::exception& e) { return Body(e); }
boost::json::value js(std::string_view s) { return boost::json::parse(s); }

TEST(Body, Chains) {
  const Error notFound("common.notFound", "not found");
  EXPECT_EQ(bodyOf(notFound), js(R"({"code":"common.notFound","error":"not found"})"));

  auto wrapped = wrap("loading form: ", std::make_exception_ptr(notFound));
  EXPECT_EQ(bodyOf(wrapped), js(R"({"code":"common.notFound","error":"loading form: not found"})"));

  EXPECT_EQ(bodyOf(std::runtime_error("disk full")), js(R"({"error":"disk full"})"));
  // An empty params map leaves no "params" member, just as if none were given. An empty code is
  // different: the next case still writes "code", so being a coded error decides, not the text of
  // the code.
  EXPECT_EQ(bodyOf(Error("x.y", "m", ParamMap{})), js(R"({"code":"x.y","error":"m"})"));
  EXPECT_EQ(bodyOf(Error("", "m")), js(R"({"code":"","error":"m"})"));
  EXPECT_EQ(bodyOf(Error("x.y", "m", ParamMap{{"max", 10}})),
            js(R"({"code":"x.y","error":"m","params":{"max":10}})"));

  // make_exception_ptr copies the engine error, so the same object can serve again below in the
  // Wrapped with two causes.
  EngineError engine("workflow.bad", "node failed", ParamMap{{"node", "n1"}});
  auto outer = wrap("run: ", std::make_exception_ptr(engine));
  auto found = As(outer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code, "workflow.bad");
  EXPECT_EQ(found->Msg, "node failed");
  EXPECT_EQ(bodyOf(outer),
            js(R"({"code":"workflow.bad","error":"run: node failed","params":{"node":"n1"}})"));

  // A core Error anywhere wins over a coded error of another area, even an outer one.
  Wrapped both("both", {std::make_exception_ptr(engine), std::make_exception_ptr(notFound)});
  EXPECT_EQ(As(both)->Code, "common.notFound");

  // Several causes are searched depth first in order.
  auto deep =
      join({std::make_exception_ptr(std::runtime_error("plain")),
            std::make_exception_ptr(wrap("a: ", std::make_exception_ptr(Error("first.one", "1")))),
            std::make_exception_ptr(Error("second.one", "2"))});
  EXPECT_EQ(As(deep)->Code, "first.one");
  EXPECT_FALSE(As(std::runtime_error("x")));
}

}  // namespace
}  // namespace velmora::apierr
