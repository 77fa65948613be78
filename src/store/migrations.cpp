// The schema scripts. A released script never changes: a database that ran it
// keeps its shape, so every later change is a new script at the end.
#include "store/migrations.hpp"

#include <fmt/format.h>

namespace velmora::store {

const std::array<std::string_view, 30> migrations = {
    // 1. Accounts, sessions, tokens and settings.
    R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_login_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE api_tokens (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  prefix TEXT NOT NULL,
  can_write INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",

    // 2. Forms.
    R"sql(
CREATE TABLE forms (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  draft TEXT NOT NULL,
  draft_updated_at INTEGER NOT NULL,
  draft_updated_by TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE form_versions (
  form_id INTEGER NOT NULL REFERENCES forms(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  definition TEXT NOT NULL,
  published_at INTEGER NOT NULL,
  published_by TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (form_id, version)
);
)sql",

    // 3. Submissions and their deletion log.
    R"sql(
CREATE TABLE submissions (
  id TEXT PRIMARY KEY,
  form_id INTEGER NOT NULL REFERENCES forms(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  status TEXT NOT NULL,
  data TEXT NOT NULL,
  meta TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX submissions_form ON submissions(form_id, created_at);
CREATE TABLE submission_files (
  id TEXT PRIMARY KEY,
  submission_id TEXT NOT NULL REFERENCES submissions(id) ON DELETE CASCADE,
  field_key TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  type TEXT NOT NULL DEFAULT ''
);
CREATE INDEX submission_files_sub ON submission_files(submission_id);
CREATE TABLE submission_log (
  id INTEGER PRIMARY KEY,
  form_id INTEGER NOT NULL,
  submission_id TEXT NOT NULL,
  submitted_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL,
  reason TEXT NOT NULL,
  deleted_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX submission_log_form ON submission_log(form_id, deleted_at);
ALTER TABLE forms ADD COLUMN retention_days INTEGER NOT NULL DEFAULT 0;
)sql",

    // 4. Partial retention and per-day form counters.
    R"sql(
ALTER TABLE forms ADD COLUMN partial_retention_days INTEGER NOT NULL DEFAULT 30;
CREATE TABLE form_stats (
  form_id INTEGER NOT NULL REFERENCES forms(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  views INTEGER NOT NULL DEFAULT 0,
  starts INTEGER NOT NULL DEFAULT 0,
  partials INTEGER NOT NULL DEFAULT 0,
  completes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (form_id, day)
);
)sql",

    // 5. Workflows.
    R"sql(
CREATE TABLE flows (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  flow TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL DEFAULT ''
);
CREATE TABLE flow_jobs (
  id TEXT PRIMARY KEY,
  flow_id INTEGER NOT NULL,
  node TEXT NOT NULL,
  msg TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  last_error TEXT NOT NULL DEFAULT '',
  dead INTEGER NOT NULL DEFAULT 0,
  dead_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX flow_jobs_due ON flow_jobs(dead, next_at);
CREATE TABLE flow_runs (
  id INTEGER PRIMARY KEY,
  flow_id INTEGER NOT NULL,
  job_id TEXT NOT NULL DEFAULT '',
  trigger TEXT NOT NULL,
  submission_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  attempt INTEGER NOT NULL DEFAULT 0,
  logs TEXT NOT NULL DEFAULT '[]',
  started_at INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX flow_runs_flow ON flow_runs(flow_id, id);
CREATE TABLE flow_kv (
  flow_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (flow_id, key)
);
CREATE TABLE flow_abandoned (
  flow_id INTEGER NOT NULL,
  node TEXT NOT NULL,
  submission_id TEXT NOT NULL,
  PRIMARY KEY (flow_id, node, submission_id)
);
)sql",

    // 6. Custom node definitions.
    R"sql(
CREATE TABLE flow_nodes (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  outputs TEXT NOT NULL DEFAULT '[""]',
  params TEXT NOT NULL DEFAULT '[]',
  code TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",

    // 7. Themes.
    R"sql(
CREATE TABLE themes (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  settings TEXT NOT NULL DEFAULT '{}',
  css TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",

    // 8. Fonts.
    R"sql(
CREATE TABLE fonts (
  id INTEGER PRIMARY KEY,
  family TEXT NOT NULL,
  weight INTEGER NOT NULL DEFAULT 400,
  style TEXT NOT NULL DEFAULT 'normal',
  format TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
)sql",

    // 9. The file library.
    R"sql(
CREATE TABLE images (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
)sql",

    // 10. Token scopes and job submissions.
    R"sql(
ALTER TABLE api_tokens ADD COLUMN scope TEXT NOT NULL DEFAULT '';
ALTER TABLE api_tokens ADD COLUMN created_by INTEGER NOT NULL DEFAULT 0;
ALTER TABLE flow_jobs ADD COLUMN submission_id TEXT NOT NULL DEFAULT '';
CREATE INDEX flow_runs_submission ON flow_runs(submission_id);
CREATE INDEX flow_jobs_submission ON flow_jobs(submission_id);
)sql",

    // 11. Remote instances.
    R"sql(
CREATE TABLE remotes (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  url TEXT NOT NULL,
  token_enc TEXT NOT NULL DEFAULT '',
  token_prefix TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
)sql",

    // 12. Inbox read marks.
    R"sql(
CREATE TABLE submission_reads (
  reader TEXT NOT NULL,
  submission_id TEXT NOT NULL REFERENCES submissions(id) ON DELETE CASCADE,
  read_at INTEGER NOT NULL,
  PRIMARY KEY (reader, submission_id)
);
)sql",

    // 13. Statistics counters by dimension; the per-day counters move over.
    R"sql(
CREATE TABLE stat_counts (
  form_id INTEGER NOT NULL REFERENCES forms(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  device TEXT NOT NULL DEFAULT '',
  site TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  campaign TEXT NOT NULL DEFAULT '',
  event TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  n INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (form_id, day, version, device, site, source, campaign, event, target)
);
INSERT INTO stat_counts (form_id, day, event, n)
  SELECT form_id, day, 'view', views FROM form_stats WHERE views > 0;
INSERT INTO stat_counts (form_id, day, event, n)
  SELECT form_id, day, 'start', starts FROM form_stats WHERE starts > 0;
INSERT INTO stat_counts (form_id, day, event, n)
  SELECT form_id, day, 'partial', partials FROM form_stats WHERE partials > 0;
INSERT INTO stat_counts (form_id, day, event, n)
  SELECT form_id, day, 'complete', completes FROM form_stats WHERE completes > 0;
DROP TABLE form_stats;
)sql",

    // 14. Custom field types.
    R"sql(
CREATE TABLE field_types (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  icon TEXT NOT NULL DEFAULT '',
  tag TEXT NOT NULL UNIQUE,
  value_type TEXT NOT NULL DEFAULT 'text',
  params TEXT NOT NULL DEFAULT '[]',
  code TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'editor',
  file_name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",

    // 15. The step of a partial submission.
    R"sql(
ALTER TABLE submissions ADD COLUMN step TEXT NOT NULL DEFAULT '';
)sql",

    // 16. Folders of the file library.
    R"sql(
CREATE TABLE image_folders (
  id INTEGER PRIMARY KEY,
  parent_id INTEGER REFERENCES image_folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL
);
ALTER TABLE images ADD COLUMN folder_id INTEGER REFERENCES image_folders(id) ON DELETE SET NULL;
ALTER TABLE images ADD COLUMN locked INTEGER NOT NULL DEFAULT 0;
)sql",

    // 17. Single sign-on.
    R"sql(
ALTER TABLE users ADD COLUMN email TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN sso_only INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX users_email ON users(lower(email)) WHERE email <> '';
CREATE TABLE user_identities (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  subject TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_login_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (provider, subject),
  UNIQUE (user_id, provider)
);
ALTER TABLE sessions ADD COLUMN sso_provider TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_subject TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_sid TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_refresh TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_id_token TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_checked_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX sessions_sso ON sessions(sso_provider, sso_subject) WHERE sso_provider <> '';
)sql",

    // 18. The issuer of a linked identity.
    R"sql(
ALTER TABLE user_identities ADD COLUMN issuer TEXT NOT NULL DEFAULT '';
)sql",

    // 19. Date findings and votes.
    R"sql(
CREATE TABLE polls (
  id INTEGER PRIMARY KEY,
  token TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  timezone TEXT NOT NULL,
  lang TEXT NOT NULL DEFAULT 'en',
  slots TEXT NOT NULL DEFAULT '[]',
  settings TEXT NOT NULL DEFAULT '{}',
  password_hash TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'open',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL DEFAULT ''
);
CREATE TABLE poll_votes (
  id TEXT PRIMARY KEY,
  poll_id INTEGER NOT NULL REFERENCES polls(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  comment TEXT NOT NULL DEFAULT '',
  answers TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX poll_votes_poll ON poll_votes(poll_id, created_at);
)sql",

    // 20. The attached-form submission of a vote.
    R"sql(
ALTER TABLE poll_votes ADD COLUMN submission_id TEXT NOT NULL DEFAULT '';
)sql",

    // 21. The fixed date of a date finding.
    R"sql(
ALTER TABLE polls ADD COLUMN final_slot TEXT NOT NULL DEFAULT '';
)sql",

    // 22. Status time and the deletion log of date findings.
    R"sql(
ALTER TABLE polls ADD COLUMN status_at INTEGER NOT NULL DEFAULT 0;
CREATE TABLE poll_log (
  id INTEGER PRIMARY KEY,
  poll_id INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL,
  votes INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL,
  deleted_by TEXT NOT NULL DEFAULT ''
);
)sql",

    // 23. The name in the deletion log of date findings.
    R"sql(
ALTER TABLE poll_log ADD COLUMN name TEXT NOT NULL DEFAULT '';
)sql",

