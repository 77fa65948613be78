// File uploads of submissions: the files of one request received into a
// private temporary folder under an upload slot, their cleaned names and
// sniffed types, and their move under the submission's own folder. The
// submission road that calls these (public.cpp) decides when; the `Server`
// methods `receiveFiles` and `placeFiles` are defined in uploads.cpp with
// these helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "forms/definition.hpp"

namespace velmora::server {

/// The upload slots: how many requests may receive files at once, in all and
/// from one client address, so that one sender cannot hold them all. Taken
/// without waiting.
class UploadSlots {
 public:
  UploadSlots(int total = 16, int perClient = 4) : total_(total), perClient_(perClient) {}

  /// One slot held for a client until destroyed (or moved away).
  class Held {
   public:
    Held(Held&& o) noexcept : owner_(o.owner_), client_(std::move(o.client_)) {
      o.owner_ = nullptr;
    }
    Held& operator=(Held&&) = delete;
    ~Held() { release(); }
    /// Gives the slot back now; later calls do nothing.
    void release();

   private:
    friend class UploadSlots;
    Held(UploadSlots* owner, std::string client) : owner_(owner), client_(std::move(client)) {}
    UploadSlots* owner_;
    std::string client_;
  };

  /// A slot for the client (its limiter address), or nothing when all are
  /// taken or the client holds its share.
  std::optional<Held> tryTake(const std::string& client);
  /// Slots free now (for tests).
  int free();

 private:
  const int total_;
  const int perClient_;
  std::mutex mu_;
  int used_ = 0;
  std::unordered_map<std::string, int> byClient_;
};

/// Files a request may send at most; further file parts are dropped.
inline constexpr int kMaxUploadFiles = 20;
/// The file size limit of a field without "max_size_mb", in megabytes.
inline constexpr double kDefaultMaxSizeMB = 20;

/// The upload state of one request: its temporary folder and the files
/// received (at most one per field). Moving it hands the folder on; the last
/// owner removes it with whatever is left in it.
struct uploads {
  uploads() = default;
  uploads(uploads&& o) noexcept;
  uploads& operator=(uploads&&) = delete;
  ~uploads();

  /// Path of the temporary folder; empty before the first file and once
  /// cleaned up.
  std::filesystem::path dir;
  /// The received files by field id: cleaned name, size, sniffed type.
  forms::FileMap files;
  /// Where each received file lies in the temporary folder, by field id.
  std::map<std::string, std::filesystem::path, std::less<>> tmp;
};

/// Creates the file (which must not exist yet) with mode 0600 and copies at
/// most `max` bytes of `read` into it (`read` fills a buffer and returns the
/// bytes given, 0 at the end). Returns the bytes written. Throws what `read`
/// throws, and `std::system_error` when the file cannot be made, written or
/// closed; a file that failed is removed again.
std::int64_t saveUpload(const std::function<std::size_t(char*, std::size_t)>& read,
                        const std::filesystem::path& path, std::int64_t max);

/// The media type of a stored file by its first 512 bytes, without
/// parameters and in lower case; "application/octet-stream" when the file
/// cannot be read. The type the browser declared is never used.
std::string sniffType(const std::filesystem::path& path);

/// The shortest decimal text that reads back as the same number (20, 2.5).
std::string fmtMB(double mb);

/// The byte limit of a file field: its "max_size_mb" (else 20) megabytes of
/// 1,048,576 bytes, cut to whole bytes.
std::int64_t fileLimit(const forms::Field& f);

/// Sets "url" on the file object under the dotted field key of nested
/// submission data; does nothing when the way there or the value is not an
/// object.
void setFileURL(boost::json::object& data, std::string_view fieldKey, std::string_view url);

/// Makes the directory and its missing parents with mode 0700.
void makeDirs(const std::filesystem::path& dir);

}  // namespace velmora::server
