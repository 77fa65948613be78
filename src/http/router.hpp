// The router: patterns of an optional method and a path with literal
// segments, single-segment wildcards "{name}" and trailing-"/" subtrees.
// Dispatch cleans the path (answering 301 to the canonical form), picks the
// one matching pattern (literal before wildcard before subtree, depth first;
// method-less patterns only when no pattern of the method matches; HEAD served
// by GET patterns) and runs its handler inside the dispatch boundary. With a
// "/" fall-back registered the router itself never answers 404 or 405.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace velmora::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  /// Registers a pattern ("GET /api/v1/forms/{id}" or "/api/"). A pattern
  /// that cannot be parsed, or that overlaps an earlier one of the same method
  /// without either being more specific, throws std::invalid_argument.
  void handle(std::string_view pattern, Handler handler);

  /// Dispatches a request: a 301 to the canonical path or to the subtree
  /// root, else the chosen handler with the wildcard values set on the
  /// request.
  void dispatch(Response& res, Request& req) const;

  /// The registered text of the pattern a request with this method and
  /// escaped path would reach, if any (redirects aside).
  std::optional<std::string> patternFor(std::string_view method, std::string_view path) const;

  /// The registered texts of every pattern, in the order they were added.
  std::vector<std::string> patterns() const;

 private:
  struct Pattern;
  struct Node;
  struct Found;

  Found find(std::string_view method, std::string_view path) const;
  const Node* treeOf(std::string_view method) const;

  std::vector<std::unique_ptr<Pattern>> patterns_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> byMethod_;
  std::unique_ptr<Node> anyMethod_;
};

}  // namespace velmora::http
