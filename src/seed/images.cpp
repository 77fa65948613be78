/*
 * Makes the files of the example data in code: it computes pictures pixel by pixel, writes a small
 * PDF and uploads what the server lacks. seedImages drives this: it lists the files, has
 * seedFolders provide the folders, then draws, encodes and uploads the missing ones. Its result, a
 * map from file name to id, is what useImages needs to replace names in a form definition. In
 * these maps id 0 means not found.
 */
#include "seed/images.hpp"

#include <cmath>

#include <fmt/format.h>
#include <stb_image_write.h>

#include "http/formdata.hpp"
#include "json/parse.hpp"

namespace velmora::seed {

namespace bj = boost::json;

namespace {

constexpr std::uint8_t kOpaque = 255;

// Four bytes make a pixel, and the buffer starts as zeros, so a pixel left undrawn would be
// transparent black.
Image blank(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  img.pix.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  return img;
}

// Rows follow each other without padding: in an image 400 wide, pixel (2, 1) starts at (400 + 2) ×
// 4 = 1608. There is no range check, so x and y must lie inside the image.
void put(Image& img, int x, int y, RGBA c) {
  const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
  img.pix[i] = c.r;
  img.pix[i + 1] = c.g;
  img.pix[i + 2] = c.b;
  img.pix[i + 3] = c.a;
}

// from + (to − from) × t in real numbers, cut toward zero.
std::uint8_t mix(std::uint8_t from, std::uint8_t to, double t) {
  // The difference is taken in double and may be negative: 58 to 0 at t = 0.5 gives 29. t must
  // stay within 0 to 1, or the result could leave the range of a byte.
  return static_cast<std::uint8_t>(from + (static_cast<double>(to) - from) * t);
}

// Moves a channel 70% of the way to white: 100 becomes 208, and 255 stays 255.
std::uint8_t lighten(std::uint8_t c) { return static_cast<std::uint8_t>(c + (255.0 - c) * 0.7); }

struct ImageRow {
  std::string_view name;
  RGBA first, second;
  Image (*draw)(RGBA, RGBA);
  std::string_view folder;
};

const ImageRow kImages[] = {
    {"poll-search.png", {58, 123, 213, kOpaque}, {0, 210, 255, kOpaque}, tileImage, "Tiles"},
    {"poll-friend.png", {247, 151, 30, kOpaque}, {255, 210, 0, kOpaque}, tileImage, "Tiles"},
    {"poll-social.png", {218, 34, 255, kOpaque}, {151, 51, 238, kOpaque}, tileImage, "Tiles"},
    {"poll-other.png", {86, 171, 47, kOpaque}, {168, 224, 99, kOpaque}, tileImage, "Tiles"},
    {"unused-sample.png", {120, 120, 140, kOpaque}, {200, 200, 215, kOpaque}, tileImage, ""},
    {"bg-landscape.png",
     {255, 155, 90, kOpaque},
     {60, 70, 140, kOpaque},
     landscapeImage,
     "Backgrounds"},
    {"bg-paper.png", {232, 224, 208, kOpaque}, {214, 204, 186, kOpaque}, paperImage, "Backgrounds"},
};

struct DocumentRow {
  std::string_view name;
  std::string_view folder;
  bool locked;
  std::vector<std::string> lines;
};

const DocumentRow& guide() {
  static const DocumentRow row{
      "social-media-guide.pdf",
      "Downloads",
      true,
      {"Social media guide", "Five steps to more reach for small businesses.",
       "1. Pick one channel. 2. Post weekly. 3. Answer every comment.",
       "This is a test file of the Velmora example data."}};
  return row;
}

const std::string_view kFolders[] = {"Tiles", "Backgrounds", "Downloads"};

// An entry stored with id 0 looks the same as a missing one, so callers create or upload it.
std::int64_t idIn(const NameIDs& m, std::string_view name) {
  const auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

// Accepts the number kinds a parser may produce for an id, 12 as well as 12.0. A text id, a
// missing id or a value that is no object gives 0.
std::int64_t idOf(const bj::value& v) {
  if (!v.is_object()) return 0;
  const bj::value* id = v.as_object().if_contains("id");
  if (id == nullptr) return 0;
  if (id->is_int64()) return id->as_int64();
  if (id->is_uint64()) return static_cast<std::int64_t>(id->as_uint64());
  if (id->is_double()) return static_cast<std::int64_t>(id->as_double());
  return 0;
}

}  // namespace

RGBA Image::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return {pix[i], pix[i + 1], pix[i + 2], pix[i + 3]};
}

// The gradient runs along the diagonal. x + y reaches 399 + 299 = 698, so t stays below 1, as mix
// needs. The lighter disc has radius 60, compared as squares: (259, 150) is inside, (260, 150) is
// not.
Image tileImage(RGBA first, RGBA second) {
  Image img = blank(400, 300);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const double t = static_cast<double>(x + y) / 700;
      RGBA c{mix(first.r, second.r, t), mix(first.g, second.g, t), mix(first.b, second.b, t),
             kOpaque};
      const int dx = x - 200;
      const int dy = y - 150;
      if (dx * dx + dy * dy < 3600) c = {lighten(c.r), lighten(c.g), lighten(c.b), kOpaque};
      put(img, x, y, c);
    }
  }
  return img;
}

