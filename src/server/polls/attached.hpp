// The form that may follow a date finding or a booking option, as the public
// roads of both use it: the form part of a vote or booking body, the reading
// of a public body that carries JSON and files, and the public form object.
// The `Server` methods that decide, save and delete are in attached.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "forms/definition.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/respond.hpp"
#include "json/decode.hpp"
#include "json/record.hpp"

namespace velmora::server {

/// The form part of a vote or booking body (its member "form").
struct voteForm {
  /// Raw answers by field id, as the form page sends them.
  forms::Answers Answers;
  /// Ids of file fields whose stored file stays when the answers are
  /// replaced and no new file comes for them.
  std::vector<std::string> Keep;
};

constexpr auto jsonFields(const voteForm*) {
  using json::field;
  return std::tuple{field("answers", &voteForm::Answers), field("keep", &voteForm::Keep)};
}

/// The attached form as a public page gets it.
struct pollPublicForm {
  std::string key;
  int version = 0;
  /// The published definition without the names of its steps, which are the
  /// administrators' own.
  forms::Definition definition;
  boost::json::value fieldTypes;
  boost::json::value live;
};

constexpr auto jsonFields(const pollPublicForm*) {
  using json::field;
  return std::tuple{field("key", &pollPublicForm::key), field("version", &pollPublicForm::version),
                    field("definition", &pollPublicForm::definition),
                    field("field_types", &pollPublicForm::fieldTypes),
                    field("live", &pollPublicForm::live)};
}

/// The whole body of a public request with files: 100 MiB.
inline constexpr std::uint64_t kMaxFilesBody = 100 * 1024 * 1024;
/// The JSON part at the head of such a body: 4 MiB.
inline constexpr std::size_t kMaxFilesJSON = 4 * 1024 * 1024;
/// A public JSON body without files: 1 MiB.
inline constexpr std::int64_t kMaxPublicJSON = 1 << 20;

/// Reads the JSON body of a public request, at most `limit` bytes (a
/// negative limit counts as 0), into `target`. Throws 415
/// "common.jsonRequired", or 400 "common.invalidJSON" "invalid JSON" with
/// the reader's text only in its parameter "error": public pages show the
/// message, not the parser's.
template <class T>
void decodePublic(http::Response& w, http::Request& r, T& target, std::int64_t limit) {
  try {
    http::decode(w, r, target, static_cast<std::uint64_t>(limit < 0 ? 0 : limit));
  } catch (http::HttpError& e) {
    if (e.Code == "common.invalidJSON") e.Msg = "invalid JSON";
    throw;
  }
}

/// The head of `readWithFiles` without the target: the JSON value of the
/// part `partName`, and the reader behind that part (none for a JSON body).
std::unique_ptr<http::MultipartReader> readJSONWithFiles(http::Response& w, http::Request& r,
                                                         std::string_view partName,
                                                         boost::json::value& out);

/// Reads a public body into `target`: a multipart body (100 MiB in all)
/// whose first part, named `partName`, holds at most 4 MiB of JSON, or a
/// JSON body of at most 1 MiB. Returns the reader positioned behind the JSON
/// part, for the files that follow; none for a JSON body. Throws 400
/// "submission.invalidBody" for a multipart body that does not start with
/// that part, 400 "common.invalidJSON" and 415 "common.jsonRequired".
template <class T>
std::unique_ptr<http::MultipartReader> readWithFiles(http::Response& w, http::Request& r,
                                                     std::string_view partName, T& target) {
  boost::json::value v;
  auto mr = readJSONWithFiles(w, r, partName, v);
  try {
    json::decodeValue(v, target);
  } catch (const json::DecodeError& e) {
    apierr::ParamMap params;
    params["error"] = e.what();
    throw http::HttpError(400, "common.invalidJSON", "invalid JSON", std::move(params));
  }
  return mr;
}

}  // namespace velmora::server
