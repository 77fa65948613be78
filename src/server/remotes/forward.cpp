// Forwarding to the remote instance chosen in this browser: the admin
// application's API calls and the library files it loads go to the other
// instance with its stored token, and the answer comes back as a stream.
//
// The outgoing exchange runs on a thread of its own, because the head of the
// remote's answer decides this answer's head, while its body can only be sent
// after this handler has returned (the transport then runs the producer). A
// small hand-over buffer between the two keeps memory flat whatever the size
// of the body in either direction.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>

#include "http/path.hpp"
#include "http/respond.hpp"
#include "safenet/clients.hpp"
#include "server/access.hpp"
#include "server/remotes/remotes.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/wait.hpp"

namespace velmora::server {
namespace {

// What the outdated test reads of a JSON 404 or 405 at most.
constexpr std::size_t kOutdatedPeek = 64 * 1024;
// The reader of the remote's answer waits while this much is still unsent.
constexpr std::size_t kHandOver = 256 * 1024;

constexpr std::string_view kCopiedRequestHeaders[] = {"Content-Type", "Accept", "If-None-Match",
                                                      "If-Modified-Since", "Range"};
constexpr std::string_view kCopiedAnswerHeaders[] = {
    "Content-Type", "Content-Disposition", "Content-Length", "Last-Modified",
    "ETag",         "Content-Range",       "Accept-Ranges"};

// One outgoing exchange on its own thread, with the head and the body pieces
// handed over to the request's thread. Going away stops the exchange.
class Relay {
 public:
  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() { stop(); }

  void start(safenet::Request req) {
    req.cancelled = [this] { return cancelled_.load(); };
    thread_ = std::thread([this, req = std::move(req)] {
      std::exception_ptr error;
      try {
        safenet::remoteClient().stream(
            req,
            [this](const safenet::Response& head) {
              std::lock_guard lock(mu_);
              head_ = head;
              changed_.notify_all();
            },
            [this](std::string_view piece) { return put(piece); });
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mu_);
      error_ = error;
      done_ = true;
      changed_.notify_all();
    });
  }

  // Waits for the head; nothing when the exchange failed before it (the
  // failure is then in `error`).
  std::optional<safenet::Response> head() {
    std::unique_lock lock(mu_);
    if (!head_ && !done_) {
      const util::Waiting waiting;
      changed_.wait(lock, [this] { return head_ || done_; });
    }
    return head_;
  }

  std::exception_ptr error() {
    std::lock_guard lock(mu_);
    return error_;
  }

