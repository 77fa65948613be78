// A read transaction on one read connection: every read through it sees the
// database as it was at its first read, whatever is written meanwhile, and a
// long result can be stepped through row by row. Long exports read through
// one, so that what they write hangs together and their memory stays flat.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace velmora::store {

class Snapshot : public Queries<Snapshot> {
 public:
  /// Borrows a read connection of the store and begins a transaction on it.
  /// The writer goes on beside it; the write-ahead log keeps what the
  /// snapshot still sees, so hold one only as long as the reading takes.
  explicit Snapshot(Store& store);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  /// Ends the transaction and hands the connection back; never throws.
  ~Snapshot();

  /// Marks the snapshot of a backup archive.
  struct ForBackup {};
  /// A snapshot for a whole backup archive, begun once the statistics counts
  /// still gathered in memory are written, so that it holds them too.
  Snapshot(Store& store, ForBackup);

  /// Hands every row of a table of `BackupTables` or `SubmissionTables` to
  /// `f` in the order of a plain scan, as `Store::DumpTable` does but in
  /// this snapshot, so that every table of one archive shows the same state
  /// of the database. Any other name throws.
  void DumpTable(std::string_view table, const Store::DumpRowFunc& f);

  /// Runs a query whose arguments were gathered with its condition and hands
  /// each row to `f` as it is read; no row is kept.
  void each(std::string_view sql, const std::vector<Value>& args,
            const std::function<void(const Row&)>& f);

  /// The definition text of every published version of the form, by number.
  std::map<int, std::string> FormVersionsMap(std::int64_t formID);
  /// Every submission that matches the filter (its limit and offset are
  /// ignored), newest first and the later insert first among equal times,
  /// without files, handed to `f` one at a time.
  void EachSubmission(const SubmissionQuery& q, const std::function<void(const Submission&)>& f);

 private:
  friend class Queries<Snapshot>;

  template <class F>
  auto withStatement(Use, std::string_view sql, F&& f) {
    return f(*lease_, lease_->statement(sql));
  }

  ReaderPool::Lease lease_;
  bool idIndex_;
};

}  // namespace velmora::store
