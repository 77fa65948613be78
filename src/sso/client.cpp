/*
 * Runs OpenID Connect logins by authorization code, and later refreshes them, builds logout
 * addresses and checks logout tokens sent by the provider. A login takes two calls: `Begin` puts
 * state, nonce and verifier into an encrypted cookie and returns the provider's address, and
 * `Finish` opens that cookie and holds the answer, the code exchange and the ID token against it,
 * so no pending login is kept in memory. Each of these operations first gets the endpoints from
 * `discover`, which caches them by issuer. Copies of a cache entry share one `endpoints` object
 * and so the key set fetched for it. Outgoing requests go through `send`, which caps the answer
 * and limits redirects.
 */
#include "sso/client.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "http/cookies.hpp"
#include "http/wire.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "sso/jose.hpp"
#include "util/ascii.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/lazy_re2.hpp"
#include "util/random.hpp"

namespace velmora::sso {

namespace urls = boost::urls;

// Held by shared pointer, since the mutex cannot be copied and all copies of one discovery should
// see the same keys. The addresses are filled in by `discover` before the object is shared;
// afterwards just `keys` changes. A new discovery makes a new object without keys, while calls
// still running keep the old one alive.
struct endpoints {
  std::string authorization;
  std::string token;
  std::string userinfo;
  std::string jwks;
  // Client secret in the Authorization header (else in the form).
  bool basicAuth = true;
  // The published keys, fetched on first use and again for an unknown key.
  std::mutex keysMu;
  // Replaced as a whole under `keysMu` and const itself, so a reader copies the pointer under the
  // lock and verifies signatures after letting go of it.
  std::shared_ptr<const KeySet> keys;
};

namespace {

// Binds the flow key to this one use of the key material.
constexpr std::string_view kFlowKeyLabel = "velmora sso flow key/1\n";
// The label is hashed in front of the configured key to make the cookie key. Any change to it
// gives another key, and logins begun before the change then fail as "cookie invalid".
static_assert(kFlowKeyLabel.size() == 23);
constexpr std::string_view kHostPrefix = "__Host-";
constexpr std::string_view kLogoutEvent = "http://schemas.openid.net/event/backchannel-logout";

// What the flow cookie carries.
struct flow {
  // The id of the provider the login was begun with; `Finish` refuses an answer handled for
  // another one.
  std::string Provider;
  std::string State;
  // Sent in the authorization address and expected back inside the signed ID token, which ties the
  // token to this login.
  std::string Nonce;
  // Stays in the cookie until the code exchange. The authorization address carries its SHA-256
  // hash instead, so a code read from the browser's address cannot be exchanged without the
  // cookie.
  std::string Verifier;
  std::string Redirect;
  std::string Data;
  // Unix seconds, checked on the server because the cookie's Max-Age is merely kept by the
  // browser.
  std::int64_t Expires = 0;
};

// Both the encoding in `Begin` and the decoding in `Finish` go by these names, so renaming one
// affects logins under way during an update. An empty `Data` is left out.
constexpr auto jsonFields(const flow*) {
  return std::tuple{
      json::field("p", &flow::Provider), json::field("s", &flow::State),
      json::field("n", &flow::Nonce),    json::field("v", &flow::Verifier),
      json::field("r", &flow::Redirect), json::field("d", &flow::Data, json::omitEmpty),
      json::field("e", &flow::Expires)};
}

Error tokenInvalid(const std::string& why) {
  return Error("sso.tokenInvalid", "invalid ID token: " + why, apierr::ParamMap{{"error", why}});
}

// An Error with the cause's text placed into the message and always kept
// as the parameter "error".
Error wrapf(std::string code, std::string_view prefix, const std::string& cause) {
  // `cause` appears both in the readable message and as a parameter, so a translated message can
  // still show it.
  return Error(std::move(code), std::string(prefix) + cause, apierr::ParamMap{{"error", cause}});
}

// Failure texts of a discovery may carry the answer's body after the status;
// only the status stays, and never more than 300 bytes.
Error discoveryErr(const std::string& failure) {
  // The `(?s)` lets the dot match line breaks, as a body often has several lines. "404 Not Found:
  // <html>..." becomes "404 Not Found", whereas "document lacks ..." does not start with three
  // digits and stays whole up to the length cap.
  static const util::LazyRE2 statusLine(R"((?s)^(\d{3}[^:]*): .*$)");
  std::string cut = failure;
  std::string status;
  if (RE2::FullMatch(failure, *statusLine, &status)) cut = status;
  if (cut.size() > 300) cut.resize(300);
  return wrapf("sso.discoveryFailed", "discovery failed: ", cut);
}

std::string random(std::size_t n) { return util::base64URL(util::randomBytes(n)); }

// Everything but letters, digits and "-._~" is percent-encoded. A space becomes %20 and not "+",
// so the result fits a query as well as a form body.
std::string enc(std::string_view s) { return urls::encode(s, urls::unreserved_chars); }

// Pairs keep the order given and repeated names are kept. {"scope", "openid email"} gives
// scope=openid%20email. It serves token requests and the queries of the login and logout addresses
// alike.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

// A missing member and one of another type both give empty text. Callers that must tell the two
// apart look at the member themselves, as `VerifyLogoutToken` does.
std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The parser yields three numeric types, and a provider may write a time as 1700000000 or 1.7e9;
// both come out as the same double. Whole seconds of this size are held exactly. A number written
// as text gives nothing.
std::optional<double> number(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_double()) return v->as_double();
  return std::nullopt;
}

// A claim such as "aud" may be one text or a list, so "app" and ["app"] both give one entry. Empty
// texts and entries of other types are dropped without an error.
std::vector<std::string> textList(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr) return out;
  if (v->is_string()) {
    if (!v->as_string().empty()) out.emplace_back(v->as_string());
    return out;
  }
  if (!v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_string() && !e.as_string().empty()) out.emplace_back(e.as_string());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string statusText(int status) {
  return std::to_string(status) + " " + http::wire::reasonPhrase(status);
}

// Reads an optional member of the discovery document of the given kind.
std::string docText(const boost::json::object& doc, std::string_view key, bool required) {
  // Null counts as absent. A wrong type throws even for an optional member, and `discover` turns
  // that into a failed discovery rather than going on with half a document.
  const auto* v = doc.if_contains(key);
  if (v == nullptr || v->is_null()) {
    if (required) throw std::runtime_error(fmt::format("document lacks \"{}\"", key));
    return "";
  }
  if (!v->is_string()) throw std::runtime_error(fmt::format("\"{}\" is not a string", key));
  return std::string(v->as_string());
}

// Stricter than `textList`: a lone text or one entry of another type fails the whole discovery.
// Absent and null give an empty list.
std::vector<std::string> docList(const boost::json::object& doc, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = doc.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) throw std::runtime_error(fmt::format("\"{}\" is not a list", key));
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) throw std::runtime_error(fmt::format("\"{}\" is not a list of texts", key));
    out.emplace_back(e.as_string());
  }
  return out;
}

