// The workflow store over the tables `flows`, `flow_jobs`, `flow_runs`,
// `flow_kv` and `flow_abandoned`: workflows with their change stamp, the
// persistent jobs of the workflow queue, the run log kept to the newest 500
// runs of each workflow, the scripts' key-value pairs, and the marks of
// abandoned partial submissions already handed to a workflow. None of the
// tables has a foreign key: what hangs on a workflow or a submission is
// deleted here explicitly.
#include "store/flows.hpp"

#include "json/parse.hpp"
#include "store/store.hpp"

namespace velmora::store {
namespace {

// Stores workflows and everything their execution leaves behind. A job is saved, handed out by
// DueJobs once its time has come, and then deleted, saved again for later or killed; a dead job
// stays in the table until it is saved again, deleted or purged. Runs are logged separately and
// trimmed on each insert. Changes to workflows advance flowsGeneration_ after they are stored,
// while changes to jobs, runs and pairs leave it alone. Writes that must belong to a larger
// transaction have free functions taking a `Tx`.
constexpr std::int64_t kDayMS = 24 * 60 * 60 * 1000;
// Used as an OFFSET in AddRun: skipping 500 rows from the newest lands on the first one to delete.
constexpr int kRunsKept = 500;

// The first placeholder sits in the column list, so the time bound is bound before any parameter
// of an appended WHERE. Failed runs are counted among the kept rows only; those already trimmed by
// AddRun no longer count.
constexpr std::string_view kFlowSelect =
    "SELECT f.id, f.name, f.description, f.enabled, f.flow, f.created_at, f.updated_at, "
    "f.updated_by, "
    "(SELECT COUNT(*) FROM flow_runs r WHERE r.flow_id = f.id AND r.status = 'error' "
    "AND r.started_at > ?), "
    "(SELECT COUNT(*) FROM flow_jobs j WHERE j.flow_id = f.id AND j.dead = 1) "
    "FROM flows f ";
constexpr std::string_view kFlowOrder = "ORDER BY f.name COLLATE NOCASE, f.id";
const std::string kListFlows = std::string(kFlowSelect) + std::string(kFlowOrder);
// The two zeros stand in for the counts: scanFlow still finds its ten columns, and neither
// subquery runs. Failed24h and DeadJobs of these records therefore say nothing about the workflow.
const std::string kEnabledFlows =
    "SELECT f.id, f.name, f.description, f.enabled, f.flow, f.created_at, f.updated_at, "
    "f.updated_by, 0, 0 FROM flows f WHERE f.enabled <> 0 " +
    std::string(kFlowOrder);
const std::string kFlowByID = std::string(kFlowSelect) + "WHERE f.id = ?";

// scanJob reads these by position. The column submission_id is left out, as it serves only to find
// jobs by submission and is derived again from the message on each save.
constexpr std::string_view kJobColumns =
    "id, flow_id, node, msg, attempt, next_at, created_at, last_error, dead, dead_at";
// OR IGNORE lets a mark that is already there pass without an error.
constexpr std::string_view kMarkAbandoned =
    "INSERT OR IGNORE INTO flow_abandoned (flow_id, node, submission_id) VALUES (?, ?, ?)";

const std::string kJobSelect = "SELECT " + std::string(kJobColumns) + " FROM flow_jobs ";

Flow scanFlow(const Row& r) {
  Flow f;
  r.scan(f.ID, f.Name, f.Description, f.Enabled, f.Graph.text, f.CreatedAt, f.UpdatedAt,
         f.UpdatedBy, f.Failed24h, f.DeadJobs);
  return f;
}

// The id of the submission whose payload a start message carries
// ("submission" → "submission" → "id"); "" for any other message.
std::string submissionOf(std::string_view msg) {
  // With an error code instead of an exception, a message that is not JSON still gets its job
  // saved, just without a submission id.
  boost::system::error_code ec;
  const boost::json::value v = json::parse(msg, ec);
  if (ec || !v.is_object()) return "";
  const auto* copy = v.get_object().if_contains("submission");
  if (copy == nullptr || !copy->is_object()) return "";
  const auto* sub = copy->get_object().if_contains("submission");
  if (sub == nullptr || !sub->is_object()) return "";
  // For {"submission":{"submission":{"id":"a1"}}} the result is "a1"; a numeric id such as 7 gives
  // "".
  const auto* id = sub->get_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return "";
  return std::string(id->get_string());
}

// A template so that the same statement runs directly on the store or inside a caller's
// transaction. The submission id is taken from the message on every save, so it follows a changed
// message and DeleteFlowDataFor can find the job.
template <class Q>
void saveJobOn(Q& q, const FlowJob& j) {
  // A saved job is always alive: a dead job saved again runs again, keeping
  // its workflow and creation time.
  q.exec(
      "INSERT INTO flow_jobs (id, flow_id, node, msg, attempt, next_at, created_at, last_error, "
      "dead, dead_at, submission_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?) "
      "ON CONFLICT(id) DO UPDATE SET node = excluded.node, msg = excluded.msg, "
      "attempt = excluded.attempt, next_at = excluded.next_at, last_error = excluded.last_error, "
      "submission_id = excluded.submission_id, dead = 0, dead_at = 0",
      j.ID, j.FlowID, j.Node, j.Msg.text, j.Attempt, j.NextAt, j.CreatedAt, j.LastError,
      submissionOf(j.Msg.text));
}

}  // namespace

FlowJob scanJob(const Row& r) {
  FlowJob j;
  r.scan(j.ID, j.FlowID, j.Node, j.Msg.text, j.Attempt, j.NextAt, j.CreatedAt, j.LastError, j.Dead,
         j.DeadAt);
  return j;
}

// For callers that must store the job together with other changes, such as markAbandoned below, so
// that both take effect or neither does.
void saveJob(Tx& tx, const FlowJob& job) { saveJobOn(tx, job); }

// ---- Workflows ----

std::int64_t Store::dayAgoMS() const { return nowMS() - kDayMS; }

std::vector<Flow> Store::ListFlows() {
  std::vector<Flow> out;
  for (const Row& r : query(kListFlows, dayAgoMS())) out.push_back(scanFlow(r));
  return out;
}

std::optional<Flow> Store::FindFlow(std::int64_t id) {
  // The time bound comes first because its placeholder stands in the column list, ahead of the
  // WHERE.
  const auto row = findRow(kFlowByID, dayAgoMS(), id);
  if (!row) return std::nullopt;
  return scanFlow(*row);
}

Flow Store::GetFlow(std::int64_t id) { return found(FindFlow(id)); }

std::vector<Flow> Store::enabledFlows() {
  std::vector<Flow> out;
  for (const Row& r : query(kEnabledFlows)) out.push_back(scanFlow(r));
  return out;
}

void Store::CreateFlow(Flow& f) {
  const std::int64_t ms = nowMS();
  const std::int64_t s = ms / 1000;
  const auto r = exec(
      "INSERT INTO flows (name, description, enabled, flow, created_at, updated_at, updated_by) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      f.Name, f.Description, f.Enabled, f.Graph.text, s, ms, f.UpdatedBy);
  // Advanced only once the row is stored. A reader that sees the new number with an acquire load
  // can then also find the new row; advancing earlier could let it load the old state under the
  // new number.
  flowsGeneration_.fetch_add(1, std::memory_order_release);
  f.ID = r.lastInsertId;
  f.CreatedAt = s;
  f.UpdatedAt = ms;
}

// The new stamp is worked out from the stored one within the transaction, and a stale base ends
// the call before anything is written. The record gets the stamp, and the generation moves, only
// after the commit.
void Store::UpdateFlow(Flow& f, std::int64_t base) {
  Tx tx(*this);
  const std::int64_t stamp =
      stampChange(tx, "SELECT updated_at FROM flows WHERE id = ?", f.ID, base);
  tx.exec(
      "UPDATE flows SET name = ?, description = ?, enabled = ?, flow = ?, updated_at = ?, "
      "updated_by = ? WHERE id = ?",
      f.Name, f.Description, f.Enabled, f.Graph.text, stamp, f.UpdatedBy, f.ID);
  tx.commit();
  flowsGeneration_.fetch_add(1, std::memory_order_release);
  f.UpdatedAt = stamp;
}

void Store::DeleteFlow(std::int64_t id) {
  Tx tx(*this);
  // Checked first: when no such workflow exists, the call ends here without touching the other
  // tables.
  affected(tx.exec("DELETE FROM flows WHERE id = ?", id));
  tx.exec("DELETE FROM flow_jobs WHERE flow_id = ?", id);
  tx.exec("DELETE FROM flow_runs WHERE flow_id = ?", id);
  tx.exec("DELETE FROM flow_kv WHERE flow_id = ?", id);
  tx.exec("DELETE FROM flow_abandoned WHERE flow_id = ?", id);
  tx.commit();
  flowsGeneration_.fetch_add(1, std::memory_order_release);
}

// ---- Jobs ----

void Store::SaveJob(const FlowJob& job) { saveJobOn(*this, job); }

// Returns living jobs due at or before atMS, the longest due first. Nothing is marked as taken:
// the same jobs come back on the next call until they are deleted, killed or saved with a later
// next_at.
std::vector<FlowJob> Store::DueJobs(std::int64_t atMS, int limit) {
  std::vector<FlowJob> out;
  for (const Row& r : query(kJobSelect + "WHERE dead = 0 AND next_at <= ? ORDER BY next_at LIMIT ?",
                            atMS, limit)) {
    out.push_back(scanJob(r));
  }
  return out;
}

// The row count is not checked, so deleting a job that is already gone is no error.
void Store::DeleteJob(std::string_view id) { exec("DELETE FROM flow_jobs WHERE id = ?", id); }

// Keeps the row with its last state but takes it out of DueJobs. The time of death comes from the
// clock, not from the record, and is what PurgeFlowData compares with its bound.
void Store::KillJob(const FlowJob& job) {
  exec(
      "UPDATE flow_jobs SET dead = 1, dead_at = ?, attempt = ?, last_error = ?, msg = ?, node = ? "
      "WHERE id = ?",
      nowMS(), job.Attempt, job.LastError, job.Msg.text, job.Node, job.ID);
}

std::optional<FlowJob> Store::FindJob(std::string_view id) {
  const auto row = findRow(kJobSelect + "WHERE id = ?", id);
  if (!row) return std::nullopt;
  return scanJob(*row);
}

FlowJob Store::GetJob(std::string_view id) { return found(FindJob(id)); }

std::vector<FlowJob> Store::FlowJobs(std::int64_t flowID) {
  std::vector<FlowJob> out;
  // Dead jobs come first, as dead is 1 for them and 0 for the others.
  for (const Row& r : query(kJobSelect + "WHERE flow_id = ? ORDER BY dead DESC, next_at", flowID)) {
    out.push_back(scanJob(r));
  }
  return out;
}

// ---- Runs ----

void Store::AddRun(FlowRun& run) {
  // Also changes the caller's record, so that it matches the stored row.
  if (run.Logs.text.empty()) run.Logs.text = "[]";
  const auto r = exec(
      "INSERT INTO flow_runs (flow_id, job_id, trigger, submission_id, status, error, attempt, "
      "logs, started_at, duration_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      run.FlowID, run.JobID, run.Trigger, run.SubmissionID, run.Status, run.Error, run.Attempt,
      run.Logs.text, run.StartedAt, run.DurationMS);
  // With 501 runs numbered 1 to 501, the subquery below yields id 1 and only that run goes. With
  // 500 or fewer it yields NULL, the comparison is never true and nothing is deleted.
  run.ID = r.lastInsertId;
  // Keeps the newest runs of this workflow; the index on (flow_id, id) finds
  // the first one to go without reading the others.
  exec(
      "DELETE FROM flow_runs WHERE flow_id = ? AND id <= (SELECT id FROM flow_runs WHERE "
      "flow_id = ? ORDER BY id DESC LIMIT 1 OFFSET ?)",
      run.FlowID, run.FlowID, kRunsKept);
}

// Newest first and without the logs, whose field stays empty; FindRun reads them for a single run.
std::vector<FlowRun> Store::ListRuns(std::int64_t flowID, int limit) {
  std::vector<FlowRun> out;
  for (const Row& r :
       query("SELECT id, flow_id, job_id, trigger, submission_id, status, error, attempt, "
             "started_at, duration_ms FROM flow_runs WHERE flow_id = ? ORDER BY id DESC LIMIT ?",
             flowID, limit)) {
    FlowRun run;
    r.scan(run.ID, run.FlowID, run.JobID, run.Trigger, run.SubmissionID, run.Status, run.Error,
           run.Attempt, run.StartedAt, run.DurationMS);
    out.push_back(std::move(run));
  }
  return out;
}

std::optional<FlowRun> Store::FindRun(std::int64_t id) {
  const auto r = findRow(
      "SELECT id, flow_id, job_id, trigger, submission_id, status, error, attempt, logs, "
      "started_at, duration_ms FROM flow_runs WHERE id = ?",
      id);
  if (!r) return std::nullopt;
  FlowRun run;
  r->scan(run.ID, run.FlowID, run.JobID, run.Trigger, run.SubmissionID, run.Status, run.Error,
          run.Attempt, run.Logs.text, run.StartedAt, run.DurationMS);
  return run;
}

FlowRun Store::GetRun(std::int64_t id) { return found(FindRun(id)); }

// ---- Key-value pairs of one workflow ----

std::optional<std::string> Store::FlowKVGet(std::int64_t flowID, std::string_view key) {
  const auto row = findRow("SELECT value FROM flow_kv WHERE flow_id = ? AND key = ?", flowID, key);
  if (!row) return std::nullopt;
  return row->get<std::string>(0);
}

void Store::FlowKVSet(std::int64_t flowID, std::string_view key, std::string_view value) {
  exec(
      "INSERT INTO flow_kv (flow_id, key, value) VALUES (?, ?, ?) "
      "ON CONFLICT(flow_id, key) DO UPDATE SET value = excluded.value",
      flowID, key, value);
}

void Store::FlowKVDelete(std::int64_t flowID, std::string_view key) {
  exec("DELETE FROM flow_kv WHERE flow_id = ? AND key = ?", flowID, key);
}

std::vector<std::string> Store::FlowKVKeys(std::int64_t flowID) {
  std::vector<std::string> out;
  // BINARY collation: ascending byte order.
  for (const Row& r : query("SELECT key FROM flow_kv WHERE flow_id = ? ORDER BY key", flowID)) {
    out.push_back(r.get<std::string>(0));
  }
  return out;
}

// ---- Clean-up ----

void Store::DeleteFlowDataFor(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    // Jobs whose message carries no submission are stored with "", so an empty id here would
    // delete all of them.
    if (id.empty()) continue;
    exec("DELETE FROM flow_runs WHERE submission_id = ?", id);
    exec("DELETE FROM flow_jobs WHERE submission_id = ?", id);
    exec("DELETE FROM flow_abandoned WHERE submission_id = ?", id);
  }
}

// Living jobs stay however old they are; only runs and dead jobs before the bound go. The bound is
// in milliseconds, and a row exactly at it is kept. Returns the number of rows deleted from both
// tables together.
std::int64_t Store::PurgeFlowData(std::int64_t boundMS) {
  const auto runs = exec("DELETE FROM flow_runs WHERE started_at < ?", boundMS);
  const auto jobs = exec("DELETE FROM flow_jobs WHERE dead = 1 AND dead_at < ?", boundMS);
  return runs.rowsAffected + jobs.rowsAffected;
}

// ---- Abandoned partial submissions ----

std::vector<Submission> Store::AbandonedCandidates(std::int64_t flowID, std::string_view node,
                                                   std::int64_t formID, int minutes, int limit) {
  // Works in seconds, unlike the job times. The cast comes before the multiplication, so a large
  // number of minutes cannot overflow an int.
  const std::int64_t cutoff = now() - static_cast<std::int64_t>(minutes) * 60;
  static const std::string kSQL =
      "SELECT " + std::string(kSubmissionColumns) +
      " FROM submissions s WHERE s.status = 'partial' AND s.updated_at <= ? "
      "AND s.updated_at > ? AND (? = 0 OR s.form_id = ?) AND NOT EXISTS (SELECT 1 FROM "
      "flow_abandoned a WHERE a.flow_id = ? AND a.node = ? AND a.submission_id = s.id) "
      "ORDER BY s.updated_at LIMIT ?";
  std::vector<Submission> out;
  // The window is one day long: at now = 1000000 with 30 minutes, the cutoff is 998200 and
  // submissions last changed after 911800 and up to 998200 qualify. Older ones are never handed
  // out. formID is bound twice, as 0 switches the form filter off. Marked submissions are left out
  // per workflow and node, so another node still gets them.
  for (const Row& r : query(kSQL, cutoff, cutoff - 86400, formID, formID, flowID, node, limit)) {
    out.push_back(scanSubmission(r));
  }
  return out;
}

void Store::MarkAbandoned(std::int64_t flowID, std::string_view node,
                          std::string_view submissionID) {
  exec(kMarkAbandoned, flowID, node, submissionID);
}

// Marks within the caller's transaction, so the mark can be committed together with the job saved
// for it.
void markAbandoned(Tx& tx, std::int64_t flowID, std::string_view node,
                   std::string_view submissionID) {
  tx.exec(kMarkAbandoned, flowID, node, submissionID);
}

}  // namespace velmora::store
