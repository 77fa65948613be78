// The store: the database connections of the process, its schema, its clock
// and the instance-wide settings. Every area's store operations are methods of
// `Store`, declared below in one section per area and defined in that area's
// file (auth.cpp, forms.cpp, ...); the area's records live in its own header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/auth.hpp"
#include "store/backup.hpp"
#include "store/bookings.hpp"
#include "store/db.hpp"
#include "store/durable.hpp"
#include "store/errors.hpp"
#include "store/fieldtypes.hpp"
#include "store/files.hpp"
#include "store/flownodes.hpp"
#include "store/flows.hpp"
#include "store/fonts.hpp"
#include "store/forms.hpp"
#include "store/inbox.hpp"
#include "store/polls.hpp"
#include "store/pool.hpp"
#include "store/remotes.hpp"
#include "store/stats.hpp"
#include "store/submissions.hpp"
#include "store/themes.hpp"
#include "store/values.hpp"

namespace velmora::store {

/// The source of the current wall-clock time.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

class Tx;
class Snapshot;

/// The database handle with its clock, shared by every request handler and
/// background task. It holds one write connection: each plain change and each
/// transaction takes it in turn, so all writing runs one piece at a time, and
/// a change returns once it is on the disk (commits waiting meanwhile share
/// one sync, durable.hpp).
/// Plain reads run beside it on read connections of their own, each statement
/// on a fresh view of the database, so a read sees every change committed
/// before it began (of this thread's and any other's).
class Store : public Queries<Store> {
 public:
  /// Opens (creating when missing) the database file at `path`, sets up the
  /// connection and brings the schema to the current version. On a failure
  /// the connection is closed and the error thrown.
  static std::unique_ptr<Store> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  /// Writes what is still waiting to be written (statistics counts, the
  /// last uses of API tokens), then closes the connections, waiting for the statements and the
  /// transaction that hold them. Every store operation afterwards fails.
  void Close();

  /// Applies the schema scripts that the database has not run yet, each in a
  /// transaction of its own. `Open` runs it.
  void migrate();

  /// Adds each group of structures kept beside the schema (`derivedSteps`)
  /// that a database at the last schema script lacks; `Open` runs it after
  /// `migrate`.
  void addDerived();

  /// The current time of `Clock` in whole Unix seconds.
  std::int64_t now() const;
  /// The current time of `Clock` in Unix milliseconds (truncated).
  std::int64_t nowMS() const;
  /// The change stamp of a save of an editable object whose stored stamp is
  /// `stored`: the later of `nowMS` and `stored` + 1, so that stamps rise with
  /// every save, also within one millisecond and when the clock goes back.
  /// Read `stored` in the transaction that writes the new stamp.
  std::int64_t nextStamp(std::int64_t stored) const;
  /// The change stamp of a save inside `tx`: reads the stored stamp of the
  /// object `id` with `stampQuery` (one row, the stamp first), throws
  /// `ErrNotFound` without a row and `ConflictError` for a stale non-zero
  /// `base`, and gives `nextStamp` of it.
  std::int64_t stampChange(Tx& tx, std::string_view stampQuery, std::int64_t id,
                           std::int64_t base) const;

  /// The value stored under `key`; "" when the key was never written.
  std::string Setting(std::string_view key);
  /// Stores `value` under `key`, replacing an earlier value.
  void SetSetting(std::string_view key, std::string_view value);
  /// A number that moves once a write of settings is committed (each
  /// `SetSetting`, a restore), so that what is made from them can be kept
  /// while it stays. Read it before the settings it keeps.
  std::uint64_t settingsVersion() const { return settingsVersion_.load(); }
  /// Moves `settingsVersion` after settings were written otherwise than by
  /// `SetSetting`.
  void settingsWritten() { ++settingsVersion_; }

  /// Begins a transaction (see `Tx`).
  Tx begin();
  /// Waits until the commit that `Tx::commitUnsynced` numbered is on the
  /// disk; nothing for 0. Throws std::system_error when its sync failed.
  void awaitDurable(std::uint64_t commit);

  /// Holds the writes of every other thread off while it lives: a change or
  /// transaction that another thread begins meanwhile waits for the hold to
  /// end, at most `holdWait`, and is then refused with `ErrRestoring`. Its
  /// construction waits for the change or transaction that holds the write
  /// connection, so once it stands nothing written before it is still under
  /// way and nothing begins after it. The background writers of statistics
  /// counts and token uses pass it: a safety copy waits for those counts.
  class WriterHold {
   public:
    explicit WriterHold(Store& store);
    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;
    ~WriterHold();

   private:
    Store& store_;
  };

  /// How long a change waits for a `WriterHold` of another thread to end.
  std::chrono::milliseconds holdWait{5000};

  /// Syncs of the write-ahead log so far (for tests).
  std::uint64_t walSyncs() const { return sync_.syncs(); }
  /// Replaces the sync of the write-ahead log (for tests).
  void setSyncForTesting(int (*sync)(int fd)) { sync_.setSyncForTesting(sync); }

  // ---- Accounts, sessions and API tokens (auth.cpp) ----

  /// The number of accounts.
  std::int64_t UserCount();
  /// Every account with its linked identities, ordered by user name (ASCII
  /// case ignored).
  std::vector<User> ListUsers();
  /// One account with its linked identities; nothing for an unknown id. A failing read throws.
  std::optional<User> FindUser(std::int64_t id);
  /// `FindUser`, with `ErrNotFound` for nothing.
  User GetUser(std::int64_t id);
  /// Creates a password account under the name exactly as given;
  /// `ErrUsernameTaken` when the name exists in any ASCII case. The password
  /// is hashed first, so a refused password (over 72 bytes) writes nothing.
  User CreateUser(std::string_view username, std::string_view password);
  /// Deletes an account with its sessions, identities, the API tokens it
  /// created and its inbox read marks, all in one transaction. Never deletes
  /// the last account (`ErrLastAccount`) or the last password account
  /// (`ErrLastPasswordAccount`); `ErrNotFound` for an unknown id.
  void DeleteUser(std::int64_t id);
  /// The password account of that name (ASCII case ignored) when the password
  /// matches: `ID` and the stored `Username` only. `ErrNotFound` for an
  /// unknown name, an SSO-only account or a wrong password alike, each after
  /// one bcrypt comparison; a database failure is thrown as itself.
  User CheckPassword(std::string_view username, std::string_view password);
  /// Sets a new password and makes the account a password account again.
  /// Sessions are left alone. `ErrNotFound` for an unknown id.
  void SetPassword(std::int64_t id, std::string_view password);

