// The settings of themes: read into their record, checked key by key in a
// fixed order and written back with only what the look uses.
#include "server/themes/themes.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "apierr/error.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "util/ascii.hpp"
#include "util/quote.hpp"
#include "util/space.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// Turns the raw settings text of a theme into normalised JSON. The text is decoded into one
// record, whose members are then checked through tables of member pointers: colours, number
// ranges, image ids, the font and last the word choices. The first fault throws a coded error, so
// a partly valid theme gives no result at all. Colours are rewritten in the record while they are
// checked; the later checks only read it. What remains is encoded through the same field table
// that decoding uses.
struct themeSettings {
  std::string accent, onAccent, text, muted, bg, inputBg, border, error, pageBg;
  // 0 stands for no image, here and in bgImage.
  std::int64_t pageImage = 0;
  std::string pageOverlay;
  // Optional, because 0 is a valid opacity and must stay distinct from a setting that was not
  // given.
  std::optional<std::int64_t> pageOverlayOpacity;
  std::int64_t bgImage = 0;
  std::string bgOverlay;
  std::optional<std::int64_t> bgOverlayOpacity;
  std::string font;
  // Radius and padding may be 0 as well, so an unset number needs its own state.
  std::optional<std::int64_t> fontSize, radius, gap, padding, maxWidth;
  std::string button;
  bool buttonFull = false;
  std::string shadow, transition;
};

// The pointer is never read; it only selects this overload for the record type. A new setting
// needs a row here to be read and written, and a row in a table of cleanThemeSettings if its value
// is to be checked.
constexpr auto jsonFields(const themeSettings*) {
  using json::field;
  using S = themeSettings;
  return std::tuple{field("accent", &S::accent, json::omitEmpty),
                    field("on_accent", &S::onAccent, json::omitEmpty),
                    field("text", &S::text, json::omitEmpty),
                    field("muted", &S::muted, json::omitEmpty),
                    field("bg", &S::bg, json::omitEmpty),
                    field("input_bg", &S::inputBg, json::omitEmpty),
                    field("border", &S::border, json::omitEmpty),
                    field("error", &S::error, json::omitEmpty),
                    field("page_bg", &S::pageBg, json::omitEmpty),
                    field("page_image", &S::pageImage, json::omitEmpty),
                    field("page_overlay", &S::pageOverlay, json::omitEmpty),
                    field("page_overlay_opacity", &S::pageOverlayOpacity, json::omitEmpty),
                    field("bg_image", &S::bgImage, json::omitEmpty),
                    field("bg_overlay", &S::bgOverlay, json::omitEmpty),
                    field("bg_overlay_opacity", &S::bgOverlayOpacity, json::omitEmpty),
                    field("font", &S::font, json::omitEmpty),
                    field("font_size", &S::fontSize, json::omitEmpty),
                    field("radius", &S::radius, json::omitEmpty),
                    field("gap", &S::gap, json::omitEmpty),
                    field("padding", &S::padding, json::omitEmpty),
                    field("max_width", &S::maxWidth, json::omitEmpty),
                    field("button", &S::button, json::omitEmpty),
                    field("button_full", &S::buttonFull, json::omitEmpty),
                    field("shadow", &S::shadow, json::omitEmpty),
                    field("transition", &S::transition, json::omitEmpty)};
}

// Fonts chosen by a plain word. Uploaded families are not listed here but named with the "custom:"
// prefix.
constexpr std::array<std::string_view, 6> kFontWords = {"system",  "humanist", "geometric",
                                                        "rounded", "serif",    "mono"};

// Pairs the key shown in an error with the member it checks, so one loop serves every colour.
struct colourKey {
  std::string_view key;
  std::string themeSettings::*member;
};

struct rangeKey {
  std::string_view key;
  std::optional<std::int64_t> themeSettings::*member;
  // Both bounds are allowed values.
  std::int64_t min, max;
};

struct wordKey {
  std::string_view key;
  std::string themeSettings::*member;
  // Exactly three places. A shorter list would leave empty words, which match nothing because
  // empty settings are skipped before the search.
  std::array<std::string_view, 3> words;
};

// "#" and 3 or 6 hexadecimal digits, as lower-case six digits; nothing for
// any other text.
std::optional<std::string> normalColour(std::string_view v) {
  // Three digits make a length of 4 and six make 7, counting the "#". Testing the length first
  // also keeps v[0] from being read on an empty view.
  if (v.size() != 4 && v.size() != 7) return std::nullopt;
  if (v[0] != '#') return std::nullopt;
  std::string out = "#";
  for (char c : v.substr(1)) {
    if (util::hexDigitValue(c) < 0) return std::nullopt;
    const char lower = util::lowerASCII(c);
    out += lower;
    // The short form doubles each digit: "#1AF" becomes "#11aaff", while "#1E40AF" only changes
    // case to "#1e40af".
    if (v.size() == 4) out += lower;
  }
  return out;
}

}  // namespace

