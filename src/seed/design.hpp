// The design side and the integrations of the example data: fonts, custom
// field types, themes, the custom workflow node and the workflows. Each step
// lists first and creates only what is missing.
#pragma once

#include <span>

#include "seed/client.hpp"
#include "seed/images.hpp"

namespace velmora::seed {

void seedFonts(Client& c, std::span<const FontFile> fonts);
void seedFieldTypes(Client& c);
/// Theme name to id for every theme of the instance, old and new.
NameIDs seedThemes(Client& c, const NameIDs& images);
void seedNodes(Client& c);
void seedWorkflows(Client& c);

}  // namespace velmora::seed
