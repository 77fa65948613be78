// The multipart/form-data writer for outgoing requests: form fields and file
// parts under a random boundary, built in memory. Reading such bodies is
// multipart.hpp's.
#pragma once

#include <string>
#include <string_view>

namespace velmora::http {

class FormDataWriter {
 public:
  /// Picks a fresh random boundary.
  FormDataWriter();

  /// The Content-Type of the body, with its boundary.
  std::string contentType() const;

  /// Adds a plain form field.
  void field(std::string_view name, std::string_view value);

  /// Adds a file part with its file name and content type.
  void file(std::string_view name, std::string_view fileName, std::string_view contentType,
            std::string_view data);

  /// Closes the body and hands it over; the writer is then spent.
  std::string finish();

 private:
  void head(std::string_view disposition, std::string_view contentType);

  std::string boundary_;
  std::string body_;
};

}  // namespace velmora::http
