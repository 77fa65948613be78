// The chapters of the built-in manual: one folder of Markdown files per
// language in the embedded tree, listed in file order and read by name, with
// English standing in for a language that has none. Rendering is the
// markdown component's; the routes are in docs.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::assets {
class Tree;
}

namespace velmora::server::docs {

/// One chapter of a language.
struct Chapter {
  std::string Name;   // "api" for "07-api.md"
  std::string Title;  // its level-1 heading
  std::string file;   // its path in the tree; never sent
};

/// The chapters of the language ("en" when the language has no folder, or
/// an empty one) in file order, and the language used. A folder that holds
/// files but no chapter still ends the search, with no chapters.
std::pair<std::vector<Chapter>, std::string> Chapters(std::string_view lang);
/// `Chapters` over another tree, for tests.
std::pair<std::vector<Chapter>, std::string> Chapters(const assets::Tree& tree,
                                                      std::string_view lang);

/// The chapter's title: its first line that starts with "# ", without an
/// explicit identifier; the path itself when there is none.
std::string title(const assets::Tree& tree, std::string_view path);

/// The Markdown of a chapter by its name, and the language used; no text when
/// the language used has no chapter of that name.
std::pair<std::optional<std::string_view>, std::string> Read(std::string_view lang,
                                                             std::string_view name);

}  // namespace velmora::server::docs