  /// Creates a session of 14 days for the account, records the sign-in time
  /// and returns the session token (only its hash is stored).
  std::string CreateSession(std::int64_t userID);
  /// The account of an unexpired session (without `LastLoginAt` and
  /// identities); `ErrNotFound` for an unknown or expired token.
  User SessionUser(std::string_view token);
  /// Ends the session of that token; ending nothing is no error.
  void DeleteSession(std::string_view token);
  /// Ends every session of the account, single sign-on sessions included.
  void DeleteUserSessions(std::int64_t userID);
  /// Ends every session of every account.
  void DeleteAllSessions();
  /// Ends every session of the account but the one of `keepToken`.
  void DeleteOtherSessions(std::int64_t userID, std::string_view keepToken);
  /// Removes the expired sessions.
  void PurgeSessions();
  /// The single sign-on columns of the session of that token, expired or
  /// not; `ErrNotFound` when there is none.
  SSOSession SessionSSO(std::string_view token);
  /// The linked sign-in identities of one account (`userID` > 0) or of every
  /// account, ordered by provider.
  std::vector<UserIdentity> listIdentities(std::int64_t userID);

  /// Creates an API token; "forms" tokens never write and "remote" tokens
  /// always do. Only the secret's hash is stored.
  CreatedAPIToken CreateAPIToken(std::string_view name, bool canWrite, std::string_view scope,
                                 std::int64_t createdBy);
  /// The token of that secret, as it was before this use; records the use.
  /// `ErrNotFound` for an unknown secret. The use is written in the
  /// background, at most once per second and token, so that the request does
  /// not wait for the disk; until it is written the store answers from
  /// memory, so the stamp reads back the same.
  APIToken LookupAPIToken(std::string_view secret);
  /// Every API token in order of creation.
  std::vector<APIToken> ListAPITokens();
  /// Revokes a token and removes its inbox read marks; `ErrNotFound` for an
  /// unknown id (the read marks go all the same).
  void DeleteAPIToken(std::int64_t id);

  // ---- Forms and their published versions (forms.cpp) ----

  /// Every form with its draft, the most recently changed draft first (then
  /// the higher id).
  std::vector<Form> ListForms();
  /// One form by key, with its draft; nothing when none has it. A failing read throws.
  std::optional<Form> FindFormByKey(std::string_view key);
  /// `FindFormByKey`, with `ErrNotFound` for nothing.
  Form GetFormByKey(std::string_view key);
  /// The id of the form with exactly this key (letter case matters), read
  /// through the key's index; nothing when none has it.
  std::optional<std::int64_t> FormIDByKey(std::string_view key);
  /// One form by key as the public pages need it: id, key, name, latest
  /// version with its publishing time and definition; no draft and no count
  /// of submissions. `ErrNotFound` when none has the key.
  Form PublicFormByKey(std::string_view key);
  /// One form by id, with its draft; nothing for an unknown id. A failing read throws.
  std::optional<Form> FindForm(std::int64_t id);
  /// `FindForm`, with `ErrNotFound` for nothing.
  Form GetForm(std::int64_t id);
  /// Whether a form uses exactly this key.
  bool FormKeyExists(std::string_view key);
  /// Inserts a never-published form with default retention periods; the draft
  /// gets its first change stamp. `ErrKeyTaken` when the key is in use.
  Form CreateForm(std::string_view key, std::string_view name, std::string_view draft,
                  std::string_view by);
  /// Applies the update in one transaction (all of it or nothing):
  /// `ErrNotFound`, `ConflictError` for a stale non-zero base stamp,
  /// `ErrKeyTaken`. Only a new draft moves the change stamp and its author.
  Form UpdateForm(std::int64_t id, const FormUpdate& u);
  /// Deletes the form; its versions, submissions (with their files rows and
  /// read marks) and statistics go with it, the deletion log stays.
  /// `ErrNotFound` when there was no such form.
  void DeleteForm(std::int64_t id);
  /// Stores `definition` as the next version. `base` must be exactly the
  /// stored draft stamp (0 is no exception here), else `ConflictError`; a
  /// definition the same as the latest version is `ErrNothingToPublish`. The
  /// draft stays as it is. `ErrNotFound` for an unknown id.
  Form PublishForm(std::int64_t id, std::string_view definition, std::int64_t base,
                   std::string_view by);
  /// Sets the draft back to the latest version; the draft stamp moves even
  /// when nothing changed. `ErrNeverPublished` without a version.
  Form DiscardDraft(std::int64_t id, std::string_view by);
  /// The versions of a form without their definitions, highest first; empty
  /// for a form without versions and for an unknown form alike.
  std::vector<FormVersion> ListFormVersions(std::int64_t id);
  /// One version with its definition; nothing when there is none. A failing read throws.
  std::optional<FormVersion> FindFormVersion(std::int64_t id, std::int64_t version);
  /// `FindFormVersion`, with `ErrNotFound` for nothing.
  FormVersion GetFormVersion(std::int64_t id, std::int64_t version);

  // ---- Submissions, their files and the deletion log (submissions.cpp) ----

