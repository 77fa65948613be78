// A real SMTP server for the mail tests: smtp_sink.py on Debian's aiosmtpd,
// started on 127.0.0.1 with a free port in plain, STARTTLS-with-login or
// implicit-TLS form, recording what it was told in a folder of its own. The
// certificates of the TLS forms are made with the openssl command once per
// test process, and their authority is trusted through SSL_CERT_FILE.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "test_paths.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace velmora::server::testing {

inline std::string readWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The test authority and the server certificate (names "mail.test" and
/// 127.0.0.1). The authority becomes the process's trusted roots.
struct TestCerts {
  std::filesystem::path dir;
  std::string cert;
  std::string key;
  ~TestCerts() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline const TestCerts& testCerts() {
  static const TestCerts certs = [] {
    const auto dir = std::filesystem::path(velmora::testpaths::artifactsDir()) /
                     ("smtp-certs-" + util::hexLower(util::randomBytes(6)));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    {
      std::ofstream ext(dir / "ext.cnf");
      ext << "subjectAltName=DNS:mail.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    }
    const std::string cmd =
        "(cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=velmora-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout key.pem -out srv.csr -subj /CN=mail.test"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out cert.pem -days 2 -extfile ext.cnf) >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    return TestCerts{dir, (dir / "cert.pem").string(), (dir / "key.pem").string()};
  }();
  return certs;
}

class SmtpPeer {
 public:
  enum class Mode { Plain, StartTLS, TLS, Stalled };

  /// Starts the server; `host` and `port` choose where it listens (a free
  /// port of 127.0.0.1 by default). Throws when it does not start.
  explicit SmtpPeer(Mode mode, std::string user = "", std::string password = "",
                    std::string host = "127.0.0.1", int port = 0)
      : dir_(std::filesystem::path(velmora::testpaths::artifactsDir()) /
             ("smtp-peer-" + util::hexLower(util::randomBytes(6)))) {
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     velmora::testpaths::sourceDir() + "/tests/server/smtp_sink.py",
                                     "--mode",
                                     mode == Mode::Plain      ? "plain"
                                     : mode == Mode::StartTLS ? "starttls"
                                     : mode == Mode::Stalled  ? "stalled"
                                                              : "tls",
                                     "--dir",
                                     dir_.string(),
                                     "--user",
                                     user,
                                     "--password",
                                     password,
                                     "--host",
                                     host,
                                     "--port",
                                     std::to_string(port)};
    if (mode == Mode::StartTLS || mode == Mode::TLS) {
      const auto& c = testCerts();
      args.insert(args.end(), {"--cert", c.cert, "--key", c.key});
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    const std::string errPath = (dir_ / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    port_ = readPort(out[0]);
    ::close(out[0]);
  }

  ~SmtpPeer() {
    // Closing its input ends the server; a stuck one is killed.
    ::close(stdin_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::uint16_t port() const { return port_; }

  /// What the server was told, in order: objects with `ev` ("auth", "mail",
  /// "rcpt", "rcpt-refused", "data") and the event's details.
  std::vector<boost::json::object> events() const {
    std::vector<boost::json::object> out;
    std::istringstream in(readWhole(dir_ / "events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }

  /// The events of one kind.
  std::vector<boost::json::object> events(std::string_view ev) const {
    std::vector<boost::json::object> out;
    for (auto& e : events()) {
      if (e.at("ev").as_string() == ev) out.push_back(std::move(e));
    }
    return out;
  }

  /// The raw bytes of every message received, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events("data")) {
      out.push_back(readWhole(dir_ / std::string(e.at("file").as_string())));
    }
    return out;
  }

 private:
  std::uint16_t readPort(int fd) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      char buf[64];
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.find('\n') == std::string::npos) {
      throw std::runtime_error("smtp_sink.py did not start: " + readWhole(dir_ / "stderr.txt"));
    }
    return static_cast<std::uint16_t>(std::stoi(line));
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::server::testing
