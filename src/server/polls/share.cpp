// The title and preview tags of a shared public page: a link pasted into a
// chat shows the object's own name and description instead of the page's
// generic title.
#include <string>
#include <string_view>

#include "server/polls/polls.hpp"
#include "util/html.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

// Counted in runes of the unescaped text; the escaped result may be longer.
constexpr std::size_t kMaxShareDescription = 300;

}  // namespace

std::string shareMeta(std::string_view page, std::string_view title, std::string_view description) {
  const std::string_view bare = util::trimSpace(title);
  if (bare.empty()) return std::string(page);
  const std::size_t open = page.find("<title>");
  if (open == std::string_view::npos) return std::string(page);
  // 7 is the length of the opening tag and 8 below that of the closing one. In
  // "<head><title>A</title>" the block replaces bytes 6 to 21 and copying resumes at 22.
  const std::size_t close = page.find("</title>", open + 7);
  if (close == std::string_view::npos) return std::string(page);

  const std::string t = util::htmlEscape(bare);
  const std::string folded = util::singleSpaced(description);
  // Cut first and escaped afterwards, since a cut through escaped text could split an entity such
  // as "&amp;".
  const std::string d = util::htmlEscape(util::prefixRunes(folded, kMaxShareDescription));
  // No indent here and no line break after the last tag: the page's own text around the old title
  // supplies both.
  std::string block = "<title>" + t + "</title>\n";
  block += "    <meta property=\"og:type\" content=\"website\" />\n";
  block += "    <meta property=\"og:title\" content=\"" + t + "\" />\n";
  block += "    <meta name=\"twitter:card\" content=\"summary\" />\n";
  block += "    <meta name=\"twitter:title\" content=\"" + t + "\" />";
  if (!d.empty()) {
    block += "\n    <meta name=\"description\" content=\"" + d + "\" />";
    block += "\n    <meta property=\"og:description\" content=\"" + d + "\" />";
    block += "\n    <meta name=\"twitter:description\" content=\"" + d + "\" />";
  }
  std::string out;
  out.reserve(page.size() + block.size());
  out.append(page.substr(0, open));
  out += block;
  out.append(page.substr(close + 8));
  return out;
}

}  // namespace velmora::server
