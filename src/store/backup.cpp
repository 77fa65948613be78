// The reads of a backup: the schema number and each archived table, row by
// row through a read snapshot of its own.
#include "store/backup.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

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
  if (table == "stat_counts") settleStats();
  Snapshot snap(*this);
  std::vector<std::string> columns;
  for (const Row& r : snap.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table)) {
    columns.push_back(r.get<std::string>(0));
  }
  snap.each("SELECT * FROM " + std::string(table), {}, [&](const Row& r) { f(columns, r); });
}

}  // namespace velmora::store
