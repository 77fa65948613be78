// Running one statement over SQLiteCpp: binding, stepping, copying rows out,
// and turning the library's exceptions into our error chain.
#include "store/db.hpp"

#include <charconv>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

namespace velmora::store {

std::int64_t Row::integerAt(std::size_t i) const {
  const Value& v = value(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    if (ec != std::errc() || end != s->data() + s->size()) {
      throw std::runtime_error(fmt::format("column {}: cannot read {:?} as an integer", i, *s));
    }
    return n;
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

namespace detail {
namespace {

void bindAll(SQLite::Statement& st, const std::vector<Value>& args) {
  int index = 1;
  for (const auto& a : args) {
    if (const auto* n = std::get_if<std::int64_t>(&a)) {
      st.bind(index, *n);
    } else if (const auto* d = std::get_if<double>(&a)) {
      st.bind(index, *d);
    } else if (const auto* s = std::get_if<std::string>(&a)) {
      st.bind(index, *s);
    } else {
      st.bind(index);
    }
    ++index;
  }
}

Value columnValue(SQLite::Statement& st, int i) {
  SQLite::Column c = st.getColumn(i);
  switch (c.getType()) {
    case SQLITE_INTEGER:
      return c.getInt64();
    case SQLITE_FLOAT:
      return c.getDouble();
    case SQLITE_NULL:
      return std::monostate{};
    default:
      return c.getString();
  }
}

}  // namespace

ExecResult execOn(SQLite::Database& db, std::string_view sql, const std::vector<Value>& args) {
  try {
    SQLite::Statement st(db, std::string(sql));
    bindAll(st, args);
    while (st.executeStep()) {
    }
    return ExecResult{db.getChanges(), db.getLastInsertRowid()};
  } catch (const SQLite::Exception&) {
    rethrowDatabaseError();
  }
}

std::vector<Row> queryOn(SQLite::Database& db, std::string_view sql, const std::vector<Value>& args,
                         std::size_t limit) {
  try {
    SQLite::Statement st(db, std::string(sql));
    bindAll(st, args);
    std::vector<Row> rows;
    const int columns = st.getColumnCount();
    while ((limit == 0 || rows.size() < limit) && st.executeStep()) {
      std::vector<Value> values;
      values.reserve(columns);
      for (int i = 0; i < columns; ++i) values.push_back(columnValue(st, i));
      rows.emplace_back(std::move(values));
    }
    return rows;
  } catch (const SQLite::Exception&) {
    rethrowDatabaseError();
  }
}

}  // namespace detail
}  // namespace velmora::store
