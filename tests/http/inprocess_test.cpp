/*
 * Checks a streamed answer whose writer throws after its first bytes: the status and text already
 * written stay, the answer is marked closed, and one log line gives the cause.
 */
#include "http/inprocess.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

namespace velmora::http {
namespace {

TEST(DispatchInProcess, StreamThatFailsIsCutShortAndLogged) {
  util::LogCapture log;
  Call c;
  c.target = "/api/v1/forms/7/submissions.csv?from=1";
  const Recorded r = dispatchInProcess(
      [](Response& res, Request&) {
        res.stream([](BodyWriter& w) {
          w.write("a,b\n");
          throw std::runtime_error("database is locked");
        });
      },
      c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a,b\n");
  EXPECT_TRUE(r.closed);
  // The logged path comes without its query, `?from=1`.
  EXPECT_EQ(
      log.lines(),
      std::vector<std::string>{
          "http: answer to GET /api/v1/forms/7/submissions.csv cut short: database is locked"});
}

}  // namespace
}  // namespace velmora::http
