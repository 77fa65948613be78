// Remote instances: the list of other instances that this one's
// administrators work on, each with the API token for remote administration
// made there (sealed to its row and address), the choice of one per browser
// in a cookie, the probe of another instance's system route and the status
// shown per row. Forwarding requests to the chosen instance is in
// forward.cpp.
#include "server/remotes/remotes.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "http/cookies.hpp"
#include "http/respond.hpp"
#include "json/parse.hpp"
#include "safenet/clients.hpp"
#include "server/auth/auth.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/net.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;

// Keeps the rows of remote instances and decides which one a browser works on. A saved row goes
// through `cleanRemoteURL`, then `probeRemote` with the token, and only then into the store, with
// the token sealed under `tokenContext`; later uses open it through `remoteToken` with the same id
// and address. The choice lives in the browser's cookie, written by `setRemoteCookie` and read
// back by `activeRemote`, which also wants a known session. An id of 0 stands for no remote
// instance.
constexpr std::size_t kNameMaxRunes = 60;
constexpr std::size_t kPrefixBytes = 10;
constexpr std::size_t kProbeMaxBody = 1 << 20;

// A sealed token opens only for the row and the address it was sealed for,
// so a token cannot be moved to another address by changing the row.
std::string tokenContext(std::int64_t id, std::string_view url) {
  // For row 7 the text is "remote-token|7|" and the address. A change to this format leaves the
  // tokens already stored unreadable, as opening needs the very text used for sealing.
  return fmt::format("remote-token|{}|{}", id, url);
}

http::HttpError urlInvalid() {
  return http::HttpError(
      400, "remote.urlInvalid",
      "the address must be an https URL (http only for this machine or a private network)");
}

// The probe's own deadline on the shared connections of the remote client.
const safenet::Client& probeClient() {
  static const safenet::Client client(safenet::remoteTransport(), 15s, safenet::noRedirect);
  return client;
}

struct remoteView {
  store::Remote remote;
  bool hasToken = false;
};

constexpr auto jsonFields(const remoteView*) {
  return std::tuple{json::embed(&remoteView::remote),
                    json::field("has_token", &remoteView::hasToken)};
}

remoteView viewOf(store::Remote r) {
  // Read before the move below, which may leave `r.TokenEnc` empty.
  const bool has = !r.TokenEnc.empty();
  return remoteView{std::move(r), has};
}

struct remoteList {
  std::vector<remoteView> remotes;
  std::int64_t active = 0;
};

constexpr auto jsonFields(const remoteList*) {
  return std::tuple{json::field("active", &remoteList::active),
                    json::field("remotes", &remoteList::remotes)};
}

struct remoteBody {
  std::string Name;
  std::string URL;
  std::string Token;
};

constexpr auto jsonFields(const remoteBody*) {
  return std::tuple{json::field("name", &remoteBody::Name), json::field("url", &remoteBody::URL),
                    json::field("token", &remoteBody::Token)};
}

struct selectBody {
  std::int64_t ID = 0;
};

constexpr auto jsonFields(const selectBody*) {
  return std::tuple{json::field("id", &selectBody::ID)};
}

// The id in the cookie: a base-10 integer of at least 1, else nothing.
std::optional<std::int64_t> cookieID(const http::Request& r) {
  const auto v = http::cookieValue(r, kRemoteCookie);
  if (!v) return std::nullopt;
  const auto id = util::decimal<std::int64_t>(*v);
  if (!id || *id < 1) return std::nullopt;
  return id;
}

}  // namespace

std::string jsonText(const boost::json::value& v) {
  // A string has to be returned directly: serializing it would add quotes, and `remoteStatus`
  // would then see a mismatch between equal versions.
  if (v.is_string()) return std::string(v.as_string());
  return boost::json::serialize(v);
}

bool localHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (host.find(':') != std::string_view::npos && host.find(':') == host.rfind(':')) {
    // Exactly one colon means host and port. An IPv6 address without brackets, such as "fd00::1",
    // has more and stays whole.
    host = host.substr(0, host.find(':'));
  }
  if (util::equalFoldASCII(host, "localhost")) return true;
  const auto ip = util::parseIP(host);
  if (!ip) return false;
  if (ip->is_v4()) {
    const auto b = ip->to_v4().to_bytes();
    // The mask keeps the upper four bits: 172.16 to 172.31 give 16 and match, while 172.32 gives
    // 32 and does not.
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  const auto v6 = ip->to_v6();
  // Clearing the lowest bit lets both 0xfc and 0xfd match, the two first bytes of the unique local
  // range fc00::/7.
  return v6.is_loopback() || (v6.to_bytes()[0] & 0xfe) == 0xfc;
}

