// bcrypt over libxcrypt, with the checks that its C interface leaves to us,
// and the threads that bcrypt computations run on.
#include "store/password.hpp"

#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/crypto.hpp"

namespace velmora::store {
namespace {

// A bcrypt computation keeps a core busy for tens of milliseconds. They run on
// threads of their own, at most one per core and at a lower priority (nice
// 10): a storm of sign-ins queues up there and takes the processors only as
// far as other requests leave them, instead of crowding those out.
class BcryptThreads {
 public:
  static BcryptThreads& get() {
    static BcryptThreads threads;
    return threads;
  }

  std::optional<std::string> run(std::function<std::optional<std::string>()> f) {
    std::packaged_task<std::optional<std::string>()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      // Started with the first computation, not with the process.
      const std::size_t want = std::max(1U, std::thread::hardware_concurrency());
      while (threads_.size() < want) threads_.emplace_back([this] { work(); });
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

  ~BcryptThreads() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  BcryptThreads() = default;

  void work() {
    // Only this thread: on Linux a thread id names one thread here.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    for (;;) {
      std::packaged_task<std::optional<std::string>()> task;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<std::optional<std::string>()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// Runs crypt_rn; nothing on failure, which libxcrypt reports either as NULL or
// as a text starting with "*".
std::optional<std::string> cryptText(const std::string& phrase, const std::string& setting) {
  return BcryptThreads::get().run([&]() -> std::optional<std::string> {
    auto data = std::make_unique<crypt_data>();  // 32 KB: too large for the stack
    const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    if (out == nullptr || out[0] == '*') return std::nullopt;
    return std::string(out);
  });
}

}  // namespace

std::string bcryptHash(std::string_view password) {
  if (password.size() > kPasswordMaxBytes) {
    throw std::invalid_argument("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("bcrypt: password contains a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr ||
      salt[0] == '*') {
    throw std::runtime_error("bcrypt: cannot make a salt");
  }
  auto hash = cryptText(std::string(password), salt);
  if (!hash) throw std::runtime_error("bcrypt: hashing failed");
  return *hash;
}

bool bcryptMatches(std::string_view hash, std::string_view password) {
  // Only bcrypt texts: crypt would also accept the weak legacy formats.
  if (!hash.starts_with("$2")) return false;
  // The C interface would cut the password at a NUL byte and so match a
  // different password.
  if (password.find('\0') != std::string_view::npos) return false;
  auto got = cryptText(std::string(password), std::string(hash));
  return got && util::constantTimeEqual(*got, hash);
}

}  // namespace velmora::store
