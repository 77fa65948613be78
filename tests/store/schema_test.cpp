// The schema: its final shape, older databases brought forward, failing
// scripts, and the constraints that other areas rely on.
#include <algorithm>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

using testing::TempDir;

// The expected final shape of every table. Columns: name|type|notnull|default|
// pk position ("-" for no default). Indexes: name|unique|origin|columns|WHERE
// of a partial index (columns carry ":COLLATION" when not BINARY, and "<expr>"
// for an expression). Foreign keys: column|table|column|ON DELETE.
struct TableShape {
  // In table order, which is compared as it stands, so a moved column fails too. For example
  // "last_login_at|INTEGER|1|0|0" is NOT NULL with default 0 and outside the key. Defaults are SQL
  // text, so an empty text default appears as two quotes.
  std::vector<std::string> columns;
  // Sorted on both sides before comparing, so the order here is free. The origin is "c" for CREATE
  // INDEX, "u" for a UNIQUE constraint and "pk" for a primary key. An INTEGER PRIMARY KEY is the
  // rowid itself and has no index to list.
  std::vector<std::string> indexes;
  // Compared in the order SQLite reports them, without sorting. A table that gets a second foreign
  // key has to list both in that order.
  std::vector<std::string> foreignKeys;
};

// Any change of the schema has to be repeated here, including tables and indexes that opening the
// store adds beside the numbered scripts. The map sorts by table name, which is also the order in
// which the test reads the names from the database.
const std::map<std::string, TableShape>& expectedSchema() {
  // Built once on the first call and shared by reference afterwards, so callers must copy what
  // they want to reorder.
  static const std::map<std::string, TableShape> schema = {
      {"schema_version", {{"version|INTEGER|1|-|0"}, {}, {}}},
      {"users",
       {{"id|INTEGER|0|-|1", "username|TEXT|1|-|0", "password_hash|TEXT|1|-|0",
         "created_at|INTEGER|1|-|0", "last_login_at|INTEGER|1|0|0", "email|TEXT|1|''|0",
         "sso_only|INTEGER|1|0|0"},
        {"sqlite_autoindex_users_1|1|u|username:NOCASE|", "users_email|1|c|<expr>|email <> ''"},
        {}}},
      {"sessions",
       {{"token_hash|TEXT|0|-|1", "user_id|INTEGER|1|-|0", "expires_at|INTEGER|1|-|0",
         "sso_provider|TEXT|1|''|0", "sso_subject|TEXT|1|''|0", "sso_sid|TEXT|1|''|0",
         "sso_refresh|TEXT|1|''|0", "sso_id_token|TEXT|1|''|0", "sso_checked_at|INTEGER|1|0|0"},
        {"sqlite_autoindex_sessions_1|1|pk|token_hash|", "sessions_user|0|c|user_id|",
         "sessions_sso|0|c|sso_provider,sso_subject|sso_provider <> ''",
         // Kept beside the schema: the purge of expired sessions.
         "sessions_expiry|0|c|expires_at|"},
        {"user_id|users|id|CASCADE"}}},
      {"api_tokens",
       {{"id|INTEGER|0|-|1", "name|TEXT|1|-|0", "token_hash|TEXT|1|-|0", "prefix|TEXT|1|-|0",
         "can_write|INTEGER|1|0|0", "created_at|INTEGER|1|-|0", "last_used_at|INTEGER|0|-|0",
         "scope|TEXT|1|''|0", "created_by|INTEGER|1|0|0"},
        {"sqlite_autoindex_api_tokens_1|1|u|token_hash|"},
        {}}},
      {"settings",
       {{"key|TEXT|0|-|1", "value|TEXT|1|-|0"}, {"sqlite_autoindex_settings_1|1|pk|key|"}, {}}},
      {"forms",
       {{"id|INTEGER|0|-|1", "key|TEXT|1|-|0", "name|TEXT|1|-|0", "draft|TEXT|1|-|0",
         "draft_updated_at|INTEGER|1|-|0", "draft_updated_by|TEXT|1|''|0", "version|INTEGER|1|0|0",
         "created_at|INTEGER|1|-|0", "retention_days|INTEGER|1|0|0",
         "partial_retention_days|INTEGER|1|30|0"},
        {"sqlite_autoindex_forms_1|1|u|key|"},
        {}}},
      {"form_versions",
       {{"form_id|INTEGER|1|-|1", "version|INTEGER|1|-|2", "definition|TEXT|1|-|0",
         "published_at|INTEGER|1|-|0", "published_by|TEXT|1|''|0"},
        {"sqlite_autoindex_form_versions_1|1|pk|form_id,version|"},
        {"form_id|forms|id|CASCADE"}}},
      {"submissions",
       {{"id|TEXT|0|-|1", "form_id|INTEGER|1|-|0", "version|INTEGER|1|-|0", "status|TEXT|1|-|0",
         "data|TEXT|1|-|0", "meta|TEXT|1|-|0", "created_at|INTEGER|1|-|0",
         "updated_at|INTEGER|1|-|0", "step|TEXT|1|''|0"},
        {"sqlite_autoindex_submissions_1|1|pk|id|", "submissions_form|0|c|form_id,created_at|"},
        {"form_id|forms|id|CASCADE"}}},
      {"submission_files",
       {{"id|TEXT|0|-|1", "submission_id|TEXT|1|-|0", "field_key|TEXT|1|-|0", "name|TEXT|1|-|0",
         "size|INTEGER|1|-|0", "type|TEXT|1|''|0"},
        {"sqlite_autoindex_submission_files_1|1|pk|id|", "submission_files_sub|0|c|submission_id|"},
        {"submission_id|submissions|id|CASCADE"}}},
      {"submission_log",
       {{"id|INTEGER|0|-|1", "form_id|INTEGER|1|-|0", "submission_id|TEXT|1|-|0",
         "submitted_at|INTEGER|1|-|0", "deleted_at|INTEGER|1|-|0", "reason|TEXT|1|-|0",
         "deleted_by|TEXT|1|''|0"},
        {"submission_log_form|0|c|form_id,deleted_at|"},
        {}}},
      {"submission_reads",
       {{"reader|TEXT|1|-|1", "submission_id|TEXT|1|-|2", "read_at|INTEGER|1|-|0"},
        {"sqlite_autoindex_submission_reads_1|1|pk|reader,submission_id|"},
        {"submission_id|submissions|id|CASCADE"}}},
      {"stat_counts",
       {{"form_id|INTEGER|1|-|1", "day|TEXT|1|-|2", "version|INTEGER|1|0|3", "device|TEXT|1|''|4",
         "site|TEXT|1|''|5", "source|TEXT|1|''|6", "campaign|TEXT|1|''|7", "event|TEXT|1|-|8",
         "target|TEXT|1|''|9", "n|INTEGER|1|0|0"},
        {"sqlite_autoindex_stat_counts_1|1|pk|"
         "form_id,day,version,device,site,source,campaign,event,target|",
         // Kept beside the schema: every column of the key and the count.
         "stat_counts_cover|0|c|form_id,day,version,device,site,source,campaign,event,target,n|"},
        {"form_id|forms|id|CASCADE"}}},
      // Kept beside the schema by triggers: the submissions of each form,
      // and the id-shaped texts that answers hold.
      {"submission_counts",
       {{"form_id|INTEGER|0|-|1", "n|INTEGER|1|-|0"}, {}, {"form_id|forms|id|CASCADE"}}},
      {"submission_id_refs",
       {{"ref|TEXT|1|-|1", "submission_id|TEXT|1|-|2"},
        {"sqlite_autoindex_submission_id_refs_1|1|pk|ref,submission_id|",
         "submission_id_refs_sub|0|c|submission_id|"},
        {}}},
      {"flows",
       {{"id|INTEGER|0|-|1", "name|TEXT|1|-|0", "description|TEXT|1|''|0", "enabled|INTEGER|1|1|0",
         "flow|TEXT|1|-|0", "created_at|INTEGER|1|-|0", "updated_at|INTEGER|1|-|0",
         "updated_by|TEXT|1|''|0"},
        {},
        {}}},
      {"flow_jobs",
       {{"id|TEXT|0|-|1", "flow_id|INTEGER|1|-|0", "node|TEXT|1|-|0", "msg|TEXT|1|-|0",
         "attempt|INTEGER|1|0|0", "next_at|INTEGER|1|-|0", "created_at|INTEGER|1|-|0",
         "last_error|TEXT|1|''|0", "dead|INTEGER|1|0|0", "dead_at|INTEGER|1|0|0",
         "submission_id|TEXT|1|''|0"},
        {"sqlite_autoindex_flow_jobs_1|1|pk|id|", "flow_jobs_due|0|c|dead,next_at|",
         "flow_jobs_flow|0|c|flow_id,dead|", "flow_jobs_submission|0|c|submission_id|"},
        {}}},
      {"flow_runs",
       {{"id|INTEGER|0|-|1", "flow_id|INTEGER|1|-|0", "job_id|TEXT|1|''|0", "trigger|TEXT|1|-|0",
         "submission_id|TEXT|1|''|0", "status|TEXT|1|-|0", "error|TEXT|1|''|0",
         "attempt|INTEGER|1|0|0", "logs|TEXT|1|'[]'|0", "started_at|INTEGER|1|-|0",
         "duration_ms|INTEGER|1|0|0"},
        {"flow_runs_flow|0|c|flow_id,id|", "flow_runs_status|0|c|flow_id,status,started_at|",
         "flow_runs_submission|0|c|submission_id|"},
        {}}},
      {"flow_kv",
       {{"flow_id|INTEGER|1|-|1", "key|TEXT|1|-|2", "value|TEXT|1|-|0"},
        {"sqlite_autoindex_flow_kv_1|1|pk|flow_id,key|"},
        {}}},
      {"flow_abandoned",
       {{"flow_id|INTEGER|1|-|1", "node|TEXT|1|-|2", "submission_id|TEXT|1|-|3"},
        {"sqlite_autoindex_flow_abandoned_1|1|pk|flow_id,node,submission_id|"},
        {}}},
      {"flow_nodes",
       {{"id|INTEGER|0|-|1", "key|TEXT|1|-|0", "name|TEXT|1|-|0", "description|TEXT|1|''|0",
         "color|TEXT|1|''|0", "outputs|TEXT|1|'[\"\"]'|0", "params|TEXT|1|'[]'|0",
         "code|TEXT|1|''|0", "created_at|INTEGER|1|-|0", "updated_at|INTEGER|1|-|0"},
        {"sqlite_autoindex_flow_nodes_1|1|u|key|"},
        {}}},
      {"themes",
       {{"id|INTEGER|0|-|1", "name|TEXT|1|-|0", "settings|TEXT|1|'{}'|0", "css|TEXT|1|''|0",
         "created_at|INTEGER|1|-|0", "updated_at|INTEGER|1|-|0"},
        {},
        {}}},
      {"fonts",
       {{"id|INTEGER|0|-|1", "family|TEXT|1|-|0", "weight|INTEGER|1|400|0",
         "style|TEXT|1|'normal'|0", "format|TEXT|1|-|0", "name|TEXT|1|''|0", "size|INTEGER|1|0|0",
         "created_at|INTEGER|1|-|0"},
        {},
        {}}},
      {"images",
       {{"id|INTEGER|0|-|1", "name|TEXT|1|-|0", "type|TEXT|1|-|0", "width|INTEGER|1|0|0",
         "height|INTEGER|1|0|0", "size|INTEGER|1|0|0", "created_at|INTEGER|1|-|0",
         "folder_id|INTEGER|0|-|0", "locked|INTEGER|1|0|0"},
        {},
        {"folder_id|image_folders|id|SET NULL"}}},
      {"image_folders",
       {{"id|INTEGER|0|-|1", "parent_id|INTEGER|0|-|0", "name|TEXT|1|-|0"},
        {},
        {"parent_id|image_folders|id|CASCADE"}}},
      {"field_types",
       {{"id|INTEGER|0|-|1", "key|TEXT|1|-|0", "name|TEXT|1|-|0", "icon|TEXT|1|''|0",
         "tag|TEXT|1|-|0", "value_type|TEXT|1|'text'|0", "params|TEXT|1|'[]'|0", "code|TEXT|1|''|0",
         "source|TEXT|1|'editor'|0", "file_name|TEXT|1|''|0", "created_at|INTEGER|1|-|0",
         "updated_at|INTEGER|1|-|0"},
        {"sqlite_autoindex_field_types_1|1|u|key|", "sqlite_autoindex_field_types_2|1|u|tag|"},
        {}}},
      {"remotes",
       {{"id|INTEGER|0|-|1", "name|TEXT|1|-|0", "url|TEXT|1|-|0", "token_enc|TEXT|1|''|0",
         "token_prefix|TEXT|1|''|0", "created_at|INTEGER|1|-|0"},
        {"sqlite_autoindex_remotes_1|1|u|name|"},
        {}}},
      {"user_identities",
       {{"id|INTEGER|0|-|1", "user_id|INTEGER|1|-|0", "provider|TEXT|1|-|0", "subject|TEXT|1|-|0",
         "email|TEXT|1|''|0", "created_at|INTEGER|1|-|0", "last_login_at|INTEGER|1|0|0",
         "issuer|TEXT|1|''|0"},
        {"sqlite_autoindex_user_identities_1|1|u|provider,subject|",
         "sqlite_autoindex_user_identities_2|1|u|user_id,provider|"},
        {"user_id|users|id|CASCADE"}}},
      {"polls",
       {{"id|INTEGER|0|-|1", "token|TEXT|1|-|0", "name|TEXT|1|-|0", "description|TEXT|1|''|0",
         "location|TEXT|1|''|0", "timezone|TEXT|1|-|0", "lang|TEXT|1|'en'|0", "slots|TEXT|1|'[]'|0",
         "settings|TEXT|1|'{}'|0", "password_hash|TEXT|1|''|0", "status|TEXT|1|'open'|0",
         "created_at|INTEGER|1|-|0", "updated_at|INTEGER|1|-|0", "updated_by|TEXT|1|''|0",
         "final_slot|TEXT|1|''|0", "status_at|INTEGER|1|0|0"},
        {"sqlite_autoindex_polls_1|1|u|token|"},
        {}}},
      {"poll_votes",
       {{"id|TEXT|0|-|1", "poll_id|INTEGER|1|-|0", "name|TEXT|1|-|0", "email|TEXT|1|''|0",
         "comment|TEXT|1|''|0", "answers|TEXT|1|'{}'|0", "created_at|INTEGER|1|-|0",
         "updated_at|INTEGER|1|-|0", "submission_id|TEXT|1|''|0"},
        {"sqlite_autoindex_poll_votes_1|1|pk|id|", "poll_votes_poll|0|c|poll_id,created_at|"},
        {"poll_id|polls|id|CASCADE"}}},
      // Kept beside the schema by triggers: the number of votes with their
      // change stamp, and the sums per date of each date finding.
      {"poll_vote_counts",
       {{"poll_id|INTEGER|0|-|1", "n|INTEGER|1|-|0", "changed|INTEGER|1|0|0"},
        {},
        {"poll_id|polls|id|CASCADE"}}},
      {"poll_sums",
       {{"poll_id|INTEGER|1|-|1", "slot|TEXT|1|-|2", "answer|TEXT|1|-|3", "n|INTEGER|1|-|0"},
        {"sqlite_autoindex_poll_sums_1|1|pk|poll_id,slot,answer|"},
        {"poll_id|polls|id|CASCADE"}}},
      {"poll_log",
       {{"id|INTEGER|0|-|1", "poll_id|INTEGER|1|-|0", "created_at|INTEGER|1|-|0",
         "deleted_at|INTEGER|1|-|0", "votes|INTEGER|1|0|0", "reason|TEXT|1|-|0",
         "deleted_by|TEXT|1|''|0", "name|TEXT|1|''|0"},
        {},
        {}}},
      {"sched_stats",
       {{"kind|TEXT|1|-|1", "ref_id|INTEGER|1|-|2", "day|TEXT|1|-|3", "device|TEXT|1|''|4",
         "site|TEXT|1|''|5", "source|TEXT|1|''|6", "campaign|TEXT|1|''|7", "event|TEXT|1|-|8",
         "target|TEXT|1|''|9", "n|INTEGER|1|0|0"},
        {"sqlite_autoindex_sched_stats_1|1|pk|"
         "kind,ref_id,day,device,site,source,campaign,event,target|"},
        {}}},
      {"booking_pages",
       {{"id|INTEGER|0|-|1", "key|TEXT|1|-|0", "name|TEXT|1|-|0", "description|TEXT|1|''|0",
         "location|TEXT|1|''|0", "timezone|TEXT|1|'UTC'|0", "lang|TEXT|1|'en'|0",
         "types|TEXT|1|'[]'|0", "settings|TEXT|1|'{}'|0", "created_at|INTEGER|1|-|0",
         "updated_at|INTEGER|1|-|0", "updated_by|TEXT|1|''|0", "feed_token|TEXT|1|''|0"},
        {"sqlite_autoindex_booking_pages_1|1|u|key|"},
        {}}},
      {"bookings",
       {{"id|TEXT|0|-|1",
         "page_id|INTEGER|1|-|0",
         "type_id|TEXT|1|-|0",
         "slot_id|TEXT|1|''|0",
         "date|TEXT|1|-|0",
         "start_time|TEXT|1|''|0",
         "end_time|TEXT|1|''|0",
         "starts_at|INTEGER|1|-|0",
         "ends_at|INTEGER|1|-|0",
         "status|TEXT|1|'booked'|0",
         "name|TEXT|1|-|0",
         "email|TEXT|1|-|0",
         "lang|TEXT|1|''|0",
         "submission_id|TEXT|1|''|0",
         "created_at|INTEGER|1|-|0",
         "updated_at|INTEGER|1|-|0",
         "created_by|TEXT|1|''|0",
         "seats|INTEGER|1|1|0",
         "sequence|INTEGER|1|0|0",
         "cancelled_at|INTEGER|1|0|0",
         "cancel_reason|TEXT|1|''|0",
         "cancelled_by|TEXT|1|''|0",
         "end_date|TEXT|1|''|0"},
        {"sqlite_autoindex_bookings_1|1|pk|id|", "bookings_page_time|0|c|page_id,starts_at|",
         "bookings_upcoming|0|c|page_id,status,ends_at,type_id,slot_id,starts_at,seats|",
         "bookings_feed|0|c|page_id,status,date,start_time,type_id,slot_id|",
         "bookings_booker|0|c|page_id,type_id,slot_id,<expr>|",
         "bookings_wide_booker|0|c|page_id,type_id,slot_id|email GLOB '*[^ -~]*'"},
        {"page_id|booking_pages|id|CASCADE"}}},
      {"booking_sums",
       {{"page_id|INTEGER|1|-|1", "type_id|TEXT|1|-|2", "slot_id|TEXT|1|-|3",
         "starts_at|INTEGER|1|-|4", "ends_at|INTEGER|1|-|5", "seats|INTEGER|1|-|0",
         "n|INTEGER|1|-|0"},
        {"sqlite_autoindex_booking_sums_1|1|pk|page_id,type_id,slot_id,starts_at,ends_at|"},
        {"page_id|booking_pages|id|CASCADE"}}},
      // Kept beside the schema by triggers: the change stamp of each page's
      // bookings.
      {"booking_changes",
       {{"page_id|INTEGER|0|-|1", "changed|INTEGER|1|-|0"},
        {},
        {"page_id|booking_pages|id|CASCADE"}}},
      {"booking_log",
       {{"id|INTEGER|0|-|1", "page_id|INTEGER|1|-|0", "name|TEXT|1|''|0", "booked_at|INTEGER|1|-|0",
         "deleted_at|INTEGER|1|-|0", "seats|INTEGER|1|1|0", "reason|TEXT|1|-|0",
         "deleted_by|TEXT|1|''|0"},
        {},
        {}}},
  };
  return schema;
}

