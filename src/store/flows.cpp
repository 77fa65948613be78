// The workflow store: here the workflow data that hangs on submissions (runs,
// queued and dead jobs, abandoned marks) and goes when they go, and old runs
// and dead jobs.
#include "store/store.hpp"

namespace velmora::store {

void Store::DeleteFlowDataFor(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    exec("DELETE FROM flow_runs WHERE submission_id = ?", id);
    exec("DELETE FROM flow_jobs WHERE submission_id = ?", id);
    exec("DELETE FROM flow_abandoned WHERE submission_id = ?", id);
  }
}

std::int64_t Store::PurgeFlowData(std::int64_t boundMS) {
  const auto runs = exec("DELETE FROM flow_runs WHERE started_at < ?", boundMS);
  const auto jobs = exec("DELETE FROM flow_jobs WHERE dead = 1 AND dead_at < ?", boundMS);
  return runs.rowsAffected + jobs.rowsAffected;
}

}  // namespace velmora::store
