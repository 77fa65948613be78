// Single sign-on's tables: accounts' e-mail addresses and SSO-only flags, the
// logins linked to accounts (`user_identities`), SSO-only accounts and the
// SSO columns of sessions.
#include "store/sso.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "store/password.hpp"
#include "store/store.hpp"
#include "util/fold.hpp"
#include "util/log.hpp"
#include "util/space.hpp"

namespace velmora::store {
namespace {

// Reads by position, so a query that feeds this must select id, user_id, provider, issuer,
// subject, email, created_at and last_login_at in this order, as `UserByIdentity` does.
UserIdentity identityFrom(const Row& r) {
  UserIdentity i;
  r.scan(i.ID, i.UserID, i.Provider, i.Issuer, i.Subject, i.Email, i.CreatedAt, i.LastLoginAt);
  return i;
}

}  // namespace

std::string NormEmail(std::string_view text) {
  std::string e = util::toLower(util::trimSpace(text));
  if (e.empty()) return e;
  const std::size_t at = e.rfind('@');
  // The "@" may be neither first nor last, and the limit of 254 counts bytes, not characters.
  if (at == std::string::npos || at == 0 || at == e.size() - 1 || e.size() > 254 ||
      e.find_first_of(" \t\r\n<>,;\"") != std::string::npos ||
      e.find('.', at) == std::string::npos) {
    throw ErrEmailInvalid;
  }
  return e;
}

// Compares with SQLite's extended result code, so a failed foreign key or NOT NULL constraint is
// not taken for a duplicate.
bool isUnique(const std::exception& e) { return sqliteCode(e) == SQLITE_CONSTRAINT_UNIQUE; }

// An empty address passes `NormEmail` and is stored as '', which clears the account's address.
void Store::SetUserEmail(std::int64_t userID, std::string_view email) {
  const std::string e = NormEmail(email);
  try {
    affected(exec("UPDATE users SET email = ? WHERE id = ?", e, userID));
  } catch (const std::exception& err) {
    if (isUnique(err)) throw ErrEmailTaken;
    throw;
  }
}

void Store::SetSSOOnly(std::int64_t userID, bool on) {
  if (!on) {
    affected(exec("UPDATE users SET sso_only = 0 WHERE id = ?", userID));
    return;
  }
  // One guarded statement: two accounts switched at once can never both
  // leave password sign-in.
  const auto r = exec(
      "UPDATE users SET sso_only = 1 WHERE id = ? "
      "AND EXISTS (SELECT 1 FROM user_identities WHERE user_id = ?) "
      "AND EXISTS (SELECT 1 FROM users WHERE id <> ? AND sso_only = 0)",
      userID, userID, userID);
  // No row changed can mean a missing account, one without a linked login, or no other account
  // left with password sign-in. The account is read afterwards only to pick the error; the
  // statement above has already decided.
  if (r.rowsAffected > 0) return;
  const User u = GetUser(userID);
  if (u.Identities.empty()) throw ErrSSOOnlyNoLogin;
  // An account that is SSO-only already gets here when no other account has password sign-in. The
  // wanted state holds then, so the call returns without an error.
  if (!u.SSOOnly) throw ErrLastPasswordAccount;
}

std::pair<User, UserIdentity> Store::UserByIdentity(std::string_view provider,
                                                    std::string_view issuer,
                                                    std::string_view subject) {
  // Links can be stored with an empty issuer until `ReconcileIdentities` fills it in; refusing
  // empty values here keeps such a link from matching a sign-in.
  if (issuer.empty() || subject.empty()) throw ErrNotFound;
  UserIdentity link = identityFrom(
      getRow("SELECT id, user_id, provider, issuer, subject, email, created_at, last_login_at "
             "FROM user_identities WHERE provider = ? AND issuer = ? AND subject = ?",
             provider, issuer, subject));
  User u = GetUser(link.UserID);
  return {std::move(u), std::move(link)};
}

// An address that `NormEmail` rejects belongs to no account, so it is reported as not found rather
// than as invalid.
User Store::UserByEmail(std::string_view email) {
  std::string e;
  try {
    e = NormEmail(email);
  } catch (const apierr::Error&) {
    throw ErrNotFound;
  }
  if (e.empty()) throw ErrNotFound;
  // `lower` also finds addresses stored in mixed case. Only the id is taken from this row;
  // `GetUser` then loads the account.
  return GetUser(getRow("SELECT id FROM users WHERE lower(email) = ?", e).get<std::int64_t>(0));
}

// Links a login to an account, replacing the account's earlier link to the same provider, so an
// account holds at most one link per provider. The checks and the writes share one transaction.
UserIdentity Store::LinkIdentity(std::int64_t userID, std::string_view provider,
                                 std::string_view issuer, std::string_view subject,
                                 std::string_view email) {
  if (issuer.empty() || subject.empty()) {
    throw std::runtime_error("link identity: issuer and subject required");
  }
  UserIdentity link;
  link.UserID = userID;
  link.Provider = std::string(provider);
  link.Issuer = std::string(issuer);
  link.Subject = std::string(subject);
  link.Email = util::toLower(email);
  link.CreatedAt = link.LastLoginAt = now();
  Tx tx(*this);
  // Links under another issuer go first, for all accounts: a subject means something only within
  // its issuer, so an old one must not count as a holder in the next query.
  tx.exec("DELETE FROM user_identities WHERE provider = ? AND issuer <> ?", provider, issuer);
  const auto holder = tx.findRow(
      "SELECT user_id FROM user_identities WHERE provider = ? AND subject = ?", provider, subject);
  // A login already linked to this same account is no conflict; its row is deleted below and
  // inserted again with a new id and new times.
  if (holder && holder->get<std::int64_t>(0) != userID) throw ErrIdentityTaken;
  tx.exec("DELETE FROM user_identities WHERE user_id = ? AND provider = ?", userID, provider);
  link.ID = tx.exec(
                  "INSERT INTO user_identities (user_id, provider, issuer, subject, email, "
                  "created_at, last_login_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  userID, link.Provider, link.Issuer, link.Subject, link.Email, link.CreatedAt,
                  link.LastLoginAt)
                .lastInsertId;
  tx.commit();
  return link;
}

std::int64_t Store::DeleteIdentitiesOf(std::string_view provider) {
  return exec("DELETE FROM user_identities WHERE provider = ?", provider).rowsAffected;
}

// Brings the links in line with `issuers`, a map from provider to its current issuer, and returns
// how many were deleted. With {p: i2}, a link (p, '') becomes (p, i2) and stays, while (p, i1) and
// any link of a provider q go, giving 2. An empty map deletes every link.
std::int64_t Store::ReconcileIdentities(const std::map<std::string, std::string>& issuers) {
  Tx tx(*this);
  // This must run before the comparison below, which would otherwise count links with an empty
  // issuer as stale.
  for (const auto& [provider, issuer] : issuers) {
    tx.exec("UPDATE user_identities SET issuer = ? WHERE provider = ? AND issuer = ''", issuer,
            provider);
  }
  std::vector<std::int64_t> stale;
  for (const Row& r : tx.query("SELECT id, provider, issuer FROM user_identities")) {
    const auto it = issuers.find(r.get<std::string>(1));
    if (it == issuers.end() || it->second != r.get<std::string>(2)) {
      stale.push_back(r.get<std::int64_t>(0));
    }
  }
  for (const std::int64_t id : stale) tx.exec("DELETE FROM user_identities WHERE id = ?", id);
  tx.commit();
  return static_cast<std::int64_t>(stale.size());
}

void Store::TouchIdentity(std::int64_t linkID, std::string_view email) {
  try {
    exec("UPDATE user_identities SET last_login_at = ?, email = ? WHERE id = ?", now(),
         util::toLower(email), linkID);
  } catch (const std::exception& e) {
    // The time of the last sign-in is a record, not a condition of it.
    util::logf("store: recording a sign-in of link {} failed: {}", linkID, e.what());
  }
}

UserIdentity Store::UnlinkIdentity(std::int64_t userID, std::int64_t linkID) {
  const User u = GetUser(userID);
  // Searching only the account's own links makes the id of another account's link end as not
  // found.
  const auto it = std::find_if(u.Identities.begin(), u.Identities.end(),
                               [linkID](const UserIdentity& i) { return i.ID == linkID; });
  if (it == u.Identities.end()) throw ErrNotFound;
  // The last link of an SSO-only account stays, since the account would have no way left to sign
  // in.
  if (u.SSOOnly && u.Identities.size() == 1) throw ErrSSOOnlyNoLogin;
  exec("DELETE FROM user_identities WHERE id = ?", linkID);
  try {
    // Only sessions begun through this login end; password sessions and those of other providers
    // go on.
    exec("DELETE FROM sessions WHERE user_id = ? AND sso_provider = ? AND sso_subject = ?", userID,
         it->Provider, it->Subject);
  } catch (const std::exception& e) {
    util::logf("store: ending the sessions of link {} failed: {}", linkID, e.what());
  }
  return *it;
}

User Store::CreateSSOUser(std::string_view email) {
  const std::string e = NormEmail(email);
  if (e.empty()) throw ErrEmailInvalid;
  // A password nobody knows: the account signs in through its provider
  // until an administrator gives it one.
  const std::string hash = bcryptHash(randomToken().substr(0, 40));
  const std::string base = e.substr(0, 60);
  User u;
  u.Email = e;
  u.SSOOnly = true;
  u.CreatedAt = now();
  for (int attempt = 1; attempt <= 99; ++attempt) {
    u.Username = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    try {
      u.ID = exec(
                 "INSERT INTO users (username, password_hash, created_at, email, sso_only) "
                 "VALUES (?, ?, ?, ?, 1)",
                 u.Username, hash, u.CreatedAt, u.Email)
                 .lastInsertId;
      return u;
    } catch (const std::exception& err) {
      if (!isUnique(err)) throw;
      // SQLite's message names what clashed. Another username cannot cure a taken address, so that
      // ends the loop at once.
      if (std::string_view(err.what()).find("email") != std::string_view::npos) {
        throw ErrEmailTaken;
      }
    }
  }
  throw ErrUsernameTaken;
}

// Returns the plain token, of which only the hash is stored, so it cannot be read back later. The
// account comes from `userID`, not from `s.UserID`.
std::string Store::CreateSSOSession(std::int64_t userID, const SSOSession& s,
                                    std::int64_t lifetime) {
  std::string token = randomToken();
  const std::int64_t t = now();
  try {
    exec("UPDATE users SET last_login_at = ? WHERE id = ?", t, userID);
  } catch (const std::exception& e) {
    util::logf("store: recording the sign-in time of account {} failed: {}", userID, e.what());
  }
  // `sso_checked_at` starts at the sign-in time, so a new session is not at once the longest
  // unchecked one in `DueSSOSessions`.
  exec(
      "INSERT INTO sessions (token_hash, user_id, expires_at, sso_provider, sso_subject, sso_sid, "
      "sso_refresh, sso_id_token, sso_checked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      hashToken(token), userID, t + lifetime, s.Provider, s.Subject, s.SID, s.Refresh, s.IDToken,
      t);
  return token;
}

// Unexpired sessions with a refresh token, last checked before `before`, longest unchecked first,
// so a small `limit` still reaches all of them over repeated calls if `MarkSSOChecked` follows
// each. The ID token is not read.
std::vector<SSOSession> Store::DueSSOSessions(std::int64_t before, int limit) {
  std::vector<SSOSession> out;
  for (const Row& r :
       query("SELECT token_hash, user_id, sso_provider, sso_subject, sso_sid, sso_refresh, "
             "sso_checked_at FROM sessions WHERE sso_provider <> '' AND sso_refresh <> '' "
             "AND sso_checked_at < ? AND expires_at > ? ORDER BY sso_checked_at LIMIT ?",
             before, now(), static_cast<std::int64_t>(limit))) {
    SSOSession s;
    r.scan(s.TokenHash, s.UserID, s.Provider, s.Subject, s.SID, s.Refresh, s.CheckedAt);
    out.push_back(std::move(s));
  }
  return out;
}

// Each check's refresh token overwrites the stored one, so an unchanged token must be passed
// again; an empty one takes the session out of `DueSSOSessions` for good.
void Store::MarkSSOChecked(const std::vector<SSOCheck>& checks, std::int64_t at) {
  if (checks.empty()) return;
  Tx tx(*this);
  for (const SSOCheck& c : checks) {
    tx.exec("UPDATE sessions SET sso_refresh = ?, sso_checked_at = ? WHERE token_hash = ?",
            c.Refresh, at, c.TokenHash);
  }
  tx.commit();
}

// Takes the stored hash, not the token itself. A hash without a session is no error.
void Store::DeleteSessionHash(std::string_view tokenHash) {
  exec("DELETE FROM sessions WHERE token_hash = ?", tokenHash);
}

// Ends the provider's sessions that match every non-empty one of `subject` and `sid`, and returns
// each affected account once. With both empty, all sessions of the provider end.
std::vector<std::int64_t> Store::EndSSOSessions(std::string_view provider, std::string_view subject,
                                                std::string_view sid) {
  // The matching sessions' accounts are read before anything is deleted, so
  // a failed read deletes nothing.
  std::vector<Row> rows;
  const std::string p(provider), sub(subject), id(sid);
  if (sid.empty() && subject.empty()) {
    rows = query("SELECT DISTINCT user_id FROM sessions WHERE sso_provider = ?", p);
    exec("DELETE FROM sessions WHERE sso_provider = ?", p);
  } else if (subject.empty()) {
    rows = query("SELECT DISTINCT user_id FROM sessions WHERE sso_provider = ? AND sso_sid = ?", p,
                 id);
    exec("DELETE FROM sessions WHERE sso_provider = ? AND sso_sid = ?", p, id);
  } else if (sid.empty()) {
    rows = query("SELECT DISTINCT user_id FROM sessions WHERE sso_provider = ? AND sso_subject = ?",
                 p, sub);
    exec("DELETE FROM sessions WHERE sso_provider = ? AND sso_subject = ?", p, sub);
  } else {
    rows = query(
        "SELECT DISTINCT user_id FROM sessions WHERE sso_provider = ? AND sso_sid = ? "
        "AND sso_subject = ?",
        p, id, sub);
    exec("DELETE FROM sessions WHERE sso_provider = ? AND sso_sid = ? AND sso_subject = ?", p, id,
         sub);
  }
  std::vector<std::int64_t> users;
  for (const Row& r : rows) users.push_back(r.get<std::int64_t>(0));
  return users;
}

// An empty `sso_provider` marks a session begun with a password; the account's SSO sessions stay.
void Store::DeletePasswordSessions(std::int64_t userID) {
  exec("DELETE FROM sessions WHERE user_id = ? AND sso_provider = ''", userID);
}

}  // namespace velmora::store
