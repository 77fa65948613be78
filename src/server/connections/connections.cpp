// Stored connections (the setting "connections", see connections.hpp): their
// routes list, create, change and delete, the lookup with the token opened,
// and `connRequest`/`connJSON`, the one way a request reaches a connected
// product. The test and schema routes are in schema.cpp.
#include "server/connections/connections.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/respond.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "safenet/clients.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/encoding.hpp"
#include "util/fold.hpp"
#include "util/random.hpp"
#include "util/space.hpp"
#include "workflows/context.hpp"
#include "workflows/errors.hpp"

namespace velmora::server {

namespace {

// One setting holds the whole list, so every change rewrites all connections together.
constexpr std::string_view kSettingKey = "connections";
constexpr std::size_t kMaxAnswer = 10 * 1024 * 1024;
// Counted in bytes, and applied only when the raw body serves as the message; a text taken from
// the JSON member "error" is not cut.
constexpr std::size_t kMaxMessage = 300;

// A token opens only for the id, type and address it was entered for, so a
// token never outlives a change of address or travels to another instance.
std::string sealContext(const connection& c) {
  // The separator keeps neighbouring parts from running together, so moving a character from one
  // part to the next gives a different context. The name is not included, which lets a rename keep
  // its token. Changing this format would leave tokens that are already stored impossible to open.
  constexpr char kSep = '\x1f';
  return fmt::format("connection{}{}{}{}{}{}", kSep, c.ID, kSep, c.Type, kSep, c.URL);
}

// What the API shows of a connection: never the token, sealed or open.
struct connView {
  std::string id;
  std::string type;
  std::string name;
  std::string url;
  // True when a sealed token is stored; `viewOf` does not try whether it still opens.
  bool hasToken = false;
  std::int64_t createdAt = 0;
};

// The pointer parameter is never read; its type alone selects this overload.
constexpr auto jsonFields(const connView*) {
  return std::tuple{json::field("id", &connView::id),
                    json::field("type", &connView::type),
                    json::field("name", &connView::name),
                    json::field("url", &connView::url),
                    json::field("has_token", &connView::hasToken),
                    json::field("created_at", &connView::createdAt)};
}

// The values are matched to the members of `connView` by position. Four of them are strings, so
// reordering those members would swap values without a compile error.
connView viewOf(const connection& c) {
  return {c.ID, c.Type, c.Name, c.URL, !c.TokenEnc.empty(), c.Created};
}

struct connBody {
  // Read only when a connection is created; an update ignores it and keeps the stored type.
  std::string Type;
  std::string Name;
  std::string URL;
  // Absent or null: keep the stored token; empty: drop it.
  std::optional<std::string> Token;
};

constexpr auto jsonFields(const connBody*) {
  return std::tuple{json::field("type", &connBody::Type), json::field("name", &connBody::Name),
                    json::field("url", &connBody::URL), json::field("token", &connBody::Token)};
}

// Checks the body against the connection being created or changed and the
// whole list, then applies it. Nothing is saved by the callers when it throws.
void applyConn(Server& s, connection& c, const connBody& body, const std::vector<connection>& all) {
  // This tests the connection's type, not the body's: on create it was just copied from the body,
  // on update it is the stored one.
  if (c.Type != "pagewell" && c.Type != "tabulo") {
    throw http::HttpError(400, "connection.typeInvalid", "type must be pagewell or tabulo");
  }
  const std::string name(util::trimSpace(body.Name));
  if (name.empty()) throw http::HttpError(400, "common.nameRequired", "name required");
  for (const auto& other : all) {
    // Skipping the connection's own id lets an update keep its name. Names that differ only in
    // case, such as "Shop" and "shop", clash.
    if (other.ID != c.ID && util::equalFold(other.Name, name)) {
      throw http::HttpError(409, "connection.nameTaken",
                            "another connection already has this name");
    }
  }
  // Normalising comes before the comparison below, so an added trailing slash or an upper-case
  // scheme does not count as a new address and does not cost the stored token.
  const std::string url = normalizeURL(body.URL);
  // On create the address is still empty, so nothing is cleared. On update, a new address without
  // a new token empties the sealed token, and the last check then refuses the change.
  if (!c.URL.empty() && url != c.URL && !body.Token) c.TokenEnc.clear();
  c.Name = name;
  // The address must be set before the token is sealed, because `sealContext` reads it from `c`.
  // Sealed under the old address, the token could not be opened by `connectionByID`.
  c.URL = url;
  if (body.Token) {
    const std::string token(util::trimSpace(*body.Token));
    c.TokenEnc = token.empty() ? "" : s.encryptSecret(token, sealContext(c));
  }
  // Reached with an empty token in three cases: a create without one, a token that is blank after
  // trimming, and a changed address without a new token.
  if (c.TokenEnc.empty()) {
    throw http::HttpError(400, "connection.tokenRequired",
                          "an API token with write access is required");
  }
}

// The message of an error answer: the member "error" as text, or its
// "message"; failing both, the body itself, trimmed and cut.
std::string errorMessage(std::string_view body) {
  // With an error code, malformed input is reported rather than thrown, so an HTML error page
  // simply falls through to the raw text.
  boost::system::error_code ec;
  const auto v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (const auto* e = v.as_object().if_contains("error")) {
      if (e->is_string()) return std::string(e->as_string());
      if (e->is_object()) {
        const auto* m = e->as_object().if_contains("message");
        // An empty "message" falls through to the raw body, so {"error":{"message":""}} is shown
        // as it stands. An empty text directly in "error" is returned empty.
        if (m != nullptr && m->is_string() && !m->as_string().empty()) {
          return std::string(m->as_string());
        }
      }
    }
  }
  std::string_view text = util::trimSpace(body);
  return std::string(text.substr(0, std::min(text.size(), kMaxMessage)));
}

// Since this never returns, `connRequest` can end in a call to it without a return statement.
[[noreturn]] void throwMarked(bool retry, std::exception_ptr cause) {
  std::rethrow_exception(retry ? workflows::Retryable(std::move(cause))
                               : workflows::Permanent(std::move(cause)));
}

}  // namespace

