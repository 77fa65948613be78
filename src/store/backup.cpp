// The reads of a backup (the schema number and each archived table, row by
// row through a read snapshot) and the writes of a restore.
#include "store/backup.hpp"
#include "store/restore.hpp"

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
  // Counts still gathered in memory belong in the archive too.
  if (table == "stat_counts" || table == "sched_stats") settleStats();
  Snapshot snap(*this);
  snap.DumpTable(table, f);
}

void Snapshot::DumpTable(std::string_view table, const Store::DumpRowFunc& f) {
  // The name goes into the statement text, so it must be one of the lists.
  if (!isBackupTable(table)) {
    throw std::logic_error("store: " + std::string(table) + " is not a backed-up table");
  }
  std::vector<std::string> columns;
  for (const Row& r : query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table)) {
    columns.push_back(r.get<std::string>(0));
  }
  each("SELECT * FROM " + std::string(table), {}, [&](const Row& r) { f(columns, r); });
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
  RestoreSource source;
  const auto each = [&](const RestoreSource::RowFunc& f, bool keyedOnly) {
    for (const auto& [table, rows] : set) {
      if (keyedOnly &&
          std::find(keyedTables.begin(), keyedTables.end(), table) == keyedTables.end()) {
        continue;
      }
      if (table == "image_folders") {
        for (const boost::json::object* r : parentsFirst(rows)) f(table, *r);
      } else {
        for (const boost::json::object& r : rows) f(table, r);
      }
    }
  };
  source.keyed = [&](const RestoreSource::RowFunc& f) { each(f, true); };
  source.rows = [&](const RestoreSource::RowFunc& f) { each(f, false); };
  RestoreBackupFrom(*this, source, submissions, settings);
}

void RestoreBackupFrom(Store& st, const RestoreSource& source, bool submissions,
                       const std::map<std::string, std::string>& settings) {
  std::vector<std::string_view> tables(BackupTables.begin(), BackupTables.end());
  if (submissions) tables.insert(tables.end(), SubmissionTables.begin(), SubmissionTables.end());
  const auto listed = [&](std::string_view t) {
    return std::find(tables.begin(), tables.end(), t) != tables.end();
  };
  const auto keyed = [](std::string_view t) {
    return std::find(keyedTables.begin(), keyedTables.end(), t) != keyedTables.end();
  };

  Tx tx(st);
  // The rows come in the archive's order, one at a time: foreign keys are
  // tested once all are in, so a child may come before its parent.
  tx.exec("PRAGMA defer_foreign_keys = ON");
  // Keyed rows that the archive lacks go, with what hangs on them through
  // the foreign keys; those it holds stay, so that what hangs on them stays
  // too where the archive does not replace it. The ids to keep are gathered
  // in a table of the connection's own, not in memory.
  tx.exec(
      "CREATE TEMP TABLE IF NOT EXISTS restore_keep (tbl TEXT NOT NULL, id TEXT NOT NULL, "
      "PRIMARY KEY (tbl, id)) WITHOUT ROWID");
  tx.exec("DELETE FROM temp.restore_keep");
  source.keyed([&](std::string_view table, const boost::json::object& row) {
    if (!keyed(table)) return;
    tx.exec("INSERT OR IGNORE INTO temp.restore_keep (tbl, id) VALUES (?, ?)", table,
            idText(row.if_contains("id")));
  });
  for (std::string_view table : keyedTables) {
    tx.exec("DELETE FROM " + std::string(table) +
                " WHERE CAST(id AS TEXT) NOT IN (SELECT id FROM temp.restore_keep WHERE tbl = ?)",
            table);
  }
  tx.exec("DELETE FROM temp.restore_keep");
  // Children before parents.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    if (!keyed(*it)) tx.exec("DELETE FROM " + std::string(*it));
  }

  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> columnsOf;
  std::vector<std::pair<std::string_view, const boost::json::value*>> members;
  std::vector<Value> values;
  source.rows([&](std::string_view table, const boost::json::object& row) {
    if (!listed(table)) return;
    auto found = columnsOf.find(table);
    if (found == columnsOf.end()) {
      found = columnsOf.emplace(std::string(table), tableColumns(tx, table)).first;
    }
    const auto& columns = found->second;
    // Members in byte order, so that rows of the same shape share one
    // prepared statement.
    members.clear();
    values.clear();
    for (const auto& m : row) {
      if (columns.contains(std::string_view(m.key()))) members.emplace_back(m.key(), &m.value());
    }
    if (members.empty()) return;
    std::sort(members.begin(), members.end());
    const std::string t(table);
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
  });
  for (const auto& [key, value] : settings) {
    tx.exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
  }
  try {
    tx.commit();
    st.settingsWritten();
  } catch (...) {
    // A foreign key that no row satisfies shows only at the commit, which
    // leaves the transaction open: name the table of the first such row.
    std::string table;
    try {
      if (const auto r = tx.findRow("PRAGMA foreign_key_check")) table = r->get<std::string>(0);
    } catch (const std::exception&) {
      // The commit's own error is the answer then.
    }
    if (!table.empty()) throw apierr::wrap(table + ": ", std::current_exception());
    throw;
  }
}

}  // namespace velmora::store