  /// Stores a new submission and its file rows (`Files`, in list order) in one
  /// transaction; sets `CreatedAt` and `UpdatedAt` to now.
  void CreateSubmission(Submission& s);
  /// `CreateSubmission` inside the caller's transaction, which may write
  /// more that belongs to the submission (the start jobs of its workflows).
  void CreateSubmission(Tx& tx, Submission& s);
  /// Continues or completes a partial submission: version, status, answers,
  /// meta and the update time, and the receipt time when it becomes
  /// complete; adds the file rows of `Files`. `ErrNotFound` when no partial
  /// submission has the id (a complete one is never changed here).
  void UpdateSubmission(Submission& s);
  /// `UpdateSubmission` inside the caller's transaction.
  void UpdateSubmission(Tx& tx, Submission& s);
  /// The number of complete submissions of the form over all its versions.
  std::int64_t CountComplete(std::int64_t formID);
  /// Records the step a partial submission reached; no check that it exists.
  void SetSubmissionStep(std::string_view id, std::string_view step);
  /// The step a partial submission reached; `ErrNotFound` for an unknown id.
  std::string SubmissionStep(std::string_view id);
  /// One page of the submissions that match, newest first (the later insert
  /// first among equal times), without files; `Total` counts every match.
  SubmissionList ListSubmissions(const SubmissionQuery& q);
  /// One submission with its files in upload order; nothing when there is none. A failing read
  /// throws.
  std::optional<Submission> FindSubmission(std::string_view id);
  /// `FindSubmission`, with `ErrNotFound` for nothing.
  Submission GetSubmission(std::string_view id);
  /// Replaces the answers of a complete submission after an edit: file rows
  /// not in `Files` go (their ids are returned, for the caller to remove the
  /// files), new ones are added. Status and receipt time stay. `ErrNotFound`
  /// when no complete submission has the id, and when one of `kept` (ids of
  /// `Files` taken from the submission as read) has no row any more: another
  /// save removed it, with its file, in between, and adding its row again
  /// would point at nothing. Nothing is written then.
  std::vector<std::string> ReplaceSubmission(Submission& s,
                                             const std::vector<std::string>& kept = {});
  /// The file row of that id that belongs to that submission; nothing when there is none. A failing
  /// read throws.
  std::optional<SubmissionFile> FindSubmissionFile(std::string_view submissionID,
                                                   std::string_view fileID);
  /// `FindSubmissionFile`, with `ErrNotFound` for nothing.
  SubmissionFile GetSubmissionFile(std::string_view submissionID, std::string_view fileID);
  /// Deletes the listed submissions of the form in one transaction, writing a
  /// deletion log row for each; ids of other forms, unknown ids and repeats
  /// are skipped. Returns the ids deleted; their files and workflow data are
  /// the caller's to remove.
  std::vector<std::string> DeleteSubmissions(std::int64_t formID,
                                             const std::vector<std::string>& ids,
                                             std::string_view reason, std::string_view by);
  /// The submissions past their form's retention period at `now` (Unix
  /// seconds), by form; answers attached to votes and bookings never.
  std::map<std::int64_t, std::vector<std::string>> ExpiredSubmissions(std::int64_t now);
  /// Every submission id of the form, in no particular order.
  std::vector<std::string> SubmissionIDs(std::int64_t formID);
  /// The latest `limit` rows of the form's deletion log, latest first;
  /// `Total` counts all of them.
  DeletionList ListDeletions(std::int64_t formID, std::int64_t limit);
  /// The definition text of every published version of the form, by number.
  std::map<int, std::string> FormVersionsMap(std::int64_t formID);

  // ---- Statistics (stats.cpp) ----

  /// The current day "YYYY-MM-DD" of `Clock` in the process's local time
  /// zone.
  std::string today();
  /// The first and the last day of the `n` days that end today.
  std::pair<std::string, std::string> StatRange(int n);
  /// Adds 1 to the form's counter of today for the event, target and
  /// dimensions (cleaned by `CleanDims` before). An event outside the seven
  /// or a target over 64 bytes is dropped; a site, or a pair of source and
  /// campaign, beyond 50 others of the form today is counted as "~other".
  /// The count is written in the background (`StatWrites`); a failure of
  /// that write is logged. Throws only once the store is closing.
  void CountStat(std::int64_t formID, std::string_view event, std::string_view target,
                 const StatDims& dims);
  /// Sums by form, day and event of "view", "start", "partial" and
  /// "complete" under the filter, in no particular order.
  std::vector<StatRow> StatDays(const StatFilter& f);
  /// Sums by target and event of "step", "done" and "field" under the
  /// filter, in no particular order.
  std::vector<StatRow> StatTargets(const StatFilter& f);
  /// Sums by the value of a dimension ("version" as text, "device", "site",
  /// "source", "campaign") and event of "view", "start" and "complete" under
  /// the filter; empty for any other dimension name.
  std::vector<StatRow> StatBreakdown(std::string_view dimension, const StatFilter& f);
  /// Every counter of the form (0: of every form) from the day `from` to the
  /// day `to`, both included, handed to `f` one at a time as it is read, in
  /// no particular order: one pass over the range, which the statistics
  /// dashboard sums in memory. `f` must not use the store.
  void EachStatCount(std::int64_t formID, const std::string& from, const std::string& to,
                     const std::function<void(const StatCell&)>& f);
  /// The totals of each of the `n` days that end today (1 to 366), oldest
  /// first, days without counters as zeros.
  std::vector<DayStats> FormStats(std::int64_t formID, int n);
  /// The id and latest version of the form with that key, or nothing.
  std::optional<StatForm> StatFormByKey(std::string_view key);

  // ---- Inbox read marks (inbox.cpp) ----

  /// One page of the submissions that match (all of them, or with
  /// `unreadOnly` those new for the reader), newest first, each with whether
  /// it is new for the reader; `Total` counts every match. Files are not
  /// loaded.
  InboxList ListInbox(const SubmissionQuery& q, const Reader& reader, bool unreadOnly);
  /// The number of submissions new for the reader, by form; forms without
  /// any are absent.
  std::map<std::int64_t, std::int64_t> UnreadCounts(const Reader& reader);
  /// Marks submissions read for the reader: with `all`, every one that is new
  /// for it (only those of `formID` when above 0) in one statement; otherwise
  /// each listed id that exists, whatever its status and age, one statement
  /// each. Existing marks stay. The first failure ends the loop; the marks
  /// written before it stay.
  void MarkRead(const Reader& reader, const std::vector<std::string>& ids, bool all,
                std::int64_t formID);
  /// Removes the reader's marks of the listed ids, one statement each. A
  /// submission that was never new for the reader does not become new.
  void MarkUnread(const Reader& reader, const std::vector<std::string>& ids);

  // ---- Workflows, their jobs, runs, values and abandoned marks (flows.cpp) ----

  /// Every workflow with its graph and both counts, by name (ASCII case
  /// ignored), then id.
  std::vector<Flow> ListFlows();
  /// One workflow with its graph and both counts; nothing when there is none. A failing read
  /// throws.
  std::optional<Flow> FindFlow(std::int64_t id);
  /// `FindFlow`, with `ErrNotFound` for nothing.
  Flow GetFlow(std::int64_t id);
  /// The switched-on workflows with their graphs in the order of
  /// `ListFlows`, without the counts (zero).
  std::vector<Flow> enabledFlows();
  /// Rises after every committed create, update and delete of a workflow:
  /// what was read of the workflows while it stayed the same is still
  /// current. Read it before reading the workflows.
  std::uint64_t flowsGeneration() const { return flowsGeneration_.load(std::memory_order_acquire); }
  /// Inserts the workflow; sets its id, `CreatedAt` (seconds) and
  /// `UpdatedAt` (milliseconds) from one reading of the clock.
  void CreateFlow(Flow& f);
  /// Writes name, description, switch, graph and author under the change
  /// stamp rule: `ErrNotFound`, `ConflictError` for a stale non-zero `base`.
  /// Sets the new `UpdatedAt`.
  void UpdateFlow(Flow& f, std::int64_t base);
  /// Deletes the workflow with its jobs, runs, values and marks in one
  /// transaction; `ErrNotFound`.
  void DeleteFlow(std::int64_t id);