// Paints from back to front: sky, sun, far hills, near hills. A later layer overwrites an earlier
// one, so the order of the tests matters. y grows downward, so a hill is what lies below its
// crest. At x = 1100 the far crest is near y = 609 and hides the lower part of the sun, which
// would reach 649.
Image landscapeImage(RGBA first, RGBA second) {
  Image img = blank(1600, 900);
  constexpr RGBA sun{255, 226, 160, kOpaque};
  constexpr RGBA farHills{70, 52, 96, kOpaque};
  constexpr RGBA nearHills{38, 30, 60, kOpaque};
  for (int y = 0; y < img.height; ++y) {
    const double t = static_cast<double>(y) / 900;
    // Mixes from second to first, so second is the colour at the top.
    const RGBA sky{mix(second.r, first.r, t), mix(second.g, first.g, t), mix(second.b, first.b, t),
                   kOpaque};
    for (int x = 0; x < img.width; ++x) {
      const double fx = x;
      const double u = fx + 400;
      RGBA c = sky;
      const int dx = x - 1100;
      const int dy = y - 560;
      if (dx * dx + dy * dy < 8100) c = sun;
      // The second wave is a third as high and 2.7 times as short as the first, which makes the
      // crest less regular. It stays within about 54 pixels of 640.
      if (y > 640 + 40 * std::sin(fx / 210) +
                  13.333333333333334 * std::sin(fx / 77.77777777777777 + 1.3)) {
        c = farHills;
      }
      if (y > 740 + 30 * std::sin(u / 160) + 10 * std::sin(u / 59.25925925925925 + 1.3)) {
        c = nearHills;
      }
      put(img, x, y, c);
    }
  }
  return img;
}

Image paperImage(RGBA first, RGBA second) {
  Image img = blank(800, 600);
  for (int y = 0; y < img.height; ++y) {
    // Row 0 and column 0 are lines too, since 0 % 24 is 0.
    for (int x = 0; x < img.width; ++x) put(img, x, y, x % 24 == 0 || y % 24 == 0 ? second : first);
  }
  return img;
}

std::string encodePNG(const Image& img) {
  std::string out;
  // stb takes a plain C callback, so the lambda cannot capture the string and gets it through ctx.
  const auto append = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                           static_cast<std::size_t>(size));
  };
  if (stbi_write_png_to_func(append, &out, img.width, img.height, 4, img.pix.data(),
                             img.width * 4) == 0) {
    throw std::runtime_error("png: encoding failed");
  }
  return out;
}

// Builds the page's drawing commands first, because object 5 states their length, and then the
// file around them. Lines are not wrapped and their bytes go out unchanged, so they have to be
// short and plain ASCII.
std::string briefingPDF(const std::vector<std::string>& lines) {
  std::string stream = "BT /F1 20 Tf 72 770 Td 26 TL\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The heading stands alone; the body text from the second line on is smaller.
    if (i == 1) stream += "/F1 12 Tf 18 TL\n";
    stream += '(';
    for (const char c : lines[i]) {
      // Parentheses delimit a PDF string and the backslash escapes, so a(b) is written as a\(b\).
      if (c == '\\' || c == '(' || c == ')') stream += '\\';
      stream += c;
    }
    stream += ") Tj T*\n";
  }
  stream += "ET";

  // The position gives the object number, counted from 1. References such as 5 0 R rely on it, so
  // reordering the list would break them.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R "
      ">> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    // Taken before the object is appended, so it marks the first byte; object 1 starts at 9, right
    // after the header line.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  // Readers find an entry by counting, so each must be exactly 20 bytes, including the space
  // before the line break.
  for (const std::size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     offsets.size() + 1, xref);
  return pdf;
}

