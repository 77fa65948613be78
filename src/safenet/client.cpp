/*
 * Sends outbound HTTP requests through libcurl and delivers the answer either collected in a
 * `Response` or piece by piece. `Client::send` is a thin layer over `Client::stream`, which checks
 * the request, takes an easy handle from the `GuardedTransport`, and runs one curl transfer per
 * redirect hop until a hop yields the final answer. During a transfer curl calls the `on...`
 * functions, which share a `Hop`; they record the head, stop reasons and exceptions there, and
 * `stream` turns that record into a return, a next hop or an error. The pool behind `take` and
 * `give` is the only state shared between requests, and a mutex protects it.
 */
#include "safenet/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "safenet/curlapi.hpp"
#include "safenet/guard.hpp"
#include "util/ascii.hpp"
#include "util/duration.hpp"

namespace velmora::safenet {

// Owns one curl easy handle together with the connections cached in it, so destroying this closes
// them. The header only forward-declares the type; code that destroys it needs this full
// definition.
struct CurlHandle {
  CURL* easy = nullptr;
  ~CurlHandle() {
    if (easy != nullptr) curl().easy_cleanup(easy);
  }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 20 idle handles with at most 5 open connections each keep at most 100 idle
// connections per transport; an idle connection is closed after 90 s.
constexpr std::size_t kMaxIdleHandles = 20;
constexpr long kMaxConnectsPerHandle = 5;
constexpr long kMaxIdleSeconds = 90;
constexpr std::chrono::milliseconds kConnectTimeout = 30s;
constexpr long kKeepAliveSeconds = 30;
constexpr long kExpectContinueMs = 1000;
// Compared with the number of redirects already followed, so the request itself plus ten more hops
// may run.
constexpr int kMaxRedirects = 10;
// How much of a redirect answer's body is read before its connection is given
// up instead of drained.
constexpr std::size_t kRedirectDrain = 2048;

struct UrlFree {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;
struct SlistFree {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Control characters other than tab would let a value start a header of its
// own (or end the head early).
bool validHeaderValue(std::string_view v) {
  // The cast to unsigned matters where char is signed: byte 0xC3 would otherwise read as -61, fall
  // below 0x20, and get every UTF-8 value refused.
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

std::string lowerText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), util::lowerASCII);
  return out;
}

// The result is a view into the input, so it must not outlive it. Line ends are trimmed only at
// the back; text consisting only of blanks gives an empty view.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A part that is absent and a part that cannot be read both come back as an empty string, so
// callers test for emptiness. The text is allocated by curl and has to go back through curl's own
// free after copying.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl().url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl().free(out);
  return s;
}

// The address for error texts, with a password replaced.
std::string redacted(CURLU* u) {
  // The replacement is made on a duplicate, because `u` is usually the live address of the request
  // and must keep its real password.
  if (urlPart(u, CURLUPART_PASSWORD).empty()) return urlPart(u, CURLUPART_URL);
  Url copy(curl().url_dup(u));
  curl().url_set(copy.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  return urlPart(copy.get(), CURLUPART_URL);
}

// Other schemes parse, so they can be refused with a clear message; spaces and
// other bytes that must be escaped are escaped rather than refused.
constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

// "ip:port" or "[ip]:port" of a socket address about to be connected.
std::optional<std::string> endpointText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  // The port is stored in network byte order, hence ntohs. A family other than IPv4 or IPv6 yields
  // nullopt, which `onOpenSocket` treats as a reason not to connect.
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether credentials given for `first` may go to `host`: the same host or
// one of its subdomains. IPv6 literals only match themselves.
bool sameOrSubdomain(std::string_view host, std::string_view first) {
  if (host == first) return true;
  if (host.find_first_of(":%") != std::string_view::npos) return false;
  // The character before the suffix must be a dot. With first "example.com" (11 characters), host
  // "api.example.com" (15) has '.' at index 15 - 11 - 1 = 3 and passes; "badexample.com" (14) has
  // 'd' at index 2 and fails.
  return host.size() > first.size() && host.ends_with(first) &&
         host[host.size() - first.size() - 1] == '.';
}

// These headers are left out of the request once a redirect has led away from the first host and
// its subdomains.
bool isCredentialHeader(std::string_view name) {
  return util::equalFoldASCII(name, "Authorization") ||
         util::equalFoldASCII(name, "Www-Authenticate") || util::equalFoldASCII(name, "Cookie") ||
         util::equalFoldASCII(name, "Cookie2");
}

// Headers that describe the message itself; the client writes them.
bool isFramingHeader(std::string_view name) {
  return util::equalFoldASCII(name, "Host") || util::equalFoldASCII(name, "Content-Length") ||
         util::equalFoldASCII(name, "Transfer-Encoding");
}

// State of one request/answer round trip (one redirect hop).
struct Hop {
  // The references point at the arguments of `stream`, so a hop must not outlive that call. A new
  // hop is built for each loop turn, which resets all flags and the collected head.
  const Request& req;
  RedirectRule rule;
  Clock::time_point deadline;
  const std::function<void(const Response&)>& onHead;
  const std::function<bool(std::string_view)>& onData;
  std::string url;

  Response resp{};
  bool headDone = false;
  bool redirect = false;  // a redirect that will be followed: its body is dropped
  bool stopped = false;   // reading ended on purpose
  std::size_t drained = 0;
  bool cancelled = false;
  bool timedOut = false;
  // Exceptions must not travel through curl's C code. The callbacks park them here and make curl
  // stop; `stream` rethrows them once the transfer has returned.
  std::exception_ptr callbackError{};
  std::exception_ptr refusal{};
  std::string refusedAddress{};
  // Starts zeroed, so an empty text after a failure means curl gave no detail and the generic text
  // for its code is used.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Decides whether this answer is final. A followed redirect never reaches `onHead`, so the
  // caller sees just one head per exchange. A redirect without a Location, or a 307 or 308 whose
  // streamed body is already spent, counts as a final answer.
  void finishHead() {
    headDone = true;
    if (rule == RedirectRule::Follow && isRedirectStatus(resp.status) &&
        !resp.header("Location").value_or("").empty() && !(resp.status >= 307 && req.bodySource)) {
      redirect = true;
      return;
    }
    resp.url = url;
    if (onHead) onHead(resp);
  }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* p) {
  auto& hop = *static_cast<Hop*>(p);
  // curl compares the returned count with this length; returning anything else makes the transfer
  // fail with a write error, which is how the callbacks abort.
  const size_t len = size * n;
  // Trailers after the body are not part of the answer's head.
  if (hop.headDone) return len;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim answers (100 Continue) leave nothing behind.
    hop.resp.headers.clear();
    hop.resp.status = 0;
    const auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at index 8, so at least 12 characters are needed to hold
    // three digits. A shorter line leaves the status at 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int status = 0;
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        // Builds the number digit by digit: for "204" it goes 2, 20, 204. A non-digit aborts the
        // transfer, which ends as a network failure because `stopped` is not set.
        status = status * 10 + (c - '0');
      }
      hop.resp.status = status;
    }
    return len;
  }
  if (line.empty()) {
    // The blank line ends a head, but one with a status below 200 is interim: the next status line
    // clears it and collection starts over.
    if (hop.resp.status >= 200) {
      try {
        hop.finishHead();
      } catch (...) {
        hop.callbackError = std::current_exception();
        return 0;
      }
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An old-style continuation line belongs to the header before it.
    if (!hop.resp.headers.empty()) {
      // The folded line is joined with a single space: "a" followed by a line holding "  b"
      // becomes "a b". Without an earlier header there is nothing to extend and the line is
      // dropped.
      auto& value = hop.resp.headers.back().value;
      value += ' ';
      value += trimOWS(line);
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  hop.resp.headers.push_back({canonicalHeaderName(trimOWS(line.substr(0, colon))),
                              std::string(trimOWS(line.substr(colon + 1)))});
  return len;
}

size_t onBodyData(char* data, size_t size, size_t n, void* p) {
  auto& hop = *static_cast<Hop*>(p);
  const size_t len = size * n;
  try {
    // Covers body bytes that arrive before a blank line has completed the head, so that `onHead`
    // still runs before `onData`.
    if (!hop.headDone) hop.finishHead();
    if (hop.redirect) {
      // Reading a short redirect body to its end lets curl reuse the connection for the next hop.
      // Pieces of 1500 and 700 bytes add up to 2200, pass the limit of 2048 and stop the transfer;
      // `stopped` marks this as intended rather than as a failure.
      hop.drained += len;
      if (hop.drained > kRedirectDrain) {
        hop.stopped = true;
        return 0;
      }
      return len;
    }
    if (hop.onData && !hop.onData(std::string_view(data, len))) {
      hop.stopped = true;
      return 0;
    }
  } catch (...) {
    hop.callbackError = std::current_exception();
    return 0;
  }
  return len;
}

size_t onBodyRead(char* buf, size_t size, size_t n, void* p) {
  auto& hop = *static_cast<Hop*>(p);
  try {
    return hop.req.bodySource(buf, size * n);
  } catch (...) {
    hop.callbackError = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// A nonzero return aborts the transfer with one general curl code, so the flags tell `stream` the
// actual reason. Cancellation is checked first and therefore wins when the deadline has passed as
// well.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(p);
  try {
    if (hop.req.cancelled && hop.req.cancelled()) {
      hop.cancelled = true;
      return 1;
    }
  } catch (...) {
    hop.callbackError = std::current_exception();
    return 1;
  }
  if (Clock::now() >= hop.deadline) {
    hop.timedOut = true;
    return 1;
  }
  return 0;
}

// Runs after name resolution for every address curl tries, on every hop, so
// no host name or redirect can lead past the guard.
curl_socket_t onOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
  auto& hop = *static_cast<Hop*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto text = endpointText(&addr->addr);
  if (!text) return CURL_SOCKET_BAD;
  try {
    // `Control` refuses by throwing. Only the first refusal is kept, with its address, for the
    // error text; curl may still go on to another address of the same name, which is checked in
    // turn.
    Control("tcp", *text);
  } catch (...) {
    if (!hop.refusal) {
      hop.refusal = std::current_exception();
      hop.refusedAddress = *text;
    }
    return CURL_SOCKET_BAD;
  }
  // The close-on-exec flag is set as the socket is created, so a program started by another thread
  // at the same moment cannot inherit it.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

std::unique_ptr<CurlHandle> newHandle() {
  auto h = std::make_unique<CurlHandle>();
  h->easy = curl().easy_init();
  if (h->easy == nullptr) throw std::runtime_error("curl handle could not be created");
  return h;
}

// curl reads the value according to the option's kind, without conversion, so `T` must be exactly
// the expected type. That is why callers write 1L rather than 1 and cast to long or curl_off_t.
template <class T>
void set(CURL* h, CURLoption opt, T value) {
  if (curl().easy_setopt(h, opt, value) != CURLE_OK) {
    throw std::runtime_error(fmt::format("curl option {} not supported", static_cast<int>(opt)));
  }
}

}  // namespace

// The returned view points into this response's header list and becomes invalid when that header
// changes or the response is destroyed.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (util::equalFoldASCII(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string> Response::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (util::equalFoldASCII(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// `upper` is true at the start and right after a hyphen: "x-rate-LIMIT" becomes "X-Rate-Limit". A
// digit after the hyphen uses up the flag, so "x-1a" becomes "X-1a".
std::string canonicalHeaderName(std::string_view name) {
  if (!util::isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Defaulted here and not in the header, because destroying the idle list needs the complete
// `CurlHandle`.
GuardedTransport::GuardedTransport() = default;
GuardedTransport::~GuardedTransport() = default;

// Takes the handle returned last, whose connections are the most likely to be still open. A new
// handle is made outside the lock, so other requests don't wait for it.
std::unique_ptr<CurlHandle> GuardedTransport::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return newHandle();
}

// When the pool is full, the handle is simply not stored; it is destroyed with the parameter,
// which closes its connections.
void GuardedTransport::give(std::unique_ptr<CurlHandle> h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

std::shared_ptr<GuardedTransport> Transport() { return std::make_shared<GuardedTransport>(); }

Client::Client(std::shared_ptr<GuardedTransport> transport, std::chrono::milliseconds timeout,
               RedirectRule redirects)
    : transport_(std::move(transport)), timeout_(timeout), redirects_(redirects) {}

// The head arrives first and is copied with its empty body; the chunks are then appended to that
// copy.
Response Client::send(const Request& req) const {
  Response out;
  stream(
      req, [&](const Response& head) { out = head; },
      [&](std::string_view chunk) {
        // With a cap of 10 and 8 bytes held, a chunk of 5 would make 13, so 2 bytes are added,
        // `truncated` is set and reading stops. A body of exactly 10 bytes is not marked as
        // truncated.
        if (req.maxBody > 0 && out.body.size() + chunk.size() > req.maxBody) {
          out.body.append(chunk.substr(0, req.maxBody - out.body.size()));
          out.truncated = true;
          return false;
        }
        out.body.append(chunk);
        return true;
      });
  return out;
}

void Client::stream(const Request& req, const std::function<void(const Response&)>& onHead,
                    const std::function<bool(std::string_view)>& onData) const {
  // A copy, since a redirect may turn the method into GET.
  std::string method = req.method;
  // Builds the error and leaves throwing to the caller. `method` is captured by reference, so the
  // text names the method of the hop that failed. Without a parsed address, the request's own text
  // is used.
  auto fail = [&](Failure f, CURLU* u, std::string_view detail,
                  std::vector<std::exception_ptr> causes = {}) {
    const std::string where = u != nullptr ? redacted(u) : req.url;
    return RequestError(f, fmt::format("{} \"{}\": {}", method, where, detail), std::move(causes));
  };

  // Runs on the first address and again on each redirect target, before anything is sent there.
  auto checkTarget = [&](CURLU* u) {
    const std::string scheme = lowerText(urlPart(u, CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") {
      throw fail(Failure::InvalidRequest, u,
                 fmt::format("unsupported protocol scheme \"{}\"", scheme));
    }
    if (urlPart(u, CURLUPART_HOST).empty())
      throw fail(Failure::InvalidRequest, u, "no host in request URL");
  };

  Url url(curl().url());
  if (!url) throw std::bad_alloc();
  // The path goes out as given, dot segments included: remote forwarding
  // passes on paths it did not make. Redirect targets are resolved normally.
  if (const auto rc =
          curl().url_set(url.get(), CURLUPART_URL, req.url.c_str(), kUrlFlags | CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    throw fail(Failure::InvalidRequest, nullptr, curl().url_strerror(rc));
  }
  checkTarget(url.get());
  if (!util::isToken(method))
    throw fail(Failure::InvalidRequest, url.get(), fmt::format("invalid method \"{}\"", method));
  for (const auto& h : req.headers) {
    if (!util::isToken(h.name)) {
      throw fail(Failure::InvalidRequest, url.get(),
                 fmt::format("invalid header field name \"{}\"", h.name));
    }
    if (!validHeaderValue(h.value)) {
      throw fail(Failure::InvalidRequest, url.get(),
                 fmt::format("invalid header field value for \"{}\"", h.name));
    }
  }

  const bool head = method == "HEAD";
  // HEAD never sends a body, even when one is given, while any other method sends one if the
  // caller supplied it.
  bool sendBody = !head && (req.body || req.bodySource || method == "POST" || method == "PUT" ||
                            method == "PATCH");
  bool withCredentials = true;
  const std::string firstHost = lowerText(urlPart(url.get(), CURLUPART_HOST));
  const auto started = Clock::now();
  auto deadline = started + timeout_;
  std::chrono::milliseconds allowed = timeout_;
  // The earlier limit wins: with a time-out of 30 s and a caller deadline 12 s away, `allowed`
  // becomes 12000 ms. A deadline already past gives 0 ms, and the loop's first check throws before
  // sending. `allowed` serves only the error texts.
  if (req.deadline && *req.deadline < deadline) {
    deadline = *req.deadline;
    allowed =
        std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started));
  }

  // curl keeps pinned names in the handle's lookup cache past a reset, and a
  // pooled handle may hold a connection to the same name made without the
  // pin: a pinned request gets a handle of its own that is dropped afterwards.
  const bool pinned = !req.resolve.empty();
  std::unique_ptr<CurlHandle> handle = pinned ? newHandle() : transport_->take();
  // Returns a pooled handle on every way out, whether by return or exception. It is declared after
  // `handle`, so it runs while that still owns the handle; a pinned one is left for `handle` to
  // destroy.
  struct GiveBack {
    GuardedTransport& transport;
    std::unique_ptr<CurlHandle>& handle;
    bool keep;
    ~GiveBack() {
      if (keep) transport.give(std::move(handle));
    }
  } giveBack{*transport_, handle, !pinned};
  CURL* h = handle->easy;
  Slist resolveList;
  for (const auto& entry : req.resolve) {
    // Appending returns the head of the list, usually the same pointer as before. The old owner
    // must therefore release it before taking the result, or the reset would free the list just
    // extended. On failure the old list is still owned and gets freed.
    curl_slist* next = curl().slist_append(resolveList.get(), entry.c_str());
    if (next == nullptr) throw std::bad_alloc();
    (void)resolveList.release();
    resolveList.reset(next);
  }

  // Each turn is one hop on the same handle; `followed` counts the redirects taken before it.
  for (int followed = 0;; ++followed) {
    // All hops share one time budget. If the first takes 12 s of 30 s, the second gets 18 s, both
    // for connecting and as a whole.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // This check must come before the options are set, because curl takes a time-out of 0 to mean
    // no limit.
    if (remaining <= 0ms) {
      throw fail(Failure::Timeout, url.get(), "timed out after " + util::durationText(allowed));
    }
    Hop hop{req, redirects_, deadline, onHead, onData, urlPart(url.get(), CURLUPART_URL)};

    // Clears the options of the previous hop or request but keeps open connections, so everything
    // the transfer needs has to be set again below.
    curl().easy_reset(h);
    set(h, CURLOPT_CURLU, url.get());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxies from the environment are never used: every connection goes
    // straight to its target, through the guard.
    set(h, CURLOPT_PROXY, "");
    set(h, CURLOPT_NOPROXY, "*");
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    set(h, CURLOPT_OPENSOCKETDATA, &hop);
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    set(h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::min(remaining, kConnectTimeout).count()));
    set(h, CURLOPT_TCP_KEEPALIVE, 1L);
    set(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    set(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    set(h, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
    set(h, CURLOPT_MAXCONNECTS, kMaxConnectsPerHandle);
    set(h, CURLOPT_PATH_AS_IS, 1L);
    set(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    set(h, CURLOPT_HEADERDATA, &hop);
    set(h, CURLOPT_WRITEFUNCTION, onBodyData);
    set(h, CURLOPT_WRITEDATA, &hop);
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    set(h, CURLOPT_XFERINFODATA, &hop);
    set(h, CURLOPT_ERRORBUFFER, hop.errbuf);
    if (pinned) set(h, CURLOPT_RESOLVE, resolveList.get());

    if (head) {
      set(h, CURLOPT_NOBODY, 1L);
    } else if (sendBody) {
      set(h, CURLOPT_POST, 1L);
      // A size of -1 tells curl that the length is unknown; over HTTP/1.1 the body then goes out
      // chunked.
      if (req.bodySource) {
        set(h, CURLOPT_READFUNCTION, onBodyRead);
        set(h, CURLOPT_READDATA, &hop);
        set(h, CURLOPT_POSTFIELDSIZE_LARGE,
            static_cast<curl_off_t>(req.contentLength ? static_cast<curl_off_t>(*req.contentLength)
                                                      : -1));
      } else {
        // curl does not copy this data, so it must last through the transfer; a static string
        // does. Setting it even when empty also keeps curl from asking a read callback for the
        // body. The explicit size lets a body contain zero bytes.
        static const std::string kEmpty;
        const std::string& data = req.body ? *req.body : kEmpty;
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        set(h, CURLOPT_POSTFIELDS, data.data());
      }
      // Replaces only the method word; curl still handles the transfer as a POST with a body,
      // which also serves PUT, PATCH or a GET with a body.
      if (method != "POST") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      set(h, CURLOPT_HTTPGET, 1L);
    } else {
      set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // curl adds Accept, Expect (for large bodies) and a form Content-Type of
    // its own; an empty "Name:" line keeps them out unless the caller set them.
    Slist headers;
    bool hasAccept = false, hasExpect = false, hasContentType = false;
    // Keeps `headers` the owner of the growing list, with the same release and reset order as for
    // the pinned names.
    auto append = [&](const std::string& line) {
      curl_slist* next = curl().slist_append(headers.get(), line.c_str());
      if (next == nullptr) throw std::bad_alloc();
      (void)headers.release();
      headers.reset(next);
    };
    for (const auto& hd : req.headers) {
      // curl derives these from the address and the body, and a caller's copy could contradict
      // what is really sent.
      if (isFramingHeader(hd.name)) continue;
      if (!withCredentials && isCredentialHeader(hd.name)) continue;
      hasAccept = hasAccept || util::equalFoldASCII(hd.name, "Accept");
      hasExpect = hasExpect || util::equalFoldASCII(hd.name, "Expect");
      hasContentType = hasContentType || util::equalFoldASCII(hd.name, "Content-Type");
      // "Name;" is how curl sends a header with an empty value.
      append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    if (!hasAccept) append("Accept:");
    if (!hasExpect) append("Expect:");
    if (!hasContentType) append("Content-Type:");
    set(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl().easy_perform(h);
    // Comes first, because curl reports an exception in a callback merely as an aborted or failed
    // transfer, and the caller should get the exception itself.
    if (hop.callbackError) std::rethrow_exception(hop.callbackError);
    // A write error is expected when `onData` asked to stop or a redirect body was too long to
    // drain.
    const bool ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && hop.stopped);
    if (!ok) {
      if (hop.cancelled) throw fail(Failure::Canceled, url.get(), "context canceled");
      if (hop.timedOut || rc == CURLE_OPERATION_TIMEDOUT) {
        throw fail(Failure::Timeout, url.get(), "timed out after " + util::durationText(allowed));
      }
      // A refusal matters only if no connection came about. If a name has two addresses and the
      // second one answers, the refusal of the first is ignored.
      if (hop.refusal && rc == CURLE_COULDNT_CONNECT) {
        throw fail(Failure::Refused, url.get(),
                   fmt::format("dial tcp {}: {}", hop.refusedAddress, apierr::textOf(hop.refusal)),
                   {hop.refusal});
      }
      throw fail(Failure::Network, url.get(),
                 hop.errbuf[0] != '\0' ? hop.errbuf : curl().easy_strerror(rc));
    }
    // The final head and body have already gone to the callbacks, so nothing is left to do.
    if (!hop.redirect) return;

    // At 10, ten redirects have been followed and this answer is the eleventh, so it is reported
    // instead of followed.
    if (followed == kMaxRedirects) {
      throw fail(Failure::TooManyRedirects, url.get(),
                 fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    // The header is certain to exist, since `finishHead` marks a redirect only when Location is
    // not empty.
    const std::string location(*hop.resp.header("Location"));
    Url next(curl().url_dup(url.get()));
    if (!next) throw std::bad_alloc();
    if (const auto rc2 = curl().url_set(next.get(), CURLUPART_URL, location.c_str(), kUrlFlags);
        rc2 != CURLUE_OK) {
      throw fail(Failure::Network, url.get(),
                 fmt::format("failed to parse Location header \"{}\": {}", location,
                             curl().url_strerror(rc2)));
    }
    // 301, 302 and 303 continue without the body, as GET unless the request
    // was a GET or HEAD; 307 and 308 repeat the request as it was.
    if (hop.resp.status <= 303) {
      // Applies to the following hops too: a later 307 or 308 repeats the request without its
      // body.
      sendBody = false;
      if (method != "GET" && method != "HEAD") method = "GET";
    }
    url = std::move(next);
    checkTarget(url.get());
    // Once dropped, credentials stay dropped, even if a later hop comes back.
    if (withCredentials &&
        !sameOrSubdomain(lowerText(urlPart(url.get(), CURLUPART_HOST)), firstHost)) {
      withCredentials = false;
    }
  }
}

}  // namespace velmora::safenet
