// The admin switch: what this instance tells about itself (version, whether
// its admin is on, the tokens that could switch it back on, who asks), and
// the switch itself. The test every request makes (`headless`) and the
// loading of the stored switch at start belong to the server's core.
#include <optional>
#include <string>
#include <tuple>

#include "http/respond.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

struct systemAnswer {
  std::string version;
  bool adminEnabled = true;
  bool forced = false;
  std::int64_t remoteTokens = 0;
  std::string caller;
};

constexpr auto jsonFields(const systemAnswer*) {
  return std::tuple{json::field("version", &systemAnswer::version),
                    json::field("admin_enabled", &systemAnswer::adminEnabled),
                    json::field("forced", &systemAnswer::forced),
                    json::field("remote_tokens", &systemAnswer::remoteTokens),
                    json::field("caller", &systemAnswer::caller)};
}

struct systemBody {
  std::optional<bool> AdminEnabled;
};

constexpr auto jsonFields(const systemBody*) {
  return std::tuple{json::field("admin_enabled", &systemBody::AdminEnabled)};
}

}  // namespace

void Server::getSystem(http::Response& w, http::Request& r) {
  systemAnswer out;
  out.version = cfg.Version;
  out.adminEnabled = !headless();
  out.forced = cfg.Headless;
  out.remoteTokens = Store.CountTokens("remote");
  // Another instance recognises a token for remote administration by the
  // scope named here.
  if (const principal* p = principalFrom(r); p != nullptr && p->Token) {
    out.caller = p->Token->Scope.empty() ? "token" : p->Token->Scope;
  }
  http::writeJSON(w, 200, out);
}

void Server::putSystem(http::Response& w, http::Request& r) {
  systemBody body;
  http::decode(w, r, body);
  if (!body.AdminEnabled) throw http::HttpError(400, "common.invalidJSON", "admin_enabled missing");
  const bool enable = *body.AdminEnabled;
  if (cfg.Headless) {
    throw http::HttpError(409, "system.headlessForced",
                          "the admin is switched off by the start option -headless / VL_HEADLESS");
  }
  if (!enable && Store.CountTokens("remote") == 0) {
    throw http::HttpError(409, "system.remoteTokenNeeded",
                          "create an API token for remote administration first \u2013 without it "
                          "nobody could switch the admin back on");
  }
  // The stored value first: a flag set without it would be lost at the next
  // start. From the flag on, no session cookie is accepted; the sessions go
  // last so that none made in between survives.
  Store.SetSetting("admin_disabled", enable ? "0" : "1");
  adminOff.store(!enable);
  if (!enable) {
    try {
      Store.DeleteAllSessions();
    } catch (const std::exception& e) {
      // The flag already refuses every session cookie; the rows are left to
      // expire.
      util::logf("admin switch: deleting the sessions failed: {}", e.what());
    }
  }
  getSystem(w, r);
}

}  // namespace velmora::server
