// The shared pieces of common.hpp.
#include "server/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <tuple>
#include <vector>

#include <utf8proc.h>

#include "http/respond.hpp"
#include "http/static.hpp"
#include "json/record.hpp"
#include "server/access.hpp"
#include "util/decimal.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

// The most characters an uploaded file's display name keeps.
constexpr std::size_t kMaxNameChars = 200;

bool formatChar(char32_t cp) {
  // Category Cf holds invisible characters such as U+202E, which reverses the text shown after it
  // and can make a file name display with a different ending.
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

}  // namespace

std::string author(const http::Request& r) {
  const principal* p = principalFrom(r);
  if (p == nullptr) return "";
  if (p->User) return p->User->Username;
  if (p->Token) return "Token \u201E" + p->Token->Name + "\u201C";
  return "";
}

bool dayShaped(std::string_view s) {
  // The length is tested first, so the fixed positions read here and in the loop exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::optional<std::chrono::sys_days> calendarDay(std::string_view s) {
  using namespace std::chrono;
  if (!dayShaped(s)) return std::nullopt;
  // The shape test has left only digits in these pieces, which is why the results are dereferenced
  // without a check of their own.
  const auto y = util::decimal<int>(s.substr(0, 4));
  const auto m = util::decimal<unsigned>(s.substr(5, 2));
  const auto d = util::decimal<unsigned>(s.substr(8, 2));
  const year_month_day ymd{year{*y}, month{*m}, day{*d}};
  // "2023-02-30" has the right shape and gets this far; ok() turns it down because that month has
  // 28 days.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

Reader readerOf(const http::Request& r) {
  const principal* p = principalFrom(r);
  if (p == nullptr) return {};
  // The prefix keeps account 7 and token 7 apart, as their ids may be equal.
  if (p->User) return {"u:" + std::to_string(p->User->ID), p->User->CreatedAt};
  if (p->Token) return {"t:" + std::to_string(p->Token->ID), p->Token->CreatedAt};
  return {};
}

void Completion::signal() {
  {
    // Set under the mutex, so a waiter that has just found the flag false cannot miss the
    // notification before it sleeps.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Completion::waitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  // The predicate returns at once when the signal fired earlier, ignores spurious wakeups, and
  // gives the flag's value at the timeout.
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

bool Completion::done() {
  std::lock_guard lock(mu_);
  return done_;
}

void AtomicText::store(std::string v) {
  std::lock_guard lock(mu_);
  value_ = std::move(v);
}

std::string AtomicText::load() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held, so the caller's text is unaffected by a later store.
  return value_;
}

// At least one worker is kept, since with zero no thread would ever start to take a task.
BackgroundSender::BackgroundSender(std::size_t workers, std::size_t capacity)
    : workers_(workers < 1 ? 1 : workers), capacity_(capacity) {}

BackgroundSender::~BackgroundSender() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  // Joined without holding the mutex, which the workers need to finish; each one leaves only once
  // the queue is empty.
  for (std::thread& t : threads_) t.join();
}

bool BackgroundSender::post(std::function<void()> task, std::function<void()> dropped) {
  std::lock_guard lock(mu_);
  // Only waiting tasks count against the capacity, as a running one has already left the queue: 2
  // workers and 200 places hold up to 202 tasks.
  if (closed_ || tasks_.size() >= capacity_) return false;
  // A thread more only while every thread there is has work: the threads
  // stay until the sender ends, and an idle one takes the task anyway.
  if (waiting_ == 0 && threads_.size() < workers_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::exception& e) {
      util::logf("sender: no thread: {}", e.what());
      // A failed start matters only when there is no thread at all; otherwise the task queues for
      // those that exist.
      if (threads_.empty()) return false;
    }
  }
  tasks_.push_back({std::move(task), std::move(dropped)});
  wake_.notify_one();
  return true;
}

bool BackgroundSender::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  closed_ = true;
  wake_.notify_all();
  // Both conditions are needed: a task taken by a worker is gone from the queue but still counted
  // in running_.
  if (idle_.wait_until(lock, deadline, [this] { return tasks_.empty() && running_ == 0; })) {
    return true;
  }
  // Past the deadline the process is about to end: a waiting task that can
  // say it was dropped leaves now and says so; the others keep their place.
  std::deque<entry> dropped;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->dropped) {
      dropped.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The callbacks run unlocked, so a slow one does not hold up the workers, and one that calls
  // post is refused instead of deadlocking.
  lock.unlock();
  for (entry& e : dropped) {
    try {
      e.dropped();
    } catch (const std::exception& ex) {
      util::logf("sender: {}", ex.what());
    }
  }
  return false;
}

