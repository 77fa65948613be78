// The stand-ins of the two connected products (pagewell_stub.py,
// tabulo_stub.py) as a test object: started on a free port of 127.0.0.1,
// told how to fail through their control path, asked what they received.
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
#include <vector>

#include <boost/json.hpp>

#include "safenet/client.hpp"
#include "test_paths.hpp"

namespace velmora::server::testing {

class ProductStub {
 public:
  /// `product` is "pagewell" or "tabulo".
  explicit ProductStub(const std::string& product) {
    std::string script = velmora::testpaths::sourceDir() + "/tests/server/" + product + "_stub.py";
    std::string python = "/usr/bin/python3";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      char* argv[] = {python.data(), script.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[32];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) throw std::runtime_error(product + " stub failed");
    port_ = std::stoi(line);
  }
  ~ProductStub() {
    // Closing its input ends the stub.
    ::close(stdin_);
    int st = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  ProductStub(const ProductStub&) = delete;
  ProductStub& operator=(const ProductStub&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// How the following answers fail ({} for none); see product_stub.py.
  void control(const boost::json::object& how) const {
    send("POST", "/_control", boost::json::serialize(how));
  }
  /// What the stub received, oldest first.
  boost::json::array requests() const {
    return boost::json::parse(send("GET", "/_requests", std::nullopt)).as_array();
  }

 private:
  std::string send(std::string method, std::string path, std::optional<std::string> body) const {
    static const safenet::Client client(safenet::Transport(), std::chrono::seconds(10));
    safenet::Request r;
    r.method = std::move(method);
    r.url = url() + path;
    r.body = std::move(body);
    return client.send(r).body;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace velmora::server::testing
