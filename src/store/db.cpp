// Connections with their prepared statements, and running one statement:
// binding, stepping, copying rows out, and turning SQLite's errors into our
// error chain.
#include "store/db.hpp"

#include <charconv>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "util/decimal.hpp"

namespace velmora::store {

std::int64_t Row::integerAt(std::size_t i) const {
  const Value& v = value(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    const auto n = util::decimal<std::int64_t>(*s);
    if (!n)
      throw std::runtime_error(fmt::format("column {}: cannot read {:?} as an integer", i, *s));
    return *n;
  }
  return 0;
}

double Row::realAt(std::size_t i) const {
  const Value& v = value(i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
  if (const auto* s = std::get_if<std::string>(&v)) {
    double d = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), d);
    if (ec != std::errc() || end != s->data() + s->size()) {
      throw std::runtime_error(fmt::format("column {}: cannot read {:?} as a number", i, *s));
    }
    return d;
  }
  return 0;
}

std::string Row::textAt(std::size_t i) const {
  const Value& v = value(i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

// ---- Connections ----

namespace {

// Throws the connection's current error as our own error, keeping SQLite's
// exception (message and extended code) as the cause.
[[noreturn]] void fail(sqlite3* db, int rc) {
  try {
    throw SQLite::Exception(db, rc);
  } catch (const SQLite::Exception&) {
    rethrowDatabaseError();
  }
}

// Resets a statement when its use ends, on every way out: a statement left
// stepping would keep its read open on the connection and pin an old
// snapshot of the database.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* st) : st_(st) {}
  ~Reset() {
    // Its result only repeats the error of the last step, already thrown.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;

 private:
  sqlite3_stmt* st_;
};

}  // namespace

Connection::Connection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

Connection::~Connection() {
  // Every statement goes before the connection, which refuses to close while
  // one is left.
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
}

sqlite3_stmt* Connection::statement(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  sqlite3* db = db_->getHandle();
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
  if (st == nullptr) {
    // Only blanks or comments: nothing SQLite can run.
    throw std::invalid_argument(fmt::format("store: no statement in {:?}", sql));
  }
  statements_.emplace(std::string(sql), st);
  return st;
}

bool readsOnly(sqlite3_stmt* st) { return sqlite3_stmt_readonly(st) != 0; }

namespace detail {
namespace {

void bindAll(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
  int index = 1;
  for (const auto& a : args) {
    int rc = SQLITE_OK;
    // The values outlive the statement's use (they are unbound before the
    // helpers return), so SQLite need not copy them.
    if (const auto* n = std::get_if<std::int64_t>(&a)) {
      rc = sqlite3_bind_int64(st, index, *n);
    } else if (const auto* d = std::get_if<double>(&a)) {
      rc = sqlite3_bind_double(st, index, *d);
    } else if (const auto* s = std::get_if<std::string>(&a)) {
      rc = sqlite3_bind_text64(st, index, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(st, index);
    }
    if (rc != SQLITE_OK) fail(db, rc);
    ++index;
  }
}

Value columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return std::string(p == nullptr ? "" : p,
                         static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p == nullptr ? "" : p,
                         static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
  }
}

}  // namespace

ExecResult execOn(Connection& c, sqlite3_stmt* st, const std::vector<Value>& args) {
  sqlite3* db = c.database().getHandle();
  Reset reset(st);
  bindAll(db, st, args);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail(db, rc);
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

std::vector<Row> queryOn(Connection& c, sqlite3_stmt* st, const std::vector<Value>& args,
                         std::size_t limit) {
  sqlite3* db = c.database().getHandle();
  Reset reset(st);
  bindAll(db, st, args);
  std::vector<Row> rows;
  const int columns = sqlite3_column_count(st);
  while (limit == 0 || rows.size() < limit) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db, rc);
    std::vector<Value> values;
    values.reserve(columns);
    for (int i = 0; i < columns; ++i) values.push_back(columnValue(st, i));
    rows.emplace_back(std::move(values));
  }
  return rows;
}

void eachOn(Connection& c, sqlite3_stmt* st, const std::vector<Value>& args,
            const std::function<void(const Row&)>& f) {
  sqlite3* db = c.database().getHandle();
  Reset reset(st);
  bindAll(db, st, args);
  const int columns = sqlite3_column_count(st);
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db, rc);
    std::vector<Value> values;
    values.reserve(columns);
    for (int i = 0; i < columns; ++i) values.push_back(columnValue(st, i));
    f(Row(std::move(values)));
  }
}

void stepOn(Connection& c, sqlite3_stmt* st, const std::vector<Value>& args,
            const std::function<void(sqlite3_stmt*)>& f) {
  sqlite3* db = c.database().getHandle();
  Reset reset(st);
  bindAll(db, st, args);
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(db, rc);
    f(st);
  }
}

}  // namespace detail
}  // namespace velmora::store