    // 24. Booking pages and bookings.
    R"sql(
CREATE TABLE booking_pages (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  timezone TEXT NOT NULL DEFAULT 'UTC',
  lang TEXT NOT NULL DEFAULT 'en',
  types TEXT NOT NULL DEFAULT '[]',
  settings TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  updated_by TEXT NOT NULL DEFAULT ''
);
CREATE TABLE bookings (
  id TEXT PRIMARY KEY,
  page_id INTEGER NOT NULL REFERENCES booking_pages(id) ON DELETE CASCADE,
  type_id TEXT NOT NULL,
  slot_id TEXT NOT NULL DEFAULT '',
  date TEXT NOT NULL,
  start_time TEXT NOT NULL DEFAULT '',
  end_time TEXT NOT NULL DEFAULT '',
  starts_at INTEGER NOT NULL,
  ends_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'booked',
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  lang TEXT NOT NULL DEFAULT '',
  submission_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX bookings_page_time ON bookings(page_id, starts_at);
)sql",

    // 25. Seats of a booking.
    R"sql(
ALTER TABLE bookings ADD COLUMN seats INTEGER NOT NULL DEFAULT 1;
)sql",

    // 26. Moving and cancelling bookings.
    R"sql(
ALTER TABLE bookings ADD COLUMN sequence INTEGER NOT NULL DEFAULT 0;
ALTER TABLE bookings ADD COLUMN cancelled_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE bookings ADD COLUMN cancel_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE bookings ADD COLUMN cancelled_by TEXT NOT NULL DEFAULT '';
)sql",

    // 27. The deletion log of bookings.
    R"sql(
