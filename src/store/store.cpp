// Opening and closing the database, the connections and their guard,
// transactions, migrating the schema, the clock with the change stamps of
// editable objects, and the settings table.
#include "store/store.hpp"

#include <algorithm>
#include <mutex>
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

void run(Connection& c, std::string_view sql) { detail::execOn(c, c.statement(sql), {}); }

enum class Role { Writer, Reader };

// Opens one connection with the settings every connection has from its
// start. The writer creates the file and sets WAL, which stays with the file;
// a reader is refused any change by `query_only`. Each connection is only
// ever used by one thread at a time (the store's lock, the pool's lease), so
// SQLite's own per-connection locking is left out.
std::unique_ptr<Connection> openConnection(const std::string& uri, Role role) {
  int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX;
  if (role == Role::Writer) flags |= SQLite::OPEN_CREATE;
  std::unique_ptr<Connection> c;
  try {
    c = std::make_unique<Connection>(std::make_unique<SQLite::Database>(uri, flags));
  } catch (const SQLite::Exception&) {
    rethrowDatabaseError();
  }
  // The busy timeout comes first so that switching the journal mode already
  // waits for another process's lock.
  run(*c, "PRAGMA busy_timeout = 5000");
  run(*c, "PRAGMA foreign_keys = ON");
  if (role == Role::Writer) {
    auto rows = detail::queryOn(*c, c->statement("PRAGMA journal_mode = WAL"), {}, 1);
    const auto mode = rows.empty() ? std::string() : rows.front().get<std::string>(0);
    if (mode != "wal") {
      throw std::runtime_error(fmt::format("the database refused journal mode WAL ({})", mode));
    }
  }
  run(*c, "PRAGMA secure_delete = ON");
  if (role == Role::Reader) run(*c, "PRAGMA query_only = ON");
  return c;
}

}  // namespace

// ---- Opening and closing ----

std::unique_ptr<Store> Store::Open(const std::string& path) {
  // SQLite counts every allocation under one process-wide mutex, which all
  // connections then queue for; nothing here reads those counts. The switch
  // only takes while SQLite is not yet in use, as at start-up, where the
  // server opens its store first; later it is refused and changes nothing.
  static std::once_flag uncounted;
  std::call_once(uncounted, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });

  // The constructor is private so that only a fully opened store escapes.
  std::unique_ptr<Store> s(new Store());
  const std::string uri = sqliteURI(path);
  // A database in memory or a temporary one fails here: neither can be in
  // WAL mode, and neither could be shared with the read connections.
  s->writer_ = openConnection(uri, Role::Writer);
  s->sync_.attach(s->writer_->database().getHandle());
  s->readers_ = std::make_unique<ReaderPool>([uri] { return openConnection(uri, Role::Reader); },
                                             std::thread::hardware_concurrency());
  s->Clock = [] { return std::chrono::system_clock::now(); };
  s->migrate();
  s->addDerived();
  return s;
}

Store::~Store() {
  stopStats();
  stopTokenUses();
  if (readers_) readers_->close();
  std::lock_guard lock(mu_);
  writer_.reset();
}

void Store::Close() {
  checkNotInTx();
  stopStats();
  stopTokenUses();
  readers_->close();
  std::lock_guard lock(mu_);
  writer_.reset();
}

void Store::checkNotInTx() const {
  if (txOwner_.load() == std::this_thread::get_id()) {
    throw std::logic_error(
        "store: statement outside the transaction that this thread holds; use the transaction");
  }
}

void Store::durableAfter(std::uint64_t before, std::unique_lock<std::mutex>& lock) {
  const std::uint64_t after = sync_.commits();
  lock.unlock();
  if (after != before) sync_.waitDurable(after);
}

namespace {
// Set on the background writers of counts and token uses, which pass a hold.
thread_local bool passesHold = false;
}  // namespace

void Store::passWriterHolds() { passesHold = true; }

std::unique_lock<std::mutex> Store::lockForWrite() {
  std::unique_lock lock(mu_);
  const auto self = std::this_thread::get_id();
  if (holder_ == std::thread::id() || holder_ == self || passesHold) return lock;
  if (!holdEnded_.wait_for(lock, holdWait, [&] { return holder_ == std::thread::id(); })) {
    throw ErrRestoring;
  }
  return lock;
}

Store::WriterHold::WriterHold(Store& store) : store_(store) {
  store.checkNotInTx();
  // Taking the lock waits for the change under way; the hold stands before
  // it is released, so no change of another thread begins after it.
  std::unique_lock lock = store.lockForWrite();
  store.holder_ = std::this_thread::get_id();
}

Store::WriterHold::~WriterHold() {
  {
    std::lock_guard lock(store_.mu_);
    store_.holder_ = std::thread::id();
  }
  store_.holdEnded_.notify_all();
}

Connection& Store::writer() {
  if (!writer_) throw std::runtime_error("store: the database is closed");
  return *writer_;
}

// ---- Transactions ----

Tx::Tx(Store& store) : store_(store) {
  store.checkNotInTx();
  lock_ = store.lockForWrite();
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
      SQLite::Database& db = connection().database();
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

void Tx::commit() { store_.awaitDurable(commitUnsynced()); }

std::uint64_t Tx::commitUnsynced() {
  const std::uint64_t before = store_.sync_.commits();
  exec("COMMIT");
  done_ = true;
  const std::uint64_t after = store_.sync_.commits();
  release();
  return after != before ? after : 0;
}

void Store::awaitDurable(std::uint64_t commit) {
  if (commit != 0) sync_.waitDurable(commit);
}

void Tx::execScript(std::string_view sql) {
  try {
    connection().database().exec(std::string(sql));
  } catch (const SQLite::Exception&) {
    rethrowDatabaseError();
  }
}

Connection& Tx::connection() {
  if (done_) throw std::logic_error("store: the transaction has ended");
  return store_.writer();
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

void Store::addDerived() {
  const auto has = [this](std::string_view marker) {
    return findRow("SELECT 1 FROM sqlite_master WHERE name = ?", marker).has_value();
  };
  // A file of a newer release is left as it is; the store then answers
  // without the structures it lacks.
  const auto v = queryValue<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (v == static_cast<std::int64_t>(migrations.size())) {
    for (const DerivedStep& step : derivedSteps()) {
      if (has(step.marker)) continue;
      Tx tx(*this);
      try {
        tx.execScript(step.script);
      } catch (...) {
        throw apierr::wrap(fmt::format("kept structures {}: ", step.marker),
                           std::current_exception());
      }
      tx.commit();
    }
  }
  derived_ = has(derivedTable);
  pollSums_ = has("poll_sums");
  bookingSums_ = has("booking_sums");
  pollChanges_ = pollSums_ && has("poll_votes_changed_insert");
  bookingChanges_ = has("booking_changes");
}

// ---- Clock, change stamps and settings ----

std::int64_t Store::now() const {
  return std::chrono::floor<std::chrono::seconds>(Clock().time_since_epoch()).count();
}

std::int64_t Store::nowMS() const {
  return std::chrono::floor<std::chrono::milliseconds>(Clock().time_since_epoch()).count();
}

std::int64_t Store::nextStamp(std::int64_t stored) const { return std::max(nowMS(), stored + 1); }

std::int64_t Store::stampChange(Tx& tx, std::string_view stampQuery, std::int64_t id,
                                std::int64_t base) const {
  const auto row = tx.findRow(stampQuery, id);
  if (!row) throw ErrNotFound;
  const auto stored = row->get<std::int64_t>(0);
  checkBase(base, stored);
  return nextStamp(stored);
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
  settingsWritten();
}

}  // namespace velmora::store