// The WHERE clause of a partial index's SQL, with runs of spaces folded.
std::string whereOf(const std::string& sql) {
  // Finds only an uppercase WHERE with a blank on each side. An index script that breaks the line
  // right before or after the word would be read as having no condition.
  auto at = sql.find(" WHERE ");
  // Full indexes end here, and so do the automatic ones, whose missing SQL the caller turns into
  // an empty text.
  if (at == std::string::npos) return "";
  // Skips the seven characters of " WHERE " and folds whitespace, so that line breaks and
  // indentation in a script do not count as a difference. "email <> ''" comes out the same however
  // it was laid out.
  return std::regex_replace(sql.substr(at + 7), std::regex("\\s+"), " ");
}

TableShape actualShape(Store& s, const std::string& table) {
  TableShape got;
  for (const auto& r : s.query("SELECT name, type, \"notnull\", COALESCE(dflt_value, '-'), pk "
                               "FROM pragma_table_info(?) ORDER BY cid",
                               table)) {
    // Numbers are read as texts here, so a flag of 1 joins the line as "1".
    got.columns.push_back(r.get<std::string>(0) + "|" + r.get<std::string>(1) + "|" +
                          r.get<std::string>(2) + "|" + r.get<std::string>(3) + "|" +
                          r.get<std::string>(4));
  }
  for (const auto& idx :
       s.query("SELECT l.name, l.\"unique\", l.origin, COALESCE(m.sql, '') "
               "FROM pragma_index_list(?) AS l LEFT JOIN sqlite_master AS m ON m.name = l.name",
               table)) {
    const auto name = idx.get<std::string>(0);
    std::string columns;
    // index_xinfo is needed for the collation, which index_info does not give. It also lists
    // columns that are stored but not part of the key, and key = 1 drops those. An expression has
    // no name and the column number -2, so it appears as "<expr>".
    for (const auto& c :
         s.query("SELECT COALESCE(name, CASE cid WHEN -2 THEN '<expr>' ELSE '<rowid>' END), coll "
                 "FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                 name)) {
      // The columns stay in key order, which decides what lookups an index can serve. An index on
      // form_id,created_at is not the same as one on created_at,form_id.
      if (!columns.empty()) columns += ",";
      columns += c.get<std::string>(0);
      // Only a collation that differs from the default is shown: the unique index on user names
      // reads "username:NOCASE".
      if (c.get<std::string>(1) != "BINARY") columns += ":" + c.get<std::string>(1);
    }
    // The last part stays empty for a full index, which is why most expected entries end in a bar.
    got.indexes.push_back(name + "|" + idx.get<std::string>(1) + "|" + idx.get<std::string>(2) +
                          "|" + columns + "|" + whereOf(idx.get<std::string>(3)));
  }
  // SQLite lists indexes in an order of its own, so both sides are sorted by text before they are
  // compared.
  std::sort(got.indexes.begin(), got.indexes.end());
  // The column names from, table and to are SQL keywords and need the quotes. Ordering by id and
  // seq keeps the columns of one key together.
  for (const auto& fk :
       s.query("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) "
               "ORDER BY id, seq",
               table)) {
    got.foreignKeys.push_back(fk.get<std::string>(0) + "|" + fk.get<std::string>(1) + "|" +
                              fk.get<std::string>(2) + "|" + fk.get<std::string>(3));
  }
  return got;
}

// Opens a new database, so all scripts run from the first to the last, and compares the result
// with the expected shape.
TEST(Schema, FinalShapeOfEveryTable) {
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));

  std::vector<std::string> tables;
  // Leaves out SQLite's internal tables, which come and go with features such as ANALYZE and are
  // not part of the schema.
  for (const auto& r :
       s->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name")) {
    tables.push_back(r.get<std::string>(0));
  }
  std::vector<std::string> wantTables;
  for (const auto& [name, shape] : expectedSchema()) wantTables.push_back(name);
  // Compared as whole lists, so a new table that is not described fails just as a missing one
  // does. Without this the loop below would never look at an extra table.
  EXPECT_EQ(tables, wantTables);

  // Goes by the expected tables and names each one in the trace. If a table is missing, its shape
  // comes back empty and the differences show under its name.
  for (const auto& [name, want] : expectedSchema()) {
    SCOPED_TRACE(name);
    auto got = actualShape(*s, name);
    // A copy, because the expected schema is shared and const.
    auto wantIndexes = want.indexes;
    std::sort(wantIndexes.begin(), wantIndexes.end());
    EXPECT_EQ(got.columns, want.columns);
    EXPECT_EQ(got.indexes, wantIndexes);
    EXPECT_EQ(got.foreignKeys, want.foreignKeys);
  }
}