CREATE TABLE booking_log (
  id INTEGER PRIMARY KEY,
  page_id INTEGER NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  booked_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL,
  seats INTEGER NOT NULL DEFAULT 1,
  reason TEXT NOT NULL,
  deleted_by TEXT NOT NULL DEFAULT ''
);
)sql",

    // 28. The calendar feed of a booking page.
    R"sql(
ALTER TABLE booking_pages ADD COLUMN feed_token TEXT NOT NULL DEFAULT '';
)sql",

    // 29. Statistics counters of date findings and booking pages.
    R"sql(
CREATE TABLE sched_stats (
  kind TEXT NOT NULL,
  ref_id INTEGER NOT NULL,
  day TEXT NOT NULL,
  device TEXT NOT NULL DEFAULT '',
  site TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  campaign TEXT NOT NULL DEFAULT '',
  event TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  n INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, ref_id, day, device, site, source, campaign, event, target)
);
)sql",

    // 30. Bookings that end on another day.
    R"sql(
ALTER TABLE bookings ADD COLUMN end_date TEXT NOT NULL DEFAULT '';
)sql",
};

namespace {

// Adds a row for each id-shaped text ("s_" and 16 characters of a-z and 2-7)
// that the answers `data` of the submission `id` hold in any ASCII letter
// case, lower-cased, reading them from `from`: the quoted answers are cut
// before every "s_" into a JSON list (no escape of a quoted text holds "s_",
// so the list is always well formed), and each piece that starts with an id
// keeps it.
std::string addIDRefs(std::string_view id, std::string_view data, std::string_view from) {
  return fmt::format(
      "INSERT INTO submission_id_refs (ref, submission_id) "
      "SELECT DISTINCT substr(j.value, 1, 18), {0} FROM {2}json_each('[' || "
      "replace(json_quote(lower({1})), 's_', '\",\"s_') || ']') AS j "
      "WHERE substr(j.value, 1, 18) GLOB "
      "'s_[a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7]["
      "a-z2-7][a-z2-7][a-z2-7][a-z2-7][a-z2-7]';",
      id, data, from);
}

}  // namespace

