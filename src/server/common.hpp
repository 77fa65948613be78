// Small pieces shared by the areas of the server: the caller's display name
// and inbox key, the reading of numbers and days in query values, the display
// name of an uploaded file, a one-shot completion signal and an atomic text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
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

/// Whether the text has the shape of a day: four digits, a dash, two digits,
/// a dash, two digits.
bool dayShaped(std::string_view s);

/// The calendar day of a text of that shape, or nothing for another shape or
/// a day that does not exist (February 30th).
std::optional<std::chrono::sys_days> calendarDay(std::string_view s);

/// The display name of an uploaded file: its last path element (backslashes
/// count as slashes, drive and network-share prefixes are dropped), without
/// control characters, double quotes and format characters, at most its last
/// 200 characters; "file" when nothing is left.
std::string cleanFileName(std::string_view name);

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

}  // namespace velmora::server