Identity identityFrom(const std::string& provider, const boost::json::object& claims) {
  Identity id;
  id.Provider = provider;
  id.Subject = text(claims, "sub");
  id.Email = std::string(util::trimASCIISpace(text(claims, "email")));
  // Some providers send this claim as the text "true" instead of a boolean. Anything else, a
  // missing claim included, leaves the address unverified.
  if (const auto* v = claims.if_contains("email_verified")) {
    id.EmailVerified = (v->is_bool() && v->as_bool()) ||
                       (v->is_string() && util::equalFoldASCII(v->as_string(), "true"));
  }
  id.Name = text(claims, "name");
  id.Username = text(claims, "preferred_username");
  id.HostedDomain = text(claims, "hd");
  id.SessionID = text(claims, "sid");
  id.Groups = textList(claims, "groups");
  id.Roles = textList(claims, "roles");
  return id;
}

// Setting and deleting share this line because a browser replaces a cookie only when name and path
// agree; a Max-Age of 0 deletes it. SameSite is Lax since the provider sends the browser back from
// another site, and under Strict the cookie would be missing from that request.
std::string cookieLine(std::string_view name, std::string_view value, std::int64_t maxAge,
                       bool secure) {
  std::string c = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", name, value, maxAge);
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

}  // namespace

bool Discovery::Refresh() const {
  // Either sign is enough, as a provider may announce refresh tokens by scope or by grant type.
  return contains(ScopesSupported, "offline_access") || contains(GrantTypes, "refresh_token");
}

