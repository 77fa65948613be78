// The engine's fixed tables: the patterns (RE2 syntax) that node settings,
// custom node definitions and placeholders are checked and scanned with, and
// the word lists of parameter types, HTTP input methods and switch
// operators. Each pattern is compiled on its first use and only read afterwards.
#pragma once

#include <array>
#include <string_view>

#include "util/lazy_re2.hpp"

namespace velmora::workflows {

// The texts are matched byte by byte (Latin-1), so invalid UTF-8 never stops
// a scan.
inline constexpr auto kBytes = util::LazyRE2::Encoding::Latin1;

/// Key of a custom node definition.
inline const util::LazyRE2 customKeyPattern{"^[a-z0-9][a-z0-9-]{0,63}$", kBytes};
/// Name of a custom node parameter.
inline const util::LazyRE2 paramNamePattern{"^[A-Za-z_][A-Za-z0-9_]{0,63}$", kBytes};
/// Palette colour of a custom node.
inline const util::LazyRE2 colorPattern{"^(#[0-9a-fA-F]{3,8})?$", kBytes};
/// One segment of an HTTP input's path.
inline const util::LazyRE2 hookSegmentPattern{
    R"(^(?:[A-Za-z0-9._~-]+|\{[A-Za-z_][A-Za-z0-9_]*(?:\.\.\.)?\})$)", kBytes};
/// A placeholder in an HTTP input's path.
inline const util::LazyRE2 pathPlaceholderPattern{R"(\{[^}]*\})", kBytes};
/// What a value placed before the path of an address may not hold.
inline const util::LazyRE2 hostFilterPattern{R"([^A-Za-z0-9.\-])", kBytes};
/// A raw placeholder (three braces) of an HTML text; group 1 is msg and path.
inline const util::LazyRE2 rawPlaceholderPattern{R"(\{\{\{\s*(msg(?:\.[A-Za-z0-9_$-]+)*)\s*\}\}\})",
                                                 kBytes};
/// A placeholder; group 1 is msg, group 2 the path after it ("" for the
/// whole message).
inline const util::LazyRE2 placeholderPattern{R"(\{\{\s*(msg)((?:\.[A-Za-z0-9_$-]+)*)\s*\}\})",
                                              kBytes};
/// A JSON string literal or a placeholder, without groups.
inline const util::LazyRE2 jsonTokenPattern{
    R"("(?:[^"\\]|\\.)*"|\{\{\s*(?:msg)(?:\.[A-Za-z0-9_$-]+)*\s*\}\})", kBytes};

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

}  // namespace velmora::workflows
