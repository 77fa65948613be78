// Forwarding to a chosen remote instance, with the binary twice (A forwards
// to B) and a small peer of our own for the answers the binary never gives:
// a 401, a 405 in plain text, a redirect, foreign headers, a slow endless
// body and an echo of what arrived.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "http/test_client.hpp"
#include "process/process_testing.hpp"

namespace velmora::testing {
namespace {

// Runs the server binary as child processes and talks to them over raw loopback sockets, so the
// assertions are on what really crossed the wire. A call opens its own connection and parses the
// answer into a Reply; signing in and registering a remote are built on it, while tokens come from
// the output of one-shot runs. The fixture does these steps in a fixed order, since registering B
// needs A's token, B's token and both ports. The tests then pick the target of a request through
// its headers: cookies choose a remote, a bearer token addresses the instance itself. A scripted
// peer takes B's place where a test needs to control the answer.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  boost::json::value body;
  std::string raw;

  // Gives an empty string when the body is no object or has no code, so a test that compares codes
  // fails with a readable message and not with an exception.
  std::string code() const {
    if (!body.is_object() || !body.as_object().contains("code")) return "";
    return std::string(body.at("code").as_string());
  }
  // The lookup is exact, so `name` must be given in lower case. A missing header and an empty one
  // both give "", which is how the tests check that a header was dropped.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Uses a new connection for each request, so nothing carries over from one call to the next.
// Throws when no answer comes, so a caller never sees a Reply with status 0.
Reply call(int port, const std::string& method, const std::string& path, const HeaderList& headers,
           const std::string& body = "") {
  RawClient c(static_cast<std::uint16_t>(port), 60);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // The type goes out only with a body, but Content-Length goes out each time, as 0 for an empty
  // body, so the end of the request is always clear.
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.send(req);
  // The answer to HEAD has no body even if its Content-Length says otherwise, so the reader has to
  // know which method was asked.
  auto r = c.read(method == "HEAD");
  if (!r) throw std::runtime_error("no answer from the server");
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  // A body that is not JSON, such as an archive or an image, leaves a null `body` and can still be
  // read in `raw`. The values must stay in the order of Reply's fields.
  return {r->status, r->headers, ec ? boost::json::value() : v, r->body};
}

HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Waits for the command to exit, so the token is stored in `data` before a server opens the same
// directory. The secret is what the command prints, less the line's end.
std::string oneShotToken(ArtifactDir& dir, const std::string& data, const std::string& flag) {
  Velmora make(dir, {"-data", data, flag, "t"});
  if (make.wait() != 0) throw std::runtime_error("token command failed: " + make.err());
  std::string secret = make.out();
  secret.pop_back();
  return secret;
}

// Port 0 lets the system pick a free port, so several servers can run at once; port() then tells
// the real number.
std::vector<std::string> serveArgs(const std::string& data) {
  return {"-data", data, "-addr", "127.0.0.1:0"};
}

// The JSON library escapes quotes and backslashes in the values, which plain joining of strings
// would not do.
std::string remoteBody(const std::string& name, const std::string& url, const std::string& token) {
  return boost::json::serialize(
      boost::json::object{{"name", name}, {"url", url}, {"token", token}});
}

// Registers the server on `peerPort` as a remote of A and returns its id, the value that the
// vl_remote cookie carries later. The name hides the socket function of the same name in this
// namespace, so a call to that one needs a leading `::`.
std::int64_t connect(int portA, const std::string& adminA, const std::string& name, int peerPort,
                     const std::string& token) {
  const auto created = call(portA, "POST", "/api/v1/remotes", bearer(adminA),
                            remoteBody(name, "127.0.0.1:" + std::to_string(peerPort), token));
  if (created.status != 201) throw std::runtime_error("connect failed: " + created.raw);
  return created.body.at("id").as_int64();
}

// The value of the session cookie that the first account's setup sets.
std::string signIn(int port, const std::string& setupCode) {
  // The raw string stops right after the opening quote of the last value, and the code is put in
  // without escaping, so it must hold no quote or backslash.
  const auto r = call(port, "POST", "/api/v1/auth/setup", {},
                      R"({"username":"admin","password":"correct horse battery","setup_token":")" +
                          setupCode + "\"}");
  // For "vl_session=abc; Path=/" eq is 10 and semi is 14, so 14 - 10 - 1 = 3 characters are taken
  // from position 11: "abc". Without a semicolon the count becomes huge and substr takes all that
  // is left.
  const std::string cookie = r.header("set-cookie");
  const auto eq = cookie.find('='), semi = cookie.find(';');
  if (r.status != 200 || eq == std::string::npos) throw std::runtime_error("setup: " + r.raw);
  return cookie.substr(eq + 1, semi - eq - 1);
}

// Needs an array of objects that have a name. The order of the answer is kept, so comparing with a
// vector checks the order too.
std::vector<std::string> formNames(const Reply& r) {
  std::vector<std::string> names;
  for (const auto& f : r.body.as_array()) {
    names.emplace_back(f.at("name").as_string());
  }
  return names;
}

// A peer on loopback that passes the probe of a remote instance and answers
// everything else through `answer`, which gets the request head and body
// and the socket (for answers it writes itself).
class Peer {
 public:
  using Answer =
      std::function<std::string(const std::string& head, const std::string& body, int fd)>;