const std::string derivedScript = fmt::format(
    R"sql(
CREATE TABLE submission_counts (
  form_id INTEGER PRIMARY KEY REFERENCES forms(id) ON DELETE CASCADE,
  n INTEGER NOT NULL
);
INSERT INTO submission_counts (form_id, n)
  SELECT form_id, COUNT(*) FROM submissions GROUP BY form_id;
CREATE TRIGGER submission_counts_insert AFTER INSERT ON submissions BEGIN
  INSERT INTO submission_counts (form_id, n) VALUES (NEW.form_id, 1)
    ON CONFLICT (form_id) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER submission_counts_delete AFTER DELETE ON submissions BEGIN
  UPDATE submission_counts SET n = n - 1 WHERE form_id = OLD.form_id;
END;
CREATE TABLE submission_id_refs (
  ref TEXT NOT NULL,
  submission_id TEXT NOT NULL,
  PRIMARY KEY (ref, submission_id)
) WITHOUT ROWID;
CREATE INDEX submission_id_refs_sub ON submission_id_refs(submission_id);
{0}
CREATE TRIGGER submission_id_refs_insert AFTER INSERT ON submissions BEGIN
  {1}
END;
CREATE TRIGGER submission_id_refs_update AFTER UPDATE OF data ON submissions BEGIN
  DELETE FROM submission_id_refs WHERE submission_id = OLD.id;
  {1}
END;
CREATE TRIGGER submission_id_refs_delete AFTER DELETE ON submissions BEGIN
  DELETE FROM submission_id_refs WHERE submission_id = OLD.id;
END;
CREATE INDEX IF NOT EXISTS stat_counts_cover
  ON stat_counts(form_id, day, version, device, site, source, campaign, event, target, n);
CREATE INDEX IF NOT EXISTS flow_runs_status ON flow_runs(flow_id, status, started_at);
CREATE INDEX IF NOT EXISTS flow_jobs_flow ON flow_jobs(flow_id, dead);
)sql",
    addIDRefs("s.id", "s.data", "submissions AS s, "), addIDRefs("NEW.id", "NEW.data", ""));

const std::string_view derivedTable = "submission_counts";

