// The submission store: submissions with their answers and meta data, their
// file rows and the deletion log, over the tables `submissions`,
// `submission_files` and `submission_log`. Every change of more than one row
// is one transaction; the files on disk and the workflow data of deleted
// submissions are the caller's.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "store/store.hpp"

namespace velmora::store {
namespace {

constexpr std::string_view kInsertFile =
    "INSERT INTO submission_files (id, submission_id, field_key, name, size, type) "
    "VALUES (?, ?, ?, ?, ?, ?)";

void insertFiles(Tx& tx, const Submission& s) {
  for (const SubmissionFile& f : s.Files) {
    tx.exec(kInsertFile, f.ID, s.ID, f.FieldKey, f.Name, f.Size, f.Type);
  }
}

// The search text as a LIKE pattern that matches it literally anywhere: the
// escape character itself and both wildcards are escaped.
std::string likeLiteral(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The submissions that can match a search for an id-shaped text: the one
// with that id and those whose answers hold the text in some letter case.
constexpr std::string_view kSearchByKeys =
    " AND rowid IN (SELECT rowid FROM submissions WHERE id = ? UNION ALL "
    "SELECT s.rowid FROM submission_id_refs r JOIN submissions s ON s.id = r.submission_id "
    "WHERE r.ref = ?)";

const std::string kSelectSubmissions =
    "SELECT " + std::string(kSubmissionColumns) + " FROM submissions WHERE ";
const std::string kInsertSubmission = "INSERT INTO submissions (" +
                                      std::string(kSubmissionColumns) +
                                      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

Submission scanSubmission(const Row& r) {
  Submission s;
  r.scan(s.ID, s.FormID, s.Version, s.Status, s.Data.text, s.Meta.text, s.CreatedAt, s.UpdatedAt);
  return s;
}

std::pair<std::string, std::vector<Value>> SubmissionQuery::where(bool idIndex) const {
  std::string cond = "1 = 1";
  std::vector<Value> args;
  const bool byKeys = idIndex && ValidID(Search, "s_");
  if (FormID > 0) {
    // The unary plus keeps the form's index out of a search by keys: the
    // planner would otherwise walk every submission of the form.
    cond += byKeys ? " AND +form_id = ?" : " AND form_id = ?";
    args.emplace_back(FormID);
  }
  if (byKeys) {
    // Every match is among these few, so the condition reads only their
    // answers. Its pattern is an expression rather than a bare parameter:
    // SQLite prepares a statement whose LIKE pattern is a bare parameter
    // anew at every binding (to look for an index prefix), which here would
    // cost more than the whole search.
    cond += kSearchByKeys;
    cond += R"( AND (data LIKE (? || '') ESCAPE '\' OR id = ?))";
    args.emplace_back(Search);
    args.emplace_back(Search);
    args.emplace_back(likeLiteral(Search));
    args.emplace_back(Search);
  } else if (!Search.empty()) {
    cond += R"( AND (data LIKE ? ESCAPE '\' OR id = ?))";
    args.emplace_back(likeLiteral(Search));
    args.emplace_back(Search);
  }
  if (From > 0) {
    cond += " AND created_at >= ?";
    args.emplace_back(From);
  }
  if (To > 0) {
    cond += " AND created_at < ?";
    args.emplace_back(To);
  }
  if (!Status.empty()) {
    cond += " AND status = ?";
    args.emplace_back(Status);
  }
  return {std::move(cond), std::move(args)};
}

// ---- Storing ----

void Store::CreateSubmission(Submission& s) {
  Tx tx(*this);
  CreateSubmission(tx, s);
  tx.commit();
}

void Store::CreateSubmission(Tx& tx, Submission& s) {
  const std::int64_t t = now();
  tx.exec(kInsertSubmission, s.ID, s.FormID, s.Version, s.Status, s.Data.text, s.Meta.text, t, t);
  insertFiles(tx, s);
  s.CreatedAt = t;
  s.UpdatedAt = t;
}

void Store::UpdateSubmission(Submission& s) {
  Tx tx(*this);
  UpdateSubmission(tx, s);
  tx.commit();
}

void Store::UpdateSubmission(Tx& tx, Submission& s) {
  const bool complete = s.Status == "complete";
  const std::int64_t t = now();
  // Completing moves the receipt time to the completion: lists, filters,
  // exports and retention count a submission from when it was sent.
  const auto r = tx.exec(
      "UPDATE submissions SET version = ?, status = ?, data = ?, meta = ?, updated_at = ?, "
      "created_at = CASE WHEN ? THEN ? ELSE created_at END WHERE id = ? AND status = 'partial'",
      s.Version, s.Status, s.Data.text, s.Meta.text, t, complete, t, s.ID);
  affected(r);
  insertFiles(tx, s);
  s.UpdatedAt = t;
  if (complete) s.CreatedAt = t;
}

std::vector<std::string> Store::ReplaceSubmission(Submission& s,
                                                  const std::vector<std::string>& kept) {
  Tx tx(*this);
  const std::int64_t t = now();
  affected(
      tx.exec("UPDATE submissions SET version = ?, data = ?, meta = ?, updated_at = ? "
              "WHERE id = ? AND status = 'complete'",
              s.Version, s.Data.text, s.Meta.text, t, s.ID));
  std::unordered_map<std::string, const SubmissionFile*> wanted;
  for (const SubmissionFile& f : s.Files) wanted.emplace(f.ID, &f);
  std::unordered_set<std::string> current;
  std::vector<std::string> removed;
  for (const Row& r :
       tx.query("SELECT id, field_key FROM submission_files WHERE submission_id = ?", s.ID)) {
    auto id = r.get<std::string>(0);
    const auto k = wanted.find(id);
    if (k == wanted.end()) {
      tx.exec("DELETE FROM submission_files WHERE id = ?", id);
      removed.push_back(id);
    } else if (k->second->FieldKey != r.get<std::string>(1)) {
      // A kept file follows its field when the field's key changed.
      tx.exec("UPDATE submission_files SET field_key = ? WHERE id = ?", k->second->FieldKey, id);
    }
    current.insert(std::move(id));
  }
  for (const std::string& id : kept) {
    if (!current.contains(id)) throw ErrNotFound;  // rolled back with the transaction
  }
  for (const SubmissionFile& f : s.Files) {
    if (!current.contains(f.ID)) {
      tx.exec(kInsertFile, f.ID, s.ID, f.FieldKey, f.Name, f.Size, f.Type);
      current.insert(f.ID);
    }
  }
  tx.commit();
  s.UpdatedAt = t;
  return removed;
}

void Store::SetSubmissionStep(std::string_view id, std::string_view step) {
  exec("UPDATE submissions SET step = ? WHERE id = ?", step, id);
}

// ---- Reading ----

std::int64_t Store::CountComplete(std::int64_t formID) {
  return queryValue<std::int64_t>(
      "SELECT COUNT(*) FROM submissions WHERE form_id = ? AND status = 'complete'", formID);
}

std::string Store::SubmissionStep(std::string_view id) {
  return getRow("SELECT step FROM submissions WHERE id = ?", id).get<std::string>(0);
}

SubmissionList Store::ListSubmissions(const SubmissionQuery& q) {
  auto [cond, args] = q.where(derived_);
  SubmissionList out;
  // Among equal times the row number puts the later insert first.
  std::string sql = kSelectSubmissions + cond + " ORDER BY created_at DESC, rowid DESC";
  std::vector<Value> pageArgs = args;
  if (q.Limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    pageArgs.emplace_back(std::int64_t{q.Limit});
    pageArgs.emplace_back(std::int64_t{q.Offset});
  }
  const auto rows = queryArgs(sql, pageArgs);
  out.Items.reserve(rows.size());
  for (const Row& r : rows) out.Items.push_back(scanSubmission(r));
  const auto got = static_cast<std::int64_t>(rows.size());
  const bool wholeForm =
      q.FormID > 0 && q.Search.empty() && q.From <= 0 && q.To <= 0 && q.Status.empty();
  if (q.Limit <= 0 || (q.Offset <= 0 && got < q.Limit)) {
    // The page holds every match.
    out.Total = got;
  } else if (derived_ && wholeForm) {
    // Every submission of the form matches: its kept count is the total.
    out.Total = queryValue<std::int64_t>(
        "SELECT COALESCE((SELECT n FROM submission_counts WHERE form_id = ?), 0)", q.FormID);
  } else {
    out.Total = queryArgs("SELECT COUNT(*) FROM submissions WHERE " + cond, args)
                    .front()
                    .get<std::int64_t>(0);
  }
  return out;
}

std::optional<Submission> Store::FindSubmission(std::string_view id) {
  const auto row = findRow(kSelectSubmissions + "id = ?", id);
  if (!row) return std::nullopt;
  Submission s = scanSubmission(*row);
  for (const Row& r : query("SELECT id, field_key, name, size, type FROM submission_files "
                            "WHERE submission_id = ? ORDER BY rowid",
                            id)) {
    SubmissionFile f;
    r.scan(f.ID, f.FieldKey, f.Name, f.Size, f.Type);
    s.Files.push_back(std::move(f));
  }
  return s;
}

Submission Store::GetSubmission(std::string_view id) { return found(FindSubmission(id)); }

std::optional<SubmissionFile> Store::FindSubmissionFile(std::string_view submissionID,
                                                        std::string_view fileID) {
  const auto r = findRow(
      "SELECT id, field_key, name, size, type FROM submission_files "
      "WHERE id = ? AND submission_id = ?",
      fileID, submissionID);
  if (!r) return std::nullopt;
  SubmissionFile f;
  r->scan(f.ID, f.FieldKey, f.Name, f.Size, f.Type);
  return f;
}

SubmissionFile Store::GetSubmissionFile(std::string_view submissionID, std::string_view fileID) {
  return found(FindSubmissionFile(submissionID, fileID));
}

std::map<std::int64_t, std::vector<std::string>> Store::ExpiredSubmissions(std::int64_t now) {
  std::map<std::int64_t, std::vector<std::string>> out;
  // Answers attached to votes and bookings follow the retention of their
  // date finding or booking page instead.
  for (const Row& r :
       query("SELECT s.form_id, s.id FROM submissions s JOIN forms f ON f.id = s.form_id "
             "WHERE ((s.status = 'complete' AND f.retention_days > 0 "
             "AND s.created_at < ? - f.retention_days * 86400) "
             "OR (s.status = 'partial' AND f.partial_retention_days > 0 "
             "AND s.updated_at < ? - f.partial_retention_days * 86400)) "
             "AND s.id NOT IN (SELECT submission_id FROM poll_votes WHERE submission_id <> '') "
             "AND s.id NOT IN (SELECT submission_id FROM bookings WHERE submission_id <> '')",
             now, now)) {
    out[r.get<std::int64_t>(0)].push_back(r.get<std::string>(1));
  }
  return out;
}

std::vector<std::string> Store::SubmissionIDs(std::int64_t formID) {
  std::vector<std::string> ids;
  for (const Row& r : query("SELECT id FROM submissions WHERE form_id = ?", formID)) {
    ids.push_back(r.get<std::string>(0));
  }
  return ids;
}

DeletionList Store::ListDeletions(std::int64_t formID, std::int64_t limit) {
  DeletionList out;
  out.Total =
      queryValue<std::int64_t>("SELECT COUNT(*) FROM submission_log WHERE form_id = ?", formID);
  for (const Row& r : query("SELECT submission_id, submitted_at, deleted_at, reason, deleted_by "
                            "FROM submission_log WHERE form_id = ? "
                            "ORDER BY deleted_at DESC, id DESC LIMIT ?",
                            formID, limit)) {
    Deletion d;
    r.scan(d.SubmissionID, d.SubmittedAt, d.DeletedAt, d.Reason, d.DeletedBy);
    out.Items.push_back(std::move(d));
  }
  return out;
}

std::map<int, std::string> Store::FormVersionsMap(std::int64_t formID) {
  std::map<int, std::string> out;
  for (const Row& r :
       query("SELECT version, definition FROM form_versions WHERE form_id = ?", formID)) {
    out[r.get<int>(0)] = r.get<std::string>(1);
  }
  return out;
}

// ---- Deleting ----

std::vector<std::string> Store::DeleteSubmissions(std::int64_t formID,
                                                  const std::vector<std::string>& ids,
                                                  std::string_view reason, std::string_view by) {
  std::vector<std::string> deleted;
  Tx tx(*this);
  const std::int64_t t = now();
  for (const std::string& id : ids) {
    const auto row =
        tx.findRow("SELECT created_at FROM submissions WHERE id = ? AND form_id = ?", id, formID);
    if (!row) continue;
    // File rows and read marks go with the row.
    tx.exec("DELETE FROM submissions WHERE id = ?", id);
    tx.exec(
        "INSERT INTO submission_log (form_id, submission_id, submitted_at, deleted_at, reason, "
        "deleted_by) VALUES (?, ?, ?, ?, ?, ?)",
        formID, id, row->get<std::int64_t>(0), t, reason, by);
    deleted.push_back(id);
  }
  tx.commit();
  return deleted;
}

}  // namespace velmora::store