// ---- Older databases ----

TEST(Migrate, Version12CountersMoveToTheDimensionTable) {
  TempDir dir;
  const auto path = dir.file("velmora.db");
  // Builds a file as it stood after script 12, so that opening it runs the later scripts on real
  // rows.
  testing::buildAtVersion(path, 12);
  {
    auto db = testing::openRaw(path);
    // Both days hold zeros among their four counters, which shows what the move does with them.
    // The user and the setting are there to show that unrelated rows come through.
    db.exec(
        "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'anna', 'h', 5);"
        "INSERT INTO forms (id, key, name, draft, draft_updated_at, created_at) "
        "  VALUES (7, 'contact', 'Contact', '{}', 1000, 1);"
        "INSERT INTO form_stats (form_id, day, views, starts, partials, completes) "
        "  VALUES (7, '2026-03-01', 5, 3, 0, 2), (7, '2026-03-02', 0, 0, 4, 0);"
        "INSERT INTO settings (key, value) VALUES ('smtp', '{}');");
  }

  // The raw connection was closed at the end of its block, and opening brings the file forward.
  auto s = Store::Open(path);
  // The highest number stands for the current version. Adding a script means raising it here and
  // in the other tests that expect the same number.
  EXPECT_EQ(s->queryValue<int64_t>("SELECT MAX(version) FROM schema_version"), 30);
  // The old table must be gone, not merely copied, so that no counter lives in two places.
  EXPECT_EQ(s->queryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'form_stats'"),
            0);
  std::vector<std::string> counts;
  for (const auto& r :
       s->query("SELECT form_id, day, version, device, site, source, campaign, event, target, n "
                "FROM stat_counts ORDER BY day, event")) {
    std::string line;
    // Joins all ten columns with a bar after each. The four empty dimensions between version and
    // event give the run of bars in the expected lines.
    for (std::size_t i = 0; i < r.size(); ++i) line += r.get<std::string>(i) + "|";
    counts.push_back(line);
  }
  // Each old column becomes one row per event, and counters of 0 give no row, so eight counters
  // turn into four rows. The 5 views of March 1 become a "view" row with n = 5. Events sort by
  // name within a day, and version 0 stands in for the one the old table did not record.
  EXPECT_EQ(counts, (std::vector<std::string>{
                        "7|2026-03-01|0|||||complete||2|",
                        "7|2026-03-01|0|||||start||3|",
                        "7|2026-03-01|0|||||view||5|",
                        "7|2026-03-02|0|||||partial||4|",
                    }));
  // The account and the setting have passed through the same scripts unchanged.
  EXPECT_EQ(s->UserCount(), 1);
  EXPECT_EQ(s->Setting("smtp"), "{}");
}

