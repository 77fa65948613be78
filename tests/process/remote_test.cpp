// Two instances of the binary: A keeps B as a remote instance with a token
// made on B, probes it, shows its status; and the admin switch of one
// instance across a restart.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "http/test_client.hpp"
#include "process/process_testing.hpp"

namespace velmora::testing {
namespace {

// `body` stays JSON null when the answer is not JSON; `raw` keeps the text as it came, for failure
// messages.
struct Reply {
  int status = 0;
  boost::json::value body;
  std::string raw;
};

// One request to an instance on loopback, with a JSON body when given.
Reply call(int port, const std::string& method, const std::string& path, const std::string& bearer,
           const std::string& body = "") {
  RawClient c(static_cast<std::uint16_t>(port), 30);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!bearer.empty()) req += "Authorization: Bearer " + bearer + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  // Content-Length is sent even without a body: a GET carries "Content-Length: 0".
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.send(req);
  const auto r = c.read();
  if (!r) throw std::runtime_error("no answer from the server");
  boost::system::error_code ec;
  // Parsing reports through `ec` instead of throwing, so a caller can still check the status of an
  // answer that is not JSON. Reading a member with `at` on the null value left in that case does
  // throw.
  auto v = boost::json::parse(r->body, ec);
  return {r->status, ec ? boost::json::value() : v, r->body};
}

// The error code of an answer, or "" when the body is no object or has no `code`. Comparing with
// an expected code therefore fails plainly on a success answer instead of throwing.
std::string codeOf(const Reply& r) {
  if (!r.body.is_object() || !r.body.as_object().contains("code")) return "";
  return std::string(r.body.at("code").as_string());
}

// The secret that a one-shot token command prints on `data`.
std::string oneShotToken(ArtifactDir& dir, const std::string& data, const std::string& flag) {
  // The command runs to its end before this returns, so a server can then be started on the same
  // data folder. A timeout gives an empty optional, which also differs from 0 and ends in the
  // exception.
  Velmora make(dir, {"-data", data, flag, "r"});
  if (make.wait() != 0) throw std::runtime_error("token command failed: " + make.err());
  std::string secret = make.out();
  // Drops the line end after the secret, which would otherwise break the Authorization header
  // built from it.
  secret.pop_back();
  return secret;
}

// Port 0 lets the system pick a free port, so several instances run side by side; the real one is
// read from the log with `Velmora::port()`.
std::vector<std::string> serveArgs(const std::string& data) {
  return {"-data", data, "-addr", "127.0.0.1:0"};
}

// An empty token is sent as "" and not left out; the rename below relies on that to mean "keep the
// stored one".
std::string remoteBody(const std::string& name, const std::string& url, const std::string& token) {
  boost::json::object o{{"name", name}, {"url", url}, {"token", token}};
  return boost::json::serialize(o);
}

// A peer on loopback that answers every request with a redirect to HTTPS.
class RedirectPeer {
 public:
  // `sa` is zeroed, so bind asks for port 0 and gets any free one. The thread starts last, when
  // `fd_` and `port_` are both set.
  RedirectPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    // Only after bind is the chosen port known; getsockname writes it back into `sa`.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // A failed accept is the way out of the loop: the destructor's shutdown makes it fail.
        if (c < 0) return;
        // The whole request head first, so that closing sends no reset.
        std::string head;
        char buf[4096];
        // The blank line that ends the head may be split over two reads, so the search runs over
        // all that was gathered, not over the last piece.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string answer =
            "HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1/api/v1/system\r\n"
            "Content-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
            "{\"version\":\"x\"}\n";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        // Reads until the client closes its side or an error comes, so the socket is not closed
        // with bytes still unread.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  // Shutting the listening socket down wakes the blocked accept; without that the join would wait
  // forever. The join is needed as well, since destroying a running std::thread ends the program.
  ~RedirectPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(RemoteInstances, ConnectProbeAndStatus) {
  ArtifactDir dir;
  const std::string dataA = dir.sub("a"), dataB = dir.sub("b");
  // B gets two tokens of different kinds: the remote one is what A needs, the plain one serves as
  // a refused case below.
  const std::string adminA = oneShotToken(dir, dataA, "-create-remote-token");
  const std::string remoteB = oneShotToken(dir, dataB, "-create-remote-token");
  const std::string plainB = oneShotToken(dir, dataB, "-create-token");
  // Held by pointer so that the test can stop B midway and replace A by a new process on the same
  // data.
  auto a = std::make_unique<Velmora>(dir, serveArgs(dataA));
  auto b = std::make_unique<Velmora>(dir, serveArgs(dataB));
  const int portA = a->port();
  const std::string addrB = "127.0.0.1:" + std::to_string(b->port());

  const auto created =
      call(portA, "POST", "/api/v1/remotes", adminA, remoteBody("B", addrB, remoteB));
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.body.at("url"), boost::json::value("http://" + addrB));
  EXPECT_EQ(created.body.at("token_prefix"), boost::json::value(remoteB.substr(0, 10)));
  EXPECT_EQ(created.body.at("has_token"), true);
  const std::string idB = std::to_string(created.body.at("id").as_int64());