std::string cleanRemoteURL(std::string_view text) {
  std::string s(util::trimSpace(text));
  if (!s.empty() && s.find("://") == std::string::npos) {
    const std::string_view hostPart = std::string_view(s).substr(0, s.find_first_of("/?#"));
    s.insert(0, localHost(hostPart) ? "http://" : "https://");
  }
  // The parsed view points into `s`, so `s` must stay alive and unchanged until the return value
  // is built. Empty input ends here too, since a URI needs a scheme.
  const auto parsed = boost::urls::parse_uri(s);
  if (!parsed) throw urlInvalid();
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  for (char& ch : scheme) ch = util::lowerASCII(ch);
  const std::string_view hostPort = u.encoded_host_and_port();
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) throw urlInvalid();
  if (scheme != "https" && !(scheme == "http" && localHost(hostPort))) throw urlInvalid();
  // No slash at the end: `probeRemote` appends its path directly. The letter case of the host is
  // kept, so another spelling counts as another address in `saveRemote`.
  return scheme + "://" + std::string(hostPort);
}

// The row must still hold the id and address of the sealing, so this has to run before
// `saveRemote` overwrites `rem.URL`.
std::string Server::remoteToken(const store::Remote& r) {
  return decryptSecret(r.TokenEnc, tokenContext(r.ID, r.URL));
}

// Turns a failed request or an unfit answer into a 400 with its own code, and otherwise returns an
// object that has "version". `remoteScope` is true when a token is being saved and false for a
// mere status.
boost::json::object Server::probeRemote(std::string_view url, std::string_view token,
                                        bool remoteScope) {
  safenet::Request req;
  req.url = std::string(url) + "/api/v1/system";
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.maxBody = kProbeMaxBody;
  safenet::Response res;
  try {
    res = probeClient().send(req);
  } catch (const safenet::RequestError& e) {
    throw http::HttpError(400, "remote.unreachable",
                          std::string("the remote instance cannot be reached: ") + e.what(),
                          apierr::ParamMap{{"error", e.what()}});
  }
  boost::json::object body;
  boost::system::error_code ec;
  // A body that is no JSON object leaves `body` empty, so the lookups below find nothing and the
  // status still decides between the errors.
  if (auto v = json::parse(res.body, ec); !ec && v.is_object()) body = std::move(v.as_object());
  if (res.status == 401) {
    throw http::HttpError(400, "remote.authFailed", "the remote instance rejected the token");
  }
  const auto* caller = body.if_contains("caller");
  const bool remoteCaller =
      caller != nullptr && caller->is_string() && caller->as_string() == "remote";
  // A 200 is not enough when `remoteScope` is set: the answer must also name the caller as
  // "remote", and a missing or non-text field counts as not remote.
  if (res.status == 403 || (res.status == 200 && remoteScope && !remoteCaller)) {
    throw http::HttpError(400, "remote.tokenScope",
                          "the token is not for remote administration \u2013 create one with the "
                          "access \u201cremote administration\u201d on the other instance");
  }
  if (res.status != 200 || !body.contains("version")) {
    throw http::HttpError(
        400, "remote.notForms",
        "this address is not a Velmora instance (or a version without remote mode)");
  }
  return body;
}

