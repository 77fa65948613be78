/*
 * Compiles the engine's patterns and hands each one out by its text. Nothing is compiled until
 * `compiledPattern` is first called; that call builds the whole set, which is then shared and only
 * read. `initPatterns` goes through the same lookup, so calling it early both fills the set and
 * reports a pattern that RE2 rejects.
 */
#include "workflows/tables.hpp"

#include <stdexcept>
#include <string>

#include <re2/re2.h>

namespace velmora::workflows {
namespace {

struct CompiledPatterns {
  static RE2::Options options() {
    RE2::Options o;
    // RE2's constructor does not throw, so with logging off a bad pattern shows only through
    // `ok()`, which `initPatterns` checks.
    o.set_log_errors(false);
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }
  RE2 customKey{customKeyPattern, options()};
  RE2 paramName{paramNamePattern, options()};
  RE2 color{colorPattern, options()};
  RE2 hookSegment{hookSegmentPattern, options()};
  RE2 pathPlaceholder{pathPlaceholderPattern, options()};
  RE2 hostFilter{hostFilterPattern, options()};
  RE2 rawPlaceholder{rawPlaceholderPattern, options()};
  RE2 placeholder{placeholderPattern, options()};
  RE2 jsonToken{jsonTokenPattern, options()};
};

const CompiledPatterns& compiled() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for it.
  static const CompiledPatterns p;
  return p;
}

}  // namespace

// Matches by content, so an equal text from another buffer works too; a text outside the set
// throws instead of being compiled.
const re2::RE2& compiledPattern(std::string_view pattern) {
  const CompiledPatterns& p = compiled();
  if (pattern == placeholderPattern) return p.placeholder;
  if (pattern == rawPlaceholderPattern) return p.rawPlaceholder;
  if (pattern == jsonTokenPattern) return p.jsonToken;
  if (pattern == hostFilterPattern) return p.hostFilter;
  if (pattern == pathPlaceholderPattern) return p.pathPlaceholder;
  if (pattern == customKeyPattern) return p.customKey;
  if (pattern == paramNamePattern) return p.paramName;
  if (pattern == colorPattern) return p.color;
  if (pattern == hookSegmentPattern) return p.hookSegment;
  throw std::invalid_argument("not a pattern of the workflow engine");
}

void initPatterns() {
  for (std::string_view pattern : {customKeyPattern, paramNamePattern, colorPattern,
                                   hookSegmentPattern, pathPlaceholderPattern, hostFilterPattern,
                                   rawPlaceholderPattern, placeholderPattern, jsonTokenPattern}) {
    const RE2& re = compiledPattern(pattern);
    if (!re.ok()) {
      throw std::runtime_error("pattern " + std::string(pattern) +
                               " does not compile: " + re.error());
    }
  }
}

}  // namespace velmora::workflows
