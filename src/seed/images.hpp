// The example file library: three folders, seven generated PNG images and
// one generated PDF, uploaded through the library's API. The generators and
// the PDF writer are pure, so what they draw is checked without a server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "seed/client.hpp"

namespace velmora::seed {

struct RGBA {
  std::uint8_t r, g, b, a;
  bool operator==(const RGBA&) const = default;
};

/// An image of RGBA pixels, row after row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;

  RGBA at(int x, int y) const;
};

/// File name to file id (and folder name to folder id).
using NameIDs = std::map<std::string, std::int64_t, std::less<>>;

Image tileImage(RGBA first, RGBA second);
Image landscapeImage(RGBA first, RGBA second);
Image paperImage(RGBA first, RGBA second);

/// The image as PNG bytes.
std::string encodePNG(const Image& img);

/// A one-page A4 PDF that shows the lines: the first as a heading, the rest
/// as body text.
std::string briefingPDF(const std::vector<std::string>& lines);

/// Turns "@file:" download references of the ends and option image names of
/// a form definition into addresses and ids of the library.
void useImages(boost::json::object& def, const NameIDs& files, std::string_view base);

/// The top-level folders by name, after creating the missing example ones.
NameIDs seedFolders(Client& c);

/// Uploads one file into the folder (0: none) and returns its id.
std::int64_t uploadFile(Client& c, std::string_view name, std::int64_t folder,
                        std::string_view content);

/// Every library file by name, after uploading the missing example files.
NameIDs seedImages(Client& c);

}  // namespace velmora::seed