// One row for each table that later scripts extend, written without the new columns. Afterwards
// the old values must be unchanged and the new columns must hold their defaults.
TEST(Migrate, Version13RowsKeepTheirValuesAndGainDefaults) {
  TempDir dir;
  const auto path = dir.file("velmora.db");
  testing::buildAtVersion(path, 13);
  {
    auto db = testing::openRaw(path);
    // The order follows the references: the user comes before the session and the form before the
    // submission. Only columns that exist at version 13 can be named here.
    db.exec(
        "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'anna', 'h', 5);"
        "INSERT INTO sessions (token_hash, user_id, expires_at) VALUES ('t', 1, 99);"
        "INSERT INTO forms (id, key, name, draft, draft_updated_at, created_at) "
        "  VALUES (7, 'contact', 'Contact', '{}', 1000, 1);"
        "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
        "  updated_at) VALUES ('s_1', 7, 1, 'partial', '{}', '{}', 10, 11);"
        "INSERT INTO images (id, name, type, created_at) VALUES (3, 'logo.png', 'image/png', 2);"
        "INSERT INTO api_tokens (id, name, token_hash, prefix, created_at, scope, created_by) "
        "  VALUES (4, 'ci', 'hash', 'vl_abcdefg', 3, 'forms', 1);");
  }

  auto s = Store::Open(path);
  EXPECT_EQ(s->queryValue<int64_t>("SELECT MAX(version) FROM schema_version"), 30);
  // The address and the flag are new. The empty address matters, as the unique index on addresses
  // leaves empty ones out, so existing accounts cannot collide.
  auto user = s->getRow("SELECT username, created_at, email, sso_only FROM users WHERE id = 1");
  EXPECT_EQ(user.get<std::string>(0), "anna");
  EXPECT_EQ(user.get<int64_t>(1), 5);
  EXPECT_EQ(user.get<std::string>(2), "");
  EXPECT_EQ(user.get<int64_t>(3), 0);
  // The session survives with an empty provider, which also keeps it out of the partial index on
  // provider and subject.
  auto session = s->getRow("SELECT user_id, sso_provider, sso_checked_at FROM sessions");
  EXPECT_EQ(session.get<int64_t>(0), 1);
  EXPECT_EQ(session.get<std::string>(1), "");
  EXPECT_EQ(session.get<int64_t>(2), 0);
  // The partial submission keeps its status and both of its times; the new step is empty, not
  // NULL.
  auto sub = s->getRow("SELECT status, updated_at, step FROM submissions WHERE id = 's_1'");
  EXPECT_EQ(sub.get<std::string>(0), "partial");
  EXPECT_EQ(sub.get<int64_t>(1), 11);
  EXPECT_EQ(sub.get<std::string>(2), "");
  // A new folder reference has to be NULL rather than 0, because 0 would point to a folder that
  // does not exist.
  auto image = s->getRow("SELECT name, folder_id, locked FROM images WHERE id = 3");
  EXPECT_EQ(image.get<std::string>(0), "logo.png");
  EXPECT_TRUE(image.isNull(1));
  EXPECT_EQ(image.get<int64_t>(2), 0);
  // The token keeps its scope and creator. It has never been used, and that stays NULL instead of
  // turning into a time of 0.
  auto token = s->getRow("SELECT scope, created_by, last_used_at FROM api_tokens WHERE id = 4");
  EXPECT_EQ(token.get<std::string>(0), "forms");
  EXPECT_EQ(token.get<int64_t>(1), 1);
  EXPECT_TRUE(token.isNull(2));
}

