// The problems that block publishing a definition: the form engine's own,
// then those of its custom fields, which only the field types can tell
// (fieldtypes/fieldtypes.cpp).
#include "forms/definition.hpp"
#include "server/server.hpp"

namespace velmora::server {

std::vector<forms::Problem> Server::problems(const forms::Definition& def) {
  std::vector<forms::Problem> out = def.Problems();
  std::vector<forms::Problem> custom = customProblems(def);
  out.insert(out.end(), std::make_move_iterator(custom.begin()),
             std::make_move_iterator(custom.end()));
  return out;
}

}  // namespace velmora::server