// Rewrites the definition in place. With id 12, "@file:a.pdf" becomes base/dl/12/a.pdf, and an
// option's image name becomes the number 12; an unknown name gets id 0. Parts that are missing or
// of another type are passed over.
void useImages(bj::object& def, const NameIDs& files, std::string_view base) {
  constexpr std::string_view kPrefix = "@file:";
  if (bj::value* ends = def.if_contains("ends"); ends != nullptr && ends->is_array()) {
    for (bj::value& end : ends->as_array()) {
      if (!end.is_object()) continue;
      bj::value* url = end.as_object().if_contains("url");
      if (url == nullptr || !url->is_string()) continue;
      const std::string_view u = url->as_string();
      if (u.size() <= 5 || !u.starts_with(kPrefix)) continue;
      const std::string name(u.substr(kPrefix.size()));
      *url = fmt::format("{}/dl/{}/{}", base, idIn(files, name), name);
    }
  }
  // This can leave the function, so the ends have to be handled before it.
  bj::value* steps = def.if_contains("steps");
  if (steps == nullptr || !steps->is_array()) return;
  for (bj::value& step : steps->as_array()) {
    if (!step.is_object()) continue;
    bj::value* fields = step.as_object().if_contains("fields");
    if (fields == nullptr || !fields->is_array()) continue;
    for (bj::value& field : fields->as_array()) {
      if (!field.is_object()) continue;
      bj::value* options = field.as_object().if_contains("options");
      if (options == nullptr || !options->is_array()) continue;
      for (bj::value& option : options->as_array()) {
        if (!option.is_object()) continue;
        bj::value* image = option.as_object().if_contains("image");
        if (image != nullptr && image->is_string()) *image = idIn(files, image->as_string());
      }
    }
  }
}

// Collects the top-level folders by name and creates those of kFolders that are missing. A nested
// folder does not count, so a Tiles inside another folder does not prevent one at the top.
NameIDs seedFolders(Client& c) {
  bj::value list;
  c.Do("GET", "/image-folders", nullptr, &list);
  NameIDs folders;
  if (list.is_array()) {
    for (const bj::value& f : list.as_array()) {
      const bj::value* parent = f.is_object() ? f.as_object().if_contains("parent_id") : nullptr;
      const bool top = parent == nullptr || parent->is_null() ||
                       (parent->is_number() && parent->to_number<double>() == 0);
      if (top) folders[textOf(f, "name")] = idOf(f);
    }
  }
  for (const std::string_view name : kFolders) {
    if (idIn(folders, name) != 0) continue;
    const bj::value body = {{"name", name}};
    bj::value made;
    c.Do("POST", "/image-folders", &body, &made);
    folders[std::string(name)] = idOf(made);
  }
  return folders;
}

// A status other than 201 throws with the server's answer, and so does a body that is not JSON. A
// JSON body without a usable id gives 0.
std::int64_t uploadFile(Client& c, std::string_view name, std::int64_t folder,
                        std::string_view content) {
  http::FormDataWriter form;
  // The folder comes first, so the server knows where the file goes before
  // it reads the file.
  if (folder != 0) form.field("folder_id", std::to_string(folder));
  form.file("file", name, "application/octet-stream", content);
  const std::string type = form.contentType();
  const http::Recorded res = c.send("POST", "/images", type, form.finish());
  if (res.status != 201) {
    throw seedError(fmt::format("upload {}: {} {}", name, res.status, res.body), res.status);
  }
  boost::system::error_code ec;
  const bj::value made = json::parse(res.body, ec);
  if (ec) throw seedError(fmt::format("upload {}: {}", name, ec.message()), res.status);
  return idOf(made);
}

NameIDs seedImages(Client& c) {
  bj::value list;
  c.Do("GET", "/images", nullptr, &list);
  NameIDs files;
  if (list.is_array()) {
    for (const bj::value& f : list.as_array()) files[textOf(f, "name")] = idOf(f);
  }
  const NameIDs folders = seedFolders(c);

  int uploaded = 0;
  for (const ImageRow& row : kImages) {
    // Checked before drawing, so a picture the server has is not computed again.
    if (idIn(files, row.name) != 0) continue;
    const std::string png = encodePNG(row.draw(row.first, row.second));
    files[std::string(row.name)] = uploadFile(c, row.name, idIn(folders, row.folder), png);
    ++uploaded;
  }
  const DocumentRow& doc = guide();
  if (idIn(files, doc.name) == 0) {
    const std::int64_t id =
        uploadFile(c, doc.name, idIn(folders, doc.folder), briefingPDF(doc.lines));
    files[std::string(doc.name)] = id;
    ++uploaded;
    // Locks the guide right after its upload; one that already exists keeps its state.
    if (doc.locked) {
      const bj::value body = {{"locked", true}};
      c.Do("PATCH", fmt::format("/images/{}", id), &body, nullptr);
    }
  }
  // Seven pictures and the guide make 8 rows, so 3 uploaded means 5 exist.
  const int rows = static_cast<int>(std::size(kImages)) + 1;
  c.logf(fmt::format("  files        {} uploaded, {} exist, {} folders\n", uploaded,
                     rows - uploaded, folders.size()));
  return files;
}

}  // namespace velmora::seed
