// Accounts, sessions and API tokens: the token functions and the account-side
// operations of `Store`.
#include "store/auth.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "store/password.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace velmora::store {
namespace {

// Statements are fixed texts, never assembled per call: each connection
// prepares each of them once.
constexpr std::string_view kListUsers =
    "SELECT id, username, email, sso_only, created_at, last_login_at FROM users "
    "ORDER BY username COLLATE NOCASE";
constexpr std::string_view kGetUser =
    "SELECT id, username, email, sso_only, created_at, last_login_at FROM users WHERE id = ?";

User userFrom(const Row& r) {
  User u;
  r.scan(u.ID, u.Username, u.Email, u.SSOOnly, u.CreatedAt, u.LastLoginAt);
  return u;
}

// The token's hash comes last: it never leaves the store, and only serves to
// find the token's use in memory.
constexpr std::string_view kTokenByHash =
    "SELECT id, name, prefix, can_write, scope, created_by, created_at, last_used_at, "
    "token_hash FROM api_tokens WHERE token_hash = ?";
constexpr std::string_view kListTokens =
    "SELECT id, name, prefix, can_write, scope, created_by, created_at, last_used_at, "
    "token_hash FROM api_tokens ORDER BY id";

APIToken tokenFrom(const Row& r) {
  APIToken t;
  r.scan(t.ID, t.Name, t.Prefix, t.CanWrite, t.Scope, t.CreatedBy, t.CreatedAt, t.LastUsedAt);
  return t;
}

constexpr std::size_t kTokenHashColumn = 8;

constexpr std::string_view kAllIdentities =
    "SELECT id, user_id, provider, issuer, subject, email, created_at, last_login_at "
    "FROM user_identities ORDER BY provider";
constexpr std::string_view kUserIdentities =
    "SELECT id, user_id, provider, issuer, subject, email, created_at, last_login_at "
    "FROM user_identities WHERE user_id = ? ORDER BY provider";

// Whether a failed insert into `users` met the unique user name, the one
// unique column an account insert can collide on.
bool usernameCollision(const std::exception& e) {
  return sqliteCode(e) == SQLITE_CONSTRAINT_UNIQUE &&
         std::string_view(e.what()).find("users.username") != std::string_view::npos;
}

std::string userReader(std::int64_t id) { return "u:" + std::to_string(id); }
std::string tokenReader(std::int64_t id) { return "t:" + std::to_string(id); }

}  // namespace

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

// ---- Accounts ----

std::int64_t Store::UserCount() { return queryValue<std::int64_t>("SELECT COUNT(*) FROM users"); }

std::vector<User> Store::ListUsers() {
  std::vector<User> users;
  std::unordered_map<std::int64_t, std::size_t> pos;
  for (const auto& r : query(kListUsers)) {
    users.push_back(userFrom(r));
    pos[users.back().ID] = users.size() - 1;
  }
  for (auto& ident : listIdentities(0)) {
    auto it = pos.find(ident.UserID);
    if (it != pos.end()) users[it->second].Identities.push_back(std::move(ident));
  }
  return users;
}

std::optional<User> Store::FindUser(std::int64_t id) {
  const auto row = findRow(kGetUser, id);
  if (!row) return std::nullopt;
  User u = userFrom(*row);
  u.Identities = listIdentities(id);
  return u;
}

User Store::GetUser(std::int64_t id) { return found(FindUser(id)); }

User Store::CreateUser(std::string_view username, std::string_view password) {
  const std::string hash = bcryptHash(password);
  std::int64_t taken = 0;
  try {
    taken = queryValue<std::int64_t>("SELECT COUNT(*) FROM users WHERE username = ?", username);
  } catch (const std::exception& e) {
    // The insert below meets the unique constraint all the same.
    util::logf("store: counting accounts named alike failed: {}", e.what());
  }
  if (taken > 0) throw ErrUsernameTaken;
  User u;
  u.Username = std::string(username);
  u.CreatedAt = now();
  try {
    u.ID = exec("INSERT INTO users (username, password_hash, created_at) VALUES (?, ?, ?)",
                u.Username, hash, u.CreatedAt)
               .lastInsertId;
  } catch (const std::exception& e) {
    // A creation of the same name that ran between the count and the insert.
    if (usernameCollision(e)) throw ErrUsernameTaken;
    throw;
  }
  return u;
}

