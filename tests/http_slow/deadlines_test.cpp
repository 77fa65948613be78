// Transport deadlines, measured with wide margins: the header deadline with
// its real value, the others shortened through the options.
#include <chrono>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/test_client.hpp"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawClient;

// Port 0 lets the system pick a free one, so tests must ask the returned server for its port. POST
// echoes the body and thus waits for all of it; other methods answer at once.
std::unique_ptr<Server> startServer(ServerOptions options = {}) {
  auto s = std::make_unique<Server>(
      "127.0.0.1:0",
      [](Response& res, Request& req) {
        if (req.method() == "POST") {
          try {
            res.write(req.readAll());
          } catch (const BodyReadError& e) {
            res.write(e.what());
            // Rethrown so that the server sees the failure; the slow body test expects a 500 even
            // though text was already written.
            throw;
          }
          return;
        }
        res.write("ok");
      },
      options);
  s->start();
  return s;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Deadlines, HeaderTrickleIsCutAfterTenSeconds) {
  auto server = startServer();
  // The 60 second socket timeout lies above the upper bound checked below, so the client does not
  // give up first.
  RawClient c(server->port(), 60);
  const auto start = Clock::now();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
  // One more header line every second: the header never completes.
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    std::this_thread::sleep_for(1s);
    closed = !c.send("X-Slow: " + std::to_string(i) + "\r\n");
    if (!closed) {
      char b;
      // Zero means end of stream. With nothing to read the call returns -1 at once, so the trickle
      // goes on.
      closed = ::recv(c.fd(), &b, 1, MSG_DONTWAIT) == 0;
    }
  }
  EXPECT_TRUE(closed || c.closedByPeer());
  const double took = secondsSince(start);
  EXPECT_GT(took, 8.0);
  EXPECT_LT(took, 30.0);
}

TEST(Deadlines, IdleKeptAliveConnectionIsClosed) {
  ServerOptions options;
  options.idleTimeout = 2s;
  auto server = startServer(options);
  RawClient c(server->port(), 60);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.read());
  // Timing starts once the response is fully read, so the lower bound shows that the connection
  // was kept open afterwards.
  const auto start = Clock::now();
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_GT(secondsSince(start), 1.0);
  EXPECT_LT(secondsSince(start), 20.0);
}

TEST(Deadlines, SlowBodyFailsTheReadAtTheRequestDeadline) {
  ServerOptions options;
  options.readTimeout = 2s;
  auto server = startServer(options);
  RawClient c(server->port(), 60);
  const auto start = Clock::now();
  // Only 7 of the 100 announced bytes are sent, so readAll waits for the other 93 until the 2
  // second deadline.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial"));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);  // the handler let the read error escape
  // The rest of the body could still arrive and be taken for a new request, so the connection
  // cannot be reused.
  EXPECT_EQ(r->headers.at("connection"), "close");
  EXPECT_GT(secondsSince(start), 1.0);
  EXPECT_LT(secondsSince(start), 20.0);
}

}  // namespace
}  // namespace velmora::http
