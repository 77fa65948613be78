// Listing and reading the manual's chapters from the embedded tree.
#include "server/docs/chapters.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "assets/tree.hpp"
#include "util/space.hpp"

namespace velmora::server::docs {

namespace {

// The entries directly inside a folder of the tree: file names, and the names
// of folders below it marked as such.
std::vector<std::pair<std::string, bool>> entries(const assets::Tree& tree, std::string_view dir) {
  // Relies on the tree's names being sorted: lower_bound finds the first name with the prefix and
  // the loop stops at the first one without it. The trailing slash keeps "manual-en" from matching
  // names in a folder such as "manual-en-old".
  std::vector<std::pair<std::string, bool>> out;
  if (dir.empty() || !tree.isDir(dir)) return out;
  const std::string prefix = std::string(dir) + "/";
  std::set<std::string, std::less<>> folders;
  auto it = std::lower_bound(tree.names().begin(), tree.names().end(), std::string_view(prefix));
  for (; it != tree.names().end() && it->starts_with(prefix); ++it) {
    const std::string_view rest = it->substr(prefix.size());
    const auto slash = rest.find('/');
    // No slash in the rest means a file directly in the folder. Otherwise the part before the
    // slash is a subfolder, listed once however many files it holds.
    if (slash == std::string_view::npos) {
      out.emplace_back(std::string(rest), false);
    } else if (folders.emplace(rest.substr(0, slash)).second) {
      out.emplace_back(std::string(rest.substr(0, slash)), true);
    }
  }
  return out;
}

}  // namespace

// Walks the text line by line without copying it; a missing file or one without a heading gives
// the path.
std::string title(const assets::Tree& tree, std::string_view path) {
  const auto text = tree.find(path);
  if (!text) return std::string(path);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("# ")) continue;
    std::string_view t = util::trimSpace(line.substr(2));
    // "# API {#api}" gives "API". An identifier right at the start is kept, as cutting there would
    // leave an empty title.
    if (const auto at = t.find(" {#"); at != std::string_view::npos && at > 0) t = t.substr(0, at);
    return std::string(t);
  }
  return std::string(path);
}

std::pair<std::vector<Chapter>, std::string> Chapters(const assets::Tree& tree,
                                                      std::string_view lang) {
  const std::array<std::string_view, 2> candidates = {lang, "en"};
  // Tries the requested language, then English; the first folder with entries decides.
  for (std::string_view cand : candidates) {
    // An empty code would name the folder "manual-", which is no language.
    if (cand.empty()) continue;
    const std::string dir = "manual-" + std::string(cand);
    const auto list = entries(tree, dir);
    if (list.empty()) continue;
    std::vector<Chapter> chapters;
    for (const auto& [name, folder] : list) {
      if (folder || !name.ends_with(".md")) continue;
      std::string stem = name.substr(0, name.size() - 3);
      // Drops the ordering prefix up to the first dash: "07-api-keys.md" becomes "api-keys". A
      // name without a dash, or with one in front, keeps its whole stem.
      if (const auto dash = stem.find('-'); dash != std::string::npos && dash > 0) {
        stem = stem.substr(dash + 1);
      }
      std::string file = dir + "/" + name;
      std::string t = title(tree, file);
      chapters.push_back({std::move(stem), std::move(t), std::move(file)});
    }
    // Sorting by path keeps the numeric prefixes in charge of the order, although the names no
    // longer show them.
    std::sort(chapters.begin(), chapters.end(),
              [](const Chapter& a, const Chapter& b) { return a.file < b.file; });
    return {std::move(chapters), std::string(cand)};
  }
  return {{}, "en"};
}

std::pair<std::vector<Chapter>, std::string> Chapters(std::string_view lang) {
  return Chapters(assets::docs(), lang);
}

// Compares the name with the listed chapters instead of building a path from it, so a request
// can't reach other files of the tree. If two files share a name, the first in file order wins.
std::pair<std::optional<std::string_view>, std::string> Read(std::string_view lang,
                                                             std::string_view name) {
  auto [chapters, used] = Chapters(lang);
  for (const Chapter& c : chapters) {
    if (c.Name == name) return {assets::docs().find(c.file), std::move(used)};
  }
  return {std::nullopt, std::move(used)};
}

}  // namespace velmora::server::docs