// Puts a table in the way of a script and checks four things: the message, the version left in the
// file, the undoing of the script's earlier statements, and that the file can be opened once the
// obstacle is gone.
TEST(Migrate, FailingScriptKeepsTheVersionAndReportsItsNumber) {
  struct Case {
    const char* name;
    int at;
    const char* table;  // made before the script that creates it runs
    // Compared with the whole message, despite the name, so any text added after it fails the
    // test.
    const char* wantPrefix;
    // A query that counts what the script had changed before it failed and must give 0. It is
    // empty where the failing script has nothing earlier to check.
    const char* leftOut;  // a change of the failing script that must be gone
  };
  const Case cases[] = {
      {"table of script 14 exists", 13, "field_types",
       "migration 14: table field_types already exists", ""},
      // Script 17 fails at its fourth statement; its first three are undone.
      {"later statement of script 17", 16, "user_identities",
       "migration 17: table user_identities already exists",
       "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'email'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("velmora.db");
    // One version below the failing script, so that script is the first one to run on opening.
    testing::buildAtVersion(path, c.at);
    // The unnamed connection closes at the end of the statement and holds no lock when the store
    // opens the file.
    testing::openRaw(path).exec(std::string("CREATE TABLE ") + c.table + " (x TEXT)");

    // A try block instead of EXPECT_THROW, as both the text and the database code of the error are
    // examined.
    try {
      Store::Open(path);
      FAIL() << "opened";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.wantPrefix);
      EXPECT_EQ(sqliteCode(e), SQLITE_ERROR);  // the database's error stays the cause
    }
    // A script and its version number succeed or fail together. If the number had moved on, the
    // next opening would skip the script and leave the schema incomplete.
    EXPECT_EQ(testing::versionOf(path), c.at);
    // True when the text is not empty, as an empty one starts with its terminating zero.
    if (*c.leftOut) {
      // For script 17 the column email was added before the fourth statement failed. A count of 0
      // shows that the transaction took it back.
      EXPECT_EQ(testing::openRaw(path).execAndGet(c.leftOut).getInt(), 0);
    }
    // The store let go of the file: it can be changed and opened again.
    testing::openRaw(path).exec(std::string("DROP TABLE ") + c.table);
    // With the obstacle dropped, opening starts again at the script that failed and goes on to the
    // last. This would fail if half of the script's changes had stayed behind.
    EXPECT_EQ(Store::Open(path)->queryValue<int64_t>("SELECT MAX(version) FROM schema_version"),
              30);
  }
}

