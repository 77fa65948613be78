#include "http/server.hpp"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/respond.hpp"
#include "http/router.hpp"
#include "http/test_client.hpp"
#include "unpack.hpp"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void waitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

// A text of several MiB whose bytes show their place, kept apart from the
// answers that send it.
std::string keptText() {
  std::string out;
  for (int i = 0; out.size() < (6 << 20); ++i) out += "\"" + std::to_string(i) + "\",";
  return out;
}

// Every exchange runs twice: with each handler in place as its request
// arrives, and with the handlers deferred behind the lane's network events
// while /hello stays quick, so that both ways of running a handler give the
// same answers and limits.
class ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    mux.handle("GET /hello", [](Response& res, Request& req) {
      res.headers().set("Content-Type", "text/plain");
      res.write("hello " + req.remoteIP());
    });
    mux.handle("GET /block", [this](Response& res, Request&) {
      gate.wait();
      res.write("unblocked");
    });
    mux.handle("POST /echo", [](Response& res, Request& req) { res.write(req.readAll()); });
    mux.handle("POST /json", [](Response& res, Request& req) {
      boost::json::value v;
      decode(res, req, v);
      writeJSON(res, 200, v);
    });
    mux.handle("GET /stream", [](Response& res, Request&) {
      res.stream([](BodyWriter& w) {
        for (int i = 0; i < 3; ++i) w.write("part" + std::to_string(i) + ";");
      });
    });
    mux.handle("GET /fail", [](Response&, Request&) -> void {
      throw HttpError(409, "test.conflict", "it clashes");
    });
    mux.handle("GET /list", [](Response& res, Request&) {
      boost::json::array list;
      for (int i = 0; i < 3000; ++i) list.push_back({{"id", i}, {"date", "2027-03-14"}});
      writeJSON(res, 200, list);
    });
    mux.handle("GET /kept", [](Response& res, Request&) {
      // Once the handler returns, only the answer holds the kept text.
      res.headers().set("Content-Type", "application/json");
      res.write("[");
      res.writeShared(std::make_shared<const std::string>(keptText()));
      res.write("0]\n");
    });
    mux.handle("/", [](Response& res, Request&) { res.setStatus(404); });
  }

  void startServer(ServerOptions options = {}) {
    if (GetParam()) {
      options.quick = [](std::string_view, std::string_view target) { return target == "/hello"; };
    }
    server = std::make_unique<Server>(
        "127.0.0.1:0", [this](Response& res, Request& req) { mux.dispatch(res, req); }, options);
    server->start();
  }

  void TearDown() override {
    gate.open();
    server.reset();
  }

  Router mux;
  Gate gate;
  std::unique_ptr<Server> server;
};