namespace {

// The rows (poll id, date id, answer) of the answers `a` that count in the
// sums of a date finding: its "yes" and "maybe" entries. Answers that are no
// JSON object, or that hold any value other than a text, count as none, as
// the server reads them. The guards are CASEs, which SQLite evaluates lazily:
// json_type and json_each fail on text that is not JSON.
std::string countedAnswers(std::string_view poll, std::string_view a, std::string_view from) {
  const std::string object = fmt::format(
      "CASE WHEN json_valid({0}) THEN CASE WHEN json_type({0}) = 'object' THEN {0} END END", a);
  return fmt::format(
      "SELECT {0} AS poll_id, j.key AS slot, j.value AS answer FROM {2}json_each({1}) AS j "
      "WHERE j.type = 'text' AND j.value IN ('yes', 'maybe') "
      "AND NOT EXISTS (SELECT 1 FROM json_each({1}) AS k WHERE k.type <> 'text')",
      poll, object, from);
}

// Adds (`sign` "+") or takes away ("-") the counted answers of the vote row
// `row` ("NEW" or "OLD"). Taking away only lowers rows that exist, so that
// it never writes a row for a date finding being deleted; emptied rows go.
std::string moveSums(std::string_view row, char sign) {
  const std::string poll = fmt::format("{}.poll_id", row);
  const std::string answers = fmt::format("{}.answers", row);
  if (sign == '+') {
    return fmt::format(
        "INSERT INTO poll_sums (poll_id, slot, answer, n) SELECT c.*, 1 FROM ({0}) AS c "
        "WHERE true ON CONFLICT (poll_id, slot, answer) DO UPDATE SET n = n + 1;",
        countedAnswers(poll, answers, ""));
  }
  return fmt::format(
      "UPDATE poll_sums SET n = n - 1 WHERE poll_id = {0} AND (slot, answer) IN "
      "(SELECT c.slot, c.answer FROM ({1}) AS c);\n"
      "  DELETE FROM poll_sums WHERE poll_id = {0} AND n <= 0;",
      poll, countedAnswers(poll, answers, ""));
}

}  // namespace

const std::string pollSumsScript = fmt::format(
    R"sql(
CREATE TABLE poll_vote_counts (
  poll_id INTEGER PRIMARY KEY REFERENCES polls(id) ON DELETE CASCADE,
  n INTEGER NOT NULL
);
CREATE TABLE poll_sums (
  poll_id INTEGER NOT NULL REFERENCES polls(id) ON DELETE CASCADE,
  slot TEXT NOT NULL,
  answer TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (poll_id, slot, answer)
) WITHOUT ROWID;
INSERT INTO poll_vote_counts (poll_id, n)
  SELECT poll_id, COUNT(*) FROM poll_votes GROUP BY poll_id;
INSERT INTO poll_sums (poll_id, slot, answer, n)
  SELECT c.*, COUNT(*) FROM ({0}) AS c GROUP BY 1, 2, 3;
CREATE TRIGGER poll_sums_insert AFTER INSERT ON poll_votes BEGIN
  INSERT INTO poll_vote_counts (poll_id, n) VALUES (NEW.poll_id, 1)
    ON CONFLICT (poll_id) DO UPDATE SET n = n + 1;
  {1}
END;
CREATE TRIGGER poll_sums_delete AFTER DELETE ON poll_votes BEGIN
  UPDATE poll_vote_counts SET n = n - 1 WHERE poll_id = OLD.poll_id;
  {2}
END;
CREATE TRIGGER poll_sums_update AFTER UPDATE OF poll_id, answers ON poll_votes BEGIN
  UPDATE poll_vote_counts SET n = n - 1 WHERE poll_id = OLD.poll_id;
  INSERT INTO poll_vote_counts (poll_id, n) VALUES (NEW.poll_id, 1)
    ON CONFLICT (poll_id) DO UPDATE SET n = n + 1;
  {2}
  {1}
END;
)sql",
    countedAnswers("v.poll_id", "v.answers", "poll_votes AS v, "), moveSums("NEW", '+'),
    moveSums("OLD", '-'));

