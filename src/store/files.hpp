// The records of the file library: a stored file and a folder. The
// operations are methods of `Store` (store.hpp), defined in files.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/record.hpp"

namespace velmora::store {

/// One file of the library: an image or a document.
struct Image {
  std::int64_t ID = 0;
  /// Display and download name.
  std::string Name;
  /// MIME type, one of the accepted types.
  std::string Type;
  /// Pixels; 0 for documents and when the header gives none.
  int Width = 0;
  int Height = 0;
  /// Bytes.
  std::int64_t Size = 0;
  /// Unix seconds of the upload.
  std::int64_t CreatedAt = 0;
  /// 0 for the top level.
  std::int64_t FolderID = 0;
  /// A locked file is never deleted.
  bool Locked = false;
};

/// One folder of the library; folders only serve order.
struct ImageFolder {
  std::int64_t ID = 0;
  /// 0 for the top level.
  std::int64_t ParentID = 0;
  std::string Name;
};

constexpr auto jsonFields(const ImageFolder*) {
  using json::field;
  return std::tuple{field("id", &ImageFolder::ID), field("parent_id", &ImageFolder::ParentID),
                    field("name", &ImageFolder::Name)};
}

}  // namespace velmora::store
