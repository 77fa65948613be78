// Opening and closing the database, the connection's guard, transactions,
// migrating the schema, the clock and the settings table.
#include "store/store.hpp"

#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "store/migrations.hpp"
#include "util/log.hpp"

namespace velmora::store {
namespace {

// The path as an SQLite URI file name. "?" and "#" would start URI parameters
// (mode=ro, vfs=...) and "%" an escape, so those are percent-encoded; an
// absolute path gets an empty authority, so a path starting with "//" cannot
// name one.
std::string sqliteURI(std::string_view path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return uri;
}

}  // namespace

// ---- Opening and closing ----

std::unique_ptr<Store> Store::Open(const std::string& path) {
  // The constructor is private so that only a fully opened store escapes.
  std::unique_ptr<Store> s(new Store());
  try {
    s->db_ = std::make_unique<SQLite::Database>(
        sqliteURI(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI);
  } catch (const SQLite::Exception&) {
    rethrowDatabaseError();
  }
  // The busy timeout comes first so that switching the journal mode already
  // waits for another process's lock.
  s->exec("PRAGMA busy_timeout = 5000");
  s->exec("PRAGMA foreign_keys = ON");
  auto mode = s->queryValue<std::string>("PRAGMA journal_mode = WAL");
  if (mode != "wal") {
    throw std::runtime_error(fmt::format("the database refused journal mode WAL ({})", mode));
  }
  s->exec("PRAGMA secure_delete = ON");
  s->Clock = [] { return std::chrono::system_clock::now(); };
  dummyHash();  // made now, during start-up, not at the first sign-in
  s->migrate();
  return s;
}

Store::~Store() {
  std::lock_guard lock(mu_);
  db_.reset();
}

void Store::Close() {
  checkNotInTx();
  std::lock_guard lock(mu_);
  db_.reset();
}

void Store::checkNotInTx() const {
  if (txOwner_.load() == std::this_thread::get_id()) {
    throw std::logic_error(
        "store: statement outside the transaction that this thread holds; use the transaction");
  }
}

SQLite::Database& Store::connection() {
  if (!db_) throw std::runtime_error("store: the database is closed");
  return *db_;
}

// ---- Transactions ----

Tx::Tx(Store& store) : store_(store) {
  store.checkNotInTx();
  lock_ = std::unique_lock(store.mu_);
  store.txOwner_ = std::this_thread::get_id();
  try {
    // IMMEDIATE takes the write lock now, so that another process's writer
    // makes us wait (busy timeout) instead of failing halfway.
    exec("BEGIN IMMEDIATE");
  } catch (...) {
    release();
    throw;
  }
}

Tx::~Tx() {
  if (!done_) {
    try {
      SQLite::Database& db = connection();
      // A failed statement may already have ended the transaction.
      if (sqlite3_get_autocommit(db.getHandle()) == 0) db.exec("ROLLBACK");
    } catch (const std::exception& e) {
      util::logf("store: rollback failed: {}", e.what());
    } catch (...) {
      util::logLine("store: rollback failed");
    }
  }
  release();
}

void Tx::commit() {
  exec("COMMIT");
  done_ = true;
  release();
}

void Tx::execScript(std::string_view sql) {
  try {
    connection().exec(std::string(sql));
  } catch (const SQLite::Exception&) {
    rethrowDatabaseError();
  }
}

SQLite::Database& Tx::connection() {
  if (done_) throw std::logic_error("store: the transaction has ended");
  return store_.connection();
}

void Tx::release() noexcept {
  if (!lock_.owns_lock()) return;
  store_.txOwner_ = std::thread::id();
  lock_.unlock();
}

// ---- Migrations ----

void Store::migrate() {
  exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  auto v = queryValue<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  const auto last = static_cast<std::int64_t>(migrations.size());
  while (v < last) {
    Tx tx(*this);
    try {
      tx.execScript(migrations[v]);
    } catch (...) {
      throw apierr::wrap(fmt::format("migration {}: ", v + 1), std::current_exception());
    }
    ++v;
    tx.exec("DELETE FROM schema_version");
    tx.exec("INSERT INTO schema_version (version) VALUES (?)", v);
    tx.commit();
  }
}

// ---- Clock and settings ----

std::int64_t Store::now() const {
  return std::chrono::floor<std::chrono::seconds>(Clock().time_since_epoch()).count();
}

std::string Store::Setting(std::string_view key) {
  auto row = findRow("SELECT value FROM settings WHERE key = ?", key);
  return row ? row->get<std::string>(0) : std::string();
}

void Store::SetSetting(std::string_view key, std::string_view value) {
  exec(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

}  // namespace velmora::store