void Server::setRemoteCookie(http::Response& w, const http::Request& r, std::int64_t id) {
  // Max-Age=0 removes the cookie only if name and path match those it was set with, so Path=/
  // stands in both forms.
  std::string cookie = id != 0 ? fmt::format("{}={}; Path=/; HttpOnly", kRemoteCookie, id)
                               : fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", kRemoteCookie);
  if (secureRequest(r)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.headers().add("Set-Cookie", std::move(cookie));
}

std::optional<store::Remote> Server::activeRemote(const http::Request& r) {
  if (headless()) return std::nullopt;
  const auto id = cookieID(r);
  if (!id) return std::nullopt;
  // A call with an API token always addresses this instance.
  if (r.headers().has("Authorization")) return std::nullopt;
  const auto session = http::cookieValue(r, kSessionCookie);
  if (!session) return std::nullopt;
  try {
    (void)Store.SessionUser(*session);
  } catch (const std::exception& e) {
    // Only an unknown session counts as no choice; other store errors go on to the caller instead
    // of quietly sending the request to this instance.
    if (!apierr::hasCode(e, store::ErrNotFound.Code)) throw;
    return std::nullopt;
  }
  return Store.FindRemote(*id);
}

void Server::listRemotes(http::Response& w, http::Request& r) {
  remoteList out;
  for (store::Remote& rem : Store.ListRemotes()) out.remotes.push_back(viewOf(std::move(rem)));
  if (const auto active = activeRemote(r)) out.active = active->ID;
  http::writeJSON(w, 200, out);
}

void Server::saveRemote(http::Response& w, http::Request& r) {
  remoteBody body;
  http::decode(w, r, body);
  const bool creating = r.method() == "POST";
  store::Remote rem;
  if (!creating) rem = Store.GetRemote(http::pathID(r, "id"));

  const std::string name(util::trimSpace(body.Name));
  // Counted in runes, so 60 two-byte letters pass although they take 120 bytes.
  if (name.empty() || util::runeCount(name) > kNameMaxRunes) {
    throw http::HttpError(400, "common.nameRequired", "name required (at most 60 characters)");
  }
  const std::string url = cleanRemoteURL(body.URL);
  std::string token(util::trimSpace(body.Token));
  // Compared after cleaning, so a changed path or query does not count. A new address needs the
  // token typed again; the stored one is not sent there.
  if (!creating && token.empty() && url == rem.URL) {
    // A change of the name alone keeps the token, re-sealed below.
    try {
      token = remoteToken(rem);
    } catch (const std::exception&) {
      token.clear();
    }
  }
  if (token.empty()) {
    throw http::HttpError(
        400, "remote.tokenRequired",
        "an API token for remote administration of the other instance is required");
  }
  // Throws if the token is unfit, before anything is written; the returned object is not needed.
  probeRemote(url, token, true);

  rem.Name = name;
  rem.URL = url;
  try {
    if (creating) {
      // The row first: its id is part of what the token is sealed to.
      rem.TokenEnc.clear();
      rem.TokenPrefix.clear();
      // `rem.ID` must be filled in by this call, as the sealing reads it next.
      Store.CreateRemote(rem);
    }
    rem.TokenEnc = encryptSecret(token, tokenContext(rem.ID, rem.URL));
    rem.TokenPrefix = token.substr(0, kPrefixBytes);
    Store.UpdateRemote(rem);
  } catch (const store::RemoteNameTaken&) {
    throw http::HttpError(409, "remote.nameTaken", "a remote instance with this name exists");
  }
  http::writeJSON(w, creating ? 201 : 200, viewOf(std::move(rem)));
}

void Server::deleteRemote(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  Store.DeleteRemote(id);
  const auto active = activeRemote(r);
  // The cookie stays only if another remote instance is chosen: deleting 3 while 5 is active keeps
  // it. Having no active one also clears it, which removes a leftover id.
  if (!active || active->ID == id) setRemoteCookie(w, r, 0);
  w.setStatus(204);
}

void Server::selectRemote(http::Response& w, http::Request& r) {
  selectBody body;
  http::decode(w, r, body);
  // Choosing needs no probe: whether the instance answers shows on the first
  // forwarded request or in its status.
  if (body.ID != 0) Store.GetRemote(body.ID);
  setRemoteCookie(w, r, body.ID);
  w.setStatus(204);
}

void Server::remoteStatus(http::Response& w, http::Request& r) {
  // Outside the try block, so a failure to find the row fails the request itself, while trouble
  // with the probe or the token is reported inside a 200 answer.
  const store::Remote rem = Store.GetRemote(http::pathID(r, "id"));
  boost::json::object out;
  out["local_version"] = cfg.Version;
  out["reachable"] = false;
  try {
    const boost::json::object sys = probeRemote(rem.URL, remoteToken(rem), false);
    const auto* version = sys.if_contains("version");
    const auto* enabled = sys.if_contains("admin_enabled");
    const boost::json::value versionValue = version != nullptr ? *version : boost::json::value();
    out["reachable"] = true;
    out["version"] = versionValue;
    out["admin_enabled"] = enabled != nullptr ? *enabled : boost::json::value();
    out["version_mismatch"] = jsonText(versionValue) != cfg.Version;
  } catch (const std::exception& e) {
    const auto coded = apierr::As(e);
    out["error"] = coded ? coded->Msg : std::string(e.what());
    if (coded) {
      out["error_code"] = coded->Code;
      out["error_params"] =
          coded->Params ? boost::json::value(*coded->Params) : boost::json::value(nullptr);
    }
  }
  http::writeJSON(w, 200, out);
}

}  // namespace velmora::server
