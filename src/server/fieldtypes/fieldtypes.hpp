// Custom field types: the checks a field type passes before it is stored,
// the larger body limit of their requests, and the in-memory store of the
// editor's previews. The handlers are `Server` methods in fieldtypes.cpp
// (the API and the usage by forms) and scripts.cpp (the served scripts and
// the previews).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "http/respond.hpp"
#include "json/decode.hpp"
#include "store/fieldtypes.hpp"

namespace velmora::server {

/// The largest script a field type may hold: 2 MB.
inline constexpr std::size_t kMaxFieldCode = 2 * 1024 * 1024;
/// The body limit of field type requests: the script and room around it.
inline constexpr std::uint64_t kMaxFieldTypeBody = 2359296;

/// Checks a field type and puts it into normal form in place: the name
/// trimmed, the tag trimmed or derived from the key, an unfit icon emptied,
/// the file name cleaned or cleared by the source, the parameters written
/// back in their record form. Throws the coded error of the first fault.
void validateFieldType(store::FieldType& t);

/// Whether a definition text has a field of type "custom" with that key; a
/// definition the form engine refuses uses nothing.
bool defUsesFieldType(std::string_view definition, std::string_view key);

/// Reads a JSON body of at most `kMaxFieldTypeBody` bytes into `target`
/// (what the body leaves out stays). Throws 415 "common.jsonRequired", 413
/// "fieldType.codeTooLarge" for a larger body, 400 "common.invalidJSON".
template <class T>
void decodeLarge(http::Response& w, http::Request& r, T& target);
/// The body of `decodeLarge`, not yet read into a target.
boost::json::value readLargeBody(http::Response& w, http::Request& r);

/// Answers a refused create or update of a field type: a taken key or tag,
/// a stale base, anything else through `storeErr`.
void fieldTypeStoreErr(http::Response& w, const store::FieldType& t, std::exception_ptr err);

/// The scripts that the field type editor posts to try them before saving:
/// at most 50, each for 600 seconds, under a random token. Usable from its
/// zero state; one per server.
class fieldPreviewStore {
 public:
  using Clock = std::chrono::system_clock;

  /// Keeps the code and returns its token (32 lower-case hex characters).
  /// Expired previews go first; at 50, those that expire first.
  std::string add(std::string code, Clock::time_point now);
  /// The code of a preview that exists and has not expired at `now`.
  std::optional<std::string> get(const std::string& token, Clock::time_point now);

 private:
  struct fieldPreview {
    std::string code;
    Clock::time_point expires;
  };
  std::mutex mu_;
  std::map<std::string, fieldPreview, std::less<>> previews_;
};

// ---- implementation of the template ----

template <class T>
void decodeLarge(http::Response& w, http::Request& r, T& target) {
  const boost::json::value v = readLargeBody(w, r);
  try {
    json::decodeValue(v, target);
  } catch (const json::DecodeError& e) {
    throw http::detail::invalidJSON(e.what());
  }
}

}  // namespace velmora::server
