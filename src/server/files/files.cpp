// The files of the library under /api/v1/images and their public addresses
// /img/{id} and /dl/{id}/{name}: upload, change, delete and serving, with
// the rules that tell what a file is. Folders are in folders.cpp, usage and
// cleanup in usage.cpp.
#include "server/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <stb_image.h>

#include "http/multipart.hpp"
#include "http/respond.hpp"
#include "http/static.hpp"
#include "server/common.hpp"
#include "server/files/answer.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"
#include "workflows/placeholders.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::string_view_literals;

struct documentType {
  std::string_view extension;
  std::string_view type;
  // The first bytes the content must have; empty for a text document.
  std::string_view magic;
};

constexpr std::string_view kZip = "PK\x03\x04"sv;
constexpr std::string_view kOLE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;

constexpr std::array<documentType, 13> kDocumentTypes = {{
    {".pdf", "application/pdf", "%PDF-"},
    {".zip", "application/zip", kZip},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", kZip},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", kZip},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", kZip},
    {".odt", "application/vnd.oasis.opendocument.text", kZip},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet", kZip},
    {".odp", "application/vnd.oasis.opendocument.presentation", kZip},
    {".doc", "application/msword", kOLE},
    {".xls", "application/vnd.ms-excel", kOLE},
    {".ppt", "application/vnd.ms-powerpoint", kOLE},
    {".txt", "text/plain", ""},
    {".csv", "text/csv", ""},
}};

// Fields of the form around an uploaded file are short; a longer one is cut.
constexpr std::size_t kMaxFieldBytes = 4096;
// How much of the start of an upload is kept to tell its type.
constexpr std::size_t kHeadBytes = 16;

http::HttpError fileTooLarge() {
  return http::HttpError(413, "file.tooLarge",
                         fmt::format("the file is larger than {} MB", kMaxLibraryFile >> 20),
                         bj::object{{"max", kMaxLibraryFile >> 20}});
}

http::HttpError imageTooLarge() {
  return http::HttpError(413, "image.tooLarge",
                         fmt::format("the file is larger than {} MB", kMaxLibraryImage >> 20),
                         bj::object{{"max", kMaxLibraryImage >> 20}});
}

// An upload as it was received: the file lies in a temporary file of the
// folder "images" and only its first bytes are in memory.
struct libraryUpload {
  bool hasFile = false;
  std::string fileName;
  FileRemover temporary;
  std::string head;
  std::int64_t size = 0;
  bool text = false;
  bool hasFolder = false;
  std::string folder;
};

// Streams the current part into a new file of mode 0600 in `folder`
// (created with mode 0700); more than the library's limit is too large.
void receiveFile(http::MultipartReader& mr, const fs::path& folder, libraryUpload& up) {
  TemporaryFile tmp = openTemporary(folder);
  up.temporary.path = std::move(tmp.remover.path);
  tmp.remover.path.clear();
  util::FileDesc& fd = tmp.fd;
  TextCheck text;
  char buf[65536];
  for (;;) {
    const std::size_t n = mr.read(buf, sizeof buf);
    if (n == 0) break;
    up.size += static_cast<std::int64_t>(n);
    if (up.size > kMaxLibraryFile) throw fileTooLarge();
    const std::string_view chunk(buf, n);
    if (up.head.size() < kHeadBytes) up.head += chunk.substr(0, kHeadBytes - up.head.size());
    text.add(chunk);
    if (!util::writeAll(fd.get(), chunk)) {
      throw std::system_error(errno, std::generic_category(),
                              "write " + up.temporary.path.string());
    }
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    throw std::system_error(errno, std::generic_category(), "write " + up.temporary.path.string());
  }
  up.text = text.passed();
}

