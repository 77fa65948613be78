// The date-finding store: date findings with their votes and deletion log
// (tables `polls`, `poll_votes`, `poll_log`), and the scheduling statistics
// of date findings and booking pages (`sched_stats`). A date finding's edits
// follow the change stamp rule of every editable object (store.cpp); a
// change of status moves the stamp as well, so an editor who started before
// it gets a conflict.
#include <sqlite3.h>

#include <set>
#include <string>

#include "store/snapshot.hpp"
#include "store/store.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace velmora::store {
namespace {

// Every read of a date finding gives its number of votes: the kept count
// where the file has it, so that a read costs the same however many votes
// there are, else counted in the same statement; and the change stamp of
// its votes where the file keeps it (0 while it has none), else -1.
std::string pollColumns(bool kept, bool changes) {
  return std::string(
             "SELECT p.id, p.token, p.name, p.description, p.location, p.timezone, p.lang, "
             "p.slots, p.settings, p.password_hash, p.status, p.final_slot, p.status_at, "
             "p.created_at, p.updated_at, p.updated_by, ") +
         (changes ? "c.n, c.changed FROM polls p LEFT JOIN poll_vote_counts c ON c.poll_id = p.id "
          : kept  ? "COALESCE((SELECT c.n FROM poll_vote_counts c WHERE c.poll_id = p.id), 0), "
                    "-1 FROM polls p "
                  : "(SELECT COUNT(*) FROM poll_votes v WHERE v.poll_id = p.id), -1 FROM polls p ");
}

struct PollQueries {
  std::string list;
  std::string byID;
  std::string byToken;
};

PollQueries makePollQueries(bool kept, bool changes) {
  const std::string select = pollColumns(kept, changes);
  return {select + "ORDER BY p.created_at DESC, p.id DESC", select + "WHERE p.id = ?",
          select + "WHERE p.token = ?"};
}

// Each text is made once.
const PollQueries& pollQueries(bool kept, bool changes) {
  static const PollQueries withChanges = makePollQueries(true, true);
  static const PollQueries withKept = makePollQueries(true, false);
  static const PollQueries counting = makePollQueries(false, false);
  return changes ? withChanges : kept ? withKept : counting;
}

// Empty stored texts read as the empty list and object.
void normalise(Poll& p) {
  if (p.Slots.text.empty()) p.Slots.text = "[]";
  if (p.Settings.text.empty()) p.Settings.text = "{}";
  p.HasPassword = !p.PasswordHash.empty();
}

Poll scanPoll(const Row& r) {
  Poll p;
  r.scan(p.ID, p.Token, p.Name, p.Description, p.Location, p.TimeZone, p.Lang, p.Slots.text,
         p.Settings.text, p.PasswordHash, p.Status, p.FinalSlot, p.StatusAt, p.CreatedAt,
         p.UpdatedAt, p.UpdatedBy, p.Votes, p.VotesChanged);
  normalise(p);
  return p;
}

constexpr std::string_view kVoteColumns =
    "SELECT id, poll_id, name, email, comment, answers, submission_id, created_at, updated_at "
    "FROM poll_votes ";

PollVote scanVote(const Row& r) {
  PollVote v;
  r.scan(v.ID, v.PollID, v.Name, v.Email, v.Comment, v.Answers.text, v.SubmissionID, v.CreatedAt,
         v.UpdatedAt);
  if (v.Answers.text.empty()) v.Answers.text = "{}";
  return v;
}

// A text column of the row a statement stands on.
std::string columnText(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

// A deletion log row is kept for a year.
constexpr std::int64_t kPollLogSeconds = 365 * 86400;

// The longest target of a scheduling counter, in bytes.
constexpr std::size_t kSchedMaxTarget = 80;
// Distinct sites, and distinct pairs of source and campaign, per object and
// day before further ones count as "~other".
constexpr std::int64_t kSchedDistinct = 50;

}  // namespace

std::string NewPollToken() { return util::base64URL(util::randomBytes(16)); }

// ---- Date findings ----

std::vector<Poll> Store::ListPolls() {
  // The retention pass lists every date finding each hour: the rows are read
  // in place as they are stepped, not copied into rows first.
  std::vector<Poll> out;
  const auto text = columnText;
  withStatement(Use::Read, pollQueries(pollSums_, pollChanges_).list,
                [&](Connection& c, sqlite3_stmt* st) {
                  detail::stepOn(c, st, {}, [&](sqlite3_stmt* row) {
                    Poll& p = out.emplace_back();
                    p.ID = sqlite3_column_int64(row, 0);
                    p.Token = text(row, 1);
                    p.Name = text(row, 2);
                    p.Description = text(row, 3);
                    p.Location = text(row, 4);
                    p.TimeZone = text(row, 5);
                    p.Lang = text(row, 6);
                    p.Slots.text = text(row, 7);
                    p.Settings.text = text(row, 8);
                    p.PasswordHash = text(row, 9);
                    p.Status = text(row, 10);
                    p.FinalSlot = text(row, 11);
                    p.StatusAt = sqlite3_column_int64(row, 12);
                    p.CreatedAt = sqlite3_column_int64(row, 13);
                    p.UpdatedAt = sqlite3_column_int64(row, 14);
                    p.UpdatedBy = text(row, 15);
                    p.Votes = sqlite3_column_int64(row, 16);
                    p.VotesChanged = sqlite3_column_int64(row, 17);
                    normalise(p);
                  });
                });
  return out;
}

std::optional<Poll> Store::FindPoll(std::int64_t id) {
  const auto row = findRow(pollQueries(pollSums_, pollChanges_).byID, id);
  if (!row) return std::nullopt;
  return scanPoll(*row);
}

Poll Store::GetPoll(std::int64_t id) { return found(FindPoll(id)); }

Poll Store::GetPollByToken(std::string_view token) {
  return scanPoll(getRow(pollQueries(pollSums_, pollChanges_).byToken, token));
}

void Store::CreatePoll(Poll& p) {
  p.CreatedAt = now();
  p.UpdatedAt = nowMS();
  if (p.Token.empty()) p.Token = NewPollToken();
  if (p.Status.empty()) p.Status = "open";
  p.ID = exec(
             "INSERT INTO polls (token, name, description, location, timezone, lang, slots, "
             "settings, password_hash, status, created_at, updated_at, updated_by) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             p.Token, p.Name, p.Description, p.Location, p.TimeZone, p.Lang, p.Slots.text,
             p.Settings.text, p.PasswordHash, p.Status, p.CreatedAt, p.UpdatedAt, p.UpdatedBy)
             .lastInsertId;
}

void Store::UpdatePoll(Poll& p, std::int64_t base) {
  Tx tx(*this);
  const std::int64_t stamp =
      stampChange(tx, "SELECT updated_at FROM polls WHERE id = ?", p.ID, base);
  tx.exec(
      "UPDATE polls SET name = ?, description = ?, location = ?, timezone = ?, lang = ?, "
      "slots = ?, settings = ?, updated_at = ?, updated_by = ? WHERE id = ?",
      p.Name, p.Description, p.Location, p.TimeZone, p.Lang, p.Slots.text, p.Settings.text, stamp,
      p.UpdatedBy, p.ID);
  tx.commit();
  p.UpdatedAt = stamp;
}

void Store::SetPollStatus(std::int64_t id, std::string_view status,
                          std::optional<std::string_view> finalSlot) {
  // The new stamp is computed in the statement from the stored one, so that
  // the status and the stamp move together; without a date (NULL) the one
  // stored at the write stays.
  affected(
      exec("UPDATE polls SET status = ?, final_slot = COALESCE(?, final_slot), status_at = ?, "
           "updated_at = MAX(?, updated_at + 1) WHERE id = ?",
           status, finalSlot, now(), nowMS(), id));
}

void Store::SetPollToken(std::int64_t id, std::string_view token) {
  affected(exec("UPDATE polls SET token = ? WHERE id = ?", token, id));
}

void Store::SetPollPassword(std::int64_t id, std::string_view hash) {
  affected(exec("UPDATE polls SET password_hash = ? WHERE id = ?", hash, id));
}

void Store::DeletePoll(std::int64_t id) { affected(exec("DELETE FROM polls WHERE id = ?", id)); }

// ---- Votes ----

std::vector<PollVote> Store::ListPollVotes(std::int64_t pollID) {
  static const std::string sql =
      std::string(kVoteColumns) + "WHERE poll_id = ? ORDER BY created_at, id";
  std::vector<PollVote> out;
  for (const Row& r : query(sql, pollID)) out.push_back(scanVote(r));
  return out;
}

PollResults Store::PollSums(std::int64_t pollID, std::vector<PollVoteSeen>* votes) {
  // The number and the sums come from one statement, so they agree.
  static const std::string kept =
      "SELECT '', '', COALESCE((SELECT n FROM poll_vote_counts WHERE poll_id = ?1), 0) "
      "UNION ALL SELECT slot, answer, n FROM poll_sums WHERE poll_id = ?1 AND n > 0";
  // A file without the kept sums reads the answers, as the triggers do.
  static const std::string counting =
      "SELECT '', '', COUNT(*) FROM poll_votes WHERE poll_id = ?1 "
      "UNION ALL SELECT j.key, j.value, COUNT(*) FROM poll_votes AS v, json_each("
      "CASE WHEN json_valid(v.answers) THEN CASE WHEN json_type(v.answers) = 'object' "
      "THEN v.answers END END) AS j WHERE v.poll_id = ?1 AND j.type = 'text' "
      "AND j.value IN ('yes', 'maybe') AND NOT EXISTS (SELECT 1 FROM json_each("
      "CASE WHEN json_valid(v.answers) THEN CASE WHEN json_type(v.answers) = 'object' "
      "THEN v.answers END END) AS k WHERE k.type <> 'text') GROUP BY 1, 2";
  PollResults out;
  const auto add = [&out](std::string slot, std::string answer, std::int64_t n) {
    // The number of votes is the one row without an answer.
    if (answer.empty()) {
      out.Voters = n;
    } else {
      out.Sums.push_back(PollSum{std::move(slot), std::move(answer), n});
    }
  };
  const std::string& sums = pollSums_ ? kept : counting;
  if (votes == nullptr) {
    // Read in place: a date finding's page asks for them on every visit.
    withStatement(Use::Read, sums, [&](Connection& c, sqlite3_stmt* st) {
      detail::stepOn(c, st, {pollID}, [&](sqlite3_stmt* row) {
        add(columnText(row, 0), columnText(row, 1), sqlite3_column_int64(row, 2));
      });
    });
    return out;
  }
  // One read transaction for both.
  Snapshot snap(*this);
  snap.each(sums, {pollID}, [&](const Row& r) {
    add(r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2));
  });
  votes->clear();
  votes->reserve(static_cast<std::size_t>(out.Voters));
  snap.each("SELECT id, name, answers FROM poll_votes WHERE poll_id = ? ORDER BY created_at, id",
            {pollID}, [&](const Row& r) {
              PollVoteSeen& v = votes->emplace_back();
              r.scan(v.ID, v.Name, v.Answers);
              if (v.Answers.empty()) v.Answers = "{}";
            });
  return out;
}

