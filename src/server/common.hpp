// Small pieces shared by the areas of the server: the caller's display name
// and inbox key, the base address of a request, a one-shot completion signal
// and an atomic text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace velmora::server {

/// The caller's display text for the `..._by` columns: the user name, for an
/// API token "Token „name“", and "" without a principal.
std::string author(const http::Request& r);

/// The inbox reader of a request: its key ("u:" and the account id, or "t:"
/// and the token id) and the creation time of that account or token.
struct Reader {
  std::string key;
  std::int64_t createdAt = 0;
};

/// The reader of the request's principal; an empty key without one.
Reader readerOf(const http::Request& r);

/// The percent-decoded form of an escaped path; a "%" that starts no escape
/// stays as it is.
std::string decodedPath(std::string_view escaped);

/// A signal that fires once; waiters are released when it fires.
class Completion {
 public:
  /// Fires the signal; later calls do nothing.
  void signal();
  /// Waits until the signal fired or `timeout` passed; true when it fired.
  bool waitFor(std::chrono::steady_clock::duration timeout);
  bool done();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

/// A text that threads replace and read whole.
class AtomicText {
 public:
  void store(std::string v);
  std::string load() const;

 private:
  mutable std::mutex mu_;
  std::string value_;
};

/// A duration written as "8s", "1m30s" or "250ms".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace velmora::server