  explicit Peer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname below
    // reads back which it was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The socket already listens at this point, so a client that connects before the thread
    // reaches accept just waits in the backlog.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // Shutting down the listening socket in the destructor makes accept fail, and that is how
        // this loop ends.
        if (c < 0) return;
        // One thread for each connection, so a slow answer on one does not hold up the others.
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accept thread is the only one that adds to workers_, so after this join the vector no
    // longer changes and the loop below needs no lock. Each worker must be joined as well, because
    // destroying a joinable std::thread ends the program.
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }

  // `headers` is put in as it stands, so each line in it must end with CRLF; an empty string is
  // fine. The length is worked out from `body` and must not be passed again. Static, so the answer
  // functions can use it without a Peer at hand.
  static std::string answer(const std::string& status, const std::string& headers,
                            const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

 private:
  // Serves one request per connection: reads the head, then the rest of the body, answers and
  // closes. A connection that ends before the blank line gets no answer.
  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t end;
    // The head may arrive in pieces, so all of the input is searched again after each recv. When
    // the loop is left by break, `end` is still npos, which the check below relies on.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) {
      ::close(c);
      return;
    }
    const std::string head = in.substr(0, end + 4);
    // The recv that brought the end of the head may have brought the start of the body too; those
    // bytes will not come again.
    std::string body = in.substr(end + 4);
    std::size_t length = 0;
    std::string lower = head;
    // Only the copy is lowered: header names ignore case, but the answer function gets the head as
    // it arrived. tolower needs the cast because a negative char is undefined for it.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // The pattern is 17 characters long, 2 for CRLF and 15 for "content-length:". stoul skips
      // the space after it and stops at the CR. Without the header the length stays 0 and no body
      // is read.
      length = std::stoul(lower.substr(at + 17));
    }
    while (body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    // The spaces around the path make it match as a whole, so a longer path or one with a query
    // goes to answer_. The version given here comes back in the errors that A builds for an
    // outdated remote.
    const std::string out =
        head.find(" /api/v1/system ") != std::string::npos
            ? answer("200 OK", "Content-Type: application/json\r\n",
                     R"({"version":"stub-1","admin_enabled":true,"caller":"remote"})")
            : answer_(head, body, c);
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // Reads until the other side closes as well. Closing while unread input is left would send a
    // reset, which can destroy the answer before it is read.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;  // joined at the end; the tests make few
};

