// The custom field types over the table `field_types`. The key is fixed when
// the row is inserted; key and tag are unique, names may repeat.
#include "store/fieldtypes.hpp"

#include <sqlite3.h>

#include "store/store.hpp"

namespace velmora::store {
namespace {

constexpr std::string_view kTypeSelect =
    "SELECT id, key, name, icon, tag, value_type, params, code, source, file_name, created_at, "
    "updated_at FROM field_types ";

FieldType scanType(const Row& r) {
  FieldType t;
  std::string params;
  r.scan(t.ID, t.Key, t.Name, t.Icon, t.Tag, t.ValueType, params, t.Code, t.Source, t.FileName,
         t.CreatedAt, t.UpdatedAt);
  // Every answer holds a list, also for a row written without one.
  t.Params.text = params.empty() ? "[]" : std::move(params);
  return t;
}

std::string paramsText(const FieldType& t) {
  return t.Params.text.empty() || t.Params.text == "null" ? "[]" : t.Params.text;
}

// Whether a field type other than `id` holds the tag, read inside `q`.
template <class Q>
bool tagHeld(Q& q, std::string_view tag, std::int64_t id) {
  return q.findRow("SELECT 1 FROM field_types WHERE tag = ? AND id != ?", tag, id).has_value();
}

}  // namespace

std::vector<FieldType> Store::ListFieldTypes() {
  std::vector<FieldType> out;
  for (const Row& r : query(std::string(kTypeSelect) + "ORDER BY name COLLATE NOCASE, id")) {
    out.push_back(scanType(r));
  }
  return out;
}

FieldType Store::GetFieldType(std::int64_t id) {
  return scanType(getRow(std::string(kTypeSelect) + "WHERE id = ?", id));
}

FieldType Store::GetFieldTypeByKey(std::string_view key) {
  return scanType(getRow(std::string(kTypeSelect) + "WHERE key = ?", key));
}

bool Store::tagTaken(std::string_view tag, std::int64_t id) { return tagHeld(*this, tag, id); }

void Store::CreateFieldType(FieldType& t) {
  // The checks and the insert share one transaction, so of two creations
  // racing for one key or tag the second sees the first's row and is refused
  // as taken instead of failing on the unique column.
  Tx tx(*this);
  if (tx.findRow("SELECT 1 FROM field_types WHERE key = ?", t.Key)) throw KeyTakenError();
  if (tagHeld(tx, t.Tag, 0)) throw TagTakenError();
  const std::int64_t s = now();
  const std::int64_t ms = nowMS();
  const ExecResult r = tx.exec(
      "INSERT INTO field_types (key, name, icon, tag, value_type, params, code, source, "
      "file_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      t.Key, t.Name, t.Icon, t.Tag, t.ValueType, paramsText(t), t.Code, t.Source, t.FileName, s,
      ms);
  tx.commit();
  t.ID = r.lastInsertId;
  t.Params.text = paramsText(t);
  t.CreatedAt = s;
  t.UpdatedAt = ms;
}

void Store::UpdateFieldType(FieldType& t, std::int64_t base) {
  // The tag is checked before the stamp, so a clash of tags is reported
  // rather than a stale base.
  if (tagTaken(t.Tag, t.ID)) throw TagTakenError();
  Tx tx(*this);
  const std::int64_t stamp =
      stampChange(tx, "SELECT updated_at FROM field_types WHERE id = ?", t.ID, base);
  try {
    tx.exec(
        "UPDATE field_types SET name = ?, icon = ?, tag = ?, value_type = ?, params = ?, "
        "code = ?, source = ?, file_name = ?, updated_at = ? WHERE id = ?",
        t.Name, t.Icon, t.Tag, t.ValueType, paramsText(t), t.Code, t.Source, t.FileName, stamp,
        t.ID);
  } catch (const std::exception& e) {
    // The tag is the only unique column an update writes: another save took
    // it since the check above.
    if (sqliteCode(e) == SQLITE_CONSTRAINT_UNIQUE) throw TagTakenError();
    throw;
  }
  tx.commit();
  t.Params.text = paramsText(t);
  t.UpdatedAt = stamp;
}

std::vector<FormTexts> Store::FormDefinitions() {
  // Only the texts: the form list's counts and change marks would cost more
  // than reading the definitions.
  std::vector<FormTexts> out;
  for (const Row& r :
       query("SELECT f.name, f.draft, COALESCE(v.definition, '') FROM forms f "
             "LEFT JOIN form_versions v ON v.form_id = f.id AND v.version = f.version "
             "ORDER BY f.draft_updated_at DESC, f.id DESC")) {
    FormTexts t;
    r.scan(t.Name, t.Draft, t.Latest);
    out.push_back(std::move(t));
  }
  return out;
}

void Store::DeleteFieldType(std::int64_t id) {
  affected(exec("DELETE FROM field_types WHERE id = ?", id));
}

}  // namespace velmora::store
