/*
 * Builds a multipart body in one string: each part appends a delimiter line, its headers, a blank
 * line and its data, and finish adds the closing delimiter, all under the boundary that
 * contentType announces.
 */
#include "http/formdata.hpp"

#include "util/encoding.hpp"
#include "util/random.hpp"

namespace velmora::http {

namespace {

// A name or file name inside the quotes of a disposition parameter.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Thirty bytes give 60 hex digits, within the 70 characters a boundary may have.
FormDataWriter::FormDataWriter() : boundary_(util::hexLower(util::randomBytes(30))) {}

std::string FormDataWriter::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

void FormDataWriter::head(std::string_view disposition, std::string_view contentType) {
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; ";
  body_ += disposition;
  body_ += "\r\n";
  if (!contentType.empty()) {
    body_ += "Content-Type: ";
    body_ += contentType;
    body_ += "\r\n";
  }
  body_ += "\r\n";
}

void FormDataWriter::field(std::string_view name, std::string_view value) {
  head("name=" + quoted(name), "");
  body_ += value;
  // This line break belongs to the delimiter that follows, not to the value.
  body_ += "\r\n";
}

void FormDataWriter::file(std::string_view name, std::string_view fileName,
                          std::string_view contentType, std::string_view data) {
  head("name=" + quoted(name) + "; filename=" + quoted(fileName), contentType);
  body_ += data;
  body_ += "\r\n";
}

std::string FormDataWriter::finish() {
  body_ += "--" + boundary_ + "--\r\n";
  // A member is not moved implicitly on return; without std::move the whole body would be copied.
  return std::move(body_);
}

}  // namespace velmora::http
