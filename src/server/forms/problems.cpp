// Custom field types as forms meet them: the publish problems of a
// definition's custom fields. No field type can be stored yet, so every
// custom field names a type that does not exist.
#include <fmt/format.h>

#include "forms/definition.hpp"
#include "server/server.hpp"
#include "util/quote.hpp"

namespace velmora::server {

std::vector<forms::Problem> Server::problems(const forms::Definition& def) {
  std::vector<forms::Problem> out = def.Problems();
  for (const forms::Step& step : def.Steps) {
    for (const forms::Field& f : step.Fields) {
      if (f.Type != "custom") continue;
      forms::Problem p;
      p.Code = "form.customTypeMissing";
      p.Error = fmt::format("field type {} does not exist (anymore)", util::quote(f.Custom));
      p.Field = f.ID;
      p.Step = step.ID;
      p.Params = boost::json::object{{"label", f.Label}, {"type", f.Custom}};
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace velmora::server