  // Must outlive the loop below, as A connects to it while handling the "redirect" case.
  RedirectPeer redirect;
  struct Case {
    std::string name, body, code;
    int status;
  };
  // Each row spoils one thing and leaves the rest valid, so the code names that one cause. The
  // name "C" is never taken, because no row with it succeeds. A lone blank as name or token counts
  // as none.
  const Case refusals[] = {
      {"plain write token", remoteBody("C", addrB, plainB), "remote.tokenScope", 400},
      {"wrong token", remoteBody("C", addrB, "vl_wrong"), "remote.authFailed", 400},
      {"public http", remoteBody("C", "http://example.com", remoteB), "remote.urlInvalid", 400},
      {"redirect", remoteBody("C", "127.0.0.1:" + std::to_string(redirect.port()), remoteB),
       "remote.notForms", 400},
      {"metadata address", remoteBody("C", "169.254.169.254", remoteB), "remote.unreachable", 400},
      {"no token", remoteBody("C", addrB, " "), "remote.tokenRequired", 400},
      {"empty name", remoteBody(" ", addrB, remoteB), "common.nameRequired", 400},
      {"same name", remoteBody("B", addrB, remoteB), "remote.nameTaken", 409},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto got = call(portA, "POST", "/api/v1/remotes", adminA, c.body);
    EXPECT_EQ(got.status, c.status) << got.raw;
    EXPECT_EQ(codeOf(got), c.code) << got.raw;
    // A mere failed connection would give the same code, so only the text shows that the address
    // itself was refused.
    if (c.name == "metadata address") {
      EXPECT_NE(got.raw.find("connection to link-local/metadata addresses is not allowed"),
                std::string::npos)
          << got.raw;
    }
  }
  // Still just B: none of the refused requests left an entry.
  EXPECT_EQ(call(portA, "GET", "/api/v1/remotes", adminA).body.at("remotes").as_array().size(), 1u);
  // Names differ in letter case: both may exist.
  EXPECT_EQ(call(portA, "POST", "/api/v1/remotes", adminA, remoteBody("b", addrB, remoteB)).status,
            201);

  // A new name alone keeps the token; a new address needs it again.
  const auto renamed =
      call(portA, "PUT", "/api/v1/remotes/" + idB, adminA, remoteBody("B2", addrB, ""));
  EXPECT_EQ(renamed.status, 200) << renamed.raw;
  // The request carried an empty token, so an unchanged prefix shows that the stored one was kept.
  EXPECT_EQ(renamed.body.at("token_prefix"), boost::json::value(remoteB.substr(0, 10)));
  const auto moved = call(portA, "PUT", "/api/v1/remotes/" + idB, adminA,
                          remoteBody("B2", "localhost:" + addrB.substr(10), ""));
  EXPECT_EQ(codeOf(moved), "remote.tokenRequired");