namespace {

template <class Q>
void insertVote(Q& q, PollVote& v) {
  if (v.ID.empty()) v.ID = NewID("v_");
  if (v.Answers.text.empty()) v.Answers.text = "{}";
  q.exec(
      "INSERT INTO poll_votes (id, poll_id, name, email, comment, answers, submission_id, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      v.ID, v.PollID, v.Name, v.Email, v.Comment, v.Answers.text, v.SubmissionID, v.CreatedAt,
      v.UpdatedAt);
}

template <class Q>
void updateVote(Q& q, const PollVote& v) {
  affected(q.exec(
      "UPDATE poll_votes SET name = ?, email = ?, comment = ?, answers = ?, submission_id = ?, "
      "updated_at = ? WHERE id = ? AND poll_id = ?",
      v.Name, v.Email, v.Comment, v.Answers.text, v.SubmissionID, v.UpdatedAt, v.ID, v.PollID));
}

}  // namespace

void Store::CreatePollVote(PollVote& v) {
  v.CreatedAt = now();
  v.UpdatedAt = v.CreatedAt;
  insertVote(*this, v);
}

void createPollVote(Tx& tx, PollVote& v) { insertVote(tx, v); }

PollVote Store::GetPollVote(std::string_view id) {
  static const std::string sql = std::string(kVoteColumns) + "WHERE id = ?";
  return scanVote(getRow(sql, id));
}