// Reads the form of an upload: the first part "file" with a file name,
// streamed to a temporary file, and the field "folder_id". A body that does
// not read as multipart, or passes the limits, is too large.
libraryUpload readLibraryUpload(http::Response& w, http::Request& r, const fs::path& folder) {
  if (const auto declared = r.contentLength();
      declared && *declared > static_cast<std::uint64_t>(kMaxLibraryBody)) {
    w.closeConnection();
    throw fileTooLarge();
  }
  r.limitBody(kMaxLibraryBody);
  const auto boundary = http::formDataBoundary(r.headers().get("Content-Type"));
  if (!boundary) throw fileTooLarge();
  libraryUpload up;
  try {
    http::MultipartReader mr(r, *boundary);
    while (mr.next()) {
      const http::Part& p = mr.part();
      if (!p.formData) continue;
      if (p.name == "file" && !p.fileName.empty()) {
        if (up.hasFile) continue;
        up.hasFile = true;
        up.fileName = p.fileName;
        receiveFile(mr, folder, up);
        continue;
      }
      if (p.name != "folder_id" || up.hasFolder || !p.fileName.empty()) continue;
      up.hasFolder = true;
      char buf[1024];
      for (std::size_t n; (n = mr.read(buf, sizeof buf)) > 0;) {
        if (up.folder.size() < kMaxFieldBytes) up.folder.append(buf, n);
      }
    }
  } catch (const http::MultipartError&) {
    throw fileTooLarge();
  } catch (const http::BodyReadError&) {
    throw fileTooLarge();
  }
  if (!up.hasFile) throw http::HttpError(400, "image.fileMissing", "no file");
  return up;
}

// Width and height from the header of a PNG, JPEG or GIF file; zeros when
// the header does not read. The image is never decoded.
std::pair<int, int> headerSize(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {0, 0};
  int width = 0, height = 0, components = 0;
  const int ok = stbi_info_from_file(f, &width, &height, &components);
  std::fclose(f);
  if (ok == 0) return {0, 0};
  return {width, height};
}

// The folder id of an upload's field: 0 for the top level; a value that is
// not a number, or no folder, is unknown.
std::int64_t uploadFolder(store::Store& st, const libraryUpload& up) {
  if (!up.hasFolder || up.folder.empty() || up.folder == "0") return 0;
  const std::int64_t id = util::decimal<std::int64_t>(up.folder).value_or(0);
  if (id == 0 || !st.FindImageFolder(id)) throw folderUnknown();
  return id;
}

struct imageChange {
  std::optional<std::string> name;
  std::optional<std::int64_t> folderID;
  std::optional<bool> locked;
};

constexpr auto jsonFields(const imageChange*) {
  using json::field;
  return std::tuple{field("name", &imageChange::name), field("folder_id", &imageChange::folderID),
                    field("locked", &imageChange::locked)};
}

}  // namespace

http::HttpError folderUnknown() {
  return http::HttpError(400, "file.folderUnknown", "the folder does not exist");
}

// ---- Rules ----

std::string_view imageType(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return "";
}

std::string_view docTypeOf(std::string_view name, std::string_view head, bool text) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return "";
  std::string lower(ext);
  for (char& c : lower) c = util::lowerASCII(c);
  for (const documentType& d : kDocumentTypes) {
    if (d.extension != lower) continue;
    const bool passes = d.magic.empty() ? text : head.starts_with(d.magic);
    return passes ? d.type : "";
  }
  return "";
}

std::string_view docType(std::string_view name, std::string_view data) {
  TextCheck text;
  text.add(data);
  return docTypeOf(name, data, text.passed());
}