// The fixed order of the checks decides which error is reported, not the order of keys in the
// text: with a radius of 40 and the accent "blue", the accent is the one named.
std::string cleanThemeSettings(std::string_view raw,
                               const std::set<std::string, std::less<>>& families,
                               const std::set<std::int64_t>& images) {
  themeSettings s;
  // Blank text skips the decoder and leaves the record at its defaults, which pass all checks
  // below.
  if (!util::trimASCIISpace(raw).empty()) {
    try {
      json::decode(raw, s);
    } catch (const json::DecodeError& e) {
      // Only decoding faults are turned into the coded error; other exceptions pass through
      // unchanged.
      throw apierr::Error("theme.settingsInvalid", std::string("settings: ") + e.what(),
                          bj::object{{"error", e.what()}});
    }
  }

  const colourKey colours[] = {{"accent", &themeSettings::accent},
                               {"on_accent", &themeSettings::onAccent},
                               {"text", &themeSettings::text},
                               {"muted", &themeSettings::muted},
                               {"bg", &themeSettings::bg},
                               {"input_bg", &themeSettings::inputBg},
                               {"border", &themeSettings::border},
                               {"error", &themeSettings::error},
                               {"page_bg", &themeSettings::pageBg},
                               {"page_overlay", &themeSettings::pageOverlay},
                               {"bg_overlay", &themeSettings::bgOverlay}};
  for (const colourKey& c : colours) {
    // A reference into the record, so both the trimmed text and the normal form are what gets
    // encoded later.
    std::string& v = s.*c.member;
    v = std::string(util::trimSpace(v));
    // A colour of nothing but spaces counts as not set and is not a fault.
    if (v.empty()) continue;
    const auto normal = normalColour(v);
    if (!normal) {
      throw apierr::Error("theme.colorInvalid",
                          fmt::format("{}: {} is not a color like #1e40af", c.key, util::quote(v)),
                          bj::object{{"key", c.key}, {"value", v}});
    }
    v = *normal;
  }

  const rangeKey ranges[] = {{"font_size", &themeSettings::fontSize, 12, 24},
                             {"radius", &themeSettings::radius, 0, 32},
                             {"gap", &themeSettings::gap, 8, 48},
                             {"padding", &themeSettings::padding, 0, 80},
                             {"max_width", &themeSettings::maxWidth, 320, 1200},
                             {"page_overlay_opacity", &themeSettings::pageOverlayOpacity, 0, 100},
                             {"bg_overlay_opacity", &themeSettings::bgOverlayOpacity, 0, 100}};
  for (const rangeKey& r : ranges) {
    const auto& v = s.*r.member;
    // An unset number passes. A value outside the range is refused, not clamped: a radius of 32
    // passes, 33 throws with min 0 and max 32.
    if (v && (*v < r.min || *v > r.max)) {
      throw apierr::Error("theme.valueOutOfRange",
                          fmt::format("{} must be between {} and {}", r.key, r.min, r.max),
                          bj::object{{"key", r.key}, {"min", r.min}, {"max", r.max}});
    }
  }

  for (const auto& [key, id] :
       {std::pair<std::string_view, std::int64_t>{"page_image", s.pageImage},
        {"bg_image", s.bgImage}}) {
    // The id 0 is never looked up, so the set of library images need not hold it.
    if (id != 0 && !images.contains(id)) {
      throw apierr::Error("theme.imageUnknown", fmt::format("{}: image {} does not exist", key, id),
                          bj::object{{"key", key}});
    }
  }

  constexpr std::string_view kCustom = "custom:";
  // "custom:Body" looks up the family "Body" exactly as written. A value with the prefix never
  // reaches the word list, so an unknown family gets its own error code.
  if (s.font.size() >= kCustom.size() && s.font.starts_with(kCustom)) {
    const std::string family = s.font.substr(kCustom.size());
    if (!families.contains(family)) {
      throw apierr::Error("theme.fontUnknown",
                          fmt::format("font {} has not been uploaded", util::quote(family)),
                          bj::object{{"family", family}});
    }
  } else if (!s.font.empty() &&
             std::find(kFontWords.begin(), kFontWords.end(), s.font) == kFontWords.end()) {
    throw apierr::Error("theme.optionInvalid",
                        fmt::format("font: unknown value {}", util::quote(s.font)),
                        bj::object{{"key", "font"}, {"value", s.font}});
  }

  const wordKey words[] = {{"button", &themeSettings::button, {"filled", "outline", "pill"}},
                           {"shadow", &themeSettings::shadow, {"none", "soft", "strong"}},
                           {"transition", &themeSettings::transition, {"none", "fade", "slide"}}};
  for (const wordKey& w : words) {
    const std::string& v = s.*w.member;
    // Words are compared exactly, without trimming or changing case, so "Soft" is refused where
    // "soft" passes.
    if (!v.empty() && std::find(w.words.begin(), w.words.end(), v) == w.words.end()) {
      throw apierr::Error("theme.optionInvalid",
                          fmt::format("{}: unknown value {}", w.key, util::quote(v)),
                          bj::object{{"key", w.key}, {"value", v}});
    }
  }
  return json::encode(s);
}

}  // namespace velmora::server
