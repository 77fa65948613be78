// The JSON of a library file as the file routes and the cleanup answer it;
// the area's own, shared by files.cpp and usage.cpp.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "server/files/files.hpp"

namespace velmora::server {

struct imageAnswer {
  std::int64_t id = 0;
  std::string name, type, kind;
  int width = 0, height = 0;
  std::int64_t size = 0, createdAt = 0, folderID = 0;
  bool locked = false;
  std::string url;
  // Present only where the usage was computed.
  std::optional<std::vector<std::string>> forms, themes;
};

constexpr auto jsonFields(const imageAnswer*) {
  using json::field;
  using A = imageAnswer;
  return std::tuple{field("id", &A::id),
                    field("name", &A::name),
                    field("type", &A::type),
                    field("kind", &A::kind),
                    field("width", &A::width),
                    field("height", &A::height),
                    field("size", &A::size),
                    field("created_at", &A::createdAt),
                    field("folder_id", &A::folderID),
                    field("locked", &A::locked),
                    field("url", &A::url),
                    field("forms", &A::forms, json::omitEmpty),
                    field("themes", &A::themes, json::omitEmpty)};
}

/// The file JSON on the base address; `usage` adds the lists of forms and
/// themes using the file (empty lists for none).
inline imageAnswer imageJSON(const std::string& base, const store::Image& i,
                             const FileUsage* usage) {
  imageAnswer a;
  a.id = i.ID;
  a.name = i.Name;
  a.type = i.Type;
  a.kind = isImage(i) ? "image" : "document";
  a.width = i.Width;
  a.height = i.Height;
  a.size = i.Size;
  a.createdAt = i.CreatedAt;
  a.folderID = i.FolderID;
  a.locked = i.Locked;
  a.url = publicFileURL(base, i);
  if (usage != nullptr) {
    const auto users = [&](const std::map<std::int64_t, std::vector<std::string>>& m) {
      const auto it = m.find(i.ID);
      return it == m.end() ? std::vector<std::string>{} : it->second;
    };
    a.forms = users(usage->forms);
    a.themes = users(usage->themes);
  }
  return a;
}

}  // namespace velmora::server