// Measured on the steady clock, so setting the system time neither shortens nor stretches a
// running call.
Deadline within(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

const Error& ErrRevoked() {
  static const Error e("sso.revoked", "the provider no longer accepts this login");
  return e;
}

std::unique_ptr<Client> Client::New(Options o) {
  // The key is checked before the defaults are filled in, and a short one stops construction,
  // since the strength of the flow cookie rests on it.
  if (o.Key.size() < 32) throw std::invalid_argument("sso: Options.Key needs at least 32 bytes");
  if (o.CookieName.empty()) o.CookieName = "sso_flow";
  // Browsers accept a "__Host-" cookie only with Secure, Path=/ and no Domain, which is what
  // `cookieLine` writes when `secure` is set. Without Secure the prefix would make them drop the
  // cookie, so it is left off. A name that already has it is not prefixed twice.
  if (o.Secure && !o.CookieName.starts_with(kHostPrefix)) {
    o.CookieName = std::string(kHostPrefix) + o.CookieName;
  }
  if (!o.HTTPTransport) o.HTTPTransport = safenet::Transport();
  if (o.HTTPTimeout.count() <= 0) o.HTTPTimeout = std::chrono::seconds(10);
  if (o.MaxResponseBytes < 1) o.MaxResponseBytes = 1 << 20;
  if (o.FlowTTL.count() == 0) o.FlowTTL = std::chrono::minutes(10);
  if (o.DiscoveryTTL.count() == 0) o.DiscoveryTTL = std::chrono::hours(1);
  // Expiry and cache age both read this clock, so replacing it moves them together. Request
  // deadlines do not follow it.
  if (!o.Now) o.Now = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<Client>(new Client(std::move(o)));
}

Client::Client(Options o)
    : o_(std::move(o)),
      aead_(util::sha256(std::string(kFlowKeyLabel) + o_.Key)),
      // Redirects are followed by `send` under this client's own rule.
      http_(o_.HTTPTransport, o_.HTTPTimeout, safenet::noRedirect) {}

Client::~Client() = default;

std::int64_t Client::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(o_.Now().time_since_epoch()).count();
}

// ---- Outgoing requests ----

