/*
 * Drives the safenet client against a loopback stub server and checks both what reaches the stub
 * and what the caller gets back. The fixture's stub picks each answer from the request path, so a
 * test chooses the server's behaviour by choosing a URL. The echo route puts the method, the body
 * and a few request headers into its answer, which lets a test inspect what was sent through the
 * response alone. Failures are expected as a RequestError with a Failure kind, and tests that must
 * show nothing was sent, or sent only once, count the requests the stub has recorded.
 */
#include "safenet/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "safenet/clients.hpp"
#include "safenet/guard.hpp"
#include "safenet/http_stub.hpp"

namespace velmora::safenet {
namespace {

using namespace std::chrono_literals;
using testing::HttpStub;
using testing::reply;
using testing::StubRequest;

// One stub with the routes the tests need; its own address is known only
// after it listens, so redirect targets are built from the request's port.
class ClientTest : public ::testing::Test {
 protected:
  // The lambda reaches stub_ through `this` while stub_ is still being built. That works because
  // HttpStub sets its port before it starts the thread that leads to the handler.
  ClientTest()
      : stub_([this](const StubRequest& r, const std::atomic<bool>& stopping) {
          return route(r, stopping);
        }) {}

  // Runs on the stub's worker threads, possibly several at once. It reads nothing shared but the
  // port, which no longer changes by then, so it takes no lock.
  std::string route(const StubRequest& r, const std::atomic<bool>& stopping) {
    const std::string& t = r.target;
    const std::string self = "http://127.0.0.1:" + std::to_string(stub_.port());
    if (t == "/echo") {
      // Of the fixed routes only this one answers 201, so that status tells a test that a redirect
      // ended here. One header name is sent in lower case to exercise the client's canonical
      // names.
      return reply(201, r.method + " " + r.body,
                   {{"x-lower-case-name", "1"},
                    {"X-Seen-Accept", r.has("accept") ? "yes" : "no"},
                    {"X-Seen-Type", r.header("content-type")},
                    {"X-Seen-Test", r.header("x-test")},
                    {"X-Seen-Auth", r.header("authorization")}});
    }
    if (t == "/hundred") return reply(200, std::string(100, 'x'));
    if (t == "/slow") {
      // Lasts up to 250 * 20 ms = 5 s, far beyond the 300 ms limit of the timeout test. Checking
      // `stopping` keeps the stub's destructor, which joins this thread, from waiting out the
      // rest.
      for (int i = 0; i < 250 && !stopping; ++i) std::this_thread::sleep_for(20ms);
      return reply(200, "late");
    }
    // A relative target, so the client has to resolve it against the request's URL. The body is
    // there for the test that takes the redirect itself as the answer.
    if (t == "/moved") return reply(302, "moved away", {{"Location", "/echo"}});
    if (t == "/to-linklocal") {
      return reply(302, "",
                   {{"Location", "http://[fe80::1]:" + std::to_string(stub_.port()) + "/"}});
    }
    if (t == "/to-localhost") {
      return reply(302, "",
                   {{"Location", "http://localhost:" + std::to_string(stub_.port()) + "/echo"}});
    }
    if (t == "/to-self") return reply(302, "", {{"Location", self + "/echo"}});
    if (t.starts_with("/status/")) {
      // "/status/" has 8 characters, so "/status/307" answers 307. The Location goes along
      // whatever the status is.
      return reply(std::stoi(t.substr(8)), "", {{"Location", "/echo"}});
    }
    if (t.starts_with("/chain/")) {
      // The number is how many redirects are still to come: /chain/2 leads to /chain/1, then
      // /chain/0, which answers 200.
      const int left = std::stoi(t.substr(7));
      if (left == 0) return reply(200, "end of chain");
      return reply(302, "", {{"Location", "/chain/" + std::to_string(left - 1)}});
    }
    // The target is returned just as it stood on the request line, so a test can see how the
    // client wrote the path.
    return reply(404, t);
  }

