// The ZIP writer of backup archives (zip.hpp), and archives held whole in
// memory (backup.hpp).
#include "server/backup/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#include "server/backup/backup.hpp"

namespace velmora::server {
namespace {

// The pieces handed to the sink; the last one is not padded.
constexpr int kBlock = 64 * 1024;

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

// libarchive keeps `this` as the callback's data, so the writer must stay at one address while the
// archive is open.
zipWriter::zipWriter(Sink sink) : sink_(std::move(sink)), a_(archive_write_new()) {
  if (a_ == nullptr) throw std::bad_alloc();
  if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
      archive_write_set_options(a_, "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a_, kBlock) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK) {
    fail("zip: setting up the writer");
  }
  if (archive_write_open2(a_, this, nullptr, &zipWriter::onWrite, nullptr, nullptr) != ARCHIVE_OK) {
    fail("zip: opening the writer");
  }
}

zipWriter::~zipWriter() {
  // A failed or unfinished archive is freed without closing it, so that no
  // central directory follows a broken entry.
  if (a_ != nullptr) {
    archive_write_fail(a_);
    archive_write_free(a_);
  }
}

// An exception must not unwind through libarchive's C frames. It is stored here, -1 makes the
// running call fail, and fail() throws it again on the C++ side.
long zipWriter::onWrite(struct archive*, void* self, const void* data, std::size_t n) {
  auto* w = static_cast<zipWriter*>(self);
  try {
    w->sink_(std::string_view(static_cast<const char*>(data), n));
    return static_cast<long>(n);
  } catch (...) {
    w->sinkError_ = std::current_exception();
    return -1;
  }
}

// The sink's own exception goes first, so the caller sees the real cause with its type instead of
// libarchive's general write error.
void zipWriter::fail(const char* what) {
  if (sinkError_) std::rethrow_exception(sinkError_);
  const char* detail = a_ != nullptr ? archive_error_string(a_) : nullptr;
  throw std::runtime_error(std::string(what) +
                           (detail != nullptr ? ": " + std::string(detail) : ""));
}

// A negative size means the length is not known beforehand, and the entry is then written without
// one. Writing a header also finishes the entry before it, which is why there is no call to end an
// entry.
void zipWriter::begin(const std::string& name, std::int64_t size) {
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  if (!e) throw std::bad_alloc();
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  // No time is set: an archive of the same content is the same bytes.
  if (size >= 0) archive_entry_set_size(e.get(), size);
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) fail("zip: writing the header");
}

// One call may take only part of the data, so the loop goes on with the rest. With a declared size
// of 10 and 15 bytes given, the first call takes 10, the next returns 0 and the loop ends.
void zipWriter::write(std::string_view data) {
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n < 0) fail("zip: writing");
    // An entry of known size takes no more than that size.
    if (n == 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void zipWriter::close() {
  // Closing writes the central directory and flushes the last block, so the sink is still called
  // here and may throw. On failure a_ stays set and the destructor frees it.
  if (archive_write_close(a_) != ARCHIVE_OK) fail("zip: closing");
  archive_write_free(a_);
  // Tells the destructor that nothing is left to free.
  a_ = nullptr;
}

namespace {

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

// Entries come back in the order libarchive reads them, and names that occur twice stay as two
// pairs.
std::vector<std::pair<std::string, std::string>> unzipEntries(std::string_view bytes) {
  std::unique_ptr<struct archive, ReadFree> a(archive_read_new());
  if (!a) throw std::bad_alloc();
  auto failed = [&](const char* what) {
    const char* detail = archive_error_string(a.get());
    return std::runtime_error(std::string(what) +
                              (detail != nullptr ? ": " + std::string(detail) : ""));
  };
  // The seekable reader goes by the central directory at the end, which is possible because the
  // whole archive is in memory.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw failed("zip: opening the archive");
  }
  std::vector<std::pair<std::string, std::string>> out;
  // The read handle owns this entry and reuses it for each header, so it is not freed here.
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return out;
    if (rc != ARCHIVE_OK) throw failed("zip: reading an entry");
    const char* name = archive_entry_pathname_utf8(e);
    // The reference holds until the next emplace_back, which comes only after this entry's data
    // has been read.
    std::string& data = out.emplace_back(name != nullptr ? name : "", "").second;
    char buf[kBlock];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) throw failed("zip: reading the entry");
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
}

std::string zipEntries(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  zipWriter zw([&out](std::string_view piece) { out += piece; });
  for (const auto& [name, data] : entries) {
    zw.begin(name, static_cast<std::int64_t>(data.size()));
    zw.write(data);
  }
  // Must come before the return: the last bytes reach `out` only on closing.
  zw.close();
  return out;
}

}  // namespace velmora::server
