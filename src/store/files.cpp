// The file library over the tables `images` and `image_folders`. Folder 0 is
// the top level and is stored as NULL; a locked file is kept by the delete
// statement itself, so a lock set meanwhile always wins.
#include "store/files.hpp"

#include "store/store.hpp"

namespace velmora::store {
namespace {

constexpr std::string_view kImageSelect =
    "SELECT id, name, type, width, height, size, created_at, COALESCE(folder_id, 0), locked "
    "FROM images ";
constexpr std::string_view kFolderSelect =
    "SELECT id, COALESCE(parent_id, 0), name FROM image_folders ";

Image scanImage(const Row& r) {
  Image i;
  r.scan(i.ID, i.Name, i.Type, i.Width, i.Height, i.Size, i.CreatedAt, i.FolderID, i.Locked);
  return i;
}

ImageFolder scanFolder(const Row& r) {
  ImageFolder f;
  r.scan(f.ID, f.ParentID, f.Name);
  return f;
}

}  // namespace

std::vector<Image> Store::ListImages() {
  std::vector<Image> out;
  for (const Row& r : query(std::string(kImageSelect) + "ORDER BY id DESC")) {
    out.push_back(scanImage(r));
  }
  return out;
}

std::optional<Image> Store::FindImage(std::int64_t id) {
  const auto row = findRow(std::string(kImageSelect) + "WHERE id = ?", id);
  if (!row) return std::nullopt;
  return scanImage(*row);
}

Image Store::GetImage(std::int64_t id) { return found(FindImage(id)); }

void Store::CreateImage(Tx& tx, Image& i) {
  const std::int64_t s = now();
  const ExecResult r = tx.exec(
      "INSERT INTO images (name, type, width, height, size, created_at, folder_id, locked) "
      "VALUES (?, ?, ?, ?, ?, ?, NULLIF(?, 0), ?)",
      i.Name, i.Type, i.Width, i.Height, i.Size, s, i.FolderID, i.Locked);
  i.ID = r.lastInsertId;
  i.CreatedAt = s;
}

void Store::UpdateImage(const Image& i) {
  affected(exec("UPDATE images SET name = ?, folder_id = NULLIF(?, 0), locked = ? WHERE id = ?",
                i.Name, i.FolderID, i.Locked, i.ID));
}

bool Store::DeleteImage(std::int64_t id) {
  Tx tx(*this);
  if (tx.exec("DELETE FROM images WHERE id = ? AND locked = 0", id).rowsAffected == 0) {
    // Nothing deleted: either there is no such file or it is locked.
    tx.getRow("SELECT 1 FROM images WHERE id = ?", id);
    return false;
  }
  tx.commit();
  return true;
}

std::vector<ImageFolder> Store::ListImageFolders() {
  std::vector<ImageFolder> out;
  for (const Row& r : query(std::string(kFolderSelect) + "ORDER BY name COLLATE NOCASE, id")) {
    out.push_back(scanFolder(r));
  }
  return out;
}

std::optional<ImageFolder> Store::FindImageFolder(std::int64_t id) {
  const auto row = findRow(std::string(kFolderSelect) + "WHERE id = ?", id);
  if (!row) return std::nullopt;
  return scanFolder(*row);
}

ImageFolder Store::GetImageFolder(std::int64_t id) { return found(FindImageFolder(id)); }

void Store::CreateImageFolder(ImageFolder& f) {
  f.ID = exec("INSERT INTO image_folders (parent_id, name) VALUES (NULLIF(?, 0), ?)", f.ParentID,
              f.Name)
             .lastInsertId;
}

void Store::UpdateImageFolder(const ImageFolder& f) {
  affected(exec("UPDATE image_folders SET parent_id = NULLIF(?, 0), name = ? WHERE id = ?",
                f.ParentID, f.Name, f.ID));
}

void Store::DeleteImageFolder(std::int64_t id) {
  Tx tx(*this);
  const Row row = tx.getRow("SELECT parent_id FROM image_folders WHERE id = ?", id);
  std::optional<std::int64_t> parent;
  if (!row.isNull(0)) parent = row.get<std::int64_t>(0);
  // Files and subfolders move up to the parent before the folder goes, so
  // that neither the cascade nor SET NULL decides where they land.
  tx.exec("UPDATE images SET folder_id = ? WHERE folder_id = ?", parent, id);
  tx.exec("UPDATE image_folders SET parent_id = ? WHERE parent_id = ?", parent, id);
  tx.exec("DELETE FROM image_folders WHERE id = ?", id);
  tx.commit();
}

}  // namespace velmora::store