safenet::Response Client::send(safenet::Request req, Deadline deadline) const {
  // The cap and deadline are set once on the request and stay in force over its redirects; a chain
  // of redirects gets no extra time.
  req.maxBody = static_cast<std::size_t>(o_.MaxResponseBytes);
  if (deadline != kNoDeadline) req.deadline = deadline;
  const auto first = urls::parse_absolute_uri(req.url);
  if (!first) throw std::runtime_error(fmt::format("{} \"{}\": invalid URL", req.method, req.url));
  const std::string scheme = first->scheme();
  const std::string host(first->encoded_authority());
  for (int requests = 1;; ++requests) {
    // An answer cut at the cap is taken as complete: what it lacks makes it
    // unreadable later, never a reason to read on.
    safenet::Response resp = http_.send(req);
    const int st = resp.status;
    const auto location = resp.header("Location");
    if ((st != 301 && st != 302 && st != 303 && st != 307 && st != 308) || !location) {
      return resp;
    }
    const auto fail = [&](std::string_view why) {
      return std::runtime_error(fmt::format("{} \"{}\": {}", req.method, req.url, why));
    };
    // At most five requests go out, so four redirects are followed and a fifth redirect answer
    // throws.
    if (requests >= 5) throw fail("too many redirects");
    const auto ref = urls::parse_uri_reference(*location);
    if (!ref) throw fail("invalid redirect address");
    urls::url next;
    // A relative Location is resolved against the address that sent it, so "/login" stays on the
    // same host.
    if (!urls::resolve(urls::url_view(req.url), *ref, next)) throw fail("invalid redirect address");
    // The authority includes the port, so a move from port 443 to 8443 counts as another host.
    // Comparing with the first address keeps client secrets and bearer tokens, which are sent
    // again on each redirect, with the host they were meant for.
    if (!util::equalFoldASCII(next.scheme(), scheme) ||
        !util::equalFoldASCII(next.encoded_authority(), host)) {
      throw fail("redirect to another host not allowed");
    }
    next.remove_fragment();
    req.url = std::string(next.buffer());
    // A 303 asks for a GET whatever came before, and 301 and 302 turn a POST into one by common
    // practice. The body goes, and its Content-Type with it. 307 and 308 repeat method and body
    // unchanged.
    if (st == 303 || ((st == 301 || st == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.reset();
      std::erase_if(req.headers, [](const safenet::Header& h) {
        return util::equalFoldASCII(h.name, "Content-Type");
      });
    }
  }
}

// ---- Discovery ----

Client::discovered Client::discover(bool force, const Provider& p, Deadline deadline) {
  {
    // The lock covers the lookup and is released before the request, so a slow provider does not
    // hold up logins at others. Two callers that miss at once may both fetch; the later result
    // stays in the cache.
    std::lock_guard lock(mu);
    const auto it = cache.find(p.Issuer);
    if (it != cache.end() && !force && o_.Now() - it->second.at < o_.DiscoveryTTL) {
      return it->second;
    }
  }
  discovered d;
  d.prov = std::make_shared<endpoints>();
  try {
    safenet::Request req;
    req.url = p.Issuer + "/.well-known/openid-configuration";
    req.headers.push_back({"Accept", "application/json"});
    const safenet::Response resp = send(std::move(req), deadline);
    if (resp.status != 200) {
      throw std::runtime_error(statusText(resp.status) + ": " + resp.body);
    }
    boost::json::value v;
    try {
      v = json::parseFirst(resp.body);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("failed to decode provider discovery object: ") +
                               e.what());
    }
    if (!v.is_object()) throw std::runtime_error("discovery document is not an object");
    const auto& doc = v.as_object();
    const std::string issuer = docText(doc, "issuer", true);
    // The text must be exactly the configured issuer. Otherwise one provider's document could name
    // endpoints and keys for another issuer.
    if (issuer != p.Issuer) {
      throw std::runtime_error(fmt::format(
          "issuer did not match the issuer returned by provider, expected \"{}\" got \"{}\"",
          p.Issuer, issuer));
    }
    d.prov->authorization = docText(doc, "authorization_endpoint", true);
    d.prov->token = docText(doc, "token_endpoint", true);
    d.prov->jwks = docText(doc, "jwks_uri", true);
    d.prov->userinfo = docText(doc, "userinfo_endpoint", false);
    // Basic authentication is the default of the standard; the form is used
    // only for a provider that offers the form and not the header.
    if (const auto methods = docList(doc, "token_endpoint_auth_methods_supported");
        !methods.empty() && !contains(methods, "client_secret_basic") &&
        contains(methods, "client_secret_post")) {
      d.prov->basicAuth = false;
    }
    d.doc.EndSessionEndpoint = docText(doc, "end_session_endpoint", false);
    if (const auto* b = doc.if_contains("backchannel_logout_supported")) {
      if (!b->is_bool() && !b->is_null()) {
        throw std::runtime_error("\"backchannel_logout_supported\" is not a boolean");
      }
      d.doc.BackchannelLogout = b->is_bool() && b->as_bool();
    }
    d.doc.ScopesSupported = docList(doc, "scopes_supported");
    d.doc.GrantTypes = docList(doc, "grant_types_supported");
  } catch (const Error&) {
    // Errors that already have a code pass unchanged; other exceptions are shortened and given the
    // discovery code below.
    throw;
  } catch (const std::exception& e) {
    throw discoveryErr(e.what());
  }
  // An unusable logout address does not fail the discovery. It is emptied, and `LogoutURL` then
  // answers that there is none.
  if (!validIssuer(d.doc.EndSessionEndpoint)) d.doc.EndSessionEndpoint.clear();
  d.doc.Issuer = p.Issuer;
  // The age counts from the end of the fetch. A failed fetch throws before this point and leaves
  // an older entry in the cache untouched.
  d.at = o_.Now();
  std::lock_guard lock(mu);
  cache[p.Issuer] = d;
  return d;
}

// Passes `force`, so the cache is not read but is refreshed for the logins that follow.
Discovery Client::Discover(const Provider& p, Deadline deadline) {
  return discover(true, p, deadline).doc;
}

void Client::Forget(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  // Erasing an issuer that is not cached does nothing. Calls under way hold their own copy of the
  // entry and finish with it; the next one fetches both document and keys anew.
  std::lock_guard lock(mu);
  const auto it = cache.find(issuer);
  if (it != cache.end()) cache.erase(it);
}

// ---- Tokens ----

std::shared_ptr<const KeySet> Client::fetchKeys(endpoints& e, Deadline deadline) const {
  safenet::Request req;
  req.url = e.jwks;
  req.headers.push_back({"Accept", "application/json"});
  const safenet::Response resp = send(std::move(req), deadline);
  if (resp.status != 200) throw std::runtime_error("fetching keys: " + statusText(resp.status));
  // Parsing comes before the swap, so an unreadable answer throws and leaves the previous keys in
  // use.
  auto keys = std::make_shared<const KeySet>(KeySet::parse(resp.body));
  std::lock_guard lock(e.keysMu);
  e.keys = keys;
  return keys;
}

// The signature is checked before any claim is read, then issuer, audience and times. Every
// failure is thrown, so a returned object has passed them all; nonce and subject are left to the
// caller.
boost::json::object Client::verifyToken(endpoints& e, const Provider& p, std::string_view token,
                                        bool checkExpiry, Deadline deadline) const {
  const JWT t = parseJWT(token);
  std::shared_ptr<const KeySet> keys;
  {
    std::lock_guard lock(e.keysMu);
    keys = e.keys;
  }
  // Set when the keys were fetched just now for this token. Asking again at once would bring
  // nothing new, so an unknown key is then final.
  bool fresh = false;
  if (!keys) {
    keys = fetchKeys(e, deadline);
    fresh = true;
  }
  KeySet::Result res = keys->verify(t);
  // A key the cached set does not know may be the provider's new one: look
  // once more, at most once per token.
  if (res == KeySet::Result::NoKey && !fresh) res = fetchKeys(e, deadline)->verify(t);
  if (res != KeySet::Result::Verified) throw std::runtime_error("failed to verify signature");

  const std::string iss = text(t.claims, "iss");
  if (iss != p.Issuer) {
    throw std::runtime_error(fmt::format(
        "id token issued by a different provider, expected \"{}\" got \"{}\"", p.Issuer, iss));
  }
  const auto aud = textList(t.claims, "aud");
  if (!contains(aud, p.ClientID)) {
    throw std::runtime_error(fmt::format("expected audience \"{}\"", p.ClientID));
  }
  const double now = static_cast<double>(nowUnix());
  if (checkExpiry) {
    const auto exp = number(t.claims, "exp");
    // A token without "exp" is refused here. One that expires in the current second still passes.
    if (!exp || *exp < now) throw std::runtime_error("token is expired");
  }
  // Clocks differ a little; five minutes of grace before "not before".
  if (const auto nbf = number(t.claims, "nbf"); nbf && now + 300 < *nbf) {
    throw std::runtime_error("current time before the nbf (not before) time");
  }
  return t.claims;
}

// `status` is written as soon as an answer is there, before anything is thrown over it. It keeps
// the caller's value when the request itself fails, which lets `Refresh` tell a refusal from a
// network failure.
boost::json::object Client::tokenRequest(const endpoints& e, const Provider& p,
                                         std::vector<std::pair<std::string, std::string>> form,
                                         int& status, Deadline deadline) const {
  safenet::Request req;
  req.method = "POST";
  req.url = e.token;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.headers.push_back({"Accept", "application/json"});
  // A client without a secret names itself in the form and relies on the code verifier.
  if (p.ClientSecret.empty()) {
    form.emplace_back("client_id", p.ClientID);
  } else if (e.basicAuth) {
    // Id and secret are percent-encoded before they are joined, so a colon inside the id, as in
    // "a:b", becomes a%3Ab and the first colon still separates the two.
    req.headers.push_back(
        {"Authorization", "Basic " + util::base64Std(enc(p.ClientID) + ":" + enc(p.ClientSecret))});
  } else {
    form.emplace_back("client_id", p.ClientID);
    form.emplace_back("client_secret", p.ClientSecret);
  }
  req.body = formBody(form);
  const safenet::Response resp = send(std::move(req), deadline);
  status = resp.status;
  boost::json::object body;
  try {
    boost::json::value v = json::parseFirst(resp.body);
    if (v.is_object()) body = std::move(v.as_object());
  } catch (const std::exception&) {
    // Not JSON: judged by the status below.
  }
  if (resp.status < 200 || resp.status > 299) {
    std::string why = statusText(resp.status);
    if (const std::string code = text(body, "error"); !code.empty()) {
      why += ": " + code;
      if (const std::string d = text(body, "error_description"); !d.empty()) why += " (" + d + ")";
    }
    throw std::runtime_error(why);
  }
  // A success status with a body that is not a JSON object also ends here, because `body` is then
  // still empty.
  if (text(body, "access_token").empty()) {
    throw std::runtime_error("server response missing access_token");
  }
  return body;
}

// ---- Flow cookie ----

std::string Client::seal(std::string_view plain) const {
  // A new random nonce for each cookie, stored in front of the ciphertext so that `open` can split
  // it off again; GCM must not meet the same nonce twice under one key. The cookie name goes in as
  // well, which binds the value to it.
  const std::string nonce = util::randomBytes(util::Gcm::kNonceSize);
  return util::base64URL(nonce + aead_.seal(nonce, plain, o_.CookieName));
}

std::string Client::open(std::string_view value) const {
  const auto raw = util::decodeBase64URL(value);
  // A value shorter than the nonce cannot be split. It gives the same error as one that fails
  // decryption, so the caller learns nothing about the cause.
  if (!raw || raw->size() < util::Gcm::kNonceSize) throw std::runtime_error("invalid");
  const std::string_view all(*raw);
  auto plain = aead_.open(all.substr(0, util::Gcm::kNonceSize), all.substr(util::Gcm::kNonceSize),
                          o_.CookieName);
  if (!plain) throw std::runtime_error("invalid");
  return std::move(*plain);
}

std::string Client::deleteCookie() const { return cookieLine(o_.CookieName, "", 0, o_.Secure); }

// ---- Sign-in ----

std::string Client::Begin(http::Response& w, const Provider& p, const std::string& redirectURI,
                          const std::string& data, Deadline deadline) {
  // Discovery comes before the cookie is written, so a provider that cannot be reached leaves no
  // flow cookie behind.
  const discovered d = discover(false, p, deadline);
  flow f;
  f.Provider = p.ID;
  f.State = random(24);
  f.Nonce = random(24);
  f.Verifier = random(32);
  f.Redirect = redirectURI;
  f.Data = data;
  f.Expires = nowUnix() + o_.FlowTTL.count();
  w.headers().add("Set-Cookie",
                  cookieLine(o_.CookieName, seal(json::encode(f)), o_.FlowTTL.count(), o_.Secure));

  std::string scope = "openid email profile";
  // Asked for only where the provider lists it, as some refuse a login with a scope they do not
  // know.
  if (!p.NoOfflineAccess && contains(d.doc.ScopesSupported, "offline_access")) {
    scope += " offline_access";
  }
  for (const std::string& s : p.Scopes) scope += " " + s;
  const std::string challenge = util::base64URL(util::sha256(f.Verifier));
  // In name order, as the standard library of the web would write them.
  std::vector<std::pair<std::string, std::string>> q{
      {"client_id", p.ClientID}, {"code_challenge", challenge}, {"code_challenge_method", "S256"}};
  // The parameter is sent for a single domain; with several allowed, none is named.
  if (p.IsGoogle() && p.AllowedDomains.size() == 1) q.emplace_back("hd", p.AllowedDomains[0]);
  q.emplace_back("nonce", f.Nonce);
  q.emplace_back("redirect_uri", redirectURI);
  q.emplace_back("response_type", "code");
  q.emplace_back("scope", scope);
  q.emplace_back("state", f.State);
  const std::string& endpoint = d.prov->authorization;
  // An endpoint may already have a query of its own; a second "?" would spoil it, so the
  // parameters are then joined with "&".
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + formBody(q);
}

// The order matters: cookie, expiry and state are settled before the provider is contacted, and
// the identity is built from verified claims. `data` is emptied first, so it stays empty if the
// login fails before the final steps.
Identity Client::Finish(http::Response& w, const http::Request& r, const Provider& p,
                        std::string& data, Deadline deadline) {
  data.clear();
  const auto cookie = http::cookieValue(r, o_.CookieName);
  if (!cookie) throw Error("sso.flowMissing", "no login in progress (cookie missing)");
  flow f;
  try {
    json::decode(open(*cookie), f);
  } catch (const std::exception&) {
    throw Error("sso.flowMissing", "no login in progress (cookie invalid)");
  }
  if (f.Expires < nowUnix()) {
    throw Error("sso.flowExpired", "the login took too long, please try again");
  }
  const Error mismatch("sso.stateMismatch", "the login does not match the one started here");
  // A mismatch throws before the cookie is deleted, so a stray or forged callback does not end the
  // login really under way in this browser.
  if (f.Provider != p.ID || !util::constantTimeEqual(r.queryValue("state"), f.State)) {
    throw mismatch;
  }
  // From here on the flow is used up, whatever the outcome.
  w.headers().add("Set-Cookie", deleteCookie());

  if (const std::string err = r.queryValue("error"); !err.empty()) {
    if (err == "access_denied") {
      throw Error("sso.cancelled", "the login was cancelled at the provider");
    }
    const std::string cut = err.substr(0, 64);
    throw Error("sso.providerError", "the provider reported an error: " + cut,
                apierr::ParamMap{{"error", cut}});
  }
  // Some providers name themselves in the answer. Where they do, the name must fit before the code
  // is sent anywhere, which catches an answer that belongs to another provider.
  if (std::string iss = r.queryValue("iss"); !iss.empty()) {
    while (!iss.empty() && iss.back() == '/') iss.pop_back();
    if (iss != p.Issuer) throw mismatch;
  }
  const discovered d = discover(false, p, deadline);

  boost::json::object tokens;
  try {
    int status = 0;
    tokens = tokenRequest(*d.prov, p,
                          {{"grant_type", "authorization_code"},
                           {"code", r.queryValue("code")},
                           {"redirect_uri", f.Redirect},
                           {"code_verifier", f.Verifier}},
                          status, deadline);
  } catch (const std::exception& e) {
    throw wrapf("sso.exchangeFailed", "code exchange failed: ", e.what());
  }
  const std::string rawID = text(tokens, "id_token");
  if (rawID.empty()) throw Error("sso.tokenInvalid", "the provider sent no ID token");
  boost::json::object claims;
  try {
    claims = verifyToken(*d.prov, p, rawID, true, deadline);
  } catch (const std::exception& e) {
    throw tokenInvalid(e.what());
  }
  // A correctly signed token from another login of the same client passes `verifyToken`; the nonce
  // is what tells it apart.
  if (!util::constantTimeEqual(text(claims, "nonce"), f.Nonce)) {
    throw tokenInvalid("nonce does not match");
  }
  Identity id = identityFrom(p.ID, claims);
  if (id.Subject.empty()) throw tokenInvalid("sub missing");

  id.Claims = claims;
  if ((id.Email.empty() || id.Groups.empty() || p.AlwaysUserInfo) && !d.prov->userinfo.empty()) {
    // The user-info answer only completes the identity; when it cannot be
    // had or names someone else it is left aside.
    try {
      safenet::Request req;
      req.url = d.prov->userinfo;
      req.headers.push_back({"Authorization", "Bearer " + text(tokens, "access_token")});
      req.headers.push_back({"Accept", "application/json"});
      const safenet::Response resp = send(std::move(req), deadline);
      boost::json::value v = json::parseFirst(resp.body);
      // The subject must equal that of the ID token, since this answer is not signed and otherwise
      // could mix two people's data.
      if (resp.status >= 200 && resp.status <= 299 && v.is_object() &&
          text(v.as_object(), "sub") == id.Subject) {
        const auto& info = v.as_object();
        for (const auto& [k, val] : info) {
          // Claims of the ID token win: a "name" present in both keeps the signed value, and user
          // info fills the gaps.
          if (!id.Claims.contains(k)) id.Claims[k] = val;
        }
        const Identity more = identityFrom(p.ID, info);
        // Address and verified flag move together. Taking the flag alone could mark an address as
        // verified that the provider never vouched for.
        if (id.Email.empty()) {
          id.Email = more.Email;
          id.EmailVerified = more.EmailVerified;
        }
        if (id.Groups.empty()) id.Groups = more.Groups;
        if (id.Roles.empty()) id.Roles = more.Roles;
        if (id.Name.empty()) id.Name = more.Name;
      }
    } catch (const std::exception&) {
    }
  }
  id.IDToken = rawID;
  id.RefreshToken = text(tokens, "refresh_token");
  id.Expiry = static_cast<std::int64_t>(number(claims, "exp").value_or(0));
  // Handed out before `Check`, so the caller has its data even if `Check` throws.
  data = f.Data;
  p.Check(id);
  return id;
}

// ---- Later checks ----

std::string Client::Refresh(const Provider& p, const std::string& refreshToken,
                            const std::string& subject, Deadline deadline) {
  const discovered d = discover(false, p, deadline);
  boost::json::object tokens;
  int status = 0;
  try {
    tokens =
        tokenRequest(*d.prov, p, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}},
                     status, deadline);
  } catch (const std::runtime_error&) {
    // The two statuses mean that the provider refused the refresh token. Others, such as 503, and
    // the 0 left by a failed request are passed on as they are, so an outage does not read as a
    // revoked login.
    if (status == 400 || status == 401) throw ErrRevoked();
    throw;
  }
  // A refresh answer may come without an ID token; if there is one, it must verify and name the
  // same subject.
  if (const std::string rawID = text(tokens, "id_token"); !rawID.empty()) {
    try {
      if (text(verifyToken(*d.prov, p, rawID, true, deadline), "sub") != subject) {
        throw ErrRevoked();
      }
    } catch (const std::runtime_error&) {
      throw ErrRevoked();
    }
  }
  const std::string next = text(tokens, "refresh_token");
  // A provider that rotates refresh tokens sends a new one, which the caller must store in place
  // of the old; otherwise the old one is returned and stays in use.
  return next.empty() ? refreshToken : next;
}