void Store::DeleteUser(std::int64_t id) {
  // One transaction, so that the account never goes while the tokens it made
  // keep working. The guard is part of the deleting statement: two deletions
  // at once can never remove the last account or the last password account.
  Tx tx(*this);
  auto r = tx.exec(
      "DELETE FROM users WHERE id = ? AND (SELECT COUNT(*) FROM users) > 1 "
      "AND (sso_only = 1 OR (SELECT COUNT(*) FROM users WHERE sso_only = 0) > 1)",
      id);
  if (r.rowsAffected > 0) {
    // Sessions and linked identities go with the row (foreign keys).
    tx.exec("DELETE FROM api_tokens WHERE created_by = ?", id);
    tx.exec("DELETE FROM submission_reads WHERE reader = ?", userReader(id));
    tx.commit();
    return;
  }
  // Why nothing was deleted. A failed count is a failure of its own, never
  // taken for a missing or a last account.
  if (tx.queryValue<std::int64_t>("SELECT COUNT(*) FROM users WHERE id = ?", id) == 0) {
    throw ErrNotFound;
  }
  if (tx.queryValue<std::int64_t>("SELECT COUNT(*) FROM users") < 2) throw ErrLastAccount;
  throw ErrLastPasswordAccount;
}

User Store::CheckPassword(std::string_view username, std::string_view password) {
  std::optional<User> found;
  std::string hash;
  try {
    auto row =
        findRow("SELECT id, username, password_hash FROM users WHERE username = ? AND sso_only = 0",
                username);
    if (row) {
      User u;
      row->scan(u.ID, u.Username, hash);
      found = std::move(u);
    }
  } catch (const std::exception&) {
    // The same bcrypt work as for a known name, then the read error itself.
    (void)bcryptMatches(dummyHash(), password);
    throw;
  }
  if (!found) {
    (void)bcryptMatches(dummyHash(), password);
    throw ErrNotFound;
  }
  const bool match = bcryptMatches(hash, password);
  // bcrypt compared only the first bytes; no stored password is longer.
  if (!match || password.size() > kPasswordMaxBytes) throw ErrNotFound;
  return std::move(*found);
}

void Store::SetPassword(std::int64_t id, std::string_view password) {
  const std::string hash = bcryptHash(password);
  affected(exec("UPDATE users SET password_hash = ?, sso_only = 0 WHERE id = ?", hash, id));
}

// ---- Sessions ----

std::string Store::CreateSession(std::int64_t userID) {
  std::string token = randomToken();
  const std::int64_t t = now();
  try {
    exec("UPDATE users SET last_login_at = ? WHERE id = ?", t, userID);
  } catch (const std::exception& e) {
    // The sign-in time is a record, not a condition of the session.
    util::logf("store: recording the sign-in time of account {} failed: {}", userID, e.what());
  }
  exec("INSERT INTO sessions (token_hash, user_id, expires_at) VALUES (?, ?, ?)", hashToken(token),
       userID, t + kSessionSeconds);
  return token;
}

User Store::SessionUser(std::string_view token) {
  auto r = getRow(
      "SELECT u.id, u.username, u.email, u.sso_only, u.created_at FROM sessions s "
      "JOIN users u ON u.id = s.user_id WHERE s.token_hash = ? AND s.expires_at > ?",
      hashToken(token), now());
  User u;
  r.scan(u.ID, u.Username, u.Email, u.SSOOnly, u.CreatedAt);
  return u;
}

void Store::DeleteSession(std::string_view token) {
  exec("DELETE FROM sessions WHERE token_hash = ?", hashToken(token));
}

void Store::DeleteUserSessions(std::int64_t userID) {
  exec("DELETE FROM sessions WHERE user_id = ?", userID);
}

void Store::DeleteAllSessions() { exec("DELETE FROM sessions"); }

void Store::DeleteOtherSessions(std::int64_t userID, std::string_view keepToken) {
  exec("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?", userID, hashToken(keepToken));
}

void Store::PurgeSessions() { exec("DELETE FROM sessions WHERE expires_at <= ?", now()); }

