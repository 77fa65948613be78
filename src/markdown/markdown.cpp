// The manual's renderer on cmark-gfm. cmark-gfm neither reads "{#id}" after a
// heading nor writes heading identifiers, so both happen here: the suffix is
// cut from the parsed heading, and the identifiers are written into the
// rendered heading tags in document order.
#include "markdown/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/fold.hpp"
#include "util/html.hpp"
#include "util/letters.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::markdown {

namespace {

// Latin letters with accents that readers expect spelled out in an address
// rather than dropped: German umlauts as two letters, the rest as the bare
// letter.
constexpr std::array<std::pair<char32_t, std::string_view>, 31> kTransliterations = {{
    {U'ä', "ae"}, {U'æ', "ae"}, {U'ö', "oe"}, {U'œ', "oe"}, {U'ü', "ue"}, {U'ß', "ss"}, {U'à', "a"},
    {U'á', "a"},  {U'â', "a"},  {U'ã', "a"},  {U'å', "a"},  {U'ç', "c"},  {U'è', "e"},  {U'é', "e"},
    {U'ê', "e"},  {U'ë', "e"},  {U'ì', "i"},  {U'í', "i"},  {U'î', "i"},  {U'ï', "i"},  {U'ñ', "n"},
    {U'ò', "o"},  {U'ó', "o"},  {U'ô', "o"},  {U'õ', "o"},  {U'ø', "o"},  {U'ù', "u"},  {U'ú', "u"},
    {U'û', "u"},  {U'ý', "y"},  {U'ÿ', "y"},
}};

std::optional<std::string_view> transliteration(char32_t cp) {
  for (const auto& [from, to] : kTransliterations) {
    if (from == cp) return to;
  }
  return std::nullopt;
}

// The extensions, registered and looked up once; cmark-gfm keeps them in a
// global registry that is only read afterwards.
const std::array<cmark_syntax_extension*, 4>& extensions() {
  static const std::array<cmark_syntax_extension*, 4> list = [] {
    cmark_gfm_core_extensions_ensure_registered();
    std::array<cmark_syntax_extension*, 4> found{};
    const std::array<const char*, 4> names = {"table", "strikethrough", "tasklist", "autolink"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      found[i] = cmark_find_syntax_extension(names[i]);
      if (found[i] == nullptr) {
        throw std::runtime_error(std::string("markdown extension missing: ") + names[i]);
      }
    }
    return found;
  }();
  return list;
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

// The identifier of a trailing "{#id}"; none when the text does not end that
// way.
std::optional<std::string> explicitID(std::string_view text) {
  std::string_view t = util::trimSpace(text);
  if (!t.ends_with('}')) return std::nullopt;
  const auto open = t.rfind("{#");
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view id = t.substr(open + 2, t.size() - open - 3);
  if (id.empty()) return std::nullopt;
  for (char c : id) {
    if (c == '{' || c == '}' || c == ' ' || c == '\t') return std::nullopt;
  }
  const std::string_view before = t.substr(0, open);
  if (!before.empty() && before.back() != ' ' && before.back() != '\t') return std::nullopt;
  return std::string(id);
}

// The plain text of a heading: its text and code spans, in order.
void plainText(cmark_node* n, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        out += cmark_node_get_literal(c);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        plainText(c, out);
    }
  }
}

// The identifier of a heading: its explicit one, cut from its text, or a
// generated one.
std::string headingID(cmark_node* heading, headingIDs& ids) {
  cmark_node* last = cmark_node_last_child(heading);
  if (last != nullptr && cmark_node_get_type(last) == CMARK_NODE_TEXT) {
    if (auto found = explicitID(cmark_node_get_literal(last))) {
      const std::string id = *found;
      // Only the braces go; blanks before them separated them from the text.
      std::string_view keep = cmark_node_get_literal(last);
      keep = keep.substr(0, keep.rfind("{#"));
      while (!keep.empty() && (keep.back() == ' ' || keep.back() == '\t')) keep.remove_suffix(1);
      if (keep.empty()) {
        cmark_node_free(last);
      } else {
        cmark_node_set_literal(last, std::string(keep).c_str());
      }
      ids.Put(id);
      return id;
    }
  }
  std::string text;
  plainText(heading, text);
  return ids.Generate(text);
}

