// The writes of a restore that reads its rows as they stream out of the
// archive, one at a time, so that no table is ever held whole.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace velmora::store {

class Store;

/// Where a restore reads the archived rows: each function hands the rows of
/// the archive to `f` one at a time.
struct RestoreSource {
  using RowFunc = std::function<void(std::string_view table, const boost::json::object& row)>;
  /// Every row of the keyed tables (only their ids are read).
  std::function<void(const RowFunc& f)> keyed;
  /// Every row to write, tables in any order.
  std::function<void(const RowFunc& f)> rows;
};

/// Replaces the content with the archived rows in one transaction, as
/// `Store::RestoreBackup` does, reading them from `source`: keyed rows that
/// the archive lacks are deleted (with what hangs on them), the other tables
/// of the list emptied, children first, and every row written as it comes,
/// keyed rows upserted by id. Foreign keys are tested once all rows are in,
/// so a child may come before its parent. The ids to keep are gathered in a
/// table of the connection, not in memory. On any failure nothing changes;
/// the failure names its table.
void RestoreBackupFrom(Store& st, const RestoreSource& source, bool submissions,
                       const std::map<std::string, std::string>& settings);

}  // namespace velmora::store
