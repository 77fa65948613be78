// The attached forms of the date-finding benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "forms/definition.hpp"
#include "forms/texts_i18n.hpp"
#include "json/writer.hpp"
#include "store/store.hpp"

namespace velmora::bench {

/// A published form meant only for date findings, named `key`.
inline std::int64_t pollForm(store::Store& st, const std::string& key) {
  forms::Definition d = forms::NewIn("en");
  d.Settings.Usage = "poll";
  const std::string def = json::encode(d);
  const store::Form f = st.CreateForm(key, key, def, "bench");
  st.PublishForm(f.ID, def, f.DraftUpdatedAt, "bench");
  return f.ID;
}

}  // namespace velmora::bench
