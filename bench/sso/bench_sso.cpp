// The sign-in client's own costs next to the raw cryptography, in one run.
// Token: `VerifyLogoutToken` with the discovery and key set cached (the
// signature, issuer, audience and claim checks of every token the provider
// sends) against OpenSSL's bare RS256 check of the same token's signature.
// Cookie: sealing and opening the flow cookie against bare AES-256-GCM
// sealing and opening of the same bytes. Session: an authenticated GET with
// the cookie of an SSO session against the same with a password session, on
// a real server in this process (goal: at least 95 %). Start: the start of a
// sign-in with the discovery cached against /healthz (goal: at least 40 %).
// Back-channel: logout requests with a valid token through the whole front,
// client addresses varied through a trusted proxy (one address may send 60
// in ten minutes), against OpenSSL's bare check of the same token (goal: at
// least 40 %). Check: one pass of the session check over 200 due sessions
// against 200 plain refresh requests to the same token endpoint (goal: at
// most 1.5 times). Medians of ten alternating rounds.
// Usage: bench_sso DIRECTORY [ITERATIONS]
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "http/inprocess.hpp"
#include "server/server.hpp"
#include "server/sso/sso.hpp"
#include "sso/client.hpp"
#include "sso/peers.hpp"
#include "store/auth.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"
#include "util/encoding.hpp"
#include "util/gcm.hpp"
#include "util/net.hpp"
#include "util/random.hpp"
#include "workflows/context.hpp"

