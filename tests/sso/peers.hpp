// The OpenID peers of the single sign-on tests (peers/provider.mjs, a real
// provider, and peers/stub.mjs, a scriptable issuer) as test objects: started
// on a free port of 127.0.0.1, ended when their input closes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "safenet/client.hpp"
#include "test_paths.hpp"

namespace velmora::sso::testing {

// Runs one Node script as a child process and talks to it over HTTP. The constructor returns only
// once the child has printed its port, so url() and call() work from then on. The child's standard
// input stays open as its sign of life from the test; the destructor closes it and waits for the
// child to end.
class NodePeer {
 public:
  /// `script` is "provider" or "stub"; `arg` its one argument.
  explicit NodePeer(const std::string& script, std::string arg = "{}") {
    std::string node = "/usr/bin/node";
    std::string path = velmora::testpaths::sourceDir() + "/tests/sso/peers/" + script + ".mjs";
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of other children; a stray copy of the write end would
    // hold this child's input open. dup2 clears the flag on the copies.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      char* argv[] = {node.data(), path.data(), arg.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces; each wait lasts at most 60 seconds.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
      char buf[32];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) throw std::runtime_error(script + " did not start");
    port_ = std::stoi(line);
  }
  ~NodePeer() {
    ::close(stdin_);
    int st = 0;
    // Up to 300 waits of 10 ms, about three seconds, before the kill.
    for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Zero means still running. If the loop already reaped the child, this returns -1 and nothing
    // is killed.
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// A control call; the answer's JSON.
  boost::json::value call(const std::string& path, const boost::json::value& body = {}) const {
    static const safenet::Client client(safenet::Transport(), std::chrono::seconds(30));
    safenet::Request r;
    // A null body makes a GET; an empty object is still a POST.
    r.method = body.is_null() ? "GET" : "POST";
    r.url = url() + path;
    if (!body.is_null()) r.body = boost::json::serialize(body);
    const auto resp = client.send(r);
    if (resp.status != 200) throw std::runtime_error(path + ": " + resp.body);
    return boost::json::parse(resp.body);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace velmora::sso::testing
