// The reads of a backup (the schema number and each archived table, row by
// row through a read snapshot of its own) and the writes of a restore.
#include "store/backup.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "apierr/error.hpp"
#include "json/writer.hpp"

#include "store/snapshot.hpp"
#include "store/store.hpp"

namespace velmora::store {

bool isBackupTable(std::string_view table) {
  return std::find(BackupTables.begin(), BackupTables.end(), table) != BackupTables.end() ||
         std::find(SubmissionTables.begin(), SubmissionTables.end(), table) !=
             SubmissionTables.end();
}

std::int64_t Store::SchemaVersion() {
  try {
    return queryValue<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  } catch (const std::exception&) {
    // A schema that cannot be read counts as none; the archive then says 0.
    return 0;
  }
}

void Store::DumpTable(std::string_view table, const DumpRowFunc& f) {
  // The name goes into the statement text, so it must be one of the lists.
  if (!isBackupTable(table)) {
    throw std::logic_error("store: " + std::string(table) + " is not a backed-up table");
  }
  // Counts still gathered in memory belong in the archive too.
  if (table == "stat_counts" || table == "sched_stats") settleStats();
  Snapshot snap(*this);
  std::vector<std::string> columns;
  for (const Row& r : snap.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table)) {
    columns.push_back(r.get<std::string>(0));
  }
  snap.each("SELECT * FROM " + std::string(table), {}, [&](const Row& r) { f(columns, r); });
}

// ---- Restore ----

namespace {

// The id of an archived or stored row as decimal text, so that an archived 7
// (a number however it was written) matches a stored 7.
std::string idText(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_int64()) return std::to_string(v->as_int64());
  if (v->is_uint64()) return std::to_string(v->as_uint64());
  if (v->is_double()) {
    const double d = v->as_double();
    if (std::trunc(d) == d && std::abs(d) < 9.2e18)
      return std::to_string(static_cast<std::int64_t>(d));
    return json::encode(*v);
  }
  if (v->is_string()) return std::string(v->as_string());
  return json::encode(*v);
}

std::string idText(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* d = std::get_if<double>(&v)) {
    if (std::trunc(*d) == *d && std::abs(*d) < 9.2e18)
      return std::to_string(static_cast<std::int64_t>(*d));
  }
  return "";
}

// The value to bind for an archived cell: numbers with an integral value as
// integers (a real column keeps them real), flags as 0 or 1, lists and
// objects as their JSON text.
Value bindValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return std::monostate{};
    case boost::json::kind::bool_:
      return std::int64_t{v.get_bool() ? 1 : 0};
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v.get_uint64());
      }
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
      return d;
    }
    case boost::json::kind::string:
      return std::string(v.get_string());
    default:
      return json::encode(v);
  }
}

}  // namespace

std::set<std::string, std::less<>> tableColumns(Tx& tx, std::string_view table) {
  std::set<std::string, std::less<>> out;
  for (const Row& r : tx.query("SELECT name FROM pragma_table_info(?)", table)) {
    out.insert(r.get<std::string>(0));
  }
  return out;
}

std::vector<const boost::json::object*> parentsFirst(const std::vector<boost::json::object>& rows) {
  std::set<std::string> placed;
  std::vector<const boost::json::object*> out;
  const auto idOf = [](const boost::json::object& r) { return idText(r.if_contains("id")); };
  bool progress = true;
  while (progress && out.size() < rows.size()) {
    progress = false;
    for (const auto& r : rows) {
      const std::string id = idOf(r);
      if (placed.contains(id)) continue;
      const auto* parent = r.if_contains("parent_id");
      if (parent == nullptr || parent->is_null() || placed.contains(idText(parent))) {
        placed.insert(id);
        out.push_back(&r);
        progress = true;
      }
    }
  }
  // Rows whose parent is missing or that form a cycle follow in archive
  // order; the foreign key then refuses them unless the parent exists.
  for (const auto& r : rows) {
    const std::string id = idOf(r);
    if (placed.insert(id).second) out.push_back(&r);
  }
  return out;
}

void Store::RestoreBackup(const RestoreSet& set, bool submissions,
                          const std::map<std::string, std::string>& settings) {
  std::vector<std::string_view> tables(BackupTables.begin(), BackupTables.end());
  if (submissions) tables.insert(tables.end(), SubmissionTables.begin(), SubmissionTables.end());
  const auto rowsOf = [&](std::string_view table) -> const std::vector<boost::json::object>& {
    static const std::vector<boost::json::object> none;
    const auto it = set.find(table);
    return it == set.end() ? none : it->second;
  };
  const auto keyed = [](std::string_view t) {
    return std::find(keyedTables.begin(), keyedTables.end(), t) != keyedTables.end();
  };

  Tx tx(*this);
  // Keyed rows that the archive lacks go, with what hangs on them through
  // the foreign keys; those it holds stay, so that what hangs on them stays
  // too where the archive does not replace it.
  for (std::string_view table : keyedTables) {
    std::set<std::string> kept;
    for (const auto& r : rowsOf(table)) kept.insert(idText(r.if_contains("id")));
    const std::string t(table);
    for (const Row& r : tx.query("SELECT id FROM " + t)) {
      if (!kept.contains(idText(r.value(0)))) {
        tx.execArgs("DELETE FROM " + t + " WHERE id = ?", {r.value(0)});
      }
    }
  }
  // Children before parents.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    if (!keyed(*it)) tx.exec("DELETE FROM " + std::string(*it));
  }
  // Parents before children.
  for (std::string_view table : tables) {
    const std::string t(table);
    const auto columns = tableColumns(tx, table);
    std::vector<const boost::json::object*> rows;
    if (table == "image_folders") {
      rows = parentsFirst(rowsOf(table));
    } else {
      for (const auto& r : rowsOf(table)) rows.push_back(&r);
    }
    for (const boost::json::object* row : rows) {
      std::vector<std::string> names;
      std::vector<Value> values;
      // Members in byte order, so that rows of the same shape share one
      // prepared statement.
      std::vector<std::pair<std::string_view, const boost::json::value*>> members;
      for (const auto& m : *row) {
        if (columns.contains(std::string_view(m.key()))) members.emplace_back(m.key(), &m.value());
      }
      if (members.empty()) continue;
      std::sort(members.begin(), members.end());
      std::string sql = "INSERT INTO " + t + " (";
      std::string marks;
      std::string update;
      for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string col = "\"" + std::string(members[i].first) + "\"";
        sql += (i ? ", " : "") + col;
        marks += i ? ", ?" : "?";
        if (members[i].first != "id") {
          update += (update.empty() ? "" : ", ") + col + " = excluded." + col;
        }
        values.push_back(bindValue(*members[i].second));
      }
      sql += ") VALUES (" + marks + ")";
      if (keyed(table)) {
        sql += update.empty() ? " ON CONFLICT(id) DO NOTHING"
                              : " ON CONFLICT(id) DO UPDATE SET " + update;
      }
      try {
        tx.execArgs(sql, values);
      } catch (...) {
        throw apierr::wrap(t + ": ", std::current_exception());
      }
    }
  }
  for (const auto& [key, value] : settings) {
    tx.exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
  }
  tx.commit();
}

}  // namespace velmora::store
