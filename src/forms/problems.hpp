// Publish problems: everything in a cleaned definition that keeps it from
// being published, all of them rather than the first, each with its code,
// English message and place (field, step, ending). The problems of custom
// field types are added by the caller, who knows those types.
#pragma once

#include <string_view>
#include <vector>

#include "forms/definition.hpp"

namespace velmora::forms {

/// The comparison operators a rule may use on a field of this type; custom
/// fields answer as the built-in type of their value type.
const std::vector<std::string_view>& allowedOperators(const Field& f);

}  // namespace velmora::forms
