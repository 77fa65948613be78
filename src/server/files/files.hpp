// The file library: what an uploaded file is by its content and name, the
// public address of a file, and which files forms and themes use. The
// handlers are `Server` methods in files.cpp (files), folders.cpp (folders)
// and usage.cpp (usage and cleanup); the theme settings check reads
// `imageIDs`.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/respond.hpp"
#include "store/files.hpp"

namespace velmora::server {

/// The largest file of the library: 20 MiB.
inline constexpr std::int64_t kMaxLibraryFile = 20 * 1024 * 1024;
/// The largest image: 5 MiB.
inline constexpr std::int64_t kMaxLibraryImage = 5 * 1024 * 1024;
/// The body limit of an upload: the file and room for the form around it.
inline constexpr std::int64_t kMaxLibraryBody = kMaxLibraryFile + 64 * 1024;

/// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first
/// bytes, tested in that order; "" for none.
std::string_view imageType(std::string_view data);

/// The document type of the name's extension when the content passes that
/// type's test; "" otherwise. `data` is the whole content.
std::string_view docType(std::string_view name, std::string_view data);

/// `docType` when only the first bytes are at hand: `head` holds at least
/// the first 8 bytes (or the whole content) and `text` tells whether the
/// whole content is UTF-8 without a zero byte.
std::string_view docTypeOf(std::string_view name, std::string_view head, bool text);

/// Tells, chunk by chunk, whether a content is UTF-8 without a zero byte; a
/// character may be split between two chunks.
class TextCheck {
 public:
  void add(std::string_view chunk);
  /// Whether everything added so far, ending here, passes.
  bool passed() const { return ok_ && carry_.empty(); }

 private:
  bool ok_ = true;
  std::string carry_;
};

/// Whether the library file is an image (served inline) rather than a
/// document (served as a download).
inline bool isImage(const store::Image& i) { return i.Type.starts_with("image/"); }

/// The refusal of a folder id that names no folder.
http::HttpError folderUnknown();

/// The public address: base + "/img/" + id for an image, base + "/dl/" +
/// id + "/" + the name as one percent-encoded segment for a document.
std::string publicFileURL(std::string_view base, const store::Image& i);

/// Adds the ids of every "/img/<digits>" and "/dl/<digits>" in the text;
/// digits past the 64-bit range are skipped.
void textFiles(std::string_view text, std::set<std::int64_t>& ids);

/// Adds the ids a form definition uses: its option images (read leniently:
/// a value of the wrong type is skipped) and the addresses in its text.
void defFiles(std::string_view definition, std::set<std::int64_t>& ids);

/// Which forms and themes use which files: names by file id, each user once
/// per file, in the order of the form list and the theme list.
struct FileUsage {
  std::map<std::int64_t, std::vector<std::string>> forms;
  std::map<std::int64_t, std::vector<std::string>> themes;
};

}  // namespace velmora::server