  /// Inserts the job, or makes the stored one of that id alive again with
  /// the new node, message, attempt, due time and last error (workflow and
  /// creation time stay). Records the submission its start message carries.
  void SaveJob(const FlowJob& job);
  /// The living jobs due at `atMS`, earliest first, at most `limit`.
  std::vector<FlowJob> DueJobs(std::int64_t atMS, int limit);
  /// Deletes the job; a missing one is no error.
  void DeleteJob(std::string_view id);
  /// Marks the job dead now with its attempt, last error, message and node;
  /// a missing one is no error.
  void KillJob(const FlowJob& job);
  /// One job; nothing when there is none. A failing read throws.
  std::optional<FlowJob> FindJob(std::string_view id);
  /// `FindJob`, with `ErrNotFound` for nothing.
  FlowJob GetJob(std::string_view id);
  /// The jobs of a workflow, dead ones first, then by due time.
  std::vector<FlowJob> FlowJobs(std::int64_t flowID);

  /// Appends the run (an empty log becomes "[]"), sets its id, and keeps only
  /// the newest 500 runs of its workflow.
  void AddRun(FlowRun& run);
  /// The newest runs of a workflow without their logs, at most `limit`.
  std::vector<FlowRun> ListRuns(std::int64_t flowID, int limit);
  /// One run with its logs; nothing when there is none. A failing read throws.
  std::optional<FlowRun> FindRun(std::int64_t id);
  /// `FindRun`, with `ErrNotFound` for nothing.
  FlowRun GetRun(std::int64_t id);

  /// The value stored under the key for the workflow, or nothing.
  std::optional<std::string> FlowKVGet(std::int64_t flowID, std::string_view key);
  /// Stores the value, replacing an earlier one.
  void FlowKVSet(std::int64_t flowID, std::string_view key, std::string_view value);
  /// Removes the key; a missing one is no error.
  void FlowKVDelete(std::int64_t flowID, std::string_view key);
  /// The workflow's keys in ascending byte order.
  std::vector<std::string> FlowKVKeys(std::int64_t flowID);

  /// Deletes the runs, the queued and dead jobs and the abandoned marks of
  /// these submissions (empty ids are skipped); stops at the first failure.
  void DeleteFlowDataFor(const std::vector<std::string>& ids);
  /// Deletes the runs started and the dead jobs that died before `boundMS`;
  /// living jobs stay however old. Returns how many rows went.
  std::int64_t PurgeFlowData(std::int64_t boundMS);

  /// The partial submissions one "abandoned" start node has to report:
  /// unchanged for at least `minutes` but not for a day longer, of the form
  /// (0: any), not yet marked for this workflow and node; longest idle
  /// first, at most `limit`.
  std::vector<Submission> AbandonedCandidates(std::int64_t flowID, std::string_view node,
                                              std::int64_t formID, int minutes, int limit);
  /// Marks the submission as reported by this workflow's start node; a mark
  /// that exists stays.
  void MarkAbandoned(std::int64_t flowID, std::string_view node, std::string_view submissionID);

  // ---- Custom workflow node definitions (flownodes.cpp) ----

  /// Every definition, by name (ASCII case ignored), then id.
  std::vector<FlowNode> ListFlowNodes();
  /// One definition; nothing when there is none. A failing read throws.
  std::optional<FlowNode> FindFlowNode(std::int64_t id);
  /// `FindFlowNode`, with `ErrNotFound` for nothing.
  FlowNode GetFlowNode(std::int64_t id);
  /// The definition of a key; nothing when there is none. A failing read throws.
  std::optional<FlowNode> FindFlowNodeByKey(std::string_view key);
  /// `FindFlowNodeByKey`, with `ErrNotFound` for nothing.
  FlowNode GetFlowNodeByKey(std::string_view key);
  /// Inserts the definition; sets its id, `CreatedAt` (seconds) and
  /// `UpdatedAt` (milliseconds). A key in use throws `KeyTakenError`.
  void CreateFlowNode(FlowNode& n);
  /// Changes everything but the key under the change stamp rule:
  /// `ErrNotFound`, `ConflictError` for a stale non-zero `base`. Sets the new
  /// stamp.
  void UpdateFlowNode(FlowNode& n, std::int64_t base);
  /// Deletes the definition; `ErrNotFound`.
  void DeleteFlowNode(std::int64_t id);

  // ---- Backup (backup.cpp; the lists in backup.hpp) ----

  /// What `DumpTable` hands over for each row: the table's column names and
  /// the row's values in the same order.
  using DumpRowFunc = std::function<void(const std::vector<std::string>& columns, const Row& row)>;
  /// The highest version in `schema_version`; 0 when there is none or it
  /// cannot be read.
  std::int64_t SchemaVersion();
  /// Hands every row of a table of `BackupTables` or `SubmissionTables` to
  /// `f` in the order of a plain scan, read through a snapshot of its own, so
  /// that no more than one row is held. Any other name throws.
  void DumpTable(std::string_view table, const DumpRowFunc& f);
  /// Replaces the content with the archived rows in one transaction: keyed
  /// rows that the archive lacks are deleted (with what hangs on them), the
  /// other tables of the list emptied, children first, and every archived row
  /// written, parents first, keyed rows upserted by id. Only members that are
  /// columns now are written. The archived settings replace theirs. On any
  /// failure nothing changes; an insert failure names its table.
  void RestoreBackup(const RestoreSet& set, bool submissions,
                     const std::map<std::string, std::string>& settings);

  // ---- Custom field types (fieldtypes.cpp) ----

  /// Every field type, by name (case ignored), then id.
  std::vector<FieldType> ListFieldTypes();
  /// One field type; `ErrNotFound`.
  FieldType GetFieldType(std::int64_t id);
  /// The field type of a key; `ErrNotFound`.
  FieldType GetFieldTypeByKey(std::string_view key);
  /// Whether a field type other than `id` (0: any) holds the tag.
  bool tagTaken(std::string_view tag, std::int64_t id);
  /// Inserts the field type; sets its id, `CreatedAt` (seconds) and
  /// `UpdatedAt` (milliseconds); empty or null parameters become "[]". A key
  /// in use throws `KeyTakenError`, a tag in use `TagTakenError`, both
  /// checked in the insert's transaction.
  void CreateFieldType(FieldType& t);
  /// Changes everything but key and creation time. A tag another field type
  /// holds throws `TagTakenError` (checked first); then, under the change
  /// stamp rule, `ErrNotFound` or `ConflictError` for a stale non-zero
  /// `base`. Sets the new stamp.
  void UpdateFieldType(FieldType& t, std::int64_t base);
  /// Deletes the field type; `ErrNotFound`.
  void DeleteFieldType(std::int64_t id);
  /// The name, draft and latest published definition of every form, in the
  /// order of `ListForms`: what the usage of field types reads.
  std::vector<FormTexts> FormDefinitions();

