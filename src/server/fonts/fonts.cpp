// The font API under /api/v1/fonts and the font files under /fonts/: upload,
// change and delete with their checks, the font files a theme needs, and the
// public files themselves.
#include "server/fonts/fonts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>
#include <boost/json.hpp>

#include "http/multipart.hpp"
#include "http/respond.hpp"
#include "http/static.hpp"
#include "server/common.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/decimal.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/fold.hpp"
#include "util/lazy_re2.hpp"
#include "util/random.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Marks an uploaded family in the "font" value of theme settings: "custom:Open Sans" names the
// family "Open Sans".
constexpr std::string_view kCustomFont = "custom:";
// Fields of the form around an uploaded file are short; a longer one is cut.
constexpr std::size_t kMaxFieldBytes = 4096;

const util::LazyRE2 kFamilyPattern{R"(^[\p{L}\p{N} _-]{1,60}$)"};
// The digits have no length limit here; `serveFont` deals with an id that does not fit 64 bits.
const util::LazyRE2 kFontFilePattern{R"(^([0-9]+)\.(woff2|woff|ttf|otf)$)"};

// One row per file signature, so a format may have several rows; they must agree on `type`,
// because `fontContentType` takes the first. The signature with zero bytes needs its `sv` suffix,
// as a plain literal would end at the first zero.
struct fontKind {
  std::string_view format;
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;
// In the order they are tested.
constexpr std::array<fontKind, 5> kFontKinds = {{{"woff2", "wOF2", "font/woff2"},
                                                 {"woff", "wOFF", "font/woff"},
                                                 {"ttf", "\0\1\0\0"sv, "font/ttf"},
                                                 {"ttf", "true", "font/ttf"},
                                                 {"otf", "OTTO", "font/otf"}}};

// `word` is in lower case and without spaces, the form to which `guessFont` brings the variant
// before it compares.
struct weightWord {
  std::string_view word;
  int weight;
};

constexpr std::array<weightWord, 16> kFontWeights = {{{"thin", 100},
                                                      {"hairline", 100},
                                                      {"extralight", 200},
                                                      {"ultralight", 200},
                                                      {"light", 300},
                                                      {"regular", 400},
                                                      {"normal", 400},
                                                      {"book", 400},
                                                      {"medium", 500},
                                                      {"semibold", 600},
                                                      {"demibold", 600},
                                                      {"bold", 700},
                                                      {"extrabold", 800},
                                                      {"ultrabold", 800},
                                                      {"black", 900},
                                                      {"heavy", 900}}};

bool fullMatch(const re2::RE2& re, std::string_view s) {
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

utf8proc_category_t categoryOf(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

void eraseAll(std::string& s, std::string_view word) {
  // The search goes on at the erased place, as the text behind it has moved there.
  for (auto at = s.find(word); at != std::string::npos; at = s.find(word, at)) {
    s.erase(at, word.size());
  }
}

// The family of a theme's settings, when they name an uploaded one.
std::optional<std::string> customFamily(std::string_view settings) {
  boost::system::error_code ec;
  const bj::value v = bj::parse(settings, ec);
  // Settings that do not parse count as naming no uploaded family, as do those without a text
  // under "font".
  if (ec || !v.is_object()) return std::nullopt;
  const auto* font = v.as_object().if_contains("font");
  if (font == nullptr || !font->is_string()) return std::nullopt;
  const std::string_view value = font->get_string();
  if (!value.starts_with(kCustomFont)) return std::nullopt;
  return std::string(value.substr(kCustomFont.size()));
}

http::HttpError tooLarge() {
  // The shift by 20 turns bytes into whole units of 1024 * 1024, for the message and the "max"
  // detail alike.
  return http::HttpError(413, "font.tooLarge",
                         fmt::format("the font file is larger than {} MB", kMaxFontFile >> 20),
                         bj::object{{"max", kMaxFontFile >> 20}});
}

// `upload` only adds the advice to delete first; a change of an existing font gets the same code
// without it.
http::HttpError variantExists(const store::Font& f, bool upload) {
  std::string msg = fmt::format("{} {} {} is already uploaded", f.Family, f.Weight, f.Style);
  if (upload) msg += " – delete it first to replace it";
  return http::HttpError(
      409, "font.exists", std::move(msg),
      bj::object{{"family", f.Family}, {"weight", f.Weight}, {"style", f.Style}});
}

http::HttpError inUse(const std::vector<std::string>& themes) {
  const std::string names = joined(themes);
  return http::HttpError(409, "font.inUse", "still used by: " + names,
                         bj::object{{"themes", names}});
}

// `fontJSON` fills this by position, so the order of the fields must match the order of its
// values.
struct fontAnswer {
  std::int64_t id = 0;
  std::string family;
  int weight = 0;
  std::string style, format, name;
  std::int64_t size = 0, createdAt = 0;
  std::string url;
  std::vector<std::string> themes;
};

constexpr auto jsonFields(const fontAnswer*) {
  using json::field;
  using A = fontAnswer;
  return std::tuple{field("id", &A::id),         field("family", &A::family),
                    field("weight", &A::weight), field("style", &A::style),
                    field("format", &A::format), field("name", &A::name),
                    field("size", &A::size),     field("created_at", &A::createdAt),
                    field("url", &A::url),       field("themes", &A::themes)};
}

// `updateFont` fills this with the stored values before it decodes the body into it.
struct fontChange {
  std::string family;
  int weight = 0;
  std::string style;
};

constexpr auto jsonFields(const fontChange*) {
  using json::field;
  return std::tuple{field("family", &fontChange::family), field("weight", &fontChange::weight),
                    field("style", &fontChange::style)};
}

// What an upload's form holds.
struct fontUpload {
  // Kept apart from `content`, because an empty file is still a file: it is refused for its type,
  // not as missing.
  bool hasFile = false;
  std::string fileName;
  std::string content;
  std::string family, weight, style;
};

// Reads at most `limit` bytes of the current part; true when it ended within
// them.
bool readPart(http::MultipartReader& mr, std::string& out, std::size_t limit) {
  char buf[16384];
  for (;;) {
    const std::size_t n = mr.read(buf, sizeof buf);
    if (n == 0) return true;
    // Tested before the append, so `out` does not grow past `limit`; a part of exactly `limit`
    // bytes still passes.
    if (out.size() + n > limit) return false;
    out.append(buf, n);
  }
}

// Reads the form of an upload: the first part "file" with a file name, and
// the fields. A body that does not read as multipart, or passes the limits,
// is too large.
fontUpload readFontUpload(http::Response& w, http::Request& r) {
  // A declared length over the limit is refused before any of the body is read. The connection is
  // closed because the unread bytes would otherwise stand where the next request is expected.
  if (const auto declared = r.contentLength(); declared && *declared > kMaxFontBody) {
    w.closeConnection();
    throw tooLarge();
  }
  // Also bounds a body that declares no length.
  r.limitBody(kMaxFontBody);
  const auto boundary = http::formDataBoundary(r.headers().get("Content-Type"));
  if (!boundary) throw tooLarge();
  fontUpload up;
  try {
    http::MultipartReader mr(r, *boundary);
    while (mr.next()) {
      const http::Part& p = mr.part();
      if (!p.formData) continue;
      if (p.name == "file" && !p.fileName.empty()) {
        // Later files are ignored instead of replacing the first.
        if (up.hasFile) continue;
        up.hasFile = true;
        up.fileName = p.fileName;
        if (!readPart(mr, up.content, kMaxFontFile)) throw tooLarge();
        continue;
      }
      std::string* field = p.name == "family"   ? &up.family
                           : p.name == "weight" ? &up.weight
                           : p.name == "style"  ? &up.style
                                                : nullptr;
      // The first value that is not empty wins: an empty "weight" can still be filled by a later
      // part, a filled one stays. A part with a file name is not taken as a field.
      if (field == nullptr || !field->empty() || !p.fileName.empty()) continue;
      // The result is ignored on purpose: unlike the file, a field past its limit does not refuse
      // the upload.
      readPart(mr, *field, kMaxFieldBytes);
    }
  } catch (const http::MultipartError&) {
    throw tooLarge();
  } catch (const http::BodyReadError&) {
    throw tooLarge();
  }
  if (!up.hasFile) throw http::HttpError(400, "font.fileMissing", "no font file");
  return up;
}

// Writes the bytes to a new file of mode 0600 in `folder` (created with mode
// 0700), under a name no font uses, and gives its path.
FileRemover writeTemporary(const fs::path& folder, std::string_view data) {
  TemporaryFile tmp = openTemporary(folder);
  // The sync comes before the caller's rename, so the final name is not given to content that is
  // not yet on disk. Closing is checked too, since a write error can show up only there. The chain
  // stops at the first failure, which leaves its `errno` for the exception.
  if (!util::writeAll(tmp.fd.get(), data) || ::fsync(tmp.fd.get()) != 0 || tmp.fd.close() != 0) {
    throw std::system_error(errno, std::generic_category(), "write " + tmp.remover.path.string());
  }
  // A member of a local object is not moved implicitly on return, hence the explicit move.
  return std::move(tmp.remover);
}

}  // namespace

// ---- Rules ----

std::string_view fontFormat(std::string_view data) {
  // The format comes from the first four bytes alone; the extension of the uploaded name plays no
  // part.
  if (data.size() < 4) return "";
  for (const fontKind& k : kFontKinds) {
    if (data.substr(0, 4) == k.magic) return k.format;
  }
  return "";
}

// The way back from a format to its type. The empty answer for an unknown format also serves
// `fontFileName` as its test.
std::string_view fontContentType(std::string_view format) {
  for (const fontKind& k : kFontKinds) {
    if (k.format == format) return k.type;
  }
  return "";
}

// Splits the bare name at its first dash into family and variant.
// "fonts/OpenSans-SemiBoldItalic.ttf" loses folder and extension; "OpenSans" becomes "Open Sans",
// and "SemiBoldItalic" gives the style italic and, with that word removed, "semibold" and so 600.
// What is not recognised leaves the defaults of `guessedFont`.
guessedFont guessFont(std::string_view fileName) {
  if (const auto slash = fileName.find_last_of("/\\"); slash != std::string_view::npos) {
    fileName.remove_prefix(slash + 1);
  }
  if (const auto dot = fileName.rfind('.'); dot != std::string_view::npos) {
    fileName = fileName.substr(0, dot);
  }
  // Only the first dash splits, so "Noto-Sans-Bold" gives the family "Noto" and the variant
  // "sans-bold", which matches no weight word.
  const auto dash = fileName.find('-');
  const std::string_view familyPart = fileName.substr(0, dash);
  const std::string_view variantPart =
      dash == std::string_view::npos ? std::string_view() : fileName.substr(dash + 1);

  guessedFont g;
  std::string variant;
  for (const char c : variantPart) {
    // "Semi Bold" must compare equal to "semibold".
    if (c != ' ') variant += c;
  }
  variant = util::toLower(variant);
  // The slant words go first because the weight is compared as a whole: "bolditalic" would match
  // nothing, "bold" gives 700. A plain "Italic" leaves an empty text and so the default weight.
  if (variant.find("italic") != std::string::npos || variant.find("oblique") != std::string::npos) {
    eraseAll(variant, "italic");
    eraseAll(variant, "oblique");
    g.style = "italic";
  }
  for (const weightWord& w : kFontWeights) {
    // Comparing whole words keeps "extrabold" from being taken for "bold".
    if (w.word == variant) g.weight = w.weight;
  }

  std::string family;
  bool afterLower = false;
  // The index moves by the byte length of each character, so letters outside ASCII are classified
  // and copied whole.
  for (std::size_t i = 0; i < familyPart.size();) {
    const util::Rune r = util::decodeRune(familyPart, i);
    const auto category = categoryOf(r.cp);
    // A space goes in only where a capital follows a small letter: "OpenSans" is split, while
    // "PTSans" stays as it is.
    if (category == UTF8PROC_CATEGORY_LU && afterLower) family += ' ';
    if (r.cp == '_') {
      family += ' ';
    } else {
      family.append(familyPart.substr(i, r.size));
    }
    // Looks at the character read, not at what was written, so "Open_Sans" gets the space of its
    // underscore and no second one.
    afterLower = category == UTF8PROC_CATEGORY_LL;
    i += r.size;
  }
  g.family = util::singleSpaced(family);
  // Covers a name with nothing left, one over 60 characters and one with other signs, such as
  // "(1)", so the guess itself passes `cleanFontMeta`.
  if (!validFontFamily(g.family)) g.family = "Font";
  return g;
}

bool validFontFamily(std::string_view family) { return fullMatch(*kFamilyPattern, family); }

// Changes the family in place before testing it. Upload and change both call this before
// `hasVariant`, which compares texts exactly and would otherwise take two spacings of one family
// for two families. The first fault found is thrown.
void cleanFontMeta(store::Font& f) {
  f.Family = util::singleSpaced(f.Family);
  if (!validFontFamily(f.Family)) {
    throw apierr::Error("font.familyInvalid", "family: letters, digits, spaces, - and _ (max. 60)");
  }
  // An upload's unreadable weight arrives here as 0 and is refused.
  if (f.Weight < 100 || f.Weight > 900 || f.Weight % 100 != 0) {
    throw apierr::Error("font.weightInvalid", "weight must be 100, 200 … 900");
  }
  if (f.Style != "normal" && f.Style != "italic") {
    throw apierr::Error("font.styleInvalid", "style must be normal or italic");
  }
}

// `except` is the id of the font being changed, which must not clash with itself; an upload passes
// 0. The comparison is exact, so "Inter" and "inter" are different families.
bool hasVariant(const std::vector<store::Font>& fonts, const store::Font& f, std::int64_t except) {
  for (const store::Font& o : fonts) {
    if (o.ID != except && o.Family == f.Family && o.Weight == f.Weight && o.Style == f.Style) {
      return true;
    }
  }
  return false;
}

// A count of 1 tells the change and the delete that they are about to take the last font of the
// family away.
std::int64_t familyCount(const std::vector<store::Font>& fonts, std::string_view family) {
  std::int64_t n = 0;
  for (const store::Font& f : fonts) n += f.Family == family ? 1 : 0;
  return n;
}

std::vector<std::string> fontUsage(const std::vector<store::Theme>& themes,
                                   std::string_view family) {
  std::vector<std::string> names;
  for (const store::Theme& t : themes) {
    // A theme without an uploaded family gives an empty optional, which equals no text, not even
    // an empty `family`.
    if (customFamily(t.Settings.text) == family) names.push_back(t.Name);
  }
  return names;
}

std::set<std::string, std::less<>> fontFamilies(const std::vector<store::Font>& fonts) {
  // The transparent `std::less<>` lets callers look up a `std::string_view` without building a
  // string.
  std::set<std::string, std::less<>> out;
  for (const store::Font& f : fonts) out.insert(f.Family);
  return out;
}

std::string fontFileName(const store::Font& f) {
  // Only a format of the table goes into the path; other stored text becomes "invalid". Font 7 in
  // WOFF2 is "7.woff2".
  const bool known = !fontContentType(f.Format).empty();
  return fmt::format("{}.{}", f.ID, known ? f.Format : "invalid");
}

// ---- Services of the theme routes ----

std::filesystem::path Server::fontPath(const store::Font& f) const {
  return fs::path(cfg.DataDir) / "fonts" / fontFileName(f);
}

std::set<std::string, std::less<>> Server::fontFamilies() {
  // The qualifier is needed: inside the class the bare name would find this method instead of the
  // free function.
  return server::fontFamilies(Store.ListFonts());
}

boost::json::value Server::themeFontFiles(const http::Request& r, std::string_view settings) {
  const auto family = customFamily(settings);
  // Null means that the theme uses no uploaded family. An empty array means that it names one for
  // which no font is stored.
  if (!family) return nullptr;
  bj::array out;
  const std::string base = baseURL(r) + "/fonts/";
  for (const store::Font& f : Store.ListFonts()) {
    if (f.Family != *family) continue;
    out.push_back(bj::object{{"family", f.Family},
                             {"weight", f.Weight},
                             {"style", f.Style},
                             {"format", f.Format},
                             {"url", fmt::format("{}{}.{}", base, f.ID, f.Format)}});
  }
  return out;
}

// ---- Handlers ----

namespace {

// Takes the themes from the caller, so a list reads them once for all its fonts. Usage goes by
// family, so the variants of one family show the same themes.
fontAnswer fontJSON(const std::string& base, const store::Font& f,
                    const std::vector<store::Theme>& themes) {
  return fontAnswer{f.ID,
                    f.Family,
                    f.Weight,
                    f.Style,
                    f.Format,
                    f.Name,
                    f.Size,
                    f.CreatedAt,
                    fmt::format("{}/fonts/{}.{}", base, f.ID, f.Format),
                    fontUsage(themes, f.Family)};
}

}  // namespace

void Server::listFonts(http::Response& w, http::Request& r) {
  const std::vector<store::Theme> themes = Store.ListThemes();
  const std::string base = baseURL(r);
  std::vector<fontAnswer> out;
  for (const store::Font& f : Store.ListFonts()) out.push_back(fontJSON(base, f, themes));
  http::writeJSON(w, 200, out);
}

void Server::uploadFont(http::Response& w, http::Request& r) {
  fontUpload up = readFontUpload(w, r);
  store::Font f;
  f.Format = std::string(fontFormat(up.content));
  // Checked before the name is guessed or anything is written, so a refused type leaves no file
  // behind.
  if (f.Format.empty()) {
    throw apierr::Error("font.typeInvalid", "only WOFF2, WOFF, TTF and OTF fonts are allowed");
  }
  // The guess comes first and the form's fields then replace it one by one, so an empty field
  // keeps the guessed value.
  guessedFont g = guessFont(up.fileName);
  f.Family = std::move(g.family);
  f.Weight = g.weight;
  f.Style = std::move(g.style);
  f.Name = cleanFileName(up.fileName);
  // Taken now because `content` is cleared once it is on disk.
  f.Size = static_cast<std::int64_t>(up.content.size());
  if (!up.family.empty()) f.Family = up.family;
  // A weight that is given but unreadable becomes 0, so `cleanFontMeta` refuses it instead of the
  // guess silently standing in.
  if (!up.weight.empty()) f.Weight = util::decimal<int>(up.weight).value_or(0);
  if (!up.style.empty()) f.Style = up.style;
  cleanFontMeta(f);

  // The file is complete under a temporary name before its row exists, and
  // takes its own name in the transaction that inserts the row: a font's
  // address never answers without its file, and a failure leaves neither.
  const fs::path folder = fs::path(cfg.DataDir) / "fonts";
  // Done before the transaction opens, so that it is not held during the write and the sync.
  FileRemover temporary = writeTemporary(folder, up.content);
  up.content.clear();
  FileRemover placed;
  {
    store::Tx tx(Store);
    // The list is read through the transaction of the insert, so the check and the new row rest on
    // the same state.
    if (hasVariant(Store.ListFonts(tx), f, 0)) throw variantExists(f, true);
    // Must come before `fontPath`, because the file name is built from the id of the row.
    Store.CreateFont(tx, f);
    const fs::path final = fontPath(f);
    // Both names lie in the same folder and so on one file system, where a rename moves the
    // complete file in one step.
    fs::rename(temporary.path, final);
    // The temporary name no longer exists, and `placed` takes charge of the final one. It is set
    // only after the rename, so a failed rename leaves it without a path.
    temporary.path.clear();
    placed.path = final;
    tx.commit();
    // After the commit the file belongs to the stored font, so `placed` must let go of it.
    placed.path.clear();
  }
  http::writeJSON(w, 201, fontJSON(baseURL(r), f, Store.ListThemes()));
}

void Server::updateFont(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  const store::Font stored = Store.GetFont(id);
  // Starting from the stored values means that a field the decoding does not set keeps its value.
  fontChange body{stored.Family, stored.Weight, stored.Style};
  http::decode(w, r, body);
  // Id and format are carried over from the stored font, so the file name stays the same and no
  // file has to move.
  store::Font f = stored;
  f.Family = std::move(body.family);
  f.Weight = body.weight;
  f.Style = std::move(body.style);
  cleanFontMeta(f);
  {
    store::Tx tx(Store);
    const std::vector<store::Font> fonts = Store.ListFonts(tx);
    if (hasVariant(fonts, f, f.ID)) throw variantExists(f, false);
    // Themes name a family, not a single font. With "Inter" 400 and 700 stored, one may move to
    // another family while a theme uses "Inter"; the last one may not. A change of weight or style
    // alone is not held back.
    if (f.Family != stored.Family && familyCount(fonts, stored.Family) == 1) {
      const std::vector<std::string> users = fontUsage(Store.ListThemes(tx), stored.Family);
      if (!users.empty()) throw inUse(users);
    }
    Store.UpdateFont(tx, f);
    tx.commit();
  }
  http::writeJSON(w, 200, fontJSON(baseURL(r), f, Store.ListThemes()));
}

void Server::deleteFont(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  const store::Font f = Store.GetFont(id);
  // Once the row is gone its id, and with it the file name, may go to the
  // next upload at once; so the file leaves its name before the commit, while
  // this transaction still holds the writes back.
  const fs::path path = fontPath(f);
  // For "7.woff2" this is ".7.woff2.deleting", which `kFontFilePattern` does not match, so the
  // file cannot be requested under it.
  const fs::path gone = path.parent_path() / ("." + path.filename().string() + ".deleting");
  std::error_code ec;
  {
    store::Tx tx(Store);
    // The same rule as in `updateFont`: only the last font of a family is held by the themes that
    // use it.
    if (familyCount(Store.ListFonts(tx), f.Family) == 1) {
      const std::vector<std::string> users = fontUsage(Store.ListThemes(tx), f.Family);
      if (!users.empty()) throw inUse(users);
    }
    Store.DeleteFont(tx, f.ID);
    // A failed rename, for example because the file is missing, does not stop the delete of the
    // row.
    fs::rename(path, gone, ec);
    // Kept apart because `ec` is used again by the later file calls.
    const bool moved = !ec;
    try {
      tx.commit();
    } catch (...) {
      // The row is still there when the commit fails, so its file gets its name back, provided it
      // was moved at all.
      if (moved) fs::rename(gone, path, ec);
      throw;
    }
  }
  // The row is gone, so the address answers 404 whether the file goes too.
  fs::remove(gone, ec);
  w.setStatus(204);
}

void Server::serveFont(http::Response& w, http::Request& r) {
  const std::string_view file = r.pathValue("file");
  std::string digits, format;
  // The whole segment must match, so a name with a folder or an unknown extension ends here as not
  // found.
  if (!re2::RE2::FullMatch(re2::StringPiece(file.data(), file.size()), *kFontFilePattern, &digits,
                           &format)) {
    return http::plainNotFound(w, r);
  }
  const auto id = util::decimal<std::int64_t>(digits);
  // More digits than 64 bits can hold cannot name a font.
  if (!id) return http::plainNotFound(w, r);
  const std::optional<store::Font> f = Store.FindFont(*id);
  // The extension must be the stored format: for a WOFF2 font with id 7, "7.ttf" is not found.
  if (!f || f->Format != format) return http::plainNotFound(w, r);

  // Path and content type are built from the stored row, not from the text of the request.
  serveStoredFile(w, r, fontPath(*f), fontContentType(f->Format));
}

}  // namespace velmora::server