void BackgroundSender::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return !tasks_.empty() || closed_; });
    --waiting_;
    // The wait ends with an empty queue only after closing, so tasks still queued at that point
    // are run before the thread exits.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front().task);
    tasks_.pop_front();
    // Counted under the same lock as the removal, so drain never sees an empty queue and no
    // running task while this one is in hand.
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      util::logf("sender: {}", e.what());
    } catch (...) {
      util::logLine("sender: unknown failure");
    }
    // Released before the lock is taken again.
    task = nullptr;
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

std::string cleanFileName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = s;
  // A drive ("C:") or a network share ("//server/share") names no file.
  if (!rest.empty()) {
    const util::Rune first = util::decodeRune(rest, 0);
    // "C:report.pdf" loses its first two characters here; for "C:\dir\a.txt" the search for the
    // last slash below does the rest.
    if (rest.size() > first.size && rest[first.size] == ':') {
      rest.remove_prefix(first.size + 1);
    } else if (rest.size() > 2 && rest.starts_with("//") && rest[2] != '/') {
      const auto server = rest.find('/', 2);
      if (server != std::string_view::npos && server + 1 < rest.size() && rest[server + 1] != '/') {
        const auto share = rest.find('/', server + 1);
        // "//server/share/a.txt" shrinks to "/a.txt", while a bare "//server/share" leaves nothing
        // and ends as "file", not as "share".
        rest.remove_prefix(share == std::string_view::npos ? rest.size() : share);
      }
    }
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
  }
  if (rest.empty()) return "file";

  std::string out;
  std::vector<std::size_t> starts;  // where each kept character begins
  for (std::size_t i = 0; i < rest.size();) {
    const util::Rune r = util::decodeRune(rest, i);
    i += r.size;
    if (r.cp < 32 || r.cp == 127 || r.cp == '"' || (r.valid && formatChar(r.cp))) continue;
    starts.push_back(out.size());
    util::appendRune(out, r.cp);
  }
  // Cutting at a recorded start never splits a UTF-8 sequence: of 250 characters the first 50 go.
  // Dropping the front preserves the file extension.
  if (starts.size() > kMaxNameChars) out.erase(0, starts[starts.size() - kMaxNameChars]);
  if (out.empty() || out == ".") return "file";
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

FileRemover::~FileRemover() {
  if (path.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a file that is already gone is no
  // error.
  std::filesystem::remove(path, ec);
}

TemporaryFile openTemporary(const std::filesystem::path& folder) {
  // EEXIST is accepted, so a folder made by an earlier or simultaneous call serves as well. Only
  // the last path level is created.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "create " + folder.string());
  }
  const std::filesystem::path path = folder / (".upload-" + util::hexLower(util::randomBytes(8)));
  // O_EXCL makes the open fail on a name already taken instead of writing into that file.
  util::FileDesc fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    throw std::system_error(errno, std::generic_category(), "create " + path.string());
  }
  // The remover is built only after the open succeeded, so a failed call deletes nothing.
  return {FileRemover(path), std::move(fd)};
}

void serveStoredFile(http::Response& w, http::Request& r, const std::filesystem::path& path,
                     std::string_view type, std::string_view documentName) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  std::error_code sizeErr, timeErr;
  const auto size = std::filesystem::file_size(path, sizeErr);
  const auto changed = std::filesystem::last_write_time(path, timeErr);
  // Tested before the headers below are set, so a 404 does not carry the year-long cache lifetime.
  if (!*in || sizeErr || timeErr) return http::plainNotFound(w, r);
  // The file clock may count from another epoch, hence the conversion to system time before taking
  // seconds.
  const auto modified = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::file_clock::to_sys(changed).time_since_epoch())
                            .count();
  w.headers().set("Access-Control-Allow-Origin", "*");
  w.headers().set("Cache-Control", "public, max-age=31536000, immutable");
  w.headers().set("X-Content-Type-Options", "nosniff");
  // Should a stored SVG or HTML file be opened directly, the sandbox stops its scripts and gives
  // it an opaque origin.
  w.headers().set("Content-Security-Policy", "sandbox");
  if (!documentName.empty()) http::setDocumentDisposition(w, documentName);
  http::serveStream(w, r, type, std::move(in), size, modified);
}

namespace {

// An object made up for this answer rather than a record of the store: written
// like a map, its keys in byte order.
struct conflictAnswer {
  std::string code;
  bool conflict = true;
  std::string error;
  std::int64_t updatedAt = 0;
};

constexpr auto jsonFields(const conflictAnswer*) {
  return std::tuple{json::field("code", &conflictAnswer::code),
                    json::field("conflict", &conflictAnswer::conflict),
                    json::field("error", &conflictAnswer::error),
                    json::field("updated_at", &conflictAnswer::updatedAt)};
}

}  // namespace

void writeConflict(http::Response& w, std::string_view code, std::string_view error,
                   std::int64_t updatedAt) {
  http::writeJSON(w, 409, conflictAnswer{std::string(code), true, std::string(error), updatedAt});
}

}  // namespace velmora::server