  // Moves what has arrived into `out` (replacing it), waiting for at least
  // one byte; false at the end of the body. The end after a failure throws it.
  bool take(std::string& out) {
    out.clear();
    std::unique_lock lock(mu_);
    if (pending_.empty() && !done_) {
      const util::Waiting waiting;
      changed_.wait(lock, [this] { return !pending_.empty() || done_; });
    }
    if (pending_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    out.swap(pending_);
    changed_.notify_all();
    return true;
  }

  // Stops the exchange (if it still runs) and waits for its thread.
  void stop() {
    cancelled_ = true;
    {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // The incoming body may be read on the exchange's thread only until this
  // handler returns; a read already under way is waited for.
  std::mutex bodyMu;
  bool bodyClosed = false;

 private:
  bool put(std::string_view piece) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return pending_.size() < kHandOver || cancelled_; });
    if (cancelled_) return false;
    pending_.append(piece);
    changed_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<safenet::Response> head_;
  std::string pending_;
  bool done_ = false;
  std::exception_ptr error_;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

// The code of a JSON error body, or "" when it has none.
std::string codeIn(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  const auto* code = v.as_object().if_contains("code");
  return code != nullptr && code->is_string() ? std::string(code->as_string()) : "";
}

}  // namespace

bool remoteEligible(std::string_view path) {
  for (std::string_view files : {"/img/", "/dl/", "/fonts/", "/fields/"}) {
    if (path.starts_with(files)) return true;
  }
  if (!path.starts_with("/api/v1/")) return false;
  for (std::string_view local :
       {"/api/v1/auth/", "/api/v1/remotes", "/api/v1/docs", "/api/v1/public/", "/api/v1/sso"}) {
    if (path.starts_with(local)) return false;
  }
  return true;
}

bool Server::serveRemote(http::Response& w, http::Request& r, std::string_view path) {
  if (!remoteEligible(path)) return false;
  const std::optional<store::Remote> rem = activeRemote(r);
  if (!rem) return false;

  if (csrfMissing(r)) {
    throw http::HttpError(403, "auth.csrfMissing", "missing X-VL-CSRF header",
                          apierr::ParamMap{{"header", "X-VL-CSRF"}});
  }
  std::string token;
  try {
    token = remoteToken(*rem);
  } catch (const std::exception&) {
    throw http::HttpError(502, "remote.tokenUndecryptable",
                          "the token of the remote instance cannot be decrypted \u2013 enter it "
                          "again under Settings \u2192 Remote instances");
  }

  auto relay = std::make_shared<Relay>();
  safenet::Request out;
  out.method = r.method();
  out.url = rem->URL + r.path();
  if (!r.rawQuery().empty()) out.url += "?" + r.rawQuery();
  for (std::string_view name : kCopiedRequestHeaders) {
    const std::string_view value = r.headers().get(name);
    if (!value.empty()) out.headers.push_back({std::string(name), std::string(value)});
  }
  out.headers.push_back({"Authorization", "Bearer " + token});
  if (r.contentLength() != std::uint64_t{0}) {
    out.contentLength = r.contentLength();
    out.bodySource = [&r, raw = relay.get()](char* buf, std::size_t n) -> std::size_t {
      std::lock_guard lock(raw->bodyMu);
      if (raw->bodyClosed) throw std::runtime_error("the request body is no longer readable");
      return r.read(buf, n);
    };
  }
  relay->start(std::move(out));

  const std::optional<safenet::Response> head = relay->head();
  {
    std::lock_guard lock(relay->bodyMu);
    relay->bodyClosed = true;
  }
  if (!head) {
    try {
      std::rethrow_exception(relay->error());
    } catch (const safenet::RequestError& e) {
      if (e.failure() == safenet::Failure::InvalidRequest) {
        throw http::HttpError(502, "remote.unreachable", "invalid request");
      }
      throw http::HttpError(502, "remote.unreachable",
                            rem->Name + " cannot be reached: " + e.what(),
                            apierr::ParamMap{{"name", rem->Name}, {"error", e.what()}});
    }
  }

  // A remote of an older version answers the router's own 404 or 405 to a
  // route it lacks; any other coded JSON answer is its real answer.
  std::string peeked;
  bool outdated = false;
  if (path.starts_with("/api/") && (head->status == 404 || head->status == 405)) {
    if (http::isJSONType(head->header("Content-Type").value_or(""))) {
      std::string piece;
      while (peeked.size() < kOutdatedPeek && relay->take(piece)) peeked += piece;
      outdated = codeIn(std::string_view(peeked).substr(0, kOutdatedPeek)) == "common.unknownRoute";
    } else {
      outdated = true;
    }
  }
  if (head->status == 401) {
    throw http::HttpError(
        502, "remote.authFailed",
        rem->Name + " rejected the token \u2013 check it under Settings \u2192 Remote instances",
        apierr::ParamMap{{"name", rem->Name}});
  }
  if (outdated) {
    relay->stop();
    std::string version = "?";
    try {
      const boost::json::object sys = probeRemote(rem->URL, token, false);
      if (const auto* v = sys.if_contains("version")) version = jsonText(*v);
    } catch (const std::exception&) {
    }
    throw http::HttpError(
        head->status, "remote.outdated",
        rem->Name + " does not know this function yet (server: " + version +
            ", this app: " + cfg.Version + ") \u2013 update the server to the same version",
        apierr::ParamMap{{"name", rem->Name}, {"server", version}, {"app", cfg.Version}});
  }

  auto& h = w.headers();
  for (std::string_view name : kCopiedAnswerHeaders) {
    const auto value = head->header(name);
    if (value && !value->empty()) h.set(std::string(name), std::string(*value));
  }
  h.set("Cache-Control", "no-store");
  // Also on API answers: the admin application reads them with fetch, which
  // the policy leaves alone, while an answer opened as a page of this origin
  // (where the session and the remote tokens live) runs no script.
  h.set("Content-Security-Policy", "sandbox");
  w.setStatus(head->status);
  w.stream([relay, peeked = std::move(peeked), name = rem->Name](http::BodyWriter& body) {
    try {
      if (!peeked.empty()) body.write(peeked);
      std::string piece;
      for (;;) {
        try {
          if (!relay->take(piece)) break;
        } catch (const std::exception& e) {
          util::logf("remote {}: {}", name, e.what());
          throw;
        }
        body.write(piece);
      }
    } catch (...) {
      relay->stop();  // the client went away, or the remote did: end both
      throw;
    }
  });
  return true;
}

}  // namespace velmora::server
