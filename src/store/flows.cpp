// The workflow store: here the workflow data that hangs on submissions (runs,
// queued and dead jobs, abandoned marks) and goes when they go.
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

}  // namespace velmora::store
