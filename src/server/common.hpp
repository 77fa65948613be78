// Small pieces shared by the areas of the server: the caller's display name
// and inbox key, the reading of numbers and days in query values, the display
// name of an uploaded file, temporary upload files and the serving of stored
// ones, a one-shot completion signal, an atomic text and the bounded sender
// of background deliveries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "util/fd.hpp"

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

/// Answers 409 to a change made on a stale base: `code`, "conflict" true,
/// the message as "error" and the stored change stamp as "updated_at".
void writeConflict(http::Response& w, std::string_view code, std::string_view error,
                   std::int64_t updatedAt);

/// The parts with `sep` between them.
std::string joined(const std::vector<std::string>& parts, std::string_view sep = ", ");

/// Removes a file when it goes out of scope, unless its path was cleared.
struct FileRemover {
  std::filesystem::path path;
  FileRemover() = default;
  explicit FileRemover(std::filesystem::path p) : path(std::move(p)) {}
  FileRemover(FileRemover&& o) noexcept : path(std::move(o.path)) { o.path.clear(); }
  FileRemover& operator=(FileRemover&&) = delete;
  ~FileRemover();
};

/// A new empty file of mode 0600 under an unused name ".upload-…" in
/// `folder` (created with mode 0700 when missing), open for writing; it is
/// removed again unless `remover.path` is cleared.
struct TemporaryFile {
  FileRemover remover;
  util::FileDesc fd;
};
TemporaryFile openTemporary(const std::filesystem::path& folder);

/// Serves a stored library file (an image, a document, a font) to anyone and
/// for good: its ids are never reused for other content. A document, named by
/// `documentName`, comes as a download. A file that cannot be opened is a
/// plain 404.
void serveStoredFile(http::Response& w, http::Request& r, const std::filesystem::path& path,
                     std::string_view type, std::string_view documentName = {});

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

/// The threads and the waiting places of the server's `BackgroundSender`.
inline constexpr std::size_t kSenderThreads = 2;
inline constexpr std::size_t kSenderQueue = 200;

/// Runs deliveries that a request hands over and does not wait for (the
/// mails of votes and bookings): at most `workers` at once on threads of its
/// own, at most `capacity` waiting. A full queue refuses instead of growing,
/// so a burst of requests cannot pile up memory or threads behind a slow
/// mail server.
class BackgroundSender {
 public:
  BackgroundSender(std::size_t workers, std::size_t capacity);
  BackgroundSender(const BackgroundSender&) = delete;
  BackgroundSender& operator=(const BackgroundSender&) = delete;
  /// Waits for every task handed over, however long, and joins the threads.
  ~BackgroundSender();

  /// Hands the task over; false, and the task is dropped, when the queue is
  /// full or the sender has been drained. A task must not throw; what it
  /// throws is logged. `dropped`, when given, runs instead of a task that
  /// was still waiting when `drain` gave up.
  bool post(std::function<void()> task, std::function<void()> dropped = {});
  /// Takes no more tasks and waits until the waiting and running ones have
  /// ended, at most until `deadline`; true when they have. When they have
  /// not, the waiting tasks that were given a `dropped` leave the queue and
  /// it runs for each; the waiting tasks without one keep their place.
  bool drain(std::chrono::steady_clock::time_point deadline);

 private:
  void work();

  const std::size_t workers_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  struct entry {
    std::function<void()> task;
    std::function<void()> dropped;
  };
  std::deque<entry> tasks_;
  std::vector<std::thread> threads_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace velmora::server
