// The driver of the example steps: fixed order, one request at a time.
#include "seed/content.hpp"
#include "seed/design.hpp"
#include "seed/images.hpp"
#include "seed/stats.hpp"

namespace velmora::seed {

namespace {

// The file library is an area a build may lack; its routes then answer 501
// and the example data goes without it, so that the rest of it still
// arrives.
template <class Step>
NameIDs ifOffered(Step step) {
  try {
    return step();
  } catch (const seedError& e) {
    if (e.status != 501) throw;
    return {};
  }
}

}  // namespace

std::exception_ptr Run(Client& c, const Builtins& builtins) {
  try {
    seedFonts(c, builtins.fonts);
    const NameIDs images = ifOffered([&] { return seedImages(c); });
    seedFieldTypes(c);
    const NameIDs themes = seedThemes(c, images);
    seedForms(c, themes, images, builtins.texts);
    const std::function<void()> votes = seedPolls(c, themes);
    const std::function<void()> trainings = seedBookings(c);
    const std::function<void()> recruiting = seedRecruiting(c);
    seedParty(c);
    seedNodes(c);
    seedWorkflows(c);
    seedSubmit(c);
    votes();
    trainings();
    recruiting();
    seedStats(c, builtins.zip);
  } catch (const seedError&) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace velmora::seed
