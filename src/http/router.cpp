/*
 * Turns pattern text into decoded segments, files each pattern in a tree for its method (or in the
 * tree for patterns without one) and walks those trees to choose a request's handler. handle()
 * parses, compares the new pattern with the earlier ones and only then inserts it; dispatch()
 * cleans the path, searches, redirects if needed and otherwise runs the handler. patterns_ owns
 * the patterns and the tree nodes merely point at them, so a pattern has to stay there as long as
 * the trees do. Nothing here locks, so registration must be over before requests are dispatched
 * concurrently.
 */
#include "http/router.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "http/path.hpp"
#include "http/respond.hpp"
#include "util/html.hpp"

namespace velmora::http {

namespace {

struct Segment {
  enum class Kind { literal, wildcard, subtree };
  Kind kind;
  std::string text;  // the decoded literal, or the wildcard's name
};

// Digits are accepted after the first character only: "id2" passes, while "2id" and the empty name
// of "{}" fail.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (const char c : m) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument(fmt::format("route pattern \"{}\": {}", pattern, why));
}

// How the request sets of two patterns relate.
enum class Relation { equivalent, moreGeneral, moreSpecific, overlaps, disjoint };

// Folds the relation of one more segment into that of the path so far. Disjoint wins over
// everything and equivalent changes nothing; "/a/{x}" against "/{y}/b" gives moreSpecific, then
// moreGeneral, hence overlaps, because both match "/a/b" and neither is narrower.
Relation combine(Relation a, Relation b) {
  if (a == Relation::disjoint || b == Relation::disjoint) return Relation::disjoint;
  if (a == Relation::equivalent) return b;
  if (b == Relation::equivalent) return a;
  if (a == b) return a;
  return Relation::overlaps;
}

// Subtrees are tested before wildcards because a subtree covers a wildcard as well as a literal.
Relation compareSegments(const Segment& a, const Segment& b) {
  using K = Segment::Kind;
  if (a.kind == K::subtree && b.kind == K::subtree) return Relation::equivalent;
  if (a.kind == K::subtree) return Relation::moreGeneral;
  if (b.kind == K::subtree) return Relation::moreSpecific;
  if (a.kind == K::wildcard && b.kind == K::wildcard) return Relation::equivalent;
  if (a.kind == K::wildcard) return Relation::moreGeneral;
  if (b.kind == K::wildcard) return Relation::moreSpecific;
  return a.text == b.text ? Relation::equivalent : Relation::disjoint;
}

// Compares two paths segment by segment; a subtree is always last.
Relation comparePaths(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  const bool aTree = !a.empty() && a.back().kind == Segment::Kind::subtree;
  const bool bTree = !b.empty() && b.back().kind == Segment::Kind::subtree;
  // Without a subtree a pattern matches one exact number of segments, so different lengths cannot
  // meet.
  if (a.size() != b.size() && !aTree && !bTree) return Relation::disjoint;
  Relation rel = Relation::equivalent;
  std::size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    rel = combine(rel, compareSegments(a[i], b[i]));
    if (rel == Relation::disjoint) return rel;
  }
  if (i == a.size() && i == b.size()) return rel;
  // The shorter path ended in a subtree, which takes in whatever the longer one adds: "/a/" is
  // more general than "/a/b/c".
  if (a.size() < b.size() && aTree) return combine(rel, Relation::moreGeneral);
  if (b.size() < a.size() && bTree) return combine(rel, Relation::moreSpecific);
  // Reached, for example, by "/a/" against "/a": the subtree needs the slash that the other
  // pattern lacks.
  return Relation::disjoint;
}