  // ---- File library (files.cpp) ----

  /// Every file of the library, newest first.
  std::vector<Image> ListImages();
  /// One file; nothing for an unknown id.
  std::optional<Image> FindImage(std::int64_t id);
  /// `FindImage`, with `ErrNotFound` for nothing.
  Image GetImage(std::int64_t id);
  /// Inserts the file's row inside the caller's transaction; sets its id
  /// and `CreatedAt` (the clock's seconds).
  void CreateImage(Tx& tx, Image& i);
  /// Writes name, folder and lock only; `ErrNotFound`.
  void UpdateImage(const Image& i);
  /// Deletes the row unless it is locked: false for a locked file (nothing
  /// deleted), `ErrNotFound` for an unknown id.
  bool DeleteImage(std::int64_t id);
  /// Every folder, by name (case ignored), then id.
  std::vector<ImageFolder> ListImageFolders();
  /// One folder; nothing for an unknown id.
  std::optional<ImageFolder> FindImageFolder(std::int64_t id);
  /// `FindImageFolder`, with `ErrNotFound` for nothing.
  ImageFolder GetImageFolder(std::int64_t id);
  /// Inserts the folder; sets its id.
  void CreateImageFolder(ImageFolder& f);
  /// Writes parent and name; `ErrNotFound`.
  void UpdateImageFolder(const ImageFolder& f);
  /// Moves the folder's files and subfolders to its parent and deletes it,
  /// in one transaction; `ErrNotFound`.
  void DeleteImageFolder(std::int64_t id);

  // ---- Themes (themes.cpp) ----

  /// Every theme, by name (case ignored), then id.
  std::vector<Theme> ListThemes();
  /// `ListThemes` inside the caller's transaction.
  std::vector<Theme> ListThemes(Tx& tx);
  /// One theme; `ErrNotFound`.
  Theme GetTheme(std::int64_t id);
  /// Inserts the theme; sets its id, `CreatedAt` (seconds) and `UpdatedAt`
  /// (milliseconds). Empty settings are stored as "{}".
  void CreateTheme(Theme& t);
  /// Writes name, settings and CSS under the change stamp rule:
  /// `ErrNotFound`, `ConflictError` for a stale non-zero `base`. Sets the new
  /// stamp.
  void UpdateTheme(Theme& t, std::int64_t base);
  /// Deletes the theme; `ErrNotFound`.
  void DeleteTheme(std::int64_t id);

  // ---- Fonts (fonts.cpp) ----

  /// Every font, by family (case ignored), weight, style, then id.
  std::vector<Font> ListFonts();
  /// `ListFonts` inside the caller's transaction.
  std::vector<Font> ListFonts(Tx& tx);
  /// One font; nothing for an unknown id.
  std::optional<Font> FindFont(std::int64_t id);
  /// `FindFont`, with `ErrNotFound` for nothing.
  Font GetFont(std::int64_t id);
  /// Inserts the font; sets its id and `CreatedAt` (the clock's seconds).
  void CreateFont(Font& f);
  /// `CreateFont` inside the caller's transaction.
  void CreateFont(Tx& tx, Font& f);
  /// Writes family, weight and style only; `ErrNotFound`.
  void UpdateFont(const Font& f);
  /// `UpdateFont` inside the caller's transaction.
  void UpdateFont(Tx& tx, const Font& f);
  /// Deletes the row; `ErrNotFound`.
  void DeleteFont(std::int64_t id);
  /// `DeleteFont` inside the caller's transaction.
  void DeleteFont(Tx& tx, std::int64_t id);

  // ---- Single sign-on: e-mail addresses, linked logins, SSO sessions (sso.cpp) ----

  /// Sets (or, with "", clears) the account's address after `NormEmail`;
  /// `ErrEmailTaken` when another account has it, `ErrNotFound`.
  void SetUserEmail(std::int64_t userID, std::string_view email);
  /// Switches SSO-only on (only for an account with a linked login while
  /// another account keeps password sign-in) or off. Refusals:
  /// `ErrSSOOnlyNoLogin`, `ErrLastPasswordAccount`, `ErrNotFound`.
  void SetSSOOnly(std::int64_t userID, bool on);
  /// The account holding a login, with the link; `ErrNotFound`.
  std::pair<User, UserIdentity> UserByIdentity(std::string_view provider, std::string_view issuer,
                                               std::string_view subject);
  /// The account with that address (letter case ignored); `ErrNotFound`,
  /// also for an empty or invalid address.
  User UserByEmail(std::string_view email);
  /// Links a login to an account in one transaction: first drops the
  /// provider's links under other issuers, refuses a login another account
  /// holds (`ErrIdentityTaken`, nothing changed) and replaces the account's
  /// earlier login of the provider.
  UserIdentity LinkIdentity(std::int64_t userID, std::string_view provider, std::string_view issuer,
                            std::string_view subject, std::string_view email);
  /// Removes every link of a provider; returns how many.
  std::int64_t DeleteIdentitiesOf(std::string_view provider);
  /// Gives links without an issuer the mapped issuer of their provider and
  /// removes links of unmapped providers or other issuers, in one
  /// transaction; returns how many were removed.
  std::int64_t ReconcileIdentities(const std::map<std::string, std::string>& issuers);
  /// Records a sign-in through a link; a failure is only logged.
  void TouchIdentity(std::int64_t linkID, std::string_view email);
  /// Removes one link of the account and the sessions made with it. An
  /// SSO-only account keeps its last link (`ErrSSOOnlyNoLogin`).
  UserIdentity UnlinkIdentity(std::int64_t userID, std::int64_t linkID);
  /// Creates an SSO-only account named after the address (with "-2" …
  /// "-99" when the name is taken) and a password nobody knows.
  /// `ErrEmailInvalid`, `ErrEmailTaken`, `ErrUsernameTaken`.
  User CreateSSOUser(std::string_view email);
  /// Creates a session with the SSO columns `Provider`, `Subject`, `SID`,
  /// `Refresh` and `IDToken` of `s`, checked now, living `lifetime` seconds;
  /// returns its token.
  std::string CreateSSOSession(std::int64_t userID, const SSOSession& s, std::int64_t lifetime);
  /// Unexpired sessions with a provider and a refresh token last checked
  /// before `before`, oldest check first, at most `limit` (without the ID
  /// token).
  std::vector<SSOSession> DueSSOSessions(std::int64_t before, int limit);
  /// Records successful checks of sessions, all in one transaction.
  void MarkSSOChecked(const std::vector<SSOCheck>& checks, std::int64_t at);
  /// Deletes the session of that hash.
  void DeleteSessionHash(std::string_view tokenHash);
  /// Deletes the provider's sessions, narrowed to a provider session id
  /// and/or subject when given; returns the accounts they belonged to, each
  /// once.
  std::vector<std::int64_t> EndSSOSessions(std::string_view provider, std::string_view subject,
                                           std::string_view sid);
  /// Deletes the account's password sessions.
  void DeletePasswordSessions(std::int64_t userID);
  // ---- Date findings, votes, deletion log and scheduling statistics (polls.cpp) ----

