// The request front: every request gets its security headers here before
// remote forwarding or the router sees it.
#include "server/front.hpp"

#include <re2/re2.h>

#include "assets/tree.hpp"
#include "http/path.hpp"
#include "server/server.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velmora::server {

namespace {

// Picks the response headers from the request path, then offers the request to serveRemote and, if
// that returns false, to the router. buildCSP assembles a policy that admits the inline scripts of
// index.html by hash, and QuickRequest sorts requests by method and raw target alone.
bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Capability links carry their secret in the path; they must not leak
// through the Referer header.
constexpr std::string_view kNoReferrerPrefixes[] = {
    "/p/",   "/api/v1/public/polls/",    "/api/v1/public/votes/",
    "/b/b_", "/api/v1/public/bookings/", "/cal/"};

}  // namespace

// With no tree or no index.html, the script sources stay at 'self' alone, so no inline script may
// run.
std::string buildCSP(const assets::Tree* adminFS) {
  std::string scripts = "'self'";
  if (adminFS != nullptr) {
    if (auto index = adminFS->find("index.html")) {
      static const re2::RE2 pattern{std::string(inlineScriptPattern)};
      re2::StringPiece input(index->data(), index->size());
      re2::StringPiece body;
      while (re2::RE2::FindAndConsume(&input, pattern, &body)) {
        std::string text;
        // Browsers turn CRLF and lone CR into LF while parsing HTML and hash the result. The same
        // must happen here, or the hash would not match and the script would be blocked:
        // "a\r\nb\rc" is hashed as "a\nb\nc".
        text.reserve(body.size());
        for (std::size_t i = 0; i < body.size(); ++i) {
          if (body[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
          } else {
            text.push_back(body[i]);
          }
        }
        scripts += " 'sha256-" + util::base64Std(util::sha256(text)) + "'";
      }
    }
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'none'";
}

// The query is cut off first, so "/healthz?x=1" counts, but "/healthz/" does not. The path is
// compared undecoded.
bool QuickRequest(std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") return false;
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/healthz" || startsWith(path, "/assets/");
}

void Server::ServeHTTP(http::Response& w, http::Request& r) {
  auto& h = w.headers();
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "strict-origin-when-cross-origin");
  h.set("Cross-Origin-Opener-Policy", "same-origin");
  h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  if (secureRequest(r)) h.set("Strict-Transport-Security", "max-age=31536000");

  const std::string path = http::decodedPath(r.path());
  for (std::string_view prefix : kNoReferrerPrefixes) {
    if (startsWith(path, prefix)) {
      // Takes the place of the default set above: "/b/b_x" ends up here, while "/b/x" keeps the
      // default.
      h.set("Referrer-Policy", "no-referrer");
      break;
    }
  }
  if (startsWith(path, "/api/")) {
    h.set("Cache-Control", "no-store");
  } else if (startsWith(path, "/f/") || startsWith(path, "/b/")) {
    h.set("Content-Security-Policy", std::string(kFormPagePolicy));
  } else if (startsWith(path, "/p/")) {
    h.set("Content-Security-Policy", std::string(kPollPagePolicy));
  } else {
    h.set("Content-Security-Policy", csp);
    h.set("X-Frame-Options", "DENY");
  }

  // Headers must be set before this point, since either call may write the answer.
  if (serveRemote(w, r, path)) return;
  mux.dispatch(w, r);
}

}  // namespace velmora::server
