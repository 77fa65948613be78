// The one check of theme settings: colours, ranges, images, fonts and words
// in their order, and the keeping rule of the cleaned object.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "apierr/error.hpp"
#include "server/themes/themes.hpp"

namespace velmora::server {
namespace {

TEST(CleanThemeSettings, Table) {
  const std::set<std::string, std::less<>> families = {"Deja Vu Sans", "deja vu sans"};
  const std::set<std::int64_t> images = {7};
  struct Case {
    std::string in;
    std::string want;  // the cleaned text, or the code of the refusal
    std::string wantParams = "";
  };
  const Case cases[] = {
      {R"({"accent":" #ABC "})", R"({"accent":"#aabbcc"})"},
      {R"({"accent":"#1E40AF","page_bg":"#fff"})", R"({"accent":"#1e40af","page_bg":"#ffffff"})"},
      {R"({"accent":"blue"})", "theme.colorInvalid", R"({"key":"accent","value":"blue"})"},
      {R"({"bg_overlay":"#abcd"})", "theme.colorInvalid",
       R"({"key":"bg_overlay","value":"#abcd"})"},
      {R"({"radius":0,"page_image":0,"button_full":false,"font":""})", R"({"radius":0})"},
      {"null", "{}"},
      {"", "{}"},
      {R"({"unknown":1,"accent":""})", "{}"},
      {R"({"font_size":12})", R"({"font_size":12})"},
      {R"({"font_size":24})", R"({"font_size":24})"},
      {R"({"font_size":11})", "theme.valueOutOfRange", R"({"key":"font_size","min":12,"max":24})"},
      {R"({"font_size":25})", "theme.valueOutOfRange", R"({"key":"font_size","min":12,"max":24})"},
      {R"({"max_width":1200})", R"({"max_width":1200})"},
      {R"({"max_width":1201})", "theme.valueOutOfRange",
       R"({"key":"max_width","min":320,"max":1200})"},
      {R"({"page_image":7,"bg_image":8})", "theme.imageUnknown", R"({"key":"bg_image"})"},
      {R"({"font":"custom:"})", "theme.fontUnknown", R"({"family":""})"},
      {R"({"font":"custom:Deja Vu Sans"})", R"({"font":"custom:Deja Vu Sans"})"},
      {R"({"font":"custom:DEJA VU SANS"})", "theme.fontUnknown", R"({"family":"DEJA VU SANS"})"},
      {R"({"font":"Serif"})", "theme.optionInvalid", R"({"key":"font","value":"Serif"})"},
      {R"({"shadow":"huge"})", "theme.optionInvalid", R"({"key":"shadow","value":"huge"})"},
      {R"("blue")", "theme.settingsInvalid"},
      {R"({"radius":"big"})", "theme.settingsInvalid"},
      // Every key in the table's order, whatever the order given.
      {R"({"transition":"fade","button_full":true,"button":"pill","gap":8,"font":"mono",)"
       R"("bg_overlay_opacity":0,"bg_image":7,"page_overlay":"#000","accent":"#000"})",
       R"({"accent":"#000000","page_overlay":"#000000","bg_image":7,"bg_overlay_opacity":0,)"
       R"("font":"mono","gap":8,"button":"pill","button_full":true,"transition":"fade"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.want.starts_with("{")) {
      EXPECT_EQ(cleanThemeSettings(c.in, families, images), c.want);
      continue;
    }
    try {
      const std::string got = cleanThemeSettings(c.in, families, images);
      ADD_FAILURE() << "taken as " << got;
    } catch (const apierr::Error& e) {
      EXPECT_EQ(e.Code, c.want);
      if (!c.wantParams.empty()) {
        ASSERT_TRUE(e.Params.has_value());
        EXPECT_EQ(boost::json::value(*e.Params), boost::json::parse(c.wantParams));
      }
    }
  }
}

}  // namespace
}  // namespace velmora::server