  /// Every date finding, newest first (creation time, then id, descending),
  /// each with its number of votes.
  std::vector<Poll> ListPolls();
  /// One date finding with its number of votes; nothing when there is none.
  std::optional<Poll> FindPoll(std::int64_t id);
  /// `FindPoll`, with `ErrNotFound` for nothing.
  Poll GetPoll(std::int64_t id);
  /// The date finding of a link token; `ErrNotFound`.
  Poll GetPollByToken(std::string_view token);
  /// Inserts the date finding: sets `ID`, `CreatedAt` (seconds) and
  /// `UpdatedAt` (milliseconds), a new `Token` and the status "open" where
  /// empty.
  void CreatePoll(Poll& p);
  /// Saves name, description, location, zone, language, dates, settings and
  /// author under the change stamp rule: `ErrNotFound`, `ConflictError` for
  /// a stale non-zero `base`. Sets the new `UpdatedAt`. Status, token,
  /// password and fixed date stay.
  void UpdatePoll(Poll& p, std::int64_t base);
  /// Sets status, fixed date and status time, and moves the change stamp;
  /// `ErrNotFound`. Without `finalSlot` the stored fixed date stays as it is
  /// at the write, so that closing never brings back a date fixed before a
  /// newer fixing.
  void SetPollStatus(std::int64_t id, std::string_view status,
                     std::optional<std::string_view> finalSlot);
  /// Replaces the link token; the change stamp stays. `ErrNotFound`.
  void SetPollToken(std::int64_t id, std::string_view token);
  /// Sets the password hash ("" removes the password); the change stamp
  /// stays. `ErrNotFound`.
  void SetPollPassword(std::int64_t id, std::string_view hash);
  /// Deletes the date finding with its votes; `ErrNotFound`.
  void DeletePoll(std::int64_t id);

  /// The votes of a date finding, oldest first (then by id).
  std::vector<PollVote> ListPollVotes(std::int64_t pollID);
  /// Inserts the vote: a new "v_" id where empty, both times now.
  void CreatePollVote(PollVote& v);
  /// One vote of any date finding; `ErrNotFound`.
  PollVote GetPollVote(std::string_view id);
  /// Saves name, e-mail, comment, answers and submission of the vote of that
  /// id and date finding, and the update time; `ErrNotFound`.
  void UpdatePollVote(PollVote& v);
  /// Deletes the vote of that id when it belongs to the date finding and
  /// gives its submission id ("" for none), read in the same statement;
  /// `ErrNotFound`.
  std::string DeletePollVote(std::int64_t pollID, std::string_view voteID);
  /// The number of votes of a date finding and, per date id, how many
  /// answered "yes" and "maybe" (no row for a count of 0), read together;
  /// with `votes`, also every vote's id, name and answers, oldest first (then
  /// by id), in the same read, so that they agree with the numbers.
  PollResults PollSums(std::int64_t pollID, std::vector<PollVoteSeen>* votes = nullptr);
  /// Vote id → submission id of the votes that have attached-form answers.
  std::map<std::string, std::string> PollSubmissions(std::int64_t pollID);

  /// Logs the deletion of the date finding as read (id, name, creation time,
  /// votes) at now, with the reason and who deleted it.
  void LogPollDeletion(const Poll& p, std::string_view reason, std::string_view by);
  /// Removes the log rows deleted more than 365 days ago; their number.
  std::int64_t PurgePollLog();
  /// The newest `limit` log rows, newest first.
  std::vector<PollDeletion> ListPollDeletions(int limit);

  /// Adds `n` to today's scheduling counter of the object ("poll" or
  /// "booking"), event, target and dimensions (cleaned already). An event
  /// that the kind does not know, a target over 80 bytes or `n` below 1
  /// counts nothing. A site, or a pair of source and campaign, beyond 50
  /// others of the object today counts as "~other" (the pair's campaign
  /// then empty). The count is gathered in memory and written with the
  /// statistics of forms (`StatWrites`); the readers of scheduling counters
  /// wait for the counts made before them. Throws once the store is closed.
  void CountSched(std::string_view kind, std::int64_t refID, std::string_view event,
                  std::string_view target, const StatDims& dims, std::int64_t n);
  /// `value` when a counter of the object and day meets `condition` (with
  /// `args`), or when fewer than 50 distinct values of `expression` are
  /// counted that day, the gathered counts not yet written included (their
  /// values at `slot`: 0 sites, 1 source and campaign pairs); else "~other".
  /// A failed read keeps the value. The two SQL pieces are fixed texts of
  /// `CountSched`.
  std::string capSched(std::string_view kind, std::int64_t refID, const std::string& day,
                       std::string_view condition, const std::vector<Value>& args,
                       std::string_view expression, std::size_t slot, const std::string& value);
  /// Deletes every scheduling counter of the object.
  void DeleteSchedStats(std::string_view kind, std::int64_t refID);
  /// The counts under the filter grouped by object, day, event and target
  /// (`RefID`, `Day`, `Event`, `Target`, `N`).
  std::vector<SchedRow> SchedRows(const SchedFilter& f);
  /// The counts under the filter grouped by the value of one dimension
  /// ("device", "site", "source" or "campaign"), event and target (`Key`,
  /// `Event`, `Target`, `N`); another name gives no rows and reaches no SQL.
  std::vector<SchedRow> SchedBreakdown(const SchedFilter& f, std::string_view dimension);
  /// Runs a grouped query and scans each row into a new `SchedRow`.
  std::vector<SchedRow> schedQuery(std::string_view sql, const std::vector<Value>& args,
                                   void (*scan)(const Row&, SchedRow&));

  // ---- Booking pages, bookings and their deletion log (bookings.cpp) ----
  // A page's options and settings are kept as the JSON texts the server
  // wrote; "upcoming" means booked and ending after now.

