// The ZIP writer of backup archives (zip.hpp).
#include "server/backup/zip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace velmora::server {
namespace {

// The pieces handed to the sink; the last one is not padded.
constexpr int kBlock = 64 * 1024;

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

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

void zipWriter::fail(const char* what) {
  if (sinkError_) std::rethrow_exception(sinkError_);
  const char* detail = a_ != nullptr ? archive_error_string(a_) : nullptr;
  throw std::runtime_error(std::string(what) +
                           (detail != nullptr ? ": " + std::string(detail) : ""));
}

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
  if (archive_write_close(a_) != ARCHIVE_OK) fail("zip: closing");
  archive_write_free(a_);
  a_ = nullptr;
}

}  // namespace velmora::server
