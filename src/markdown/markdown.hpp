// Markdown to HTML for the built-in manual: CommonMark with tables,
// strikethrough, task lists, automatic links and typographic punctuation,
// raw HTML and dangerous link targets left out, and every heading given a
// stable identifier so that links can jump to a section. Which chapters exist
// and where their text comes from is the server's business.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmora::markdown {

/// The heading identifiers of one document: each identifier handed out or
/// claimed so far, and for a base text how many headings asked for it.
struct headingIDs {
  std::map<std::string, int, std::less<>> seen;

  /// A unique identifier for a heading without an explicit one: its slug
  /// ("abschnitt" when the slug is empty), then the slug with "-1", "-2", …
  /// skipping any that is already taken. The node kind is not used.
  std::string Generate(std::string_view text, int kind = 0);
  /// Claims an explicit identifier, so that no generated one repeats it.
  void Put(std::string_view id);
};

/// The identifier text of a heading: lower-cased, common Latin letters with
/// accents transliterated, other letters and digits kept, runs of blanks,
/// "-" and "_" as one dash, everything else dropped; no dash at either end.
std::string HeadingSlug(std::string_view text);

/// The document rendered to HTML. A heading that ends in "{#id}" gets that
/// identifier (the braces are not shown); every other heading gets one from
/// `Generate`. Throws when the renderer fails.
std::string Doc(std::string_view text);

}  // namespace velmora::markdown