std::string normalizeURL(std::string_view text) {
  const auto invalid = [] {
    return http::HttpError(400, "connection.urlInvalid",
                           "address must start with http:// or https://");
  };
  // Text without a scheme fails here. A host with a port, such as "shop:8080", still parses, but
  // with "shop" as its scheme, and is refused by the check below.
  const auto parsed = boost::urls::parse_uri(util::trimSpace(text));
  if (!parsed) throw invalid();
  // The parse result only refers to the given text; this copy owns its characters and can be
  // edited.
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  for (char& ch : scheme) ch = util::lowerASCII(ch);
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.encoded_host().empty()) {
    throw invalid();
  }
  u.set_scheme(scheme);
  u.remove_query();
  u.remove_fragment();
  // The slashes are cut only after query and fragment are gone; otherwise a path like "/cms/?a=1"
  // would keep its slash, and `connRequest` would build "/cms//api/v1".
  std::string out(u.buffer());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::string newConnID() { return "c_" + util::hexLower(util::randomBytes(6)); }

// ---- Storage and lookup ----

std::vector<connection> Server::loadConnections() {
  // An unset or empty setting means no connections and is not decoded. Each call decodes a list of
  // its own, so callers may edit the result freely until they save it.
  std::vector<connection> list;
  const std::string text = Store.Setting(kSettingKey);
  if (!text.empty()) json::decode(text, list);
  return list;
}

void Server::saveConnections(const std::vector<connection>& list) {
  // This replaces the whole stored text, so saving a list that was read before someone else's save
  // would drop that other change.
  Store.SetSetting(kSettingKey, json::encode(list));
}

connection Server::connectionByID(std::string_view id) {
  for (auto& c : loadConnections()) {
    if (c.ID != id) continue;
    // The context is rebuilt from the stored record and must equal the one `applyConn` sealed
    // with, so an id, type or address edited directly in the setting makes the token unusable.
    c.token = decryptSecret(c.TokenEnc, sealContext(c));
    return c;
  }
  throw http::HttpError(404, "connection.notFound", "connection not found – was it deleted?",
                        apierr::ParamMap{{"id", std::string(id)}});
}

// ---- Routes ----

void Server::listConnections(http::Response& w, http::Request&) {
  std::vector<connView> out;
  // Going through `viewOf` keeps the sealed token out of the answer.
  for (const auto& c : loadConnections()) out.push_back(viewOf(c));
  http::writeJSON(w, 200, out);
}

void Server::createConnection(http::Response& w, http::Request& r) {
  connBody body;
  http::decode(w, r, body);
  // The body is read before the lock is taken, so a slow client does not hold up other changes.
  std::lock_guard lock(conns.mu);
  auto list = loadConnections();
  connection c;
  // Id and type must be set before `applyConn`, because both enter the context the token is sealed
  // under.
  c.ID = newConnID();
  c.Created = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  c.Type = body.Type;
  // The new connection is not in the list yet, so its name is compared with every stored one.
  applyConn(*this, c, body, list);
  list.push_back(c);
  saveConnections(list);
  http::writeJSON(w, 201, viewOf(c));
}