  // googletest builds a new fixture for each test, so the record of requests starts empty every
  // time.
  HttpStub stub_;
};

TEST_F(ClientTest, SendsRequestAndReadsAnswer) {
  const Client client(Transport(), 10s);
  Request req;
  req.method = "PUT";
  req.url = stub_.url("/echo");
  req.headers = {{"X-Test", "one"}};
  req.body = "payload";
  const Response resp = client.send(req);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "PUT payload");
  EXPECT_EQ(resp.url, stub_.url("/echo"));
  // Names come back canonical; curl's own Accept and form Content-Type stay out.
  EXPECT_EQ(resp.header("X-Lower-Case-Name"), "1");
  // reply() writes the caller's headers ahead of Content-Length, so the first one given must also
  // come back first.
  EXPECT_EQ(resp.headers.front().name, "X-Lower-Case-Name");
  EXPECT_EQ(resp.header("x-seen-accept"), "no");
  EXPECT_EQ(resp.header("X-Seen-Type"), "");
  EXPECT_EQ(resp.header("X-Seen-Test"), "one");
  // A missing header tests as false, unlike X-Seen-Type above, which is present with an empty
  // value.
  EXPECT_FALSE(resp.header("X-Missing"));
}

TEST_F(ClientTest, PathGoesOutAsGiven) {
  const Client client(Transport(), 10s);
  Request req;
  req.url = stub_.url("/a/../b%2F/./c d?q=1 2");
  const Response resp = client.send(req);
  EXPECT_EQ(resp.status, 404);
  // No route matches, so the 404 body shows the target as sent. Dot segments and %2F stay
  // untouched, while a space becomes %20 in the path and + in the query.
  EXPECT_EQ(resp.body, "/a/../b%2F/./c%20d?q=1+2");
}

TEST_F(ClientTest, BodyCap) {
  const Client client(Transport(), 10s);
  struct Case {
    std::size_t cap, wantSize;
    bool wantTruncated;
  };
  // The body is 100 bytes. A cap of 0 means no limit, and a cap of exactly 100 must not count as
  // truncated, while 99 loses one byte and must.
  const Case cases[] = {{0, 100, false}, {10, 10, true}, {99, 99, true}, {100, 100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    Request req;
    req.url = stub_.url("/hundred");
    req.maxBody = c.cap;
    const Response resp = client.send(req);
    EXPECT_EQ(resp.body.size(), c.wantSize);
    EXPECT_EQ(resp.truncated, c.wantTruncated);
  }
}

TEST_F(ClientTest, StreamsBodiesBothWays) {
  const Client client(Transport(), 10s);
  const std::string pieces[] = {"abc", "def"};
  std::size_t next = 0;
  Request req;
  req.method = "POST";
  req.url = stub_.url("/echo");
  // Hands out one piece per call, and 0 marks the end of the body. A piece is not resumed on the
  // next call, so the buffer must hold at least its three bytes.
  req.bodySource = [&](char* buf, std::size_t size) -> std::size_t {
    if (next == std::size(pieces)) return 0;
    const std::string& piece = pieces[next++];
    return piece.copy(buf, size);
  };
  int heads = 0;
  std::string body;
  client.stream(
      req,
      [&](const Response& head) {
        // The head must arrive exactly once and before any part of the body, hence the check that
        // nothing has been collected yet.
        ++heads;
        EXPECT_EQ(head.status, 201);
        EXPECT_TRUE(body.empty());
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(body, "POST abcdef");
  // A streamed body has no length known up front, so it must go out in chunks. The stub joins them
  // again, which is why the echo shows the plain text.
  EXPECT_EQ(stub_.requests().back().header("transfer-encoding"), "chunked");
}

TEST_F(ClientTest, RedirectToLinkLocalIsRefusedAtConnect) {
  const Client client(Transport(), 10s);
  // The guard must refuse the address itself, before the client is asked to
  // reach it; without a zone the kernel would refuse it anyway.
  ASSERT_THROW(Control("tcp", "[fe80::1]:80"), Refused);
  Request req;
  req.url = stub_.url("/to-linklocal");
  try {
    client.send(req);
    FAIL() << "no error";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.failure(), Failure::Refused);
    const std::string text = e.what();
    // The message names the redirect's target and not the URL first asked for, so it points at the
    // hop that failed.
    EXPECT_EQ(text, "GET \"http://[fe80::1]:" + std::to_string(stub_.port()) +
                        "/\": dial tcp [fe80::1]:" + std::to_string(stub_.port()) +
                        ": connection to link-local/metadata addresses is not allowed");
    // Fatal on a mismatch, because front() on an empty list is undefined. The cause is rethrown to
    // check its type.
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_THROW(std::rethrow_exception(e.causes().front()), Refused);
  }
}

// A name pinned to an address is checked after the lookup, like any address:
// the guard turns a refused one down before a socket exists, so nothing is
// ever sent there, while the same name pinned to loopback reaches the stub.
TEST_F(ClientTest, PinnedNameIsCheckedAtConnect) {
  const Client client(Transport(), 10s);
  const std::string port = std::to_string(stub_.port());
  const std::string url = "http://metadata.test:" + port + "/echo";
  struct Case {
    std::string addresses;  // pinned, in the order tried
    std::string wantDial;   // the refused address; empty when the stub answers
  };
  const Case cases[] = {
      {"169.254.169.254", "169.254.169.254:" + port},
      {"[::ffff:169.254.169.254]", "[::ffff:169.254.169.254]:" + port},
      {"[64:ff9b::a9fe:a9fe]", "[64:ff9b::a9fe:a9fe]:" + port},
      {"[2002:a9fe:a9fe::1]", "[2002:a9fe:a9fe::1]:" + port},
      {"100.100.100.200", "100.100.100.200:" + port},
      {"[fe80::1]", "[fe80::1]:" + port},
      {"127.0.0.1", ""},
      // A refused address is skipped and the next one is tried.
      {"169.254.169.254,127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses);
    // All cases share one stub, so each compares against the count before it: one more when the
    // request got through, the same when it was refused.
    const std::size_t seenBefore = stub_.requests().size();
    Request req;
    req.url = url;
    // The entry reads host:port:addresses, with several addresses separated by commas. Its port
    // has to match the URL's for the pin to apply.
    req.resolve = {"metadata.test:" + port + ":" + c.addresses};
    try {
      const Response resp = client.send(req);
      EXPECT_TRUE(c.wantDial.empty()) << "not refused";
      EXPECT_EQ(resp.status, 201);
      EXPECT_EQ(resp.body, "GET ");
      ASSERT_EQ(stub_.requests().size(), seenBefore + 1);
      // Pinning changes only where the connection goes; the Host header still carries the name
      // from the URL.
      EXPECT_EQ(stub_.requests().back().header("host"), "metadata.test:" + port);
    } catch (const RequestError& e) {
      ASSERT_FALSE(c.wantDial.empty()) << e.what();
      EXPECT_EQ(e.failure(), Failure::Refused);
      EXPECT_EQ(std::string(e.what()), "GET \"" + url + "\": dial tcp " + c.wantDial +
                                           ": connection to link-local/metadata addresses is "
                                           "not allowed");
      ASSERT_EQ(e.causes().size(), 1u);
      EXPECT_THROW(std::rethrow_exception(e.causes().front()), Refused);
      EXPECT_EQ(stub_.requests().size(), seenBefore);
    }
  }
}

TEST_F(ClientTest, ProxiesFromTheEnvironmentAreIgnored) {
  // A closed local port: a client that used the proxy could not connect.
  const std::string closed = "http://127.0.0.1:1";
  const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  // Set before the client is built, so they would be seen whether proxies were read at
  // construction or at sending.
  for (const char* n : names) setenv(n, closed.c_str(), 1);
  const Client client(Transport(), 10s);
  Request req;
  req.url = stub_.url("/echo");
  Response resp;
  // The macro catches an exception and lets the test go on, so the variables are removed even
  // after a failure. They belong to the whole process and would otherwise reach later tests.
  EXPECT_NO_THROW(resp = client.send(req));
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(resp.status, 201);
}

TEST_F(ClientTest, TimeoutBoundsTheExchange) {
  const Client client(Transport(), 300ms);
  Request req;
  req.url = stub_.url("/slow");
  try {
    client.send(req);
    FAIL() << "no error";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.failure(), Failure::Timeout);
    EXPECT_NE(std::string(e.what()).find("timed out after 300ms"), std::string::npos) << e.what();
  }
}

TEST_F(ClientTest, CancelledRequestStops) {
  const Client client(Transport(), 10s);
  Request req;
  req.url = stub_.url("/slow");
  // Asks to stop from the first check on. The Canceled kind then shows that this callback, not the
  // 10 s limit, ended the request.
  req.cancelled = [] { return true; };
  try {
    client.send(req);
    FAIL() << "no error";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.failure(), Failure::Canceled);
  }
}

TEST_F(ClientTest, NoRedirectHandsBackTheRedirect) {
  const Client client(Transport(), 10s, noRedirect);
  Request req;
  req.url = stub_.url("/moved");
  const Response resp = client.send(req);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.header("Location"), "/echo");
  EXPECT_EQ(resp.body, "moved away");
  // A single recorded request proves that /echo was not fetched behind the caller's back.
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(ClientTest, RedirectLimit) {
  const Client client(Transport(), 10s);
  struct Case {
    int redirects;
    bool wantOK;
  };
  // Ten redirects, eleven requests in all, are the most that may succeed; the eleventh redirect is
  // the first to fail.
  for (const Case c : {Case{0, true}, Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.redirects);
    Request req;
    req.url = stub_.url("/chain/" + std::to_string(c.redirects));
    try {
      const Response resp = client.send(req);
      EXPECT_TRUE(c.wantOK);
      EXPECT_EQ(resp.body, "end of chain");
      EXPECT_EQ(resp.url, stub_.url("/chain/0"));
    } catch (const RequestError& e) {
      EXPECT_FALSE(c.wantOK) << e.what();
      EXPECT_EQ(e.failure(), Failure::TooManyRedirects);
      EXPECT_NE(std::string(e.what()).find("stopped after 10 redirects"), std::string::npos);
    }
  }
}

// 127.0.0.1 and localhost reach the same stub but are different hosts.
TEST_F(ClientTest, CredentialsStayWithTheirHost) {
  const Client client(Transport(), 10s);
  struct Case {
    std::string path, wantAuth;
  };
  // Both redirects end at /echo on the same port, so only the host's name differs. Authorization
  // must be dropped for the other name, while the ordinary X-Test header goes along in both cases.
  const Case cases[] = {{"/to-self", "Bearer secret"}, {"/to-localhost", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.url = stub_.url(c.path);
    req.headers = {{"Authorization", "Bearer secret"}, {"X-Test", "kept"}};
    const Response resp = client.send(req);
    EXPECT_EQ(resp.status, 201);
    EXPECT_EQ(resp.header("X-Seen-Auth"), c.wantAuth);
    EXPECT_EQ(resp.header("X-Seen-Test"), "kept");
  }
}

TEST_F(ClientTest, RedirectMethodRules) {
  const Client client(Transport(), 10s);
  struct Case {
    std::string method;
    int status;
    std::string wantBody;
  };
  // "GET " with nothing after the space means that the body was dropped along with the method.
  // Only 307 and 308 repeat both as they were.
  const Case cases[] = {
      {"POST", 301, "GET "},      {"POST", 302, "GET "},    {"PUT", 303, "GET "},
      {"POST", 307, "POST data"}, {"PUT", 308, "PUT data"}, {"DELETE", 302, "GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    Request req;
    req.method = c.method;
    req.url = stub_.url("/status/" + std::to_string(c.status));
    req.body = "data";
    const Response resp = client.send(req);
    EXPECT_EQ(resp.status, 201);
    EXPECT_EQ(resp.body, c.wantBody);
  }
  // A streamed body cannot be sent again: a 307 comes back as the answer.
  Request streamed;
  streamed.method = "POST";
  streamed.url = stub_.url("/status/307");
  // Even a source that yields no bytes counts as a streamed body, so the redirect is not followed.
  streamed.bodySource = [](char*, std::size_t) -> std::size_t { return 0; };
  EXPECT_EQ(client.send(streamed).status, 307);
}

TEST_F(ClientTest, InvalidRequestsAreRefusedBeforeSending) {
  const Client client(Transport(), 10s);
  struct Case {
    std::string method, url;
    Headers headers;
    std::string wantText;
  };
  // An empty wantText is found in every message, so for "not a url" only the failure kind is
  // checked. The line break in the X-A value would otherwise start a second header on the wire.
  const Case cases[] = {
      {"GET", "ftp://127.0.0.1/x", {}, "unsupported protocol scheme \"ftp\""},
      {"GET", "file:///etc/passwd", {}, "unsupported protocol scheme \"file\""},
      {"GET", "not a url", {}, ""},
      {"GE T", stub_.url("/echo"), {}, "invalid method \"GE T\""},
      {"GET", stub_.url("/echo"), {{"X-A", "a\r\nX-Injected: 1"}}, "invalid header field value"},
      {"GET", stub_.url("/echo"), {{"X A", "a"}}, "invalid header field name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    try {
      client.send(req);
      ADD_FAILURE() << "no error";
    } catch (const RequestError& e) {
      EXPECT_EQ(e.failure(), Failure::InvalidRequest);
      EXPECT_NE(std::string(e.what()).find(c.wantText), std::string::npos) << e.what();
    }
  }
  // Several cases aim at the stub's own /echo, so an empty record shows they were stopped before
  // sending.
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(ClientTest, SharedClientsServeManyThreads) {
  const Client& client = flowClient();
  EXPECT_EQ(client.timeout(), 30s);
  EXPECT_EQ(connClient().timeout(), 60s);
  EXPECT_EQ(connClient().redirects(), noRedirect);
  EXPECT_EQ(remoteClient().timeout(), 600s);
  EXPECT_EQ(remoteClient().redirects(), noRedirect);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Request req;
        req.method = "POST";
        req.url = stub_.url("/echo");
        // Unique per request, since i stays below 100: thread 3 sends "307" as its eighth body. An
        // answer handed to the wrong thread would therefore not match.
        req.body = std::to_string(t * 100 + i);
        try {
          // An exception leaving a thread would end the whole test process, so it is swallowed and
          // shows up only as a count below 8 * 10 = 80.
          if (client.send(req).body == "POST " + *req.body) ++ok;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 80);
}

}  // namespace
}  // namespace velmora::safenet
