// The in-memory file tree and the web files compiled into the program. The
// files themselves come from a source that the build generates from web/.
#include "assets/tree.hpp"

#include <algorithm>
#include <string>

#include "assets/dist_files.hpp"
#include "assets/docs_files.hpp"
#include "assets/fonts.hpp"
#include "assets/fonts_files.hpp"

namespace velmora::assets {

namespace {

bool byName(const File& a, const File& b) { return a.name < b.name; }

}  // namespace

Tree::Tree(std::span<const File> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(), byName);
  names_.reserve(files_.size());
  for (const auto& f : files_) names_.push_back(f.name);
}

std::optional<std::string_view> Tree::find(std::string_view name) const {
  const File* f = findFile(name);
  if (!f) return std::nullopt;
  return f->data;
}

const File* Tree::findFile(std::string_view name) const {
  if (!validName(name)) return nullptr;
  auto it = std::lower_bound(names_.begin(), names_.end(), name);
  if (it == names_.end() || *it != name) return nullptr;
  return &files_[it - names_.begin()];
}

bool Tree::isDir(std::string_view name) const {
  if (!validName(name)) return false;
  // Every name below the folder starts with name + "/", and in byte order they
  // follow directly on the first name that is not less than that prefix.
  std::string prefix(name);
  prefix += '/';
  auto it = std::lower_bound(names_.begin(), names_.end(), std::string_view(prefix));
  return it != names_.end() && it->starts_with(prefix);
}

bool Tree::validName(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view seg = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

const Tree& dist() {
  static const Tree tree(std::span<const File>(generated::kDistFiles, generated::kDistCount));
  return tree;
}

const Tree& fonts() {
  static const Tree tree(std::span<const File>(generated::kFontsFiles, generated::kFontsCount));
  return tree;
}

const Tree& docs() {
  static const Tree tree(std::span<const File>(generated::kDocsFiles, generated::kDocsCount));
  return tree;
}

}  // namespace velmora::assets