// Splits an escaped path ("/a/b%2Fc/") into decoded segments ("a", "b/c",
// ""); an encoded "/" stays inside its segment.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  // Without this "/a" would begin with an empty segment. The path "/" becomes a single empty
  // segment, which leads match() to the subtree of the top node.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(unescapeSegment(path.substr(i)));
      break;
    }
    out.push_back(unescapeSegment(path.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

// Answers 301 with the query string carried over. The location is taken by value because it is
// edited here; the check of its first two characters comes before the query is added.
void redirect(Response& res, const Request& req, std::string location) {
  // A path that starts with two slashes, or a slash and a backslash, is read
  // by browsers as another host; its second character is escaped so that the
  // redirect stays on this one.
  if (location.size() >= 2 && location[0] == '/' && (location[1] == '/' || location[1] == '\\')) {
    location.replace(1, 1, location[1] == '/' ? "%2F" : "%5C");
  }
  if (!req.rawQuery().empty()) {
    location += '?';
    location += req.rawQuery();
  }
  res.headers().set("Location", location);
  res.setStatus(301);
  if (req.method() == "GET" || req.method() == "HEAD") {
    res.headers().set("Content-Type", "text/html; charset=utf-8");
    // The location holds text sent by the client, so it is escaped before it goes into the markup.
    res.write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", util::htmlEscape(location)));
  }
}

}  // namespace

struct Router::Pattern {
  std::string text;
  std::string method;  // empty for a method-less pattern
  std::string root;    // the path as written, for the subtree-root test
  std::vector<Segment> segments;
  std::vector<std::string> wildcardNames;  // in path order
  bool subtree = false;
  Handler handler;
};

// One position in a path. Wildcard names are kept in the pattern, not here, because "/{a}/x" and
// "/{b}/y" share the same wildcard node.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wildcard;
  const Pattern* exact = nullptr;    // a pattern ending at this node
  const Pattern* subtree = nullptr;  // a subtree pattern rooted below this node

  // Depth-first search from segment i. When a branch fails, captured is back at its earlier
  // length, so with "/a/{x}/b" and "/a/" the path "/a/1/c" captures "1", drops it again and ends
  // at "/a/" with no values.
  const Pattern* match(const std::vector<std::string>& segs, std::size_t i,
                       std::vector<std::string_view>& captured) const {
    if (i == segs.size()) return exact;
    const std::string& seg = segs[i];
    if (auto it = literals.find(seg); it != literals.end()) {
      if (const Pattern* p = it->second->match(segs, i + 1, captured)) return p;
    }
    // A wildcard never takes the empty segment after a trailing "/".
    if (wildcard && !seg.empty()) {
      captured.push_back(seg);
      if (const Pattern* p = wildcard->match(segs, i + 1, captured)) return p;
      captured.pop_back();
    }
    return subtree;
  }
};

// The captured views point into the strings of segments. Moving a Found keeps them valid, since
// the vector's buffer moves along; a copy's views would still refer to the original.
struct Router::Found {
  const Pattern* pattern = nullptr;
  std::vector<std::string> segments;
  std::vector<std::string_view> captured;
};

// Defined here, like the destructor, because the unique_ptr members need the complete Node and
// Pattern types.
Router::Router() : anyMethod_(std::make_unique<Node>()) {}
Router::~Router() = default;