std::string Client::LogoutURL(const Provider& p, const std::string& idTokenHint,
                              const std::string& postLogoutRedirect, Deadline deadline) {
  discovered d;
  try {
    d = discover(false, p, deadline);
  } catch (const std::exception&) {
    // A failed discovery gives empty text and no error, the same answer as for a provider without
    // a logout address.
    return "";
  }
  if (d.doc.EndSessionEndpoint.empty()) return "";
  const auto parsed = urls::parse_absolute_uri(d.doc.EndSessionEndpoint);
  if (!parsed) return "";
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& param : parsed->params()) q.emplace_back(param.key, param.value);
  // Replaces a parameter the endpoint already carries, so that a name set here appears once. Other
  // parameters of the endpoint are kept.
  const auto set = [&q](const std::string& k, const std::string& v) {
    std::erase_if(q, [&k](const auto& e) { return e.first == k; });
    q.emplace_back(k, v);
  };
  if (!idTokenHint.empty()) set("id_token_hint", idTokenHint);
  set("client_id", p.ClientID);
  if (!postLogoutRedirect.empty()) set("post_logout_redirect_uri", postLogoutRedirect);
  // The sort is stable, so parameters of the same name in the endpoint's own query keep their
  // order.
  std::stable_sort(q.begin(), q.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  urls::url u(*parsed);
  u.set_encoded_query(formBody(q));
  return std::string(u.buffer());
}