// ---- Constraints other areas rely on ----

TEST(Constraints, UserNamesAndEmails) {
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));
  // Writes straight to the table, so the errors below come from the database's own constraints and
  // not from checks in the account code.
  auto addUser = [&](const std::string& name, const std::string& email) {
    s->exec("INSERT INTO users (username, password_hash, created_at, email) VALUES (?, 'h', 1, ?)",
            name, email);
  };
  // The empty address is not indexed, so it can repeat.
  addUser("Anna", "");
  addUser("Bob", "");  // any number of accounts without an address
  // Fails on the name alone, since its address is empty: NOCASE treats "anna" and "Anna" as equal.
  EXPECT_ANY_THROW(addUser("anna", ""));
  addUser("\xC3\x84rger", "a@example.com");  // Ärger
  addUser("\xC3\xA4rger", "");               // ärger: NOCASE folds ASCII only
  // The name is new, so the refusal comes from the address. The index compares addresses without
  // regard to ASCII case and finds the one stored above.
  EXPECT_ANY_THROW(addUser("Carl", "A@Example.com"));
  addUser("Dora", "b@example.com");
  // Anna, Bob, the two spellings that differ in a non-ASCII letter, and Dora. The two refused
  // inserts have left nothing behind.
  EXPECT_EQ(s->UserCount(), 5);
}