// A and B, each with a remote token made on it; A keeps B as remote "B" and
// has a signed-in session.
class Forwarding : public ::testing::Test {
 protected:
  // The tokens are made before the servers start, so no one-shot command runs on a directory that
  // is in use. The last two steps need the running servers and their ports.
  void SetUp() override {
    adminA = oneShotToken(dir, dataA, "-create-remote-token");
    tokenB = oneShotToken(dir, dataB, "-create-remote-token");
    startA();
    b = std::make_unique<Velmora>(dir, serveArgs(dataB));
    portB = b->port();
    session = signIn(portA, "SETUPCODE");
    idB = connect(portA, adminA, "B", portB, tokenB);
  }

  void startA() {
    // On a restart the new process starts before the old object is released, so the old process
    // must have exited by then. The port can change, so it is read again; the remote and the
    // session live on in dataA.
    a = std::make_unique<Velmora>(
        dir, serveArgs(dataA), std::map<std::string, std::string>{{"VL_SETUP_TOKEN", "SETUPCODE"}});
    portA = a->port();
  }

  // The browser's cookies with the remote `id` chosen.
  HeaderList browser(std::int64_t id, HeaderList more = {}) const {
    // Adds to what is in `more`, so a test can join the cookies with a token or the CSRF header.
    // Both cookies go into one Cookie header.
    more.emplace_back("Cookie", "vl_session=" + session + "; vl_remote=" + std::to_string(id));
    return more;
  }

  // Must stay the first member: the paths below are made from it, and since members are destroyed
  // in reverse order, the servers are gone before it is.
  ArtifactDir dir;
  std::string dataA = dir.sub("a"), dataB = dir.sub("b");
  std::string adminA, tokenB, session;
  std::unique_ptr<Velmora> a, b;
  int portA = 0, portB = 0;
  std::int64_t idB = 0;
};