LogoutEvent Client::VerifyLogoutToken(const Provider& p, std::string_view token,
                                      Deadline deadline) {
  const discovered d = discover(false, p, deadline);
  const auto refuse = [](const std::string& why) {
    return Error("sso.logoutTokenInvalid", "invalid logout token: " + why);
  };
  boost::json::object claims;
  try {
    // Expiry is not checked here because "exp" may be missing from a logout token; it gets its own
    // rule further down.
    claims = verifyToken(*d.prov, p, token, false, deadline);
  } catch (const std::exception&) {
    throw refuse("signature or claims invalid");
  }
  const auto* events = claims.if_contains("events");
  if (events != nullptr && !events->is_object() && !events->is_null()) {
    throw refuse("cannot read claim \"events\": not an object");
  }
  // `text` would read a number as empty, so a claim of the wrong type is refused here instead of
  // being taken as missing. Null does count as missing.
  for (const char* key : {"nonce", "sid", "sub"}) {
    const auto* v = claims.if_contains(key);
    if (v != nullptr && !v->is_string() && !v->is_null()) {
      throw refuse(fmt::format("cannot read claim \"{}\": not a string", key));
    }
  }
  std::optional<double> exp;
  if (const auto* v = claims.if_contains("exp"); v != nullptr && !v->is_null()) {
    exp = number(claims, "exp");
    // The round trip through an integer differs for a value with a fraction: 1700000000.5 comes
    // back as 1700000000 and is refused.
    if (!exp || *exp != static_cast<double>(static_cast<std::int64_t>(*exp))) {
      throw refuse("cannot read claim \"exp\": not an integer");
    }
  }
  if (events == nullptr || !events->is_object() || !events->as_object().contains(kLogoutEvent)) {
    throw refuse("event missing");
  }
  // An ID token carries the nonce of its login and a logout token must have none, so one cannot be
  // passed off as the other.
  if (const auto* v = claims.if_contains("nonce"); v != nullptr && !v->is_null()) {
    throw refuse("nonce not allowed");
  }
  LogoutEvent ev{p.ID, p.Issuer, text(claims, "sub"), text(claims, "sid"), text(claims, "jti")};
  if (ev.Subject.empty() && ev.SessionID.empty()) throw refuse("sub or sid required");
  const double now = static_cast<double>(nowUnix());
  // A missing or zero "exp" sets no limit; the age check on "iat" below still applies.
  if (exp && *exp > 0 && *exp < now) throw refuse("expired");
  const auto iat = number(claims, "iat");
  // The token may be ten minutes old and up to two minutes ahead of this clock: at 10000, values
  // from 9400 to 10120 pass. A missing "iat" is refused, since the age would be unknown.
  if (!iat || *iat < now - 600 || *iat > now + 120) throw refuse("iat out of range");
  return ev;
}

}  // namespace velmora::sso
