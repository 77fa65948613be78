// The coded error values, the not-found translations and the lookup of SQLite
// result codes in an error chain.
#include "store/errors.hpp"

#include <SQLiteCpp/Exception.h>

namespace velmora::store {

const apierr::Error ErrNotFound{"common.notFound", "not found"};
const apierr::Error ErrLastAccount{"user.lastAccount", "the last account cannot be deleted"};
const apierr::Error ErrUsernameTaken{"user.usernameTaken", "username already exists"};
const apierr::Error ErrLastPasswordAccount{"user.lastPasswordAccount",
                                           "at least one account must keep password login"};
const apierr::Error ErrKeyTaken{"form.keyTaken", "another form already uses this key"};
const apierr::Error ErrNeverPublished{"form.neverPublished", "the form has not been published yet"};
const apierr::Error ErrNothingToPublish{"form.nothingToPublish",
                                        "the draft has no changes since the last version"};
const apierr::Error ErrEmailTaken{"user.emailTaken",
                                  "another account already uses this email address"};
const apierr::Error ErrEmailInvalid{"user.emailInvalid", "invalid email address"};
const apierr::Error ErrIdentityTaken{"sso.identityTaken",
                                     "this login is already linked to another account"};
const apierr::Error ErrSSOOnlyNoLogin{"user.ssoOnlyNoLogin", "the account has no linked SSO login"};
const apierr::Error ErrRestoring{"backup.restoring",
                                 "a backup is being restored \u2013 please try again in a moment"};

// An exception_ptr can be inspected only by rethrowing it. Null is returned first because
// rethrowing a null pointer is undefined.
std::exception_ptr notFound(std::exception_ptr e) {
  if (!e) return e;
  try {
    std::rethrow_exception(e);
  } catch (const NoRows&) {
    return std::make_exception_ptr(ErrNotFound);
  } catch (...) {
    // Hands back the original pointer, so the error keeps its type and its causes.
    return e;
  }
}

// With 7 stored, a base of 7 or 0 passes, while a base of 5 throws a ConflictError carrying 7.
void checkBase(std::int64_t base, std::int64_t stored) {
  if (base != 0 && base != stored) throw ConflictError(stored);
}

// SQLite counts the rows an UPDATE matches even if their values stay the same, so saving identical
// data is not reported as not found.
void affected(const ExecResult& r) {
  if (r.rowsAffected == 0) throw ErrNotFound;
}

namespace {

// Declared ahead because codeOf and codeIn call each other while descending the chain.
std::optional<int> codeIn(const std::exception_ptr& p);

std::optional<int> codeOf(const std::exception& e) {
  if (const auto* db = dynamic_cast<const SQLite::Exception*>(&e)) {
    // The extended code tells constraints apart: a unique violation is 2067 (19 + 8 * 256), where
    // the primary code is just 19. UpdateFieldType compares against the extended value.
    return db->getExtendedErrorCode();
  }
  if (const auto* w = dynamic_cast<const apierr::Wrapped*>(&e)) {
    // Depth first, in the order of the causes: the first branch that yields a code ends the
    // search.
    for (const auto& c : w->causes()) {
      if (auto code = codeIn(c)) return code;
    }
  }
  if (const auto* n = dynamic_cast<const std::nested_exception*>(&e)) {
    // The nested pointer is null if the exception was built outside a handler; codeIn then gives
    // nothing.
    return codeIn(n->nested_ptr());
  }
  return std::nullopt;
}

std::optional<int> codeIn(const std::exception_ptr& p) {
  if (!p) return std::nullopt;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    // Examined inside the handler, while the rethrown exception is certain to be alive.
    return codeOf(e);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<int> sqliteCode(const std::exception& e) { return codeOf(e); }

void rethrowDatabaseError() {
  auto cause = std::current_exception();
  throw apierr::wrapText(apierr::textOf(cause), cause);
}

}  // namespace velmora::store
