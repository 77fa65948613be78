// The form store: forms with their drafts and published versions, over the
// tables `forms` and `form_versions`. The draft's change stamp follows the
// rule of every editable object (store.cpp, `nextStamp`); a stale base stamp
// is a `ConflictError`. What hangs on a form (submissions, statistics) goes
// with it through the foreign keys; files on disk are the caller's.
#include <sqlite3.h>

#include <string>

#include "json/parse.hpp"
#include "store/store.hpp"

namespace velmora::store {
namespace {

// One query reads a form with the facts around it: the latest version (a
// left join, as a never-published form has none) and the number of its
// submissions, which the kept count gives without touching the submissions
// (a database without it counts them). The three lookups differ only in
// their ending; each text is made once.
struct FormQueries {
  std::string list;
  std::string byID;
  std::string byKey;
};

FormQueries makeFormQueries(std::string_view count) {
  const std::string select =
      "SELECT f.id, f.key, f.name, f.draft_updated_at, f.draft_updated_by, f.version, "
      "f.created_at, COALESCE(v.published_at, 0), COALESCE(v.definition, ''), f.draft, "
      "f.retention_days, f.partial_retention_days, " +
      std::string(count) +
      " FROM forms f LEFT JOIN form_versions v ON v.form_id = f.id AND v.version = f.version ";
  return {select + "ORDER BY f.draft_updated_at DESC, f.id DESC", select + "WHERE f.id = ?",
          select + "WHERE f.key = ?"};
}

const FormQueries& formQueries(bool kept) {
  static const FormQueries withKept =
      makeFormQueries("COALESCE((SELECT c.n FROM submission_counts c WHERE c.form_id = f.id), 0)");
  static const FormQueries counting =
      makeFormQueries("(SELECT COUNT(*) FROM submissions s WHERE s.form_id = f.id)");
  return kept ? withKept : counting;
}

Form scanForm(const Row& r) {
  Form f;
  std::string draft;
  r.scan(f.ID, f.Key, f.Name, f.DraftUpdatedAt, f.DraftUpdatedBy, f.Version, f.CreatedAt,
         f.PublishedAt, f.LatestDefinition, draft, f.RetentionDays, f.PartialRetentionDays,
         f.Submissions);
  f.Changed = f.Version == 0 || !sameJSON(f.LatestDefinition, draft);
  f.Draft.text = std::move(draft);
  return f;
}

// The one unique column a form insert or key change can collide on becomes
// "form.keyTaken"; any other failure passes as it is.
[[noreturn]] void uniqueErr(const std::exception& e) {
  if (sqliteCode(e) == SQLITE_CONSTRAINT_UNIQUE &&
      std::string_view(e.what()).find("UNIQUE constraint failed: forms.key") !=
          std::string_view::npos) {
    throw ErrKeyTaken;
  }
  throw;
}

// The compact text of a JSON value with every object's members in key order
// and every number as a double, or nothing when the text is not JSON.
std::optional<std::string> canonical(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  json::integersToDoubles(v);
  return json::encode(v);
}

}  // namespace

bool sameJSON(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto ca = canonical(a);
  if (!ca) return false;
  const auto cb = canonical(b);
  return cb && *ca == *cb;
}

// ---- Reading ----

std::vector<Form> Store::ListForms() {
  std::vector<Form> forms;
  for (const Row& r : query(formQueries(derived_).list)) forms.push_back(scanForm(r));
  return forms;
}

std::optional<Form> Store::FindFormByKey(std::string_view key) {
  const auto row = findRow(formQueries(derived_).byKey, key);
  if (!row) return std::nullopt;
  return scanForm(*row);
}

Form Store::GetFormByKey(std::string_view key) { return found(FindFormByKey(key)); }

std::optional<std::int64_t> Store::FormIDByKey(std::string_view key) {
  const auto row = findRow("SELECT id FROM forms WHERE key = ?", key);
  if (!row) return std::nullopt;
  return row->get<std::int64_t>(0);
}

std::optional<Form> Store::FindForm(std::int64_t id) {
  const auto row = findRow(formQueries(derived_).byID, id);
  if (!row) return std::nullopt;
  return scanForm(*row);
}

Form Store::GetForm(std::int64_t id) { return found(FindForm(id)); }

Form Store::PublicFormByKey(std::string_view key) {
  // Every visitor's fetch and submission reads the form: without the draft
  // and the count of submissions, the read stays the same size however many
  // submissions the form has.
  const Row r = getRow(
      "SELECT f.id, f.key, f.name, f.version, COALESCE(v.published_at, 0), "
      "COALESCE(v.definition, '') FROM forms f "
      "LEFT JOIN form_versions v ON v.form_id = f.id AND v.version = f.version WHERE f.key = ?",
      key);
  Form f;
  r.scan(f.ID, f.Key, f.Name, f.Version, f.PublishedAt, f.LatestDefinition);
  return f;
}

bool Store::FormKeyExists(std::string_view key) {
  return queryValue<std::int64_t>("SELECT COUNT(*) FROM forms WHERE key = ?", key) > 0;
}

std::vector<FormVersion> Store::ListFormVersions(std::int64_t id) {
  std::vector<FormVersion> out;
  for (const Row& r : query("SELECT version, published_at, published_by FROM form_versions "
                            "WHERE form_id = ? ORDER BY version DESC",
                            id)) {
    FormVersion v;
    r.scan(v.Version, v.PublishedAt, v.PublishedBy);
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<FormVersion> Store::FindFormVersion(std::int64_t id, std::int64_t version) {
  const auto r = findRow(
      "SELECT version, definition, published_at, published_by FROM form_versions "
      "WHERE form_id = ? AND version = ?",
      id, version);
  if (!r) return std::nullopt;
  FormVersion v;
  r->scan(v.Version, v.Definition.text, v.PublishedAt, v.PublishedBy);
  return v;
}

FormVersion Store::GetFormVersion(std::int64_t id, std::int64_t version) {
  return found(FindFormVersion(id, version));
}

// ---- Changing ----

Form Store::CreateForm(std::string_view key, std::string_view name, std::string_view draft,
                       std::string_view by) {
  const std::int64_t t = nowMS();
  std::int64_t id = 0;
  try {
    id = exec(
             "INSERT INTO forms (key, name, draft, draft_updated_at, draft_updated_by, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?)",
             key, name, draft, t, by, t / 1000)
             .lastInsertId;
  } catch (const std::exception& e) {
    uniqueErr(e);
  }
  return GetForm(id);
}

Form Store::UpdateForm(std::int64_t id, const FormUpdate& u) {
  {
    Tx tx(*this);
    const auto stored = tx.findRow("SELECT draft_updated_at FROM forms WHERE id = ?", id);
    if (!stored) throw ErrNotFound;
    const auto stamp = stored->get<std::int64_t>(0);
    checkBase(u.BaseUpdatedAt, stamp);
    if (u.Key) {
      try {
        tx.exec("UPDATE forms SET key = ? WHERE id = ?", *u.Key, id);
      } catch (const std::exception& e) {
        uniqueErr(e);
      }
    }
    if (u.Name) tx.exec("UPDATE forms SET name = ? WHERE id = ?", *u.Name, id);
    if (u.RetentionDays) {
      tx.exec("UPDATE forms SET retention_days = ? WHERE id = ?", *u.RetentionDays, id);
    }
    if (u.PartialRetentionDays) {
      tx.exec("UPDATE forms SET partial_retention_days = ? WHERE id = ?", *u.PartialRetentionDays,
              id);
    }
    if (u.Draft) {
      tx.exec("UPDATE forms SET draft = ?, draft_updated_at = ?, draft_updated_by = ? WHERE id = ?",
              *u.Draft, nextStamp(stamp), u.By, id);
    }
    tx.commit();
  }
  return GetForm(id);
}

void Store::DeleteForm(std::int64_t id) { affected(exec("DELETE FROM forms WHERE id = ?", id)); }

Form Store::PublishForm(std::int64_t id, std::string_view definition, std::int64_t base,
                        std::string_view by) {
  {
    Tx tx(*this);
    const auto row = tx.findRow(
        "SELECT f.draft_updated_at, f.version, COALESCE(v.definition, '') FROM forms f "
        "LEFT JOIN form_versions v ON v.form_id = f.id AND v.version = f.version WHERE f.id = ?",
        id);
    if (!row) throw ErrNotFound;
    const auto stamp = row->get<std::int64_t>(0);
    // Publishing never overwrites blindly: what is published must be what the
    // caller saw, so a base of 0 is as stale as any other.
    if (base != stamp) throw ConflictError(stamp);
    const auto latest = row->get<std::int64_t>(1);
    // A publish does not move the draft's stamp, so two publishes of one
    // draft would both pass the check above; the second finds its version
    // already there.
    if (latest > 0 && sameJSON(row->get<std::string>(2), definition)) throw ErrNothingToPublish;
    const auto next = latest + 1;
    tx.exec(
        "INSERT INTO form_versions (form_id, version, definition, published_at, published_by) "
        "VALUES (?, ?, ?, ?, ?)",
        id, next, definition, now(), by);
    tx.exec("UPDATE forms SET version = ? WHERE id = ?", next, id);
    tx.commit();
  }
  return GetForm(id);
}

Form Store::DiscardDraft(std::int64_t id, std::string_view by) {
  const Form f = GetForm(id);
  if (f.Version == 0) throw ErrNeverPublished;
  FormUpdate u;
  u.Draft = GetFormVersion(id, f.Version).Definition.text;
  u.By = std::string(by);
  return UpdateForm(id, u);
}

}  // namespace velmora::store