// The stamp is moved on the votes' own row of the counts, made here when the
// count's trigger has not made it yet; a moved vote moves both stamps.
const std::string_view pollChangesScript = R"sql(
ALTER TABLE poll_vote_counts ADD COLUMN changed INTEGER NOT NULL DEFAULT 0;
CREATE TRIGGER poll_votes_changed_insert AFTER INSERT ON poll_votes BEGIN
  INSERT INTO poll_vote_counts (poll_id, n, changed)
    VALUES (NEW.poll_id, 0, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))
    ON CONFLICT (poll_id) DO UPDATE SET changed = MAX(changed + 1, excluded.changed);
END;
CREATE TRIGGER poll_votes_changed_update AFTER UPDATE ON poll_votes BEGIN
  UPDATE poll_vote_counts
    SET changed = MAX(changed + 1, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))
    WHERE poll_id = OLD.poll_id;
  INSERT INTO poll_vote_counts (poll_id, n, changed)
    VALUES (NEW.poll_id, 0, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))
    ON CONFLICT (poll_id) DO UPDATE SET changed = MAX(changed + 1, excluded.changed);
END;
CREATE TRIGGER poll_votes_changed_delete AFTER DELETE ON poll_votes BEGIN
  UPDATE poll_vote_counts
    SET changed = MAX(changed + 1, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))
    WHERE poll_id = OLD.poll_id;
END;
)sql";

const std::string_view sessionExpiryScript = R"sql(
CREATE INDEX sessions_expiry ON sessions(expires_at);
)sql";

// The places taken per date and the feed's booked dates are read from these
// alone, without the bookings' rows.
const std::string_view bookingIndexScript = R"sql(
CREATE INDEX IF NOT EXISTS bookings_upcoming
  ON bookings(page_id, status, ends_at, type_id, slot_id, starts_at, seats);
CREATE INDEX IF NOT EXISTS bookings_feed
  ON bookings(page_id, status, date, start_time, type_id, slot_id);
)sql";

// The places taken per date of a page: one row per option, date id and
// times of its booked bookings, with their places (each booking at least
// one) and their number. Kept by triggers in the transaction of each
// booking, move, cancellation and deletion, so that reading the offer costs
// the page's dates, not its bookings; a row whose count fell to 0 goes.
// Past dates keep their rows until their bookings are deleted. Beside them,
// the indexes that find the bookings of one date by address (ASCII case
// folded) and those whose address holds bytes beyond ASCII, so that the
// check of a new booking's address reads none of the date's other bookings.
const std::string_view bookingSumsScript = R"sql(
CREATE TABLE booking_sums (
  page_id INTEGER NOT NULL REFERENCES booking_pages(id) ON DELETE CASCADE,
  type_id TEXT NOT NULL,
  slot_id TEXT NOT NULL,
  starts_at INTEGER NOT NULL,
  ends_at INTEGER NOT NULL,
  seats INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (page_id, type_id, slot_id, starts_at, ends_at)
) WITHOUT ROWID;
INSERT INTO booking_sums (page_id, type_id, slot_id, starts_at, ends_at, seats, n)
  SELECT page_id, type_id, slot_id, starts_at, ends_at, SUM(MAX(seats, 1)), COUNT(*)
  FROM bookings WHERE status = 'booked' GROUP BY 1, 2, 3, 4, 5;
CREATE TRIGGER booking_sums_insert AFTER INSERT ON bookings WHEN NEW.status = 'booked' BEGIN
  INSERT INTO booking_sums (page_id, type_id, slot_id, starts_at, ends_at, seats, n)
    VALUES (NEW.page_id, NEW.type_id, NEW.slot_id, NEW.starts_at, NEW.ends_at,
            MAX(NEW.seats, 1), 1)
    ON CONFLICT DO UPDATE SET seats = seats + excluded.seats, n = n + 1;
END;
CREATE TRIGGER booking_sums_delete AFTER DELETE ON bookings WHEN OLD.status = 'booked' BEGIN
  UPDATE booking_sums SET seats = seats - MAX(OLD.seats, 1), n = n - 1
    WHERE page_id = OLD.page_id AND type_id = OLD.type_id AND slot_id = OLD.slot_id
      AND starts_at = OLD.starts_at AND ends_at = OLD.ends_at;
  DELETE FROM booking_sums
    WHERE page_id = OLD.page_id AND type_id = OLD.type_id AND slot_id = OLD.slot_id
      AND starts_at = OLD.starts_at AND ends_at = OLD.ends_at AND n <= 0;