TEST_P(ServerTest, KeepAliveAndPipelining) {
  startServer();
  RawClient c(server->port());
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello 127.0.0.1");
  EXPECT_FALSE(r->headers.count("connection"));
  EXPECT_TRUE(r->headers.count("date"));
  // Two requests in one write, answered in order on the same connection.
  ASSERT_TRUE(
      c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello 127.0.0.1");
  r = c.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["content-length"], "15");
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_P(ServerTest, HeaderLimit) {
  startServer();
  {
    RawClient c(server->port());
    ASSERT_TRUE(
        c.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    RawClient c(server->port());
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_P(ServerTest, MalformedRequestIsRefused) {
  startServer();
  for (const std::string req : {"NOT HTTP\r\n\r\n", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(req);
    RawClient c(server->port());
    ASSERT_TRUE(c.send(req));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closedByPeer());
  }
}

// Requests that two readers of the stream could frame differently, or that
// name no single valid host, are refused and the connection closed, so no
// smuggled request behind them is ever served.
TEST_P(ServerTest, AmbiguousFramingAndHostAreRefused) {
  startServer();
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int want;
  };
  const Case cases[] = {
      {"gzip coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"identity coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       400},
      {"chunked not last",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"unknown coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"gzip with a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"length then chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two differing lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"host with path and user", "GET /hello HTTP/1.1\r\nHost: a/b@c\r\n\r\n", 400},
      {"bare LF header", "GET /hello HTTP/1.1\nHost: x\n\n", 400},
      {"header ending CR LF LF", "GET /hello HTTP/1.1\r\nHost: x\r\n\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient conn(server->port(), 5);
    ASSERT_TRUE(conn.send(c.request + smuggled));
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST_P(ServerTest, ChunkedBodiesAreReadStrictly) {
  startServer();
  {
    SCOPED_TRACE("HTTP/1.0 with a transfer coding is served, then closed");
    RawClient c(server->port(), 5);
    ASSERT_TRUE(
        c.send("POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: "
               "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(c.closedByPeer());
  }
  const std::string bodies[] = {"2\nok\r\n0\r\n\r\n",
                                "2\r\nok\r\n0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE("bad framing fails the body read at once: " + body.substr(0, 12));
    RawClient c(server->port(), 5);
    ASSERT_TRUE(c.send(
        "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: "
        "chunked\r\n\r\n" +
        body));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_P(ServerTest, AnswerIsNotHeldBackByAnUnsentBody) {
  startServer();
  {
    SCOPED_TRACE("a declared body that never comes, on a handler that does not read it");
    RawClient c(server->port(), 5);
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    SCOPED_TRACE("the largest length there is, with a short JSON body");
    RawClient c(server->port(), 5);
    ASSERT_TRUE(
        c.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: 18446744073709551615\r\n\r\n{}"));
    const auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{}\n");
    EXPECT_EQ(r->headers.at("connection"), "close");
  }
}

TEST_P(ServerTest, HandlersBeyondTheBoundAreRefusedAsBusy) {
  ServerOptions options;
  options.workers = 1;
  startServer(options);
  RawClient blocked(server->port());
  ASSERT_TRUE(blocked.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.waitEntered();
  RawClient other(server->port());
  ASSERT_TRUE(other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_NE(r->body.find("\"code\":\"common.busy\""), std::string::npos) << r->body;
  gate.open();
  ASSERT_TRUE(blocked.read());
}

TEST_P(ServerTest, BlockedHandlerDoesNotDelayOthers) {
  ServerOptions options;
  options.threads = 1;  // the blocked handler holds the only initial thread
  startServer(options);
  RawClient blocked(server->port());
  ASSERT_TRUE(blocked.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.waitEntered();
  RawClient other(server->port());
  ASSERT_TRUE(other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  gate.open();
  const auto b = blocked.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "unblocked");
}

TEST_P(ServerTest, BodiesChunkedAndWithContinue) {
  startServer();
  RawClient c(server->port());
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");
  // The client waits for "100 Continue" before it sends the body.
  ASSERT_TRUE(c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 100);
  ASSERT_TRUE(c.send("data"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data");
  // A streamed answer is sent in chunks.
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(r->body, "part0;part1;part2;");
}

TEST_P(ServerTest, JSONBodyLimitOnTheWire) {
  startServer();
  {
    SCOPED_TRACE("value incomplete at the limit");
    RawClient c(server->port());
    const std::string body = "[\"" + std::string(kMaxJSONBody, 'x') + "\"]";
    c.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    SCOPED_TRACE("2 MiB whose first value ends early");
    RawClient c(server->port());
    const std::string body = "{\"a\":1}" + std::string(2 << 20, ' ');
    c.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"a\":1}\n");
  }
  {
    SCOPED_TRACE("a small unread rest is drained and the connection kept");
    RawClient c(server->port());
    const std::string body = "{\"a\":2}" + std::string(1000, ' ');
    ASSERT_TRUE(c.send(
        "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body +
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"a\":2}\n");
    EXPECT_FALSE(r->headers.count("connection"));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello 127.0.0.1");
  }
}

TEST_P(ServerTest, GracefulStopWaitsForRunningRequest) {
  startServer();
  RawClient idle(server->port());  // connected, never sends: closed at once
  RawClient running(server->port());
  ASSERT_TRUE(running.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.waitEntered();
  auto stopped = std::async(std::launch::async, [&] { return server->shutdown(30s); });
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  gate.open();
  auto r = running.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "unblocked");
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(stopped.get());
  // The listener is gone.
  EXPECT_THROW(RawClient(server->port()), std::runtime_error);
}

TEST_P(ServerTest, GracefulStopClosesConnectionsStillSendingAHeader) {
  startServer();
  // Neither has reached a handler: one stopped in the middle of its first
  // header, the other in the middle of the header of its second request.
  RawClient first(server->port());
  ASSERT_TRUE(first.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  RawClient second(server->port());
  ASSERT_TRUE(second.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(second.read());
  ASSERT_TRUE(second.send("GET /hello HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(first.closedByPeer());
  EXPECT_TRUE(second.closedByPeer());
}

TEST_P(ServerTest, GracefulStopReportsADeadlinePassed) {
  startServer();
  RawClient running(server->port());
  ASSERT_TRUE(running.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.waitEntered();
  EXPECT_FALSE(server->shutdown(50ms));
  gate.open();  // the destructor then waits for the handler and joins
  auto r = running.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "unblocked");
}

TEST_P(ServerTest, HandlerErrorsAndBodiesReachTheClient) {
  startServer();
  RawClient c(server->port());
  // An error thrown by the handler is the answer, and the connection stays.
  ASSERT_TRUE(c.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_NE(r->body.find("\"code\":\"test.conflict\""), std::string::npos) << r->body;
  // An answer larger than the socket takes at once is finished later.
  const std::string big(4 << 20, 'b');
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(big.size()) + "\r\n\r\n" + big));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(r->body == big);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello 127.0.0.1");
}

// A large answer leaves compressed in the coding the client prefers, framed
// by its compressed length, and plain for a client that accepts no coding;
// a HEAD tells the same length and coding as the GET.
TEST_P(ServerTest, LargeAnswersLeaveCompressedWhenAccepted) {
  startServer();
  RawClient c(server->port());
  ASSERT_TRUE(c.send("GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto plain = c.read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->headers.count("content-encoding"));
  EXPECT_EQ(plain->headers["vary"], "Accept-Encoding");
  ASSERT_GT(plain->body.size(), 50000u);
  EXPECT_EQ(plain->body.back(), '\n');

  for (const auto& [accept, coding] :
       {std::pair{"gzip, deflate, br", "br"}, std::pair{"gzip;q=1.0, br;q=0", "gzip"}}) {
    SCOPED_TRACE(accept);
    ASSERT_TRUE(c.send(std::string("GET /list HTTP/1.1\r\nHost: x\r\nAccept-Encoding: ") + accept +
                       "\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["content-encoding"], coding);
    EXPECT_EQ(r->headers["vary"], "Accept-Encoding");
    EXPECT_EQ(r->headers["content-length"], std::to_string(r->body.size()));
    EXPECT_LT(r->body.size(), plain->body.size() / 4);
    const std::string body =
        std::string_view(coding) == "br" ? testing::unbrotli(r->body) : testing::gunzip(r->body);
    EXPECT_TRUE(body == plain->body);

    ASSERT_TRUE(c.send(std::string("HEAD /list HTTP/1.1\r\nHost: x\r\nAccept-Encoding: ") + accept +
                       "\r\n\r\n"));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers["content-encoding"], coding);
    EXPECT_EQ(head->headers["content-length"], r->headers["content-length"]);
  }
  // A small answer is not touched, whatever the client accepts.
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br, gzip\r\n\r\n"));
  auto small = c.read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "hello 127.0.0.1");
  EXPECT_FALSE(small->headers.count("content-encoding"));
  EXPECT_FALSE(small->headers.count("vary"));
}

// A body with a shared part larger than the socket takes at once leaves
// whole and in order, plain or coded; a HEAD tells its length only, and the
// connection goes on after both.
TEST_P(ServerTest, AnswersWithSharedPartsLeaveWhole) {
  startServer();
  const std::string want = "[" + keptText() + "0]\n";
  RawClient c(server->port());
  ASSERT_TRUE(
      c.send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\nHEAD /kept HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /kept HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"
             "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["content-length"], std::to_string(want.size()));
  EXPECT_TRUE(r->body == want) << "got " << r->body.size() << " bytes";
  r = c.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["content-length"], std::to_string(want.size()));
  EXPECT_TRUE(r->body.empty());
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["content-encoding"], "gzip");
  EXPECT_TRUE(testing::gunzip(r->body) == want);
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello 127.0.0.1");
}

// Bodies read ahead share one budget: a body that finds it spent waits
// unread until room is given back, and one larger than the whole budget still
// gets through, its handler reading what did not fit.
TEST_P(ServerTest, ReadAheadWaitsForRoomInTheBudget) {
  std::mutex mu;
  std::vector<std::string> order;
  mux.handle("POST /take", [&](Response& res, Request& req) {
    // Noted as the handler starts: a body this size is read ahead before its
    // handler runs, and the first one's room comes back only as its handler
    // reads it, so after that the two handlers may finish in either order.
    {
      std::lock_guard lock(mu);
      order.emplace_back(req.headers().get("X-Name"));
    }
    res.write(std::to_string(req.readAll().size()));
  });
  ServerOptions options;
  options.readAheadBudget = 600 * 1024;
  startServer(options);
  const auto post = [](std::string_view name, std::size_t length) {
    return "POST /take HTTP/1.1\r\nHost: x\r\nX-Name: " + std::string(name) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  RawClient first(server->port(), 10);
  ASSERT_TRUE(first.send(post("first", 500 * 1024) + std::string(500 * 1024 - 1, 'a')));
  std::this_thread::sleep_for(100ms);
  RawClient second(server->port(), 10);
  ASSERT_TRUE(second.send(post("second", 200 * 1024) + std::string(200 * 1024, 'b')));
  // Had the second body been read, its handler would have run by now.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(first.send("a"));
  for (RawClient* c : {&first, &second}) {
    const auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  }
  RawClient big(server->port(), 10);
  ASSERT_TRUE(big.send(post("big", 1024 * 1024) + std::string(1024 * 1024, 'c')));
  const auto r = big.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(1024 * 1024));
}

// A client that leaves before its body is complete is let go at once, both
// while its body is read ahead and while it waits for room: no handler runs
// to find out that nobody waits for an answer, and the room comes back, so a
// body as large as the whole budget is read ahead afterwards.
TEST_P(ServerTest, AbortedBodiesRunNoHandlerAndGiveTheirRoomBack) {
  std::mutex mu;
  std::vector<std::string> ran;
  mux.handle("POST /take", [&](Response& res, Request& req) {
    {
      std::lock_guard lock(mu);
      ran.emplace_back(req.headers().get("X-Name"));
    }
    res.write(std::to_string(req.readAll().size()));
  });
  ServerOptions options;
  options.readAheadBudget = 600 * 1024;
  startServer(options);
  const auto post = [](std::string_view name, std::size_t length) {
    return "POST /take HTTP/1.1\r\nHost: x\r\nX-Name: " + std::string(name) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Holds 500 KiB of the budget until its last byte comes.
  RawClient holder(server->port(), 10);
  ASSERT_TRUE(holder.send(post("holder", 500 * 1024) + std::string(500 * 1024 - 1, 'a')));
  std::this_thread::sleep_for(100ms);
  {
    RawClient waiting(server->port(), 10);  // finds no room and waits
    ASSERT_TRUE(waiting.send(post("waiting", 200 * 1024) + std::string(200 * 1024 - 1, 'b')));
    RawClient reading(server->port(), 10);  // fits, and is being read
    ASSERT_TRUE(reading.send(post("reading", 50 * 1024) + std::string(25 * 1024, 'c')));
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(holder.send("a"));
  auto r = holder.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(500 * 1024));
  std::this_thread::sleep_for(200ms);

  RawClient full(server->port(), 10);
  ASSERT_TRUE(full.send(post("full", 600 * 1024) + std::string(600 * 1024, 'd')));
  r = full.read();
  ASSERT_TRUE(r) << "the room of the bodies given up did not come back";
  EXPECT_EQ(r->body, std::to_string(600 * 1024));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"holder", "full"}));
}

// A body that stops arriving ends after the stall time, whether it is read
// ahead or by its handler, instead of holding on for the request's deadline.
TEST_P(ServerTest, BodyWithoutProgressEnds) {
  ServerOptions options;
  options.bodyStall = 300ms;
  startServer(options);
  struct Case {
    const char* name;
    std::uint64_t length;
  };
  const Case cases[] = {{"read ahead", 100}, {"read by the handler", 2u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port(), 10);
    ASSERT_TRUE(
        client.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(c.length) + "\r\n\r\n[1,"));
    const auto r = client.read();
    ASSERT_TRUE(r) << "no answer before the client gave up";
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(client.closedByPeer());
  }
}

// Handlers that wait for the bytes of large bodies do not count against the
// bound of running handlers, so slow senders cannot keep other requests out.
TEST_P(ServerTest, HandlersWaitingForBodiesLeaveRoomForOthers) {
  ServerOptions options;
  options.workers = 2;
  startServer(options);
  // With the three bytes sent first, the body is 2 MiB long.
  const std::string rest = "2]" + std::string((2u << 20) - 5, ' ');
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<RawClient>(server->port(), 10);
    ASSERT_TRUE(
        c->send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(2u << 20) + "\r\n\r\n[1,"));
    slow.push_back(std::move(c));
    // One after another: handlers admitted at the same instant beyond the
    // bound are refused as busy before they reach their waits.
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  RawClient other(server->port(), 10);
  ASSERT_TRUE(other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (auto& c : slow) {
    ASSERT_TRUE(c->send(rest));
    const auto a = c->read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "[1,2]\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, ServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Deferred" : "InPlace";
                         });

TEST(ServerAddress, ListenForms) {
  const Handler none = [](Response&, Request&) {};
  {
    Server s("127.0.0.1:0", none);
    EXPECT_NE(s.port(), 0);
    EXPECT_EQ(s.address(), "127.0.0.1:" + std::to_string(s.port()));
  }
  {
    Server s("[::1]:0", none);
    EXPECT_EQ(s.address(), "[::1]:" + std::to_string(s.port()));
  }
  {
    Server s(":0", none);
    EXPECT_EQ(s.address(), "[::]:" + std::to_string(s.port()));
    // Dual stack: IPv4 clients reach it too.
    s.start();
    RawClient c(s.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  for (const char* bad : {"8085", "127.0.0.1:x", "127.0.0.1:70000", "1:2:3:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Server(bad, none), std::runtime_error);
  }
  Server taken("127.0.0.1:0", none);
  EXPECT_THROW(Server("127.0.0.1:" + std::to_string(taken.port()), none), std::runtime_error);
}

}  // namespace
}  // namespace velmora::http