void Server::updateConnection(http::Response& w, http::Request& r) {
  connBody body;
  http::decode(w, r, body);
  const std::string_view cid = r.pathValue("cid");
  std::lock_guard lock(conns.mu);
  auto list = loadConnections();
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.ID == cid; });
  if (it == list.end()) throw http::HttpError(404, "common.notFound", "not found");
  // `*it` is edited inside the local list. If `applyConn` throws halfway, the half-changed list is
  // discarded and the stored one stays as it was.
  applyConn(*this, *it, body, list);
  saveConnections(list);
  http::writeJSON(w, 200, viewOf(*it));
}

void Server::deleteConnection(http::Response& w, http::Request& r) {
  const std::string_view cid = r.pathValue("cid");
  std::lock_guard lock(conns.mu);
  auto list = loadConnections();
  // The number of removed entries doubles as the existence check: zero answers 404 and writes
  // nothing.
  const auto removed = std::erase_if(list, [&](const auto& c) { return c.ID == cid; });
  if (removed == 0) throw http::HttpError(404, "common.notFound", "not found");
  saveConnections(list);
  w.setStatus(204);
}

// ---- Requests to the products ----

std::string Server::connRequest(const workflows::Context& ctx, const connection& c,
                                std::string_view method, std::string_view path,
                                const std::optional<std::string>& body,
                                std::string_view contentType) {
  safenet::Request req;
  req.method = std::string(method);
  // The base address has no trailing slash, so `path` must begin with one: "/files" gives
  // "/api/v1/files" after the base.
  req.url = c.URL + "/api/v1" + std::string(path);
  req.body = body;
  // `token` is filled only by `connectionByID`; a connection taken straight from `loadConnections`
  // would send an empty bearer token.
  req.headers.push_back({"Authorization", "Bearer " + c.token});
  req.headers.push_back({"User-Agent", "Velmora/" + cfg.Version});
  if (!contentType.empty()) req.headers.push_back({"Content-Type", std::string(contentType)});
  req.maxBody = kMaxAnswer;
  // The context is captured by copy, so the callback does not depend on the caller's reference.
  req.cancelled = [ctx] { return ctx.done(); };

  safenet::Response res;
  try {
    res = safenet::connClient().send(req);
  } catch (const safenet::RequestError& e) {
    // A request that cannot be built fails the same way every time.
    throwMarked(e.failure() != safenet::Failure::InvalidRequest,
                std::make_exception_ptr(apierr::wrap(c.Name + ": ", std::current_exception())));
  }
  if (res.status >= 300 && res.status < 400) {
    // Following would carry the token to wherever the product points.
    throwMarked(false, std::make_exception_ptr(std::runtime_error(
                           fmt::format("{}: HTTP {}: redirect not followed", c.Name, res.status))));
  }
  if (res.status < 400) return std::move(res.body);
  // Timeouts (408), throttling (429) and server errors may pass, so they are marked for a retry.
  // Other statuses from 400 up, such as 404 or 422, are permanent.
  const bool retry = res.status == 408 || res.status == 429 || res.status >= 500;
  throwMarked(retry, std::make_exception_ptr(std::runtime_error(fmt::format(
                         "{}: HTTP {}: {}", c.Name, res.status, errorMessage(res.body)))));
}

void Server::connJSON(const workflows::Context& ctx, const connection& c, std::string_view method,
                      std::string_view path, const boost::json::value* in,
                      boost::json::value* out) {
  // Without `in`, the request carries neither a body nor a content type.
  std::optional<std::string> body;
  if (in != nullptr) body = json::encode(*in);
  const std::string answer =
      connRequest(ctx, c, method, path, body, in != nullptr ? "application/json" : "");
  // An empty answer is no error: `*out` keeps what the caller put there, so callers should give it
  // a usable starting value.
  if (out == nullptr || answer.empty()) return;
  try {
    *out = json::parseFirst(answer);
  } catch (const std::exception&) {
    // This is permanent because the product has already answered with a success status, and a
    // retry would send the same write a second time.
    throwMarked(false, std::make_exception_ptr(apierr::wrap(c.Name + ": unexpected response: ",
                                                            std::current_exception())));
  }
}

}  // namespace velmora::server
