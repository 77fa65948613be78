// The uploaded fonts over the table `fonts`. That a family holds one file per
// weight and style is the server's rule: the table has no unique index, so
// the checks and the writes they guard share a transaction there.
#include "store/fonts.hpp"

#include "store/store.hpp"

namespace velmora::store {
namespace {

// Reads and writes font records, either directly on the store or inside a transaction the caller
// holds. Each pair of overloads shares its SQL text, and listing and inserting also share a
// template, so both ways behave alike. The case-blind order mixes families that differ only in
// case: "inter" 400 comes before "Inter" 700.
constexpr std::string_view kFontList =
    "SELECT id, family, weight, style, format, name, size, created_at FROM fonts "
    "ORDER BY family COLLATE NOCASE, weight, style, id";
constexpr std::string_view kFontByID =
    "SELECT id, family, weight, style, format, name, size, created_at FROM fonts WHERE id = ?";
constexpr std::string_view kFontInsert =
    "INSERT INTO fonts (family, weight, style, format, name, size, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// Only the variant can change; format, name, size and upload time stay as inserted.
constexpr std::string_view kFontUpdate =
    "UPDATE fonts SET family = ?, weight = ?, style = ? WHERE id = ?";
constexpr std::string_view kFontDelete = "DELETE FROM fonts WHERE id = ?";

// Reads by position: both SELECT texts above must keep this column order.
Font scanFont(const Row& r) {
  Font f;
  r.scan(f.ID, f.Family, f.Weight, f.Style, f.Format, f.Name, f.Size, f.CreatedAt);
  return f;
}

template <class Q>
std::vector<Font> listFonts(Q& q) {
  std::vector<Font> out;
  for (const Row& r : q.query(kFontList)) out.push_back(scanFont(r));
  return out;
}

// The time is passed in because a free function has no store clock at hand. ID and CreatedAt are
// set only after the insert succeeded.
template <class Q>
void createFont(Q& q, std::int64_t now, Font& f) {
  const ExecResult r =
      q.exec(kFontInsert, f.Family, f.Weight, f.Style, f.Format, f.Name, f.Size, now);
  f.ID = r.lastInsertId;
  f.CreatedAt = now;
}

}  // namespace

std::vector<Font> Store::ListFonts() { return listFonts(*this); }

// Reads through the transaction, so it also sees the caller's uncommitted changes.
std::vector<Font> Store::ListFonts(Tx& tx) { return listFonts(tx); }

std::optional<Font> Store::FindFont(std::int64_t id) {
  const auto row = findRow(kFontByID, id);
  if (!row) return std::nullopt;
  return scanFont(*row);
}

Font Store::GetFont(std::int64_t id) { return found(FindFont(id)); }

void Store::CreateFont(Font& f) { createFont(*this, now(), f); }

void Store::CreateFont(Tx& tx, Font& f) { createFont(tx, now(), f); }

void Store::UpdateFont(const Font& f) {
  affected(exec(kFontUpdate, f.Family, f.Weight, f.Style, f.ID));
}

void Store::UpdateFont(Tx& tx, const Font& f) {
  // The row count goes through the same check as outside a transaction; committing is left to the
  // caller.
  affected(tx.exec(kFontUpdate, f.Family, f.Weight, f.Style, f.ID));
}

void Store::DeleteFont(std::int64_t id) { affected(exec(kFontDelete, id)); }

void Store::DeleteFont(Tx& tx, std::int64_t id) { affected(tx.exec(kFontDelete, id)); }

}  // namespace velmora::store