  /// Every booking page, newest first (creation time, then id, descending),
  /// each with its number of upcoming bookings.
  std::vector<BookingPage> ListBookingPages();
  /// One booking page; nothing when there is none.
  std::optional<BookingPage> FindBookingPage(std::int64_t id);
  /// `FindBookingPage`, with `ErrNotFound` for nothing.
  BookingPage GetBookingPage(std::int64_t id);
  /// `GetBookingPage` without counting the upcoming bookings (`Bookings`
  /// stays 0), for the roads that never show the count.
  BookingPage ReadBookingPage(std::int64_t id);
  /// The booking page of a public key (exact), without the count of
  /// upcoming bookings: a visitor's page never shows it; `ErrNotFound`.
  BookingPage GetBookingPageByKey(std::string_view key);
  /// The booking page of a calendar feed token, without the count of
  /// upcoming bookings; `ErrNotFound`, also for an empty token (without a
  /// query).
  BookingPage GetBookingPageByFeed(std::string_view token);
  /// Whether a page other than `pageID` has the key (0 checks every page).
  bool BookingKeyTaken(std::string_view key, std::int64_t pageID);
  /// Inserts the page with its creation time and change stamp set now and
  /// fills in its id; a taken key throws the database's uniqueness error.
  void CreateBookingPage(BookingPage& p);
  /// Replaces the editable columns under the change stamp rule (a stale
  /// non-zero `base` throws `ConflictError`; nothing is written then) and
  /// sets the record's new stamp. `ErrNotFound` for an unknown page.
  void UpdateBookingPage(BookingPage& p, std::int64_t base);
  /// Sets the calendar feed token ("" switches the feed off); `ErrNotFound`.
  void SetBookingFeed(std::int64_t id, std::string_view token);
  /// Deletes the page with its bookings (no log rows); `ErrNotFound`.
  void DeleteBookingPage(std::int64_t id);
  /// Every booking of the page, of any status, by start, then time of
  /// booking, then id.
  std::vector<Booking> ListBookings(std::int64_t pageID);
  /// The page's booked bookings that end after `t`, by start.
  std::vector<Booking> ActiveBookings(std::int64_t pageID, std::int64_t t);
  /// The page's booked bookings that end after `t`, summed per option, date
  /// and times (read from their kept sums), in no given order.
  std::vector<BookedDate> BookedDates(std::int64_t pageID, std::int64_t t);
  /// The ids and e-mail addresses of the page's booked bookings of one option
  /// and date that end after `t` and whose address may be `email` with case
  /// folded: those equal to it in ASCII case and those holding a byte beyond
  /// ASCII, or every one when `email` holds such a byte. The caller folds.
  std::vector<std::pair<std::string, std::string>> DateBookers(std::int64_t pageID,
                                                               std::string_view typeID,
                                                               std::string_view slotID,
                                                               std::int64_t t,
                                                               std::string_view email);
  /// `ReadBookingPage`, `BookedDates`, `DateBookers` and `FindBooking` inside
  /// the caller's transaction, so that a decision made there counts the
  /// bookings written before it in the same transaction.
  BookingPage ReadBookingPage(Tx& tx, std::int64_t id);
  std::vector<BookedDate> BookedDates(Tx& tx, std::int64_t pageID, std::int64_t t);
  std::vector<std::pair<std::string, std::string>> DateBookers(Tx& tx, std::int64_t pageID,
                                                               std::string_view typeID,
                                                               std::string_view slotID,
                                                               std::int64_t t,
                                                               std::string_view email);
  std::optional<Booking> FindBooking(Tx& tx, std::string_view id);
  /// At most `limit` booked dates of the page, one per option and date id,
  /// ordered by day, start, option id and date id, that come after `after`
  /// in that order: a calendar reads them a batch at a time, each batch on
  /// a read of its own.
  std::vector<BookedSlot> BookedSlotsAfter(std::int64_t pageID, const BookedSlot& after, int limit);
  /// One booking; nothing when there is none.
  std::optional<Booking> FindBooking(std::string_view id);
  /// `FindBooking`, with `ErrNotFound` for nothing.
  Booking GetBooking(std::string_view id);
  /// Inserts a booking: an id drawn when empty, "booked" when no status,
  /// at least one place, both times now.
  void CreateBooking(Booking& b);
  /// Writes the booking's new date and raises its sequence, if it is still
  /// booked; `ErrNotFound` otherwise.
  void MoveBooking(Booking& b);
  /// Cancels the booking if it is still booked; `ErrNotFound` otherwise
  /// (also for a second cancel, which leaves the row as it was).
  void CancelBooking(Booking& b, std::string_view reason, std::string_view by);
  /// Deletes the booking if it belongs to the page; `ErrNotFound` otherwise.
  void DeleteBooking(std::int64_t pageID, std::string_view bookingID);
  /// Logs the deletion of a booking of the page, without personal data.
  void LogBookingDeletion(std::int64_t pageID, std::string_view pageName, const Booking& b,
                          std::string_view reason, std::string_view by);
  /// The newest `limit` entries of the deletion log, newest first.
  std::vector<BookingDeletion> ListBookingDeletions(int limit);
  /// Removes the log entries of deletions more than 365 days ago.
  void PurgeBookingLog();

  // ---- Remote instances and the admin switch's token count (remotes.cpp) ----

  /// The number of API tokens of exactly this scope; 0 when the count
  /// cannot be read.
  std::int64_t CountTokens(std::string_view scope);
  /// Every remote instance, by name (ASCII case ignored), then id.
  std::vector<Remote> ListRemotes();
  /// One remote instance, or nothing.
  std::optional<Remote> FindRemote(std::int64_t id);
  /// `FindRemote`, with `ErrNotFound` for nothing.
  Remote GetRemote(std::int64_t id);
  /// Inserts the remote instance; sets its id and `CreatedAt`.
  /// `ErrRemoteNameTaken` for a name in use.
  void CreateRemote(Remote& r);
  /// Sets name, address and token of the row with its id (no such row
  /// changes nothing). `ErrRemoteNameTaken` for a name in use.
  void UpdateRemote(const Remote& r);
  /// Deletes the remote instance; `ErrNotFound`.
  void DeleteRemote(std::int64_t id);

  /// The wall clock of everything stored or compared with stored times. Set
  /// before the store is shared; not changed afterwards.
  ClockFunc Clock;

 private:
  friend class Queries<Store>;
  friend class Tx;
  friend class Snapshot;

  Store() = default;

