// The folders of the file library under /api/v1/image-folders. Folders only
// order the files: a file's address does not depend on its folder, and
// deleting a folder moves its contents up instead of deleting them.
#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "http/respond.hpp"
#include "server/files/files.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

constexpr std::size_t kMaxFolderName = 100;
// A folder can have this many ancestors and no more.
constexpr int kMaxFolderSteps = 100;

struct folderChange {
  std::optional<std::string> name;
  std::optional<std::int64_t> parentID;
};

constexpr auto jsonFields(const folderChange*) {
  using json::field;
  return std::tuple{field("name", &folderChange::name),
                    field("parent_id", &folderChange::parentID)};
}

// Trims the name in place and checks it and the chain of parents. Throws the
// coded 400 of the first fault.
void checkFolder(store::Store& st, store::ImageFolder& f) {
  f.Name = std::string(util::trimSpace(f.Name));
  const std::size_t length = util::runeCount(f.Name);
  if (length < 1 || length > kMaxFolderName || f.Name.find_first_of("/\\") != std::string::npos) {
    throw apierr::Error(
        "folder.nameInvalid",
        fmt::format("folder names need 1–{} characters, no slashes", kMaxFolderName),
        boost::json::object{{"max", kMaxFolderName}});
  }
  std::int64_t current = f.ParentID;
  for (int steps = 0; current != 0; ++steps) {
    if (current == f.ID || steps > kMaxFolderSteps) {
      throw apierr::Error("folder.cycle", "a folder cannot be moved into itself");
    }
    const auto parent = st.FindImageFolder(current);
    if (!parent) throw folderUnknown();
    current = parent->ParentID;
  }
}

}  // namespace

void Server::listImageFolders(http::Response& w, http::Request&) {
  http::writeJSON(w, 200, Store.ListImageFolders());
}

void Server::createImageFolder(http::Response& w, http::Request& r) {
  folderChange body;
  http::decode(w, r, body);
  store::ImageFolder f;
  f.Name = body.name.value_or("");
  f.ParentID = body.parentID.value_or(0);
  checkFolder(Store, f);
  Store.CreateImageFolder(f);
  http::writeJSON(w, 201, f);
}

void Server::updateImageFolder(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  folderChange body;
  http::decode(w, r, body);
  store::ImageFolder f = Store.GetImageFolder(id);
  if (body.name) f.Name = *body.name;
  if (body.parentID) f.ParentID = *body.parentID;
  checkFolder(Store, f);
  Store.UpdateImageFolder(f);
  http::writeJSON(w, 200, f);
}

void Server::deleteImageFolder(http::Response& w, http::Request& r) {
  Store.DeleteImageFolder(http::pathID(r, "id"));
  w.setStatus(204);
}

}  // namespace velmora::server
