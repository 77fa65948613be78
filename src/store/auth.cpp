// Accounts, sessions and API tokens: the token functions and the account-side
// operations of `Store`.
#include "store/auth.hpp"

#include <cstdlib>

#include "store/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace velmora::store {

std::string randomToken() {
  std::string bytes;
  try {
    bytes = util::randomBytes(32);
  } catch (const std::exception& e) {
    // A token from partial or predictable bytes would be worse than no
    // process at all.
    util::logf("secure random source failed: {}", e.what());
    std::abort();
  }
  return util::base64URL(bytes);
}

std::string hashToken(std::string_view token) { return util::hexLower(util::sha256(token)); }

std::int64_t Store::UserCount() { return queryValue<std::int64_t>("SELECT COUNT(*) FROM users"); }

CreatedAPIToken Store::CreateAPIToken(std::string_view name, bool canWrite, std::string_view scope,
                                      std::int64_t createdBy) {
  std::string secret = std::string(kAPITokenPrefix) + randomToken();
  if (scope == "forms") {
    canWrite = false;
  } else if (scope == "remote") {
    canWrite = true;
  }
  APIToken t;
  t.Name = std::string(name);
  t.Prefix = secret.substr(0, 10);
  t.CanWrite = canWrite;
  t.Scope = std::string(scope);
  t.CreatedBy = createdBy;
  t.CreatedAt = now();
  auto r = exec(
      "INSERT INTO api_tokens (name, token_hash, prefix, can_write, scope, created_by, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      t.Name, hashToken(secret), t.Prefix, t.CanWrite, t.Scope, t.CreatedBy, t.CreatedAt);
  t.ID = r.lastInsertId;
  return {std::move(t), std::move(secret)};
}

}  // namespace velmora::store
