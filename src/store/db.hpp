// The statement helpers that every store file uses: parameterised SQL in, rows
// copied out. They are shared by the plain `Store` (which takes a connection
// per statement) and by `Tx` (which holds one), see store.hpp. Each
// connection keeps its statements prepared, keyed by their SQL text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "store/errors.hpp"

namespace SQLite {
class Database;
}
struct sqlite3_stmt;

namespace velmora::store {

/// One open database connection with its prepared statements. A connection
/// is used by one thread at a time; its owner (the store's lock or the pool of
/// readers) makes sure of that.
class Connection {
 public:
  explicit Connection(std::unique_ptr<SQLite::Database> db);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SQLite::Database& database() { return *db_; }

  /// The prepared statement of `sql` (its first statement), compiled on first
  /// use and kept until the connection closes. Every caller resets it after
  /// use. The SQL texts of the store are fixed, so the cache stays as small
  /// as the set of statements the program has.
  sqlite3_stmt* statement(std::string_view sql);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::unique_ptr<SQLite::Database> db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

/// Whether a statement leaves the database unchanged: only such statements
/// run on the read connections.
bool readsOnly(sqlite3_stmt* st);

/// One column value as SQLite holds it: NULL, integer, real or text (blobs
/// read as text bytes).
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

/// One result row, copied out of the statement so that no lock is held while
/// the caller reads it.
class Row {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& value(std::size_t i) const { return values_.at(i); }
  bool isNull(std::size_t i) const { return std::holds_alternative<std::monostate>(value(i)); }

  /// Column `i` as `T`: an integer type, bool, double, std::string, or a
  /// std::optional of one of them (NULL gives nothing). NULL reads as 0 or "",
  /// as SQLite itself converts; a text that is no number throws.
  template <class T>
  T get(std::size_t i) const;

  /// Reads the first columns in order into the given variables.
  template <class... T>
  void scan(T&... out) const {
    std::size_t i = 0;
    ((out = get<T>(i++)), ...);
  }

 private:
  std::int64_t integerAt(std::size_t i) const;
  double realAt(std::size_t i) const;
  std::string textAt(std::size_t i) const;

  std::vector<Value> values_;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

/// A bound parameter: integers (bool as 0/1), reals, texts, std::optional
/// (nothing binds NULL), nullptr and std::nullopt (NULL).
template <class T>
Value toValue(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return std::monostate{};
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t),
                  "64-bit unsigned values do not fit an SQLite integer");
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return std::monostate{};
    return toValue(*v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    static_assert(sizeof(T) == 0, "type cannot be bound to an SQL parameter");
  }
}

template <class... A>
std::vector<Value> values(const A&... args) {
  std::vector<Value> out;
  out.reserve(sizeof...(A));
  (out.push_back(toValue(args)), ...);
  return out;
}

/// Runs a prepared statement of `c` to its end. Database failures are thrown
/// as our own error with the SQLite exception as the cause. The statement is
/// reset afterwards, also on failure.
ExecResult execOn(Connection& c, sqlite3_stmt* st, const std::vector<Value>& args);
/// Runs a prepared statement of `c` and copies out at most `limit` rows (0:
/// all). The statement is reset before this returns, so that no read stays
/// open on the connection between statements.
std::vector<Row> queryOn(Connection& c, sqlite3_stmt* st, const std::vector<Value>& args,
                         std::size_t limit);
/// Runs a prepared statement of `c` and hands each row to `f` as it is
/// stepped, keeping none of them, so that a long result costs the memory of
/// one row. The statement is reset before this returns, also when `f` throws.
void eachOn(Connection& c, sqlite3_stmt* st, const std::vector<Value>& args,
            const std::function<void(const Row&)>& f);

/// Runs a prepared statement of `c` and hands the statement itself to `f` at
/// each row, for a caller that reads the columns in place without copying
/// them; what `f` reads is valid only during its call. Reset as `eachOn`.
void stepOn(Connection& c, sqlite3_stmt* st, const std::vector<Value>& args,
            const std::function<void(sqlite3_stmt*)>& f);

}  // namespace detail

/// How a statement uses the database, so that the store can run reads beside
/// the one writer.
enum class Use { Read, Write };

/// The statement helpers, shared by `Store` and `Tx`. `D` supplies
/// `withStatement(use, sql, f)`, which calls `f(Connection&, sqlite3_stmt*)`
/// with the prepared statement while it holds a connection. Every helper
/// takes SQL with `?` placeholders and binds the arguments in order; SQL text
/// is never built from values.
template <class D>
class Queries {
 public:
  /// Runs a statement that gives no rows (or whose rows are not wanted).
  template <class... A>
  ExecResult exec(std::string_view sql, const A&... args) {
    auto bound = detail::values(args...);
    return self().withStatement(Use::Write, sql, [&](Connection& c, sqlite3_stmt* st) {
      return detail::execOn(c, st, bound);
    });
  }

  /// All rows of a query.
  template <class... A>
  std::vector<Row> query(std::string_view sql, const A&... args) {
    auto bound = detail::values(args...);
    return self().withStatement(Use::Read, sql, [&](Connection& c, sqlite3_stmt* st) {
      return detail::queryOn(c, st, bound, 0);
    });
  }

  /// Runs a statement whose arguments were gathered with it (a row of a
  /// restore, whose columns are known only then).
  ExecResult execArgs(std::string_view sql, const std::vector<Value>& args) {
    return self().withStatement(Use::Write, sql, [&](Connection& c, sqlite3_stmt* st) {
      return detail::execOn(c, st, args);
    });
  }

  /// All rows of a query whose arguments were gathered while its condition
  /// was put together from fixed terms (`SubmissionQuery::where`).
  std::vector<Row> queryArgs(std::string_view sql, const std::vector<Value>& args) {
    return self().withStatement(Use::Read, sql, [&](Connection& c, sqlite3_stmt* st) {
      return detail::queryOn(c, st, args, 0);
    });
  }

  /// The first row of a query, or nothing.
  template <class... A>
  std::optional<Row> findRow(std::string_view sql, const A&... args) {
    auto bound = detail::values(args...);
    auto rows = self().withStatement(Use::Read, sql, [&](Connection& c, sqlite3_stmt* st) {
      return detail::queryOn(c, st, bound, 1);
    });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  }

  /// The first row of a query; `ErrNotFound` when there is none.
  template <class... A>
  Row getRow(std::string_view sql, const A&... args) {
    return found(findRow(sql, args...));
  }

  /// The first column of the first row; `NoRows` when there is none.
  template <class T, class... A>
  T queryValue(std::string_view sql, const A&... args) {
    auto row = findRow(sql, args...);
    if (!row) throw NoRows();
    return row->template get<T>(0);
  }

 private:
  D& self() { return static_cast<D&>(*this); }
};

template <class T>
T Row::get(std::size_t i) const {
  if constexpr (detail::IsOptional<T>::value) {
    if (isNull(i)) return std::nullopt;
    return get<typename T::value_type>(i);
  } else if constexpr (std::is_same_v<T, bool>) {
    return integerAt(i) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(integerAt(i));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(realAt(i));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return textAt(i);
  } else {
    static_assert(sizeof(T) == 0, "column cannot be read as this type");
  }
}

}  // namespace velmora::store