  const auto status = call(portA, "GET", "/api/v1/remotes/" + idB + "/status", adminA);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body.at("reachable"), true) << status.raw;
  // Both instances run the same binary, so the versions have to agree.
  EXPECT_EQ(status.body.at("version"), status.body.at("local_version"));
  EXPECT_EQ(status.body.at("admin_enabled"), true);
  EXPECT_EQ(status.body.at("version_mismatch"), false);

  // B stopped: the status says so, and connecting fails.
  b.reset();
  // Resetting the pointer killed B and waited for its end. The request to A itself still succeeds;
  // the failure is told in the body.
  const auto down = call(portA, "GET", "/api/v1/remotes/" + idB + "/status", adminA);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body.at("reachable"), false);
  EXPECT_EQ(down.body.at("error_code"), "remote.unreachable");
  // "D" is a new name and the token is right, which leaves the stopped server as the only reason
  // to refuse.
  EXPECT_EQ(codeOf(call(portA, "POST", "/api/v1/remotes", adminA, remoteBody("D", addrB, remoteB))),
            "remote.unreachable");

  // Another instance key: the stored token no longer opens.
  a->signal(SIGTERM);
  // A has to be gone before its key file is rewritten and a second process opens the folder.
  ASSERT_EQ(a->wait(), 0);
  {
    // The inner block closes the stream, so the whole key is in the file before A starts again.
    std::ofstream key(dataA + "/secret.key", std::ios::trunc);
    key << std::string(64, 'b') << "\n";
  }
  a = std::make_unique<Velmora>(dir, serveArgs(dataA));
  // The port is asked for anew, since the restarted A got another one. `adminA` still works: the
  // changed key affects the stored remote token, not the login with A's own.
  const auto sealed = call(a->port(), "GET", "/api/v1/remotes/" + idB + "/status", adminA);
  EXPECT_EQ(sealed.status, 200);
  EXPECT_EQ(sealed.body.at("reachable"), false);
  EXPECT_EQ(sealed.body.at("error_code"), "secret.undecryptable");
}

TEST(AdminSwitch, StaysOffAcrossARestart) {
  ArtifactDir dir;
  const std::string data = dir.sub("data");
  const std::string remote = oneShotToken(dir, data, "-create-remote-token");
  {
    // The block ends this instance before the next one opens the same data folder.
    Velmora v(dir, serveArgs(data));
    const int port = v.port();
    const auto off = call(port, "PUT", "/api/v1/system", remote, R"({"admin_enabled":false})");
    ASSERT_EQ(off.status, 200) << off.raw;
    v.signal(SIGTERM);
    ASSERT_EQ(v.wait(), 0);
  }
  Velmora v(dir, serveArgs(data));
  const int port = v.port();
  // After the restart the admin part still answers as switched off, though no option asked for it.
  // The system route stays open to the remote token, which is how the next request can switch it
  // on again.
  EXPECT_EQ(codeOf(call(port, "GET", "/api/v1/auth/status", "")), "system.headless");
  const auto on = call(port, "PUT", "/api/v1/system", remote, R"({"admin_enabled":true})");
  EXPECT_EQ(on.body.at("admin_enabled"), true);
  EXPECT_EQ(call(port, "GET", "/api/v1/auth/status", "").status, 200);

  // The start option wins over the stored switch and cannot be undone.
  v.signal(SIGTERM);
  ASSERT_EQ(v.wait(), 0);
  auto args = serveArgs(data);
  args.push_back("-headless");
  Velmora forced(dir, args);
  const int fport = forced.port();
  const auto sys = call(fport, "GET", "/api/v1/system", remote);
  // The stored switch was left on by the request above, so `admin_enabled` being false here can
  // only come from the option.
  EXPECT_EQ(sys.body.at("forced"), true);
  EXPECT_EQ(sys.body.at("admin_enabled"), false);
  EXPECT_EQ(codeOf(call(fport, "PUT", "/api/v1/system", remote, R"({"admin_enabled":true})")),
            "system.headlessForced");
}

}  // namespace
}  // namespace velmora::testing
