// The inbox read marks: which submissions each reader has opened or marked
// read, and the lists and counts of those that are new for a reader. New
// means complete, received at or after the reader was created, and without a
// mark of that reader.
#include <string>

#include "store/store.hpp"

namespace velmora::store {
namespace {

// Whether the submission of the row is new for the reader; takes `Since` and
// `Key`, in this order.
constexpr std::string_view kIsNew =
    "status = 'complete' AND created_at >= ? AND NOT EXISTS (SELECT 1 FROM submission_reads r "
    "WHERE r.reader = ? AND r.submission_id = submissions.id)";

}  // namespace

InboxList Store::ListInbox(const SubmissionQuery& q, const Reader& reader, bool unreadOnly) {
  auto [cond, args] = q.where(derived_);
  if (unreadOnly) {
    cond += " AND " + std::string(kIsNew);
    args.emplace_back(reader.Since);
    args.emplace_back(reader.Key);
  }
  InboxList out;
  out.Total = queryArgs("SELECT COUNT(*) FROM submissions WHERE " + cond, args)
                  .front()
                  .get<std::int64_t>(0);
  std::vector<Value> rowArgs{reader.Since, reader.Key};
  rowArgs.insert(rowArgs.end(), args.begin(), args.end());
  // Among equal times the row number puts the later insert first.
  std::string sql = "SELECT " + std::string(kSubmissionColumns) + ", (" + std::string(kIsNew) +
                    ") AS unread FROM submissions WHERE " + cond +
                    " ORDER BY created_at DESC, rowid DESC";
  if (q.Limit > 0) {
    sql += " LIMIT ? OFFSET ?";
    rowArgs.emplace_back(std::int64_t{q.Limit});
    rowArgs.emplace_back(std::int64_t{q.Offset});
  }
  const auto rows = queryArgs(sql, rowArgs);
  out.Items.reserve(rows.size());
  out.Unread.reserve(rows.size());
  for (const Row& r : rows) {
    out.Items.push_back(scanSubmission(r));
    out.Unread.push_back(r.get<bool>(8));
  }
  return out;
}

std::map<std::int64_t, std::int64_t> Store::UnreadCounts(const Reader& reader) {
  std::map<std::int64_t, std::int64_t> out;
  for (const Row& r : query("SELECT form_id, COUNT(*) FROM submissions WHERE " +
                                std::string(kIsNew) + " GROUP BY form_id",
                            reader.Since, reader.Key)) {
    out[r.get<std::int64_t>(0)] = r.get<std::int64_t>(1);
  }
  return out;
}

void Store::MarkRead(const Reader& reader, const std::vector<std::string>& ids, bool all,
                     std::int64_t formID) {
  const std::int64_t t = now();
  if (all) {
    const std::string sql =
        "INSERT OR IGNORE INTO submission_reads (reader, submission_id, read_at) "
        "SELECT ?, id, ? FROM submissions WHERE " +
        std::string(kIsNew);
    if (formID > 0) {
      exec(sql + " AND form_id = ?", reader.Key, t, reader.Since, reader.Key, formID);
    } else {
      exec(sql, reader.Key, t, reader.Since, reader.Key);
    }
    return;
  }
  // Each id stands alone: a mark is a fact of its own, and INSERT OR IGNORE
  // keeps two racing requests of one reader harmless.
  for (const std::string& id : ids) {
    exec(
        "INSERT OR IGNORE INTO submission_reads (reader, submission_id, read_at) "
        "SELECT ?, id, ? FROM submissions WHERE id = ?",
        reader.Key, t, id);
  }
}

void Store::MarkUnread(const Reader& reader, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    exec("DELETE FROM submission_reads WHERE reader = ? AND submission_id = ?", reader.Key, id);
  }
}

}  // namespace velmora::store