// Everything that rejects a pattern happens before the trees are touched, so a refused pattern
// leaves the router as it was.
void Router::handle(std::string_view text, Handler handler) {
  auto p = std::make_unique<Pattern>();
  p->text = std::string(text);
  p->handler = std::move(handler);
  std::string_view path = text;
  // The first blank ends the method: "GET /x" splits into "GET" and "/x", and " /x" is refused for
  // its empty method.
  if (const auto blank = text.find(' '); blank != std::string_view::npos) {
    p->method = std::string(text.substr(0, blank));
    path = text.substr(blank + 1);
    if (!validMethod(p->method)) badPattern(text, "method must be capital letters");
  }
  if (path.empty() || path.front() != '/') badPattern(text, "path must begin with \"/\"");
  p->root = std::string(path);
  std::string_view rest = path.substr(1);
  for (;;) {
    const std::size_t j = rest.find('/');
    const std::string_view seg = rest.substr(0, j);
    const bool last = j == std::string_view::npos;
    // An empty segment is allowed only at the end, where it marks a subtree; "/" alone is the
    // subtree of all paths.
    if (seg.empty()) {
      if (!last) badPattern(text, "empty segment");
      p->subtree = true;
      p->segments.push_back({Segment::Kind::subtree, ""});
      break;
    }
    if (seg == "." || seg == "..") badPattern(text, "path is not clean");
    if (seg.front() == '{') {
      // A lone "{" is refused here too, which keeps size() - 2 below from wrapping around.
      if (seg.back() != '}') badPattern(text, "a wildcard must be a whole segment");
      const std::string_view name = seg.substr(1, seg.size() - 2);
      if (!validName(name)) badPattern(text, fmt::format("bad wildcard name \"{}\"", name));
      for (const auto& n : p->wildcardNames) {
        if (n == name) badPattern(text, fmt::format("duplicate wildcard name \"{}\"", name));
      }
      p->wildcardNames.emplace_back(name);
      p->segments.push_back({Segment::Kind::wildcard, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        badPattern(text, "a wildcard must be a whole segment");
      }
      // Literals are stored decoded because splitPath() decodes the request's segments before they
      // are compared.
      p->segments.push_back({Segment::Kind::literal, unescapeSegment(seg)});
    }
    if (last) break;
    rest = rest.substr(j + 1);
  }

  // Only patterns of the same method are compared; across methods find() settles the choice by its
  // search order.
  for (const auto& other : patterns_) {
    if (other->method != p->method) continue;
    const Relation rel = comparePaths(p->segments, other->segments);
    if (rel == Relation::equivalent || rel == Relation::overlaps) {
      throw std::invalid_argument(
          fmt::format("route pattern \"{}\" conflicts with \"{}\"", text, other->text));
    }
  }

  Node* node = nullptr;
  if (p->method.empty()) {
    node = anyMethod_.get();
  } else {
    auto& tree = byMethod_[p->method];
    if (!tree) tree = std::make_unique<Node>();
    node = tree.get();
  }
  for (const auto& seg : p->segments) {
    switch (seg.kind) {
      case Segment::Kind::literal: {
        auto& child = node->literals[seg.text];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
        break;
      }
      case Segment::Kind::wildcard:
        if (!node->wildcard) node->wildcard = std::make_unique<Node>();
        node = node->wildcard.get();
        break;
      case Segment::Kind::subtree:
        // The slot is still free: another pattern ending here would be equivalent and was refused
        // above. The same holds for exact.
        node->subtree = p.get();
        break;
    }
  }
  if (!p->subtree) node->exact = p.get();
  patterns_.push_back(std::move(p));
}

const Router::Node* Router::treeOf(std::string_view method) const {
  auto it = byMethod_.find(method);
  return it == byMethod_.end() ? nullptr : it->second.get();
}

// The method's own tree comes first, even if it offers only a broad subtree: with "GET /" and
// "/api/x" registered, a GET of "/api/x" reaches "GET /".
Router::Found Router::find(std::string_view method, std::string_view path) const {
  Found f;
  f.segments = splitPath(path);
  auto search = [&](const Node* tree) {
    if (!tree || f.pattern) return;
    f.captured.clear();
    f.pattern = tree->match(f.segments, 0, f.captured);
  };
  search(treeOf(method));
  if (method == "HEAD") search(treeOf("GET"));
  search(anyMethod_.get());
  return f;
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(patterns_.size());
  for (const auto& p : patterns_) out.push_back(p->text);
  return out;
}

std::optional<std::string> Router::patternFor(std::string_view method,
                                              std::string_view path) const {
  const Found f = find(method, cleanPath(path));
  if (!f.pattern) return std::nullopt;
  return f.pattern->text;
}

// Searches with the cleaned path and tries the added slash before the plain clean-up redirect, so
// a path that needs both gets one redirect instead of two.
void Router::dispatch(Response& res, Request& req) const {
  const std::string canonical = cleanPath(req.path());
  Found f = find(req.method(), canonical);

  // "/tree" reaching only a fall-back while "/tree/" is a subtree root.
  const bool exact = f.pattern && (!f.pattern->subtree || canonical == f.pattern->root);
  if (!exact && canonical.back() != '/') {
    const std::string slashed = canonical + "/";
    const Found g = find(req.method(), slashed);
    if (g.pattern && (!g.pattern->subtree || slashed == g.pattern->root)) {
      redirect(res, req, slashed);
      return;
    }
  }
  if (canonical != req.path()) {
    redirect(res, req, canonical);
    return;
  }
  if (!f.pattern) {
    // Only a router without a "/" fall-back gets here.
    res.setStatus(404);
    res.headers().set("Content-Type", "text/plain; charset=utf-8");
    res.headers().set("X-Content-Type-Options", "nosniff");
    res.write("404 page not found\n");
    return;
  }
  req.clearPathValues();
  for (std::size_t i = 0; i < f.captured.size(); ++i) {
    // The index fits because match() captured one value for each wildcard on the way to this
    // pattern, in path order.
    req.setPathValue(f.pattern->wildcardNames[i], std::string(f.captured[i]));
  }
  serveGuarded(f.pattern->handler, res, req, f.pattern->text);
}

}  // namespace velmora::http