TEST_F(Forwarding, WhatGoesToTheChosenInstance) {
  // Each instance gets a form with a name of its own, so a list of names shows which one answered.
  ASSERT_EQ(call(portB, "POST", "/api/v1/forms", bearer(tokenB), R"({"name":"Only on B"})").status,
            201);
  ASSERT_EQ(call(portA, "POST", "/api/v1/forms", bearer(adminA), R"({"name":"Only on A"})").status,
            201);

  const auto forms = call(portA, "GET", "/api/v1/forms", browser(idB));
  ASSERT_EQ(forms.status, 200) << forms.raw;
  EXPECT_EQ(formNames(forms), std::vector<std::string>{"Only on B"});
  // This pair marks a forwarded answer. Answers that A gives itself show an empty policy in the
  // checks further down.
  EXPECT_EQ(forms.header("cache-control"), "no-store");
  EXPECT_EQ(forms.header("content-security-policy"), "sandbox");
  // A call with a token addresses this instance, cookie or not.
  auto withToken = browser(idB, bearer(adminA));
  EXPECT_EQ(formNames(call(portA, "GET", "/api/v1/forms", withToken)),
            std::vector<std::string>{"Only on A"});

  // Sign-in, the remote list and the manual stay here: the list knows B as
  // the choice, the sign-in status names it.
  EXPECT_EQ(call(portA, "GET", "/api/v1/remotes", browser(idB)).body.at("active"), idB);
  EXPECT_EQ(call(portA, "GET", "/api/v1/auth/status", browser(idB)).body.at("remote").at("name"),
            "B");
  const auto docs = call(portA, "GET", "/api/v1/docs", browser(idB));
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.header("content-security-policy"), "");
  // The system route and the backup go to B: B sees its remote token.
  EXPECT_EQ(call(portA, "GET", "/api/v1/system", browser(idB)).body.at("caller"), "remote");
  const auto backup = call(portA, "GET", "/api/v1/backup", browser(idB));
  EXPECT_EQ(backup.status, 200);
  EXPECT_NE(backup.header("content-disposition").find("attachment"), std::string::npos);
  // A zip archive starts with "PK". The body is not JSON, so it is read from `raw`.
  EXPECT_EQ(backup.raw.substr(0, 2), "PK");

  // An unsafe method needs the CSRF header before anything leaves A.
  const auto refused = call(portA, "POST", "/api/v1/forms", browser(idB), R"({"name":"No"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code(), "auth.csrfMissing");
  EXPECT_EQ(refused.body.at("params").at("header"), "X-VL-CSRF");
  EXPECT_EQ(call(portA, "POST", "/api/v1/forms", browser(idB, {{"X-VL-CSRF", "1"}}),
                 R"({"name":"Made through A"})")
                .status,
            201);
  // One form was made directly on B and one through A. If the refused request had been passed on,
  // there would be three.
  EXPECT_EQ(formNames(call(portB, "GET", "/api/v1/forms", bearer(tokenB))).size(), 2u);

  // A session that is not valid: the local router answers.
  const auto expired = call(portA, "GET", "/api/v1/forms",
                            {{"Cookie", "vl_session=gone; vl_remote=" + std::to_string(idB)}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.code(), "auth.required");

  // B's own errors come back unchanged; a route B lacks marks it outdated.
  const auto missing = call(portA, "GET", "/api/v1/forms/999999", browser(idB));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.code(), "common.notFound");
  // B answers 404 here as well, but for the route itself. A replaces that answer, while the
  // missing form above kept its own code.
  const auto outdated = call(portA, "GET", "/api/v1/not-yet-there", browser(idB));
  EXPECT_EQ(outdated.status, 404);
  EXPECT_EQ(outdated.code(), "remote.outdated");
  // Both servers are the same binary, so the two versions are equal here; the test with the
  // foreign peer tells them apart.
  const std::string version(
      call(portB, "GET", "/api/v1/version", bearer(tokenB)).body.at("version").as_string());
  EXPECT_EQ(outdated.body.at("params").at("server"), boost::json::value(version));
  EXPECT_EQ(outdated.body.at("params").at("app"), boost::json::value(version));

  // A headless A forwards nothing, whatever the cookie says.
  ASSERT_EQ(
      call(portA, "PUT", "/api/v1/system", bearer(adminA), R"({"admin_enabled":false})").status,
      200);
  // The switch works without a restart. This step comes last because A refuses the session from
  // here on.
  const auto headless = call(portA, "GET", "/api/v1/forms", browser(idB));
  EXPECT_EQ(headless.status, 401);
  EXPECT_EQ(headless.header("content-security-policy"), "");
}

// The steps build on each other: the token is rejected while B still runs, then B stops, then A
// restarts with another key.
TEST_F(Forwarding, FailuresOfTheRemote) {
  // B's token deleted on B (by itself): A reports the rejected token, not a
  // 401.
  const auto tokens = call(portB, "GET", "/api/v1/tokens", bearer(tokenB));
  ASSERT_EQ(tokens.status, 200) << tokens.raw;
  for (const auto& t : tokens.body.as_array()) {
    // The token that is deleted is also the one that authorizes the call, so after this tokenB no
    // longer opens B.
    if (t.at("scope") == "remote") {
      ASSERT_EQ(call(portB, "DELETE", "/api/v1/tokens/" + std::to_string(t.at("id").as_int64()),
                     bearer(tokenB))
                    .status,
                204);
    }
  }
  const auto rejected = call(portA, "GET", "/api/v1/forms", browser(idB));
  EXPECT_EQ(rejected.status, 502);
  EXPECT_EQ(rejected.code(), "remote.authFailed");
  EXPECT_EQ(rejected.body.at("error"),
            "B rejected the token \u2013 check it under Settings \u2192 Remote instances");

  // B stopped.
  b.reset();
  const auto down = call(portA, "GET", "/api/v1/forms", browser(idB));
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.code(), "remote.unreachable");
  // Only the beginning is compared; what follows the colon is left open and shown if the check
  // fails.
  EXPECT_TRUE(std::string(down.body.at("error").as_string()).starts_with("B cannot be reached: "))
      << down.raw;
  EXPECT_EQ(down.body.at("params").at("name"), "B");

  // Another instance key on A: the stored token no longer opens.
  a->signal(SIGTERM);
  // The old process must be gone before its key file is replaced and a new one starts on the
  // directory.
  ASSERT_EQ(a->wait(), 0);
  {
    // The block closes the stream, so the key is written out before A reads it.
    std::ofstream key(dataA + "/secret.key", std::ios::trunc);
    key << std::string(64, 'c') << "\n";
  }
  startA();
  const auto sealed = call(portA, "GET", "/api/v1/forms", browser(idB));
  EXPECT_EQ(sealed.status, 502);
  // B is still down, yet the error is about the token: A finds that it cannot open it before it
  // tries to connect.
  EXPECT_EQ(sealed.code(), "remote.tokenUndecryptable");
}

