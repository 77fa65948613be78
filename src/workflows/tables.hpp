// The engine's fixed tables: the patterns (RE2 syntax) that node settings,
// custom node definitions and placeholders are checked and scanned with, and
// the word lists of parameter types, HTTP input methods and switch
// operators. The patterns are compiled once and only read afterwards.
#pragma once

#include <array>
#include <string_view>

namespace re2 {
class RE2;
}

namespace velmora::workflows {

/// Key of a custom node definition.
inline constexpr std::string_view customKeyPattern = "^[a-z0-9][a-z0-9-]{0,63}$";
/// Name of a custom node parameter.
inline constexpr std::string_view paramNamePattern = "^[A-Za-z_][A-Za-z0-9_]{0,63}$";
/// Palette colour of a custom node.
inline constexpr std::string_view colorPattern = "^(#[0-9a-fA-F]{3,8})?$";
/// One segment of an HTTP input's path.
inline constexpr std::string_view hookSegmentPattern =
    R"(^(?:[A-Za-z0-9._~-]+|\{[A-Za-z_][A-Za-z0-9_]*(?:\.\.\.)?\})$)";
/// A placeholder in an HTTP input's path.
inline constexpr std::string_view pathPlaceholderPattern = R"(\{[^}]*\})";
/// What a value placed before the path of an address may not hold.
inline constexpr std::string_view hostFilterPattern = R"([^A-Za-z0-9.\-])";
/// A raw placeholder (three braces) of an HTML text; group 1 is msg and path.
inline constexpr std::string_view rawPlaceholderPattern =
    R"(\{\{\{\s*(msg(?:\.[A-Za-z0-9_$-]+)*)\s*\}\}\})";
/// A placeholder; group 1 is msg, group 2 the path after it ("" for the
/// whole message).
inline constexpr std::string_view placeholderPattern =
    R"(\{\{\s*(msg)((?:\.[A-Za-z0-9_$-]+)*)\s*\}\})";
/// A JSON string literal or a placeholder, without groups.
inline constexpr std::string_view jsonTokenPattern =
    R"("(?:[^"\\]|\\.)*"|\{\{\s*(?:msg)(?:\.[A-Za-z0-9_$-]+)*\s*\}\})";

/// Types of custom node parameters.
inline constexpr std::array<std::string_view, 5> paramTypes = {"text", "textarea", "number",
                                                               "checkbox", "select"};
/// Methods of HTTP input nodes.
inline constexpr std::array<std::string_view, 6> hookMethods = {"GET",   "POST",   "PUT",
                                                                "PATCH", "DELETE", "ANY"};
/// Operators of switch rules.
inline constexpr std::array<std::string_view, 13> switchOperators = {
    "eq",    "neq",  "lt",    "lte",   "gt",     "gte", "contains",
    "regex", "true", "false", "empty", "nempty", "else"};

/// The compiled expression of one of the patterns above. The texts are
/// matched byte by byte (Latin-1), so invalid UTF-8 never stops a scan. Any
/// other pattern is a programming error.
const re2::RE2& compiledPattern(std::string_view pattern);

/// Compiles every pattern above; throws when one does not compile, which is
/// a fault of this build. Called once before the engine is shared.
void initPatterns();

}  // namespace velmora::workflows
