// The records and token functions of accounts, sessions and API tokens. The
// operations themselves are methods of `Store` (store.hpp), defined in
// auth.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"

namespace velmora::store {

/// The three characters in front of every API token secret.
inline constexpr std::string_view kAPITokenPrefix = "vl_";

/// A sign-in identity linked to an account (one row of `user_identities`).
/// The issuer and the subject never reach JSON.
struct UserIdentity {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Provider;
  std::string Issuer;
  std::string Subject;
  std::string Email;
  std::int64_t CreatedAt = 0;
  std::int64_t LastLoginAt = 0;
};

constexpr auto jsonFields(const UserIdentity*) {
  return std::tuple{json::field("id", &UserIdentity::ID),
                    json::field("user_id", &UserIdentity::UserID),
                    json::field("provider", &UserIdentity::Provider),
                    json::field("email", &UserIdentity::Email),
                    json::field("created_at", &UserIdentity::CreatedAt),
                    json::field("last_login_at", &UserIdentity::LastLoginAt)};
}

/// An account as handed to callers; the password hash is never part of it.
struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string Email;
  bool SSOOnly = false;
  std::int64_t CreatedAt = 0;
  std::int64_t LastLoginAt = 0;
  std::vector<UserIdentity> Identities;
};

constexpr auto jsonFields(const User*) {
  return std::tuple{json::field("id", &User::ID),
                    json::field("username", &User::Username),
                    json::field("email", &User::Email),
                    json::field("sso_only", &User::SSOOnly),
                    json::field("created_at", &User::CreatedAt, json::omitEmpty),
                    json::field("last_login_at", &User::LastLoginAt, json::omitEmpty),
                    json::field("identities", &User::Identities, json::omitEmpty)};
}

/// An API token as handed to callers; its secret and hash are never part of it.
struct APIToken {
  std::int64_t ID = 0;
  std::string Name;
  std::string Prefix;
  bool CanWrite = false;
  std::string Scope;
  std::int64_t CreatedBy = 0;
  std::int64_t CreatedAt = 0;
  std::optional<std::int64_t> LastUsedAt;
};

constexpr auto jsonFields(const APIToken*) {
  return std::tuple{json::field("id", &APIToken::ID),
                    json::field("name", &APIToken::Name),
                    json::field("prefix", &APIToken::Prefix),
                    json::field("can_write", &APIToken::CanWrite),
                    json::field("scope", &APIToken::Scope),
                    json::field("created_by", &APIToken::CreatedBy, json::omitEmpty),
                    json::field("created_at", &APIToken::CreatedAt),
                    json::field("last_used_at", &APIToken::LastUsedAt)};
}

/// The single sign-on columns of one session row. A password session has an
/// empty `Provider`. It has no JSON form.
struct SSOSession {
  std::string TokenHash;
  std::int64_t UserID = 0;
  std::string Provider;
  std::string Subject;
  std::string SID;
  /// The provider's refresh token, sealed.
  std::string Refresh;
  std::string IDToken;
  std::int64_t CheckedAt = 0;
};

/// A successful check of an SSO session: its hash and the provider's new
/// refresh token, sealed.
struct SSOCheck {
  std::string TokenHash;
  std::string Refresh;
};

/// The lifetime of a session: 14 days, never extended.
inline constexpr std::int64_t kSessionSeconds = 14 * 24 * 60 * 60;

/// A new API token and its secret, which is handed out this once.
struct CreatedAPIToken {
  APIToken token;
  std::string secret;
};

/// The last uses of API tokens as this process has recorded them, by token
/// hash, and the background thread that writes them. A use is written when
/// its second differs from the one recorded before, so a busy token costs
/// one write per second; requests never wait for that write. Keyed by the
/// hash, not the id: ids of deleted tokens may come back, hashes never do,
/// so the entry of a deleted token is never read again.
struct TokenUses {
  std::mutex mu;
  std::condition_variable wake;
  /// The second of the last use of each token used since the store opened.
  std::unordered_map<std::string, std::int64_t> last;
  /// The uses not yet handed to the writer.
  std::unordered_map<std::string, std::int64_t> unwritten;
  bool stopping = false;
  std::thread writer;
};

/// 32 secure random bytes in URL-safe Base64 without padding: 43 characters.
/// A failing random source stops the process; no token is made without it.
std::string randomToken();

/// The lower-case hexadecimal SHA-256 of a token text exactly as presented:
/// the only form in which tokens are stored.
std::string hashToken(std::string_view token);

}  // namespace velmora::store