// Writes each identifier into the next rendered heading tag. Raw HTML is not
// passed and every "<" of the text is escaped, so "<hN>" is always a heading.
std::string withHeadingIDs(std::string_view html, const std::vector<std::string>& ids) {
  std::string out;
  out.reserve(html.size() + ids.size() * 24);
  std::size_t next = 0;
  std::size_t pos = 0;
  while (next < ids.size()) {
    const auto at = html.find("<h", pos);
    if (at == std::string_view::npos) break;
    if (at + 3 < html.size() && html[at + 2] >= '1' && html[at + 2] <= '6' && html[at + 3] == '>') {
      out.append(html.substr(pos, at + 3 - pos));
      out += " id=\"";
      out += util::htmlEscape(ids[next++]);
      out += "\">";
      pos = at + 4;
    } else {
      out.append(html.substr(pos, at + 2 - pos));
      pos = at + 2;
    }
  }
  out.append(html.substr(pos));
  return out;
}

}  // namespace

std::string HeadingSlug(std::string_view text) {
  const std::string lower = util::toLower(text);
  std::string out;
  bool dash = false;
  for (std::size_t i = 0; i < lower.size();) {
    const util::Rune r = util::decodeRune(lower, i);
    i += r.size;
    if (auto t = transliteration(r.cp)) {
      out += *t;
      dash = false;
    } else if (util::letterOrDigit(r.cp)) {
      util::appendRune(out, r.cp);
      dash = false;
    } else if (util::isSpace(r.cp) || r.cp == U'-' || r.cp == U'_') {
      if (!out.empty() && !dash) {
        out += '-';
        dash = true;
      }
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string headingIDs::Generate(std::string_view text, int /*kind*/) {
  std::string base = HeadingSlug(text);
  if (base.empty()) base = "abschnitt";
  int counter = 0;
  if (auto it = seen.find(base); it != seen.end()) counter = it->second;
  std::string candidate;
  do {
    candidate = counter > 0 ? base + "-" + std::to_string(counter) : base;
    ++counter;
  } while (seen.contains(candidate));
  seen[base] = counter;
  seen[candidate] = 1;
  return candidate;
}

void headingIDs::Put(std::string_view id) { seen[std::string(id)] = 1; }

std::string Doc(std::string_view text) {
  const auto& exts = extensions();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_SMART));
  if (!parser) throw std::runtime_error("markdown: no parser");
  for (cmark_syntax_extension* e : exts) cmark_parser_attach_syntax_extension(parser.get(), e);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) throw std::runtime_error("markdown: parsing failed");
  // Split text runs would hide a "{#id}" that spans several of them.
  cmark_consolidate_text_nodes(doc.get());

  headingIDs ids;
  std::vector<std::string> order;
  for (cmark_node* n = cmark_node_first_child(doc.get()); n != nullptr;) {
    if (cmark_node_get_type(n) == CMARK_NODE_HEADING) order.push_back(headingID(n, ids));
    // Depth first through container blocks: headings sit in block quotes and
    // list items too.
    if (cmark_node_first_child(n) != nullptr && cmark_node_get_type(n) != CMARK_NODE_HEADING &&
        cmark_node_get_type(n) != CMARK_NODE_PARAGRAPH) {
      n = cmark_node_first_child(n);
      continue;
    }
    while (n != nullptr && cmark_node_next(n) == nullptr) {
      n = cmark_node_parent(n);
      if (n == doc.get()) n = nullptr;
    }
    if (n != nullptr) n = cmark_node_next(n);
  }

  std::unique_ptr<char, CharFree> html(cmark_render_html(
      doc.get(), CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser.get())));
  if (!html) throw std::runtime_error("markdown: rendering failed");
  return withHeadingIDs(html.get(), order);
}

}  // namespace velmora::markdown
