// Helpers of the process tests: start build/velmora with chosen arguments and
// environment, capture its output in files, wait for lines and for its end.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_paths.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

extern char** environ;

namespace velmora::testing {

/// A fresh directory under the build's test artefacts, removed afterwards.
class ArtifactDir {
 public:
  ArtifactDir()
      : path_(std::filesystem::path(velmora::testpaths::artifactsDir()) /
              ("process-" + util::hexLower(util::randomBytes(6)))) {
    std::filesystem::create_directories(path_);
  }
  ~ArtifactDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ArtifactDir(const ArtifactDir&) = delete;
  ArtifactDir& operator=(const ArtifactDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// One run of the binary. The environment is the test's own without any
/// VL_ variable, plus `env`. With `runAs` it runs under that user and group
/// id (for a test run as root that needs file permissions to hold). The
/// process is killed if it still runs when the object goes.
class Velmora {
 public:
  Velmora(const ArtifactDir& dir, std::vector<std::string> args,
          std::map<std::string, std::string> env = {}, std::optional<unsigned> runAs = {}) {
    static int runs = 0;
    const std::string base = dir.sub("run" + std::to_string(++runs));
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("VL_")) continue;
      envText.emplace_back(*e);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    args.insert(args.begin(), velmora::testpaths::serverBinary());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (runAs &&
          (::setgroups(0, nullptr) != 0 || ::setgid(*runAs) != 0 || ::setuid(*runAs) != 0)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(in);
  }
  ~Velmora() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Velmora(const Velmora&) = delete;
  Velmora& operator=(const Velmora&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }

  /// The exit status, waiting at most `timeout`; nothing while it runs on
  /// (or when it died of a signal: then -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  /// Waits until standard error matches `pattern`; returns the first match's
  /// groups, or nothing when the process ended or the time ran out.
  std::optional<std::vector<std::string>> waitForLog(
      const std::string& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      logCopy_ = err();
      std::smatch m;
      if (std::regex_search(logCopy_, m, re)) {
        std::vector<std::string> groups;
        for (const auto& g : m) groups.push_back(g.str());
        return groups;
      }
      if (status_ || std::chrono::steady_clock::now() >= end) return std::nullopt;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  /// Waits for the start-up line and returns the port it names.
  int port() {
    const auto m = waitForLog(R"(running on http://127\.0\.0\.1:(\d+)/)");
    if (!m) throw std::runtime_error("no start-up line: " + err());
    return std::stoi((*m)[1]);
  }

  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  std::optional<int> status_;
  std::string logCopy_;  // the log as last read
};

/// The mode bits of a path.
inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace velmora::testing