TEST(Constraints, Cascades) {
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));
  // Two users, so that the delete below can show what goes and what stays.
  s->exec(
      "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'a', 'h', 1), "
      "(2, 'b', 'h', 1)");
  s->exec(
      "INSERT INTO sessions (token_hash, user_id, expires_at) VALUES ('t1', 1, 9), ('t2', 2, 9)");
  s->exec(
      "INSERT INTO user_identities (user_id, provider, subject, created_at) VALUES (1, 'p', 's', "
      "1)");
  // User 2 exists, so this does not fail on the foreign key. It fails because an identity, the
  // pair of provider and subject, can belong to one account only.
  EXPECT_ANY_THROW(
      s->exec("INSERT INTO user_identities (user_id, provider, subject, created_at) VALUES (2, "
              "'p', 's', 1)"));
  // One delete ends the user's sessions and removes the linked identities. SQLite enforces foreign
  // keys per connection, so this also depends on the store having switched them on.
  s->exec("DELETE FROM users WHERE id = 1");
  // The session left is the one of user 2.
  EXPECT_EQ(s->queryValue<int64_t>("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(s->queryValue<int64_t>("SELECT COUNT(*) FROM user_identities"), 0);

  // A chain three deep, 1 above 2 above 3, with the parents listed before their children.
  s->exec(
      "INSERT INTO image_folders (id, parent_id, name) VALUES (1, NULL, 'a'), (2, 1, 'b'), "
      "(3, 2, 'c')");
  // The image lies in the deepest folder, so it is reached only if the delete runs through the
  // whole chain.
  s->exec("INSERT INTO images (id, name, type, created_at, folder_id) VALUES (1, 'x', 't', 1, 3)");
  // Removes folder 1, then 2, then 3, each through its parent reference.
  s->exec("DELETE FROM image_folders WHERE id = 1");
  EXPECT_EQ(s->queryValue<int64_t>("SELECT COUNT(*) FROM image_folders"), 0);
  // Images are treated differently from folders: the row stays and only its folder becomes NULL,
  // so deleting a folder loses no picture.
  EXPECT_TRUE(s->getRow("SELECT folder_id FROM images WHERE id = 1").isNull(0));

  // A reference to a missing row is refused.
  EXPECT_ANY_THROW(
      s->exec("INSERT INTO sessions (token_hash, user_id, expires_at) VALUES ('t3', 9, 9)"));
}

}  // namespace
}  // namespace velmora::store