  // Runs `f` with the prepared statement of `sql` on a connection held for
  // this one call: a read connection for a statement that changes nothing,
  // else the write connection.
  template <class F>
  auto withStatement(Use use, std::string_view sql, F&& f) {
    checkNotInTx();
    if (use == Use::Read) {
      auto lease = readers_->acquire();
      sqlite3_stmt* st = lease->statement(sql);
      if (readsOnly(st)) return f(*lease, st);
    }
    std::unique_lock lock = lockForWrite();
    Connection& c = writer();
    const std::uint64_t before = sync_.commits();
    using R = decltype(f(c, c.statement(sql)));
    if constexpr (std::is_void_v<R>) {
      f(c, c.statement(sql));
      durableAfter(before, lock);
    } else {
      R r = f(c, c.statement(sql));
      durableAfter(before, lock);
      return r;
    }
  }
  // The booking reads on the store's connections or in a transaction (`Q`
  // is `Store` or `Tx`); bookings.cpp.
  template <class Q>
  BookingPage readBookingPage(Q& q, std::int64_t id);
  template <class Q>
  std::vector<BookedDate> bookedDates(Q& q, std::int64_t pageID, std::int64_t t);
  template <class Q>
  std::vector<std::pair<std::string, std::string>> dateBookers(Q& q, std::int64_t pageID,
                                                               std::string_view typeID,
                                                               std::string_view slotID,
                                                               std::int64_t t,
                                                               std::string_view email);
  template <class Q>
  std::optional<Booking> findBooking(Q& q, std::string_view id);

  // Releases the write connection and, when the statement run under `lock`
  // committed, waits until its change is on the disk.
  void durableAfter(std::uint64_t before, std::unique_lock<std::mutex>& lock);
  void checkNotInTx() const;
  // Takes the write connection's lock for a change, once no `WriterHold` of
  // another thread stands in the way (see there).
  std::unique_lock<std::mutex> lockForWrite();
  // Lets the calling thread's changes pass every `WriterHold`.
  static void passWriterHolds();
  Connection& writer();

  // The bound of `Flow::Failed24h`: 24 hours before now, in milliseconds.
  std::int64_t dayAgoMS() const;

  // The API token uses (auth.cpp): remembered, and written by a background
  // thread started with the first use.
  void recordTokenUse(const std::string& hash, APIToken& t);
  void writeTokenUses();
  void stopTokenUses();

  // The statistics counts (stats.cpp): the cap of a dimension, the writer of
  // the gathered counts, the wait of readers for the counts made before they
  // asked, and the last write at closing.
  std::string capValue(std::int64_t formID, const std::string& day, const StatCap& dim,
                       const std::vector<Value>& values, const std::string& value);
  // Adds a count to the gathering that waits for the writer, starting the
  // writer when it is not running.
  void gatherCount(const std::function<void(StatGathering&)>& add);
  void writeStats();
  void settleStats();
  void stopStats();

  // Whether the database has the structures of `addDerived`; set before the
  // store is shared.
  bool derived_ = false;
  // Whether it has the kept sums of date findings (`pollSumsScript`).
  bool pollSums_ = false;
  // Whether it has the kept places of booked dates (`bookingSumsScript`).
  bool bookingSums_ = false;
  // Whether it has the change stamps of their votes (`pollChangesScript`).
  bool pollChanges_ = false;
  // Moved by every committed write of settings (`settingsVersion`).
  std::atomic<std::uint64_t> settingsVersion_{0};
  // Whether it has the change stamps of the pages' bookings
  // (`bookingChangesScript`).
  bool bookingChanges_ = false;
  std::mutex mu_;
  // Declared before the write connection, whose commit hook points to it.
  GroupSync sync_;
  std::unique_ptr<Connection> writer_;
  // The read connections, opened as reads need them.
  std::unique_ptr<ReaderPool> readers_;
  // The thread whose transaction holds the write connection, if any.
  std::atomic<std::thread::id> txOwner_{};
  // The thread of the standing `WriterHold`, if any; changed under `mu_`,
  // whose waiters `holdEnded_` wakes.
  std::thread::id holder_{};
  std::condition_variable holdEnded_;
  TokenUses tokenUses_;
  StatWrites statWrites_;
  // See `flowsGeneration`; raised only after the change is committed, so a
  // reader that saw the old number re-reads.
  std::atomic<std::uint64_t> flowsGeneration_{0};
};

/// A transaction: constructing one takes the write connection and begins it;
/// it keeps the connection (no other thread's change or transaction runs
/// meanwhile; plain reads go on beside it and see none of its changes) until
/// it ends. `commit` is explicit; the destructor rolls back whatever was not
/// committed and never throws. Every statement of the transaction goes
/// through it: a change on the `Store` from the same thread would wait for
/// the connection forever and a read would miss the transaction's changes, so
/// both throw instead.
class Tx : public Queries<Tx> {
 public:
  explicit Tx(Store& store);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  /// Commits. On failure the transaction stays open and is rolled back by the
  /// destructor.
  void commit();

  /// Commits like `commit` without waiting for the disk: gives the number to
  /// pass to `Store::awaitDurable` (0 when nothing was written). For callers
  /// that hold a lock of their own across the transaction: they release it
  /// before waiting, so that the commits queued behind it share the sync.
  std::uint64_t commitUnsynced();

  /// Runs a script of several statements without parameters (schema scripts).
  void execScript(std::string_view sql);

 private:
  friend class Queries<Tx>;
  // The store's own reads run in a transaction through its statements.
  friend class Store;

  // Every statement of the transaction, reads too, runs on its connection.
  template <class F>
  auto withStatement(Use, std::string_view sql, F&& f) {
    Connection& c = connection();
    return f(c, c.statement(sql));
  }
  Connection& connection();
  void release() noexcept;

  Store& store_;
  std::unique_lock<std::mutex> lock_;
  bool done_ = false;
};

inline Tx Store::begin() { return Tx(*this); }

/// Reads a job from a row of its ten columns (id to dead_at).
FlowJob scanJob(const Row& r);

/// `SaveJob` inside the caller's transaction.
void saveJob(Tx& tx, const FlowJob& job);

/// `CreatePollVote` inside the caller's transaction, with the times as the
/// caller set them: a vote and the jobs it starts are stored together.
void createPollVote(Tx& tx, PollVote& v);

/// `UpdatePollVote` inside the caller's transaction, with the update time as
/// the caller set it; `ErrNotFound`.
void updatePollVote(Tx& tx, const PollVote& v);

/// `CreateBooking`, `MoveBooking` and `CancelBooking` inside the caller's
/// transaction, with `now` (`Store::now`) as the change time: a booking
/// change and the workflow jobs it starts are stored together.
void createBooking(Tx& tx, Booking& b, std::int64_t now);
void moveBooking(Tx& tx, Booking& b, std::int64_t now);
void cancelBooking(Tx& tx, Booking& b, std::string_view reason, std::string_view by,
                   std::int64_t now);

/// `MarkAbandoned` inside the caller's transaction.
void markAbandoned(Tx& tx, std::int64_t flowID, std::string_view node,
                   std::string_view submissionID);

}  // namespace velmora::store