TEST_F(Forwarding, AnswersOfAForeignPeer) {
  // The peer's threads write these and the test's thread reads them, hence the atomic and the
  // mutex. They stand before `peer`, so its destructor has joined the threads before they go away.
  std::atomic<bool> slowEnded{false};
  std::mutex mu;
  std::string echoed;
  Peer peer([&](const std::string& head, const std::string& body, int fd) -> std::string {
    // " HTTP/1.1" must follow at once, so the path and query match as a whole: "GET /api/v1/forms"
    // does not match a request for /api/v1/forms/1.
    auto is = [&](const std::string& line) { return head.starts_with(line + " HTTP/1.1"); };
    if (is("DELETE /api/v1/forms/1")) {
      return Peer::answer("405 Method Not Allowed", "Content-Type: text/plain\r\n",
                          "Method Not Allowed\n");
    }
    if (is("GET /api/v1/forms")) {
      return Peer::answer("401 Unauthorized", "Content-Type: application/json\r\n",
                          R"({"code":"auth.required"})");
    }
    if (is("GET /api/v1/moved")) {
      return Peer::answer("302 Found", "Location: http://127.0.0.1:1/elsewhere\r\n", "");
    }
    // Matches only if A passes the query on; without it the request would end in the 404 below.
    if (is("GET /img/i_1?v=2")) {
      return Peer::answer("200 OK",
                          "Content-Type: image/png\r\nSet-Cookie: peer=1\r\nLocation: /x\r\n"
                          "Content-Security-Policy: default-src *\r\nETag: \"e1\"\r\n",
                          "PNG");
    }
    // Only a prefix, since a query follows. The head is kept for the checks, and the body is
    // answered with its size.
    if (head.starts_with("POST /api/v1/echo")) {
      std::lock_guard lock(mu);
      echoed = head;
      return Peer::answer("200 OK", "Content-Type: text/plain\r\n", std::to_string(body.size()));
    }
    if (is("GET /dl/slow/file.csv")) {
      // An endless body, slowly, until the other side goes away.
      const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\n\r\n";
      (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      // The head above gives no length, so the body lasts until the connection closes. In full it
      // is 3000 pieces of 16 KiB, about 47 MiB over at least 15 seconds, and the limit keeps the
      // thread from running forever.
      const std::string piece(16 * 1024, 'x');
      for (int i = 0; i < 3000; ++i) {
        // With MSG_NOSIGNAL a broken connection is an error here; without it SIGPIPE would end the
        // test program. The failure may show only some pieces after the other side has left.
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
          slowEnded = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // An empty string makes serve send nothing more and go on to close the connection.
      return "";
    }
    return Peer::answer("404 Not Found", "Content-Type: application/json\r\n",
                        R"({"code":"common.unknownRoute"})");
  });
  const std::int64_t id = connect(portA, adminA, "Stub", peer.port(), "vl_stub");
  const auto csrf = browser(id, {{"X-VL-CSRF", "1"}});

  const auto notAllowed = call(portA, "DELETE", "/api/v1/forms/1", csrf);
  // The status stays, but A puts its own JSON error in place of the plain text.
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.code(), "remote.outdated");
  EXPECT_EQ(notAllowed.body.at("params").at("server"), "stub-1");
  // The peer's own code does not get through: its 401 is reported like the deleted token of B.
  EXPECT_EQ(call(portA, "GET", "/api/v1/forms", browser(id)).code(), "remote.authFailed");

  const auto moved = call(portA, "GET", "/api/v1/moved", browser(id));
  // A does not follow the redirect, which would have led it to port 1; it passes the status on
  // without the target.
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "");

  // A library file: the peer's cookie, redirect target and policy stay out.
  const auto img = call(portA, "GET", "/img/i_1?v=2", browser(id));
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.raw, "PNG");
  EXPECT_EQ(img.header("content-type"), "image/png");
  EXPECT_EQ(img.header("etag"), "\"e1\"");
  EXPECT_EQ(img.header("content-security-policy"), "sandbox");
  EXPECT_EQ(img.header("cache-control"), "no-store");
  EXPECT_EQ(img.header("set-cookie"), "");
  EXPECT_EQ(img.header("location"), "");

  // Only the listed headers go out, with the stored token; the body streams.
  const std::string upload(8 << 20, 'u');
  // Not sent with call(), which would add a JSON content type of its own to the CSV one.
  RawClient c(static_cast<std::uint16_t>(portA), 60);
  c.send("POST /api/v1/echo?a=%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vl_session=" + session +
         "; vl_remote=" + std::to_string(id) +
         "\r\nX-VL-CSRF: 1\r\nX-Forwarded-For: 10.9.9.9\r\nContent-Type: text/csv\r\n"
         "Accept: text/plain\r\nContent-Length: " +
         std::to_string(upload.size()) + "\r\n\r\n" + upload);
  const auto echo = c.read();
  ASSERT_TRUE(echo);
  // 8 << 20 is 8388608, the number of bytes that the peer must have counted.
  EXPECT_EQ(echo->body, std::to_string(upload.size()));
  {
    std::lock_guard lock(mu);
    // The escape must arrive as it was sent, not decoded or written in another way.
    EXPECT_TRUE(echoed.starts_with("POST /api/v1/echo?a=%20b HTTP/1.1\r\n")) << echoed;
    EXPECT_NE(echoed.find("Authorization: Bearer vl_stub\r\n"), std::string::npos) << echoed;
    EXPECT_NE(echoed.find("Content-Type: text/csv\r\n"), std::string::npos);
    EXPECT_NE(echoed.find("Accept: text/plain\r\n"), std::string::npos);
    for (const char* absent : {"Cookie", "X-VL-CSRF", "X-Forwarded-For"}) {
      // The line break before and the colon after make sure that a whole header name is meant and
      // not a part of a value.
      EXPECT_EQ(echoed.find(std::string("\r\n") + absent + ":"), std::string::npos) << absent;
    }
  }

  // A download given up half-way ends the peer's side too.
  {
    // Destroying `slow` at the end of the block is what gives the download up.
    RawClient slow(static_cast<std::uint16_t>(portA), 20);
    slow.send("GET /dl/slow/file.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vl_session=" + session +
              "; vl_remote=" + std::to_string(id) + "\r\n\r\n");
    char buf[4096];
    std::size_t got = 0;
    // 200 KiB is about 13 of the peer's pieces, so the body is well under way by then. The bare
    // socket is read because the answer as a whole is not awaited.
    while (got < 200 * 1024) {
      const ssize_t n = ::recv(slow.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
  }
  // Waits up to 200 times 50 ms, 10 seconds in all. The flag is set only by a failed send, so a
  // body sent to its end would leave it false.
  for (int i = 0; i < 200 && !slowEnded; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(slowEnded);
}

}  // namespace
}  // namespace velmora::testing
