// The ZIP writer of backup archives on libarchive: entries compressed with
// Deflate, no modification time, streamed through a small buffer to a sink
// (the response or a file), with ZIP64 where an entry or the archive needs
// it. Nothing of an entry is held beyond the buffer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

struct archive;

namespace velmora::server {

class zipWriter {
 public:
  /// Receives the archive's bytes in order; may throw, which ends the
  /// archive with that error.
  using Sink = std::function<void(std::string_view)>;

  explicit zipWriter(Sink sink);
  zipWriter(const zipWriter&) = delete;
  zipWriter& operator=(const zipWriter&) = delete;
  /// Frees the writer; an archive not closed stays incomplete.
  ~zipWriter();

  /// Starts the next entry, a regular file. `size` is its length when known
  /// in advance (files), or -1 (JSON written as it is produced).
  void begin(const std::string& name, std::int64_t size = -1);
  /// Appends to the current entry.
  void write(std::string_view data);
  /// Writes the central directory and hands the last bytes to the sink.
  void close();

 private:
  static long onWrite(struct archive*, void* self, const void* data, std::size_t n);
  [[noreturn]] void fail(const char* what);

  Sink sink_;
  struct archive* a_ = nullptr;
  // The sink's failure, kept while libarchive unwinds and thrown again.
  std::exception_ptr sinkError_;
};

}  // namespace velmora::server
