// Query parameters of a request as handlers read them.
#include "http/request.hpp"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

TEST(QueryValue, Table) {
  struct Case {
    const char* target;
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"/x?from=2026-01-01&to=2026-01-31", "to", "2026-01-31"},
      {"/x?s=a&s=b", "s", "a"},  // the first of several
      {"/x?s=", "s", ""},
      {"/x?s", "s", ""},
      {"/x", "s", ""},
      {"/x?S=1", "s", ""},  // names keep their case
      {"/x?us=news+letter%2Fspring", "us", "news letter/spring"},
      {"/x?%73=decoded+name", "s", "decoded name"},
      {"/x?s=%zz&s=good", "s", "good"},  // a malformed escape spoils only its pair
      {"/x?s=%E2%9C%93", "s", "\u2713"},
      {"/x?a=1&&s=2", "s", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    r.setTarget(c.target);
    EXPECT_EQ(r.queryValue(c.name), c.want);
  }
}

}  // namespace
}  // namespace velmora::http