void Store::UpdatePollVote(PollVote& v) {
  v.UpdatedAt = now();
  updateVote(*this, v);
}

void updatePollVote(Tx& tx, const PollVote& v) { updateVote(tx, v); }

std::string Store::DeletePollVote(std::int64_t pollID, std::string_view voteID) {
  // Read and delete under one write: a save of the vote in between could
  // otherwise attach a submission that nobody drops.
  Tx tx(*this);
  std::string submission =
      tx.getRow("SELECT submission_id FROM poll_votes WHERE id = ? AND poll_id = ?", voteID, pollID)
          .get<std::string>(0);
  affected(tx.exec("DELETE FROM poll_votes WHERE id = ? AND poll_id = ?", voteID, pollID));
  tx.commit();
  return submission;
}

std::map<std::string, std::string> Store::PollSubmissions(std::int64_t pollID) {
  std::map<std::string, std::string> out;
  for (const Row& r : query("SELECT id, submission_id FROM poll_votes "
                            "WHERE poll_id = ? AND submission_id != ''",
                            pollID)) {
    out.emplace(r.get<std::string>(0), r.get<std::string>(1));
  }
  return out;
}

// ---- Deletion log ----

void Store::LogPollDeletion(const Poll& p, std::string_view reason, std::string_view by) {
  exec(
      "INSERT INTO poll_log (poll_id, name, created_at, deleted_at, votes, reason, deleted_by) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      p.ID, p.Name, p.CreatedAt, now(), p.Votes, reason, by);
}

std::int64_t Store::PurgePollLog() {
  return exec("DELETE FROM poll_log WHERE deleted_at < ?", now() - kPollLogSeconds).rowsAffected;
}

std::vector<PollDeletion> Store::ListPollDeletions(int limit) {
  std::vector<PollDeletion> out;
  for (const Row& r : query("SELECT poll_id, name, created_at, deleted_at, votes, reason, "
                            "deleted_by FROM poll_log ORDER BY id DESC LIMIT ?",
                            limit)) {
    PollDeletion d;
    r.scan(d.PollID, d.Name, d.CreatedAt, d.DeletedAt, d.Votes, d.Reason, d.DeletedBy);
    out.push_back(std::move(d));
  }
  return out;
}

// ---- Scheduling statistics ----

std::string Store::capSched(std::string_view kind, std::int64_t refID, const std::string& day,
                            std::string_view condition, const std::vector<Value>& args,
                            std::string_view expression, std::size_t slot,
                            const std::string& value) {
  std::set<std::string> seen;
  {
    // Counts not yet in the table count as if they were, checked before the
    // table: a gathering leaves memory only once the table holds it.
    std::lock_guard lock(statWrites_.mu);
    for (const auto* g : {&statWrites_.pending, &statWrites_.writing}) {
      const auto it = g->schedValues.find({std::string(kind), refID, day});
      if (it == g->schedValues.end()) continue;
      const auto& known = it->second[slot];
      if (known.contains(value)) return value;
      seen.insert(known.begin(), known.end());
    }
  }
  // The two texts are built from fixed pieces of the two callers only.
  const std::string exists =
      "SELECT EXISTS(SELECT 1 FROM sched_stats WHERE kind = ? AND ref_id = ? AND day = ? AND " +
      std::string(condition) + ")";
  const std::string distinct = "SELECT DISTINCT " + std::string(expression) +
                               " FROM sched_stats WHERE kind = ? AND ref_id = ? AND day = ?";
  std::vector<Value> bound{std::string(kind), refID, day};
  bound.insert(bound.end(), args.begin(), args.end());
  try {
    const auto rows = queryArgs(exists, bound);
    if (!rows.empty() && rows.front().get<std::int64_t>(0) == 1) return value;
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    // A failed read keeps the value.
    return value;
  }
  try {
    for (const Row& r : query(distinct, kind, refID, day)) seen.insert(r.get<std::string>(0));
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    // A failed count keeps the value.
    return value;
  }
  return seen.size() >= static_cast<std::size_t>(kSchedDistinct) ? std::string(kStatOverflow)
                                                                 : value;
}

void Store::CountSched(std::string_view kind, std::int64_t refID, std::string_view event,
                       std::string_view target, const StatDims& dims, std::int64_t n) {
  if (!schedEvents.contains(kind, event) || target.size() > kSchedMaxTarget || n <= 0) return;
  SchedCounter c{std::string(kind),  refID,       today(),       dims.Device,
                 dims.Site,          dims.Source, dims.Campaign, std::string(event),
                 std::string(target)};
  if (!c.Site.empty()) {
    c.Site = capSched(kind, refID, c.Day, "site = ?", {c.Site}, "site", 0, c.Site);
  }
  if (!c.Source.empty() || !c.Campaign.empty()) {
    std::string pair = c.Source;
    pair += '\0';
    pair += c.Campaign;
    const std::string capped =
        capSched(kind, refID, c.Day, "source = ? AND campaign = ?", {c.Source, c.Campaign},
                 "source || char(0) || campaign", 1, pair);
    if (capped == kStatOverflow) {
      c.Source = std::string(kStatOverflow);
      c.Campaign.clear();
    }
  }
  // Gathered in memory like the counts of forms: the request that counts
  // never waits for a write of its own.
  gatherCount([&](StatGathering& g) { g.addSched(c, n); });
}

void Store::DeleteSchedStats(std::string_view kind, std::int64_t refID) {
  // Counts still gathered in memory go with the rest.
  settleStats();
  exec("DELETE FROM sched_stats WHERE kind = ? AND ref_id = ?", kind, refID);
}

std::pair<std::string, std::vector<Value>> SchedFilter::where() const {
  std::string cond = "kind = ? AND day >= ? AND day <= ?";
  std::vector<Value> values{Kind, From, To};
  if (RefID > 0) {
    cond += " AND ref_id = ?";
    values.emplace_back(RefID);
  }
  const std::pair<std::string_view, const std::string*> dims[] = {
      {"device", &Device}, {"site", &Site}, {"source", &Source}, {"campaign", &Campaign}};
  for (const auto& [column, value] : dims) {
    if (value->empty()) continue;
    cond += " AND ";
    cond += column;
    cond += " = ?";
    values.emplace_back(*value == "-" ? std::string() : *value);
  }
  return {std::move(cond), std::move(values)};
}

std::vector<SchedRow> Store::schedQuery(std::string_view sql, const std::vector<Value>& args,
                                        void (*scan)(const Row&, SchedRow&)) {
  std::vector<SchedRow> out;
  for (const Row& r : queryArgs(sql, args)) {
    SchedRow row;
    scan(r, row);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<SchedRow> Store::SchedRows(const SchedFilter& f) {
  settleStats();
  const auto [cond, args] = f.where();
  return schedQuery("SELECT ref_id, day, event, target, SUM(n) FROM sched_stats WHERE " + cond +
                        " GROUP BY ref_id, day, event, target",
                    args, [](const Row& r, SchedRow& row) {
                      r.scan(row.RefID, row.Day, row.Event, row.Target, row.N);
                    });
}

std::vector<SchedRow> Store::SchedBreakdown(const SchedFilter& f, std::string_view dimension) {
  // Only the fixed column names ever reach the statement.
  const auto column = schedBreakdownColumns.find(dimension);
  if (!column) return {};
  settleStats();
  const auto [cond, args] = f.where();
  return schedQuery(
      "SELECT " + std::string(*column) + ", event, target, SUM(n) FROM sched_stats WHERE " + cond +
          " GROUP BY 1, event, target",
      args, [](const Row& r, SchedRow& row) { r.scan(row.Key, row.Event, row.Target, row.N); });
}

}  // namespace velmora::store
