// A read-only tree of files held in memory, addressed by relative "/"-separated
// names, and the two trees compiled into the program: the built web files (the
// admin application, the public pages and their scripts) and the manual.
// Serving them is the server's business.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::assets {

/// One file of a tree: its name and its bytes, both living as long as the
/// program, and the same bytes compressed with gzip and brotli where the
/// build found that worth it (empty otherwise).
struct File {
  std::string_view name;
  std::string_view data;
  std::string_view gzip = {};
  std::string_view brotli = {};
};

/// A read-only file tree. Folders exist only as the leading parts of file names.
class Tree {
 public:
  /// Takes files whose names are valid (see validName) and unique; the order does not matter.
  explicit Tree(std::span<const File> files);

  /// The bytes of the file with that name; nothing for folders and for names not in the tree.
  std::optional<std::string_view> find(std::string_view name) const;
  /// The file with that name, with its compressed forms; null where `find`
  /// gives nothing.
  const File* findFile(std::string_view name) const;

  /// True when the name is a folder of the tree, such as "assets".
  bool isDir(std::string_view name) const;

  /// Every file name, in byte order.
  const std::vector<std::string_view>& names() const { return names_; }

  /// True for a relative name of non-empty segments joined by "/", none of them "." or "..".
  static bool validName(std::string_view name);

 private:
  std::vector<File> files_;  // sorted by name
  std::vector<std::string_view> names_;
};

/// The built web files ("dist"): index.html, the public pages, embed.js and assets/.
const Tree& dist();

/// The manual: one folder per language ("manual-en", …) of Markdown chapters.
const Tree& docs();

}  // namespace velmora::assets