void TextCheck::add(std::string_view chunk) {
  if (!ok_) return;
  if (chunk.find('\0') != std::string_view::npos) {
    ok_ = false;
    return;
  }
  // Most chunks start at a character: only a cut-off one is copied.
  std::string withCarry;
  std::string_view all = chunk;
  if (!carry_.empty()) {
    withCarry = std::move(carry_);
    withCarry.append(chunk);
    all = withCarry;
  }
  // A character cut off at the end waits for the next chunk: find the last
  // lead byte and see whether its sequence is complete.
  std::size_t cut = all.size();
  for (std::size_t back = 1; back <= 3 && back <= all.size(); ++back) {
    const auto c = static_cast<unsigned char>(all[all.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (want > back) cut = all.size() - back;
    break;
  }
  ok_ = util::validUtf8(all.substr(0, cut));
  carry_ = std::string(all.substr(cut));
}

std::string publicFileURL(std::string_view base, const store::Image& i) {
  if (isImage(i)) return fmt::format("{}/img/{}", base, i.ID);
  return fmt::format("{}/dl/{}/{}", base, i.ID, workflows::pathEscape(i.Name));
}

// ---- Services of other areas ----

std::filesystem::path Server::imagePath(std::int64_t id) const {
  return fs::path(cfg.DataDir) / "images" / std::to_string(id);
}

std::set<std::int64_t> Server::imageIDs() {
  std::set<std::int64_t> out;
  try {
    for (const store::Image& i : Store.ListImages()) {
      if (isImage(i)) out.insert(i.ID);
    }
  } catch (const std::exception& e) {
    util::logf("image ids: {}", e.what());
    return {};
  }
  return out;
}

// ---- Handlers ----

void Server::listImages(http::Response& w, http::Request& r) {
  const std::vector<store::Image> images = Store.ListImages();
  const FileUsage usage = fileUsage();
  const std::string base = baseURL(r);
  std::vector<imageAnswer> out;
  out.reserve(images.size());
  for (const store::Image& i : images) out.push_back(imageJSON(base, i, &usage));
  http::writeJSON(w, 200, out);
}

void Server::uploadImage(http::Response& w, http::Request& r) {
  const fs::path folder = imagePath(0).parent_path();
  libraryUpload up = readLibraryUpload(w, r, folder);
  store::Image i;
  i.Name = cleanFileName(up.fileName);
  i.Size = up.size;
  i.Type = std::string(imageType(up.head));
  if (!i.Type.empty()) {
    if (up.size > kMaxLibraryImage) throw imageTooLarge();
    if (i.Type != "image/webp") std::tie(i.Width, i.Height) = headerSize(up.temporary.path);
  } else {
    i.Type = std::string(docTypeOf(i.Name, up.head, up.text));
    if (i.Type.empty()) {
      throw apierr::Error("image.typeInvalid",
                          "allowed: PNG, JPEG, GIF, WebP images and PDF, Office, OpenDocument, "
                          "ZIP, TXT, CSV documents");
    }
  }

  // The file is complete under a temporary name before its row exists, and
  // takes its own name in the transaction that inserts the row: an address
  // never answers without its file, and a failure leaves neither behind.
  // A folder deleted after this test makes the insert fail on its foreign
  // key: a 500 with nothing left behind, never a file in no folder.
  i.FolderID = uploadFolder(Store, up);
  FileRemover placed;
  {
    store::Tx tx(Store);
    Store.CreateImage(tx, i);
    const fs::path final = imagePath(i.ID);
    fs::rename(up.temporary.path, final);
    up.temporary.path.clear();
    placed.path = final;
    tx.commit();
    placed.path.clear();
  }
  const FileUsage none;
  http::writeJSON(w, 201, imageJSON(baseURL(r), i, &none));
}

void Server::updateImage(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  imageChange body;
  http::decode(w, r, body);
  store::Image i = Store.GetImage(id);
  if (body.name) {
    const std::string_view name = util::trimSpace(*body.name);
    if (name.empty()) throw apierr::Error("file.nameRequired", "the file needs a name");
    i.Name = cleanFileName(name);
  }
  if (body.folderID) {
    if (*body.folderID != 0 && !Store.FindImageFolder(*body.folderID)) throw folderUnknown();
    i.FolderID = *body.folderID;
  }
  if (body.locked) i.Locked = *body.locked;
  Store.UpdateImage(i);
  const FileUsage usage = fileUsage();
  http::writeJSON(w, 200, imageJSON(baseURL(r), i, &usage));
}

void Server::deleteImage(http::Response& w, http::Request& r) {
  const std::int64_t id = http::pathID(r, "id");
  const store::Image i = Store.GetImage(id);
  const auto locked = [] {
    return http::HttpError(409, "file.locked", "the file is locked – unlock it first");
  };
  if (i.Locked) throw locked();
  const FileUsage usage = fileUsage();
  if (const auto it = usage.forms.find(id); it != usage.forms.end()) {
    const std::string names = joined(it->second);
    throw http::HttpError(409, "image.inUse", "still used by: " + names,
                          bj::object{{"forms", names}});
  }
  if (const auto it = usage.themes.find(id); it != usage.themes.end()) {
    const std::string names = joined(it->second);
    throw http::HttpError(409, "image.inUseTheme", "still used by themes: " + names,
                          bj::object{{"themes", names}});
  }
  // The delete statement tests the lock itself: a file locked since the
  // test above stays.
  if (!Store.DeleteImage(id)) throw locked();
  removeImageFile(id);
  w.setStatus(204);
}

void Server::removeImageFile(std::int64_t id) {
  // The row is gone, so the addresses answer 404 whether the file goes too.
  std::error_code ec;
  fs::remove(imagePath(id), ec);
}

void Server::serveImage(http::Response& w, http::Request& r) {
  const auto id = util::decimal<std::int64_t>(r.pathValue("id"));
  if (!id) return http::plainNotFound(w, r);
  const std::optional<store::Image> i = Store.FindImage(*id);
  if (!i) return http::plainNotFound(w, r);

  serveStoredFile(w, r, imagePath(i->ID), i->Type, isImage(*i) ? "" : std::string_view(i->Name));
}

}  // namespace velmora::server