namespace {

using namespace velmora;
using Steady = std::chrono::steady_clock;
namespace bj = boost::json;

constexpr int kRounds = 10;

// Nanoseconds per call of `f`, over `n` calls.
double perCall(int n, const std::function<void()>& f) {
  const auto start = Steady::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(Steady::now() - start).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternates the two in rounds and prints their medians and ratio.
void compare(const char* what, int n, const std::function<void()>& ours,
             const std::function<void()>& raw, double goal) {
  std::vector<double> a, b;
  for (int r = 0; r < kRounds; ++r) {
    a.push_back(perCall(n, ours));
    b.push_back(perCall(n, raw));
  }
  const double ratio = median(a) / median(b);
  std::printf("%s: client %.1f us, raw %.1f us, ratio %.2f (goal <= %.1f) %s\n", what,
              median(a) / 1000, median(b) / 1000, ratio, goal, ratio <= goal ? "ok" : "MISSED");
}

// Alternates the two in rounds and prints their rates and the first's share
// of the second's.
void rate(const char* what, int n, const std::function<void()>& ours,
          const std::function<void()>& base, double goal) {
  std::vector<double> a, b;
  for (int r = 0; r < kRounds; ++r) {
    a.push_back(perCall(n, ours));
    b.push_back(perCall(n, base));
  }
  const double share = median(b) / median(a);
  std::printf("%s: %.0f/s against %.0f/s, %.0f %% (goal >= %.0f %%) %s\n", what, 1e9 / median(a),
              1e9 / median(b), share * 100, goal * 100, share >= goal ? "ok" : "MISSED");
}

std::shared_ptr<EVP_PKEY> rsaKey(const bj::object& jwk) {
  const auto n = *util::decodeBase64URL(jwk.at("n").as_string());
  const auto e = *util::decodeBase64URL(jwk.at("e").as_string());
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), int(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), int(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_sso DIRECTORY [ITERATIONS]\n");
    return 2;
  }
  util::tuneAllocator();  // as the server does
  const std::filesystem::path dir = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
  sso::testing::NodePeer stub("stub");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const bj::object claims{
      {"iss", stub.url()},
      {"aud", "velmora"},
      {"sub", "s1"},
      {"sid", "sid1"},
      {"iat", now},
      {"events", bj::object{{"http://schemas.openid.net/event/backchannel-logout", bj::object{}}}}};
  const std::string token(
      stub.call("/_sign", bj::object{{"claims", claims}}).at("token").as_string());

  sso::Options o;
  o.Key = util::randomBytes(32);
  auto client = sso::Client::New(o);
  sso::Provider p;
  p.ID = "stub";
  p.Issuer = stub.url();
  p.ClientID = "velmora";
  client->VerifyLogoutToken(p, token);  // discovery and keys now cached

  const auto key = rsaKey(stub.call("/jwks").at("keys").as_array().at(0).as_object());
  const std::string input = token.substr(0, token.rfind('.'));
  const std::string sig = *util::decodeBase64URL(token.substr(token.rfind('.') + 1));
  const auto rawVerify = [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
    if (EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
  };
  compare(
      "RS256 token", n, [&] { client->VerifyLogoutToken(p, token); }, rawVerify, 1.5);

  // A flow as `Begin` writes it.
  const std::string flow = fmt::format(
      R"({{"p":"stub","s":"{}","n":"{}","v":"{}","r":"https://forms.example/api/v1/auth/sso/stub/callback","d":"link:42","e":{}}})",
      util::base64URL(util::randomBytes(24)), util::base64URL(util::randomBytes(24)),
      util::base64URL(util::randomBytes(32)), now + 600);
  const util::Gcm gcm(util::randomBytes(32));
  compare(
      "flow cookie", n * 20,
      [&] {
        if (client->open(client->seal(flow)).size() != flow.size()) std::abort();
      },
      [&] {
        const std::string nonce = util::randomBytes(util::Gcm::kNonceSize);
        if (gcm.open(nonce, gcm.seal(nonce, flow, "sso_flow"), "sso_flow")->size() != flow.size()) {
          std::abort();
        }
      },
      2.0);

  // A real server with the stub as its one provider.
  auto st = store::Store::Open((dir / "velmora.db").string());
  server::Config cfg;
  cfg.DataDir = dir.string();
  cfg.TrustedProxies = util::parseCIDRs("127.0.0.1");
  auto srv = server::New(*st, std::move(cfg));
  srv->SetSSOEnv(server::ParseSSOEnv(fmt::format(
      R"([{{"id":"stub","label":"Stub","issuer":"{}","client_id":"velmora","enabled":true}}])",
      stub.url())));
  const auto user = st->CreateUser("admin", "password-123");
  store::SSOSession sso;
  sso.Provider = "stub";
  sso.Subject = "s1";
  sso.Refresh = "sealed";
  const std::string ssoCookie = "vl_session=" + st->CreateSSOSession(user.ID, sso, 1209600);
  const std::string passwordCookie = "vl_session=" + st->CreateSession(user.ID);
  const auto get = [&](const std::string& target, const std::string& cookie, int want) {
    http::Call c;
    c.target = target;
    c.headers = {{"Host", "velmora.test"}};
    if (!cookie.empty()) c.headers.emplace_back("Cookie", cookie);
    if (http::dispatchInProcess([&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); },
                                std::move(c))
            .status != want) {
      std::abort();
    }
  };
  rate(
      "GET /api/v1/forms, SSO session against password session", n,
      [&] { get("/api/v1/forms", ssoCookie, 200); },
      [&] { get("/api/v1/forms", passwordCookie, 200); }, 0.95);
  get("/api/v1/auth/sso/stub/start", "", 302);  // discovery now cached
  rate(
      "GET /api/v1/auth/sso/stub/start against /healthz", n,
      [&] { get("/api/v1/auth/sso/stub/start", "", 302); }, [&] { get("/healthz", "", 200); },
      0.40);

  // Back-channel logouts, each from another client address behind the proxy.
  const std::string form = "logout_token=" + token;
  unsigned next = 0;
  const auto logout = [&] {
    ++next;
    http::Call c;
    c.method = "POST";
    c.target = "/api/v1/auth/sso/stub/backchannel";
    c.body = form;
    c.headers = {{"Host", "velmora.test"},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"X-Forwarded-For", fmt::format("10.{}.{}.1", (next / 250) % 250, next % 250)}};
    if (http::dispatchInProcess([&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); },
                                std::move(c))
            .status != 200) {
      std::abort();
    }
  };
  logout();
  rate("back-channel logout against a bare RS256 check", n, logout, rawVerify, 0.40);

  // One check pass over 200 due sessions, each refreshed at the stub.
  constexpr int kDue = 200;
  std::vector<std::string> cookies;
  const auto due = [&] {
    for (int i = 0; i < kDue; ++i) {
      store::SSOSession s;
      s.Provider = "stub";
      s.Subject = "s" + std::to_string(i);
      s.Refresh = srv->encryptSecret("refresh-" + std::to_string(i),
                                     server::ssoRefreshContext("stub", s.Subject));
      st->CreateSSOSession(user.ID, s, 1209600);
    }
  };
  due();
  workflows::CancelContext background{workflows::Context()};
  auto at = std::chrono::system_clock::now();
  const safenet::Client plain(safenet::Transport(), std::chrono::seconds(15));
  compare(
      "check pass of 200 due sessions against 200 plain refreshes", 1,
      [&] {
        at += std::chrono::hours(2);
        srv->checkSSOSessions(background.context(), at);
      },
      [&] {
        for (int i = 0; i < kDue; ++i) {
          safenet::Request r;
          r.method = "POST";
          r.url = stub.url() + "/token";
          r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
          r.body = "grant_type=refresh_token&refresh_token=refresh-" + std::to_string(i);
          if (plain.send(r).status != 200) std::abort();
        }
      },
      1.5);
  srv.reset();
  st->Close();
  return 0;
}
