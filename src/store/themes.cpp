// The themes over the table `themes`. Their settings are stored as the
// cleaned JSON text the server hands over; names may repeat.
#include "store/themes.hpp"

#include "store/store.hpp"

namespace velmora::store {
namespace {

// The column order is the one `scanTheme` reads, so the two change together. The trailing blank
// lets callers append their clause directly.
constexpr std::string_view kThemeSelect =
    "SELECT id, name, settings, css, created_at, updated_at FROM themes ";

Theme scanTheme(const Row& r) {
  Theme t;
  std::string settings;
  r.scan(t.ID, t.Name, settings, t.CSS, t.CreatedAt, t.UpdatedAt);
  // Every answer holds an object, also for a row written without one.
  t.Settings.text = settings.empty() ? "{}" : std::move(settings);
  return t;
}

// Empty settings become "{}". The create and update methods use this both for the bound value and
// for the caller's record, so the two agree.
std::string settingsText(const Theme& t) {
  return t.Settings.text.empty() ? "{}" : t.Settings.text;
}

// One body serves the store itself and an open transaction. Names that differ only in ASCII case,
// such as "Ocean" and "ocean", tie, and the lower id comes first.
template <class Q>
std::vector<Theme> listThemes(Q& q) {
  std::vector<Theme> out;
  for (const Row& r : q.query(std::string(kThemeSelect) + "ORDER BY name COLLATE NOCASE, id")) {
    out.push_back(scanTheme(r));
  }
  return out;
}

}  // namespace

std::vector<Theme> Store::ListThemes() { return listThemes(*this); }

std::vector<Theme> Store::ListThemes(Tx& tx) { return listThemes(tx); }

Theme Store::GetTheme(std::int64_t id) {
  return scanTheme(getRow(std::string(kThemeSelect) + "WHERE id = ?", id));
}

void Store::CreateTheme(Theme& t) {
  // The two stamps differ in unit: 1700000000 in `created_at` goes with about 1700000000000 in
  // `updated_at`.
  const std::int64_t s = now();
  const std::int64_t ms = nowMS();
  const ExecResult r = exec(
      "INSERT INTO themes (name, settings, css, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      t.Name, settingsText(t), t.CSS, s, ms);
  t.ID = r.lastInsertId;
  t.Settings.text = settingsText(t);
  t.CreatedAt = s;
  t.UpdatedAt = ms;
}

// The stamp is derived from the stored `updated_at` and `base` within the transaction that writes
// it. `t` changes only after the commit, so an exception before that leaves the caller's record
// untouched.
void Store::UpdateTheme(Theme& t, std::int64_t base) {
  Tx tx(*this);
  const std::int64_t stamp =
      stampChange(tx, "SELECT updated_at FROM themes WHERE id = ?", t.ID, base);
  tx.exec("UPDATE themes SET name = ?, settings = ?, css = ?, updated_at = ? WHERE id = ?", t.Name,
          settingsText(t), t.CSS, stamp, t.ID);
  tx.commit();
  t.Settings.text = settingsText(t);
  t.UpdatedAt = stamp;
}

void Store::DeleteTheme(std::int64_t id) { affected(exec("DELETE FROM themes WHERE id = ?", id)); }

}  // namespace velmora::store