SSOSession Store::SessionSSO(std::string_view token) {
  auto r = getRow(
      "SELECT token_hash, user_id, sso_provider, sso_subject, sso_sid, sso_refresh, sso_id_token, "
      "sso_checked_at FROM sessions WHERE token_hash = ?",
      hashToken(token));
  SSOSession s;
  r.scan(s.TokenHash, s.UserID, s.Provider, s.Subject, s.SID, s.Refresh, s.IDToken, s.CheckedAt);
  return s;
}

std::vector<UserIdentity> Store::listIdentities(std::int64_t userID) {
  const std::vector<Row> rows = userID > 0 ? query(kUserIdentities, userID) : query(kAllIdentities);
  std::vector<UserIdentity> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    UserIdentity i;
    r.scan(i.ID, i.UserID, i.Provider, i.Issuer, i.Subject, i.Email, i.CreatedAt, i.LastLoginAt);
    out.push_back(std::move(i));
  }
  return out;
}

// ---- API tokens ----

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

APIToken Store::LookupAPIToken(std::string_view secret) {
  const std::string hash = hashToken(secret);
  APIToken t = tokenFrom(getRow(kTokenByHash, hash));
  recordTokenUse(hash, t);
  return t;
}

std::vector<APIToken> Store::ListAPITokens() {
  std::vector<APIToken> out;
  const auto rows = query(kListTokens);
  std::lock_guard lock(tokenUses_.mu);
  for (const auto& r : rows) {
    out.push_back(tokenFrom(r));
    // A use not written yet is newer than the row.
    auto it = tokenUses_.last.find(r.get<std::string>(kTokenHashColumn));
    if (it != tokenUses_.last.end()) out.back().LastUsedAt = it->second;
  }
  return out;
}

void Store::DeleteAPIToken(std::int64_t id) {
  try {
    exec("DELETE FROM submission_reads WHERE reader = ?", tokenReader(id));
  } catch (const std::exception& e) {
    // Stale read marks hide nothing; the revocation matters.
    util::logf("store: removing the read marks of API token {} failed: {}", id, e.what());
  }
  affected(exec("DELETE FROM api_tokens WHERE id = ?", id));
}

// ---- Recording token uses ----

void Store::recordTokenUse(const std::string& hash, APIToken& t) {
  const std::int64_t second = now();
  std::lock_guard lock(tokenUses_.mu);
  auto [it, first] = tokenUses_.last.try_emplace(hash, second);
  if (!first) {
    // This process's own record is the newest, written or not.
    t.LastUsedAt = it->second;
    if (it->second == second) return;
    it->second = second;
  }
  tokenUses_.unwritten[hash] = second;
  if (!tokenUses_.writer.joinable() && !tokenUses_.stopping) {
    try {
      tokenUses_.writer = std::thread([this] { writeTokenUses(); });
    } catch (const std::system_error& e) {
      // The use waits in memory; the next one tries to start the writer again.
      util::logf("store: cannot start the writer of API token uses: {}", e.what());
      return;
    }
  }
  tokenUses_.wake.notify_one();
}

void Store::writeTokenUses() {
  passWriterHolds();
  std::unique_lock lock(tokenUses_.mu);
  for (;;) {
    tokenUses_.wake.wait(lock,
                         [&] { return tokenUses_.stopping || !tokenUses_.unwritten.empty(); });
    if (tokenUses_.unwritten.empty()) return;  // stopping, with everything written
    // Every use recorded meanwhile goes into one transaction: one disk sync
    // for however many tokens.
    auto batch = std::move(tokenUses_.unwritten);
    tokenUses_.unwritten.clear();
    lock.unlock();
    try {
      Tx tx(*this);
      for (const auto& [hash, second] : batch) {
        tx.exec("UPDATE api_tokens SET last_used_at = ? WHERE token_hash = ?", second, hash);
      }
      tx.commit();
    } catch (const std::exception& e) {
      // Recording a use must not refuse a valid token; the stamp in memory
      // stands for this process.
      util::logf("store: recording the last use of {} API tokens failed: {}", batch.size(),
                 e.what());
    } catch (...) {
      util::logf("store: recording the last use of {} API tokens failed", batch.size());
    }
    lock.lock();
  }
}

void Store::stopTokenUses() {
  std::thread writer;
  {
    std::lock_guard lock(tokenUses_.mu);
    tokenUses_.stopping = true;
    tokenUses_.wake.notify_one();
    writer = std::move(tokenUses_.writer);
  }
  if (writer.joinable()) writer.join();
}

}  // namespace velmora::store