END;
CREATE TRIGGER booking_sums_update
  AFTER UPDATE OF page_id, type_id, slot_id, date, start_time, end_time, end_date, starts_at,
    ends_at, status, seats ON bookings
BEGIN
  UPDATE booking_sums SET seats = seats - MAX(OLD.seats, 1), n = n - 1
    WHERE OLD.status = 'booked' AND page_id = OLD.page_id AND type_id = OLD.type_id
      AND slot_id = OLD.slot_id AND starts_at = OLD.starts_at AND ends_at = OLD.ends_at;
  DELETE FROM booking_sums
    WHERE page_id = OLD.page_id AND type_id = OLD.type_id AND slot_id = OLD.slot_id
      AND starts_at = OLD.starts_at AND ends_at = OLD.ends_at AND n <= 0;
  INSERT INTO booking_sums (page_id, type_id, slot_id, starts_at, ends_at, seats, n)
    SELECT NEW.page_id, NEW.type_id, NEW.slot_id, NEW.starts_at, NEW.ends_at,
           MAX(NEW.seats, 1), 1
    WHERE NEW.status = 'booked'
    ON CONFLICT DO UPDATE SET seats = seats + excluded.seats, n = n + 1;
END;
CREATE INDEX bookings_booker ON bookings(page_id, type_id, slot_id, lower(email));
CREATE INDEX bookings_wide_booker ON bookings(page_id, type_id, slot_id)
  WHERE email GLOB '*[^ -~]*';
)sql";

// The stamp moves on the page's own row, made here for the pages of the
// time before it and by a booking's insert after. A deletion only moves an
// existing row: when it comes from the page's own deletion the page is gone
// already, and a new row would point at nothing.
const std::string_view bookingChangesScript = R"sql(
CREATE TABLE booking_changes (
  page_id INTEGER PRIMARY KEY REFERENCES booking_pages(id) ON DELETE CASCADE,
  changed INTEGER NOT NULL
);
INSERT INTO booking_changes (page_id, changed) SELECT id, 0 FROM booking_pages;
CREATE TRIGGER booking_changes_insert AFTER INSERT ON bookings BEGIN
  INSERT INTO booking_changes (page_id, changed)
    VALUES (NEW.page_id, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))
    ON CONFLICT (page_id) DO UPDATE SET changed = MAX(changed + 1, excluded.changed);
END;
CREATE TRIGGER booking_changes_update
  AFTER UPDATE OF page_id, type_id, slot_id, date, start_time, end_time, end_date, starts_at,
    ends_at, status, seats ON bookings
BEGIN
  UPDATE booking_changes
    SET changed = MAX(changed + 1, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))
    WHERE page_id = OLD.page_id;
  INSERT INTO booking_changes (page_id, changed)
    VALUES (NEW.page_id, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))
    ON CONFLICT (page_id) DO UPDATE SET changed = MAX(changed + 1, excluded.changed);
END;
CREATE TRIGGER booking_changes_delete AFTER DELETE ON bookings BEGIN
  UPDATE booking_changes
    SET changed = MAX(changed + 1, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))
    WHERE page_id = OLD.page_id;
END;
)sql";

const std::vector<DerivedStep>& derivedSteps() {
  // Each step is applied once, in one transaction, to a file that lacks its
  // marker; a new step goes at the end and never changes a released one.
  static const std::vector<DerivedStep> steps = {
      {derivedTable, derivedScript},
      {"poll_sums", pollSumsScript},
      {"sessions_expiry", sessionExpiryScript},
      {"bookings_feed", bookingIndexScript},
      {"booking_sums", bookingSumsScript},
      {"poll_votes_changed_insert", pollChangesScript},
      {"booking_changes", bookingChangesScript},
  };
  return steps;
}

}  // namespace velmora::store
