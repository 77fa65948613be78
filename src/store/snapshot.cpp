// Read transactions on a borrowed read connection, and the reads that the
// export of submissions makes through one.
#include "store/snapshot.hpp"

#include "util/log.hpp"

namespace velmora::store {

Snapshot::Snapshot(Store& store)
    : lease_((store.checkNotInTx(), store.readers_->acquire())), idIndex_(store.derived_) {
  exec("BEGIN");
}

Snapshot::Snapshot(Store& store, ForBackup)
    : lease_((store.checkNotInTx(), store.settleStats(), store.readers_->acquire())),
      idIndex_(store.derived_) {
  exec("BEGIN");
}

Snapshot::~Snapshot() {
  try {
    // The transaction only read, so ending it either way is the same; it
    // must end before the connection goes back to the pool.
    exec("ROLLBACK");
  } catch (const std::exception& e) {
    util::logf("store: ending a read transaction: {}", e.what());
  }
}

void Snapshot::each(std::string_view sql, const std::vector<Value>& args,
                    const std::function<void(const Row&)>& f) {
  detail::eachOn(*lease_, lease_->statement(sql), args, f);
}

std::map<int, std::string> Snapshot::FormVersionsMap(std::int64_t formID) {
  std::map<int, std::string> out;
  for (const Row& r :
       query("SELECT version, definition FROM form_versions WHERE form_id = ?", formID)) {
    out[r.get<int>(0)] = r.get<std::string>(1);
  }
  return out;
}

void Snapshot::EachSubmission(const SubmissionQuery& q,
                              const std::function<void(const Submission&)>& f) {
  const auto [cond, args] = q.where(idIndex_);
  // Among equal times the row number puts the later insert first.
  each("SELECT " + std::string(kSubmissionColumns) + " FROM submissions WHERE " + cond +
           " ORDER BY created_at DESC, rowid DESC",
       args, [&](const Row& r) { f(scanSubmission(r)); });
}

}  // namespace velmora::store
