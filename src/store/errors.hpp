// The store's coded error values, shared by the stores of every area, and the
// two translations of a lookup or change that finds no row. How the database's
// own failures enter our error chains is here too.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "apierr/error.hpp"

namespace velmora::store {

/// A store lookup or change of any area finds no row.
extern const apierr::Error ErrNotFound;
/// Deleting the only account.
extern const apierr::Error ErrLastAccount;
/// Creating an account whose user name exists (compared ignoring ASCII case).
extern const apierr::Error ErrUsernameTaken;
/// Deleting or switching away the last account that signs in with a password.
extern const apierr::Error ErrLastPasswordAccount;
/// Creating a form, or changing its key, with a key in use.
extern const apierr::Error ErrKeyTaken;
/// Discarding the draft of a form that has no published version.
extern const apierr::Error ErrNeverPublished;
/// Publishing a definition that is the same as the latest version.
extern const apierr::Error ErrNothingToPublish;
/// An e-mail address that another account has.
extern const apierr::Error ErrEmailTaken;
/// An e-mail address that fails the address check.
extern const apierr::Error ErrEmailInvalid;
/// A provider login that another account holds.
extern const apierr::Error ErrIdentityTaken;
/// Provider sign-in only for an account with no linked login.
extern const apierr::Error ErrSSOOnlyNoLogin;
/// A change refused because a restore held the writers off for longer than
/// the change may wait; nothing was written (answered 503).
extern const apierr::Error ErrRestoring;

/// An optimistic update whose base change stamp is stale; nothing was
/// written. It carries no code of its own: each handler answers it with its
/// own 409 and the stored stamp. The stores of every editable object throw it,
/// always with the same message.
struct ConflictError : std::runtime_error {
  explicit ConflictError(std::int64_t updatedAt)
      : std::runtime_error("the form was changed in the meantime"), UpdatedAt(updatedAt) {}
  /// The change stamp currently stored (Unix milliseconds).
  std::int64_t UpdatedAt;
};

/// The check of an optimistic update, made inside its transaction: a `base`
/// of 0 overwrites without a check; any other base that is not the `stored`
/// stamp throws ConflictError with the stored stamp.
void checkBase(std::int64_t base, std::int64_t stored);

/// A new custom definition (workflow node or field type) whose key is in
/// use; nothing was inserted. A plain error: each handler answers it with its
/// own code.
struct KeyTakenError : std::runtime_error {
  KeyTakenError() : std::runtime_error("key taken") {}
};

/// Thrown by a query that must give a row and finds none (see `notFound`).
struct NoRows : std::runtime_error {
  NoRows() : std::runtime_error("sql: no rows in result set") {}
};

/// What a single-row change reports.
struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

/// The shared filter of single-row lookups: `NoRows` becomes `ErrNotFound`;
/// any other error passes unchanged.
std::exception_ptr notFound(std::exception_ptr e);

/// The `Get…` half of a lookup pair: the found value, or `ErrNotFound`.
template <class T>
T found(std::optional<T> v) {
  if (!v) throw ErrNotFound;
  return std::move(*v);
}

/// The shared check of single-row changes: a change that touched no row throws
/// `ErrNotFound`. (A failed execution has already thrown its own error.)
void affected(const ExecResult& r);

/// The SQLite result code (extended) of the first database error in a chain,
/// for callers that react to a constraint; nothing when the chain holds none.
std::optional<int> sqliteCode(const std::exception& e);

/// Rethrows the SQLite exception being handled as our own error with the same
/// text, keeping it as the cause. Call only inside a catch block.
[[noreturn]] void rethrowDatabaseError();

}  // namespace velmora::store
