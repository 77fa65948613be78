// The example data's REST client: every example object is made through the
// instance's own API, one request at a time, over a transport that the
// caller supplies (the server hands in one that serves requests in memory).
// The steps throw `seedError`; `Run` calls them in their fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "http/inprocess.hpp"

namespace velmora::seed {

/// The failure of a step. It carries the error's text and, where the failure
/// came from an answer, that answer's status (0 otherwise).
struct seedError : std::runtime_error {
  explicit seedError(const std::string& text, int status = 0)
      : std::runtime_error(text), status(status) {}
  int status;
};

/// Carries one request and gives back the whole answer.
using Transport = std::function<http::Recorded(http::Call)>;

/// A text sink for progress lines.
using LogSink = std::function<void(std::string_view)>;

/// The clock and the sleep of the steps. The public endpoints take a
/// submission or vote only once its start token is old enough, so the steps
/// wait; tests hand in a clock they move themselves.
struct Pace {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

class Client {
 public:
  /// `base` is the instance's address; trailing "/" are dropped so that
  /// paths join it without a doubled slash.
  Client(std::string_view base, Transport http, LogSink log);

  const std::string& base() const { return base_; }

  /// One JSON request to `path` below "/api/v1": the body encoded as JSON
  /// when given, the answer decoded into `out` when given and not empty.
  /// Returns the status; an answer of 400 or above, or one that does not
  /// decode, throws `seedError` with the method and path in front.
  int Do(std::string_view method, std::string_view path, const boost::json::value* body,
         boost::json::value* out);

  /// Sends a request the step built itself (multipart uploads) to
  /// `base` + "/api/v1" + `path`, with "X-VL-CSRF: 1".
  http::Recorded send(std::string_view method, std::string_view path, std::string contentType,
                      std::string body);
  /// The same without "X-VL-CSRF", as a visitor's browser sends to the
  /// public endpoints.
  http::Recorded plain(std::string_view method, std::string_view path, std::string contentType,
                       std::string body);

  /// The system clock and a real sleep unless `setPace` replaced them.
  const Pace& pace() const { return pace_; }
  void setPace(Pace p) { pace_ = std::move(p); }

  /// Writes one progress line.
  void logf(std::string_view line) const;

 private:
  std::string base_;
  // The path part of the base ("" or "/prefix"), which goes in front of
  // every request target.
  std::string host_;
  std::string prefix_;
  Transport http_;
  LogSink log_;
  Pace pace_;
};

// ---- Pieces of the steps ----

/// A table of example objects written as JSON text; a table that does not
/// read is a fault of the program.
boost::json::value readTable(std::string_view text);
/// The text member `key` of an object; "" when it has none.
std::string textOf(const boost::json::value& v, std::string_view key);
/// The member `key` of every object that `path` lists.
std::set<std::string, std::less<>> listed(Client& c, std::string_view path, std::string_view key);
/// Lists `path` and sends each entry whose member `key` is not among the
/// listed ones; the count sent.
int createMissing(Client& c, std::string_view path, std::string_view key,
                  const boost::json::array& entries);

/// The calendar day of `t` on the server's wall clock.
std::chrono::sys_days localDay(std::chrono::system_clock::time_point t);
/// A calendar day as YYYY-MM-DD.
std::string dayText(std::chrono::sys_days d);

/// Runs a call of a road that a build may not offer yet; false when the
/// road answered 501, so that the rest of the example data still arrives.
template <class Call>
bool offered(Call call) {
  try {
    call();
    return true;
  } catch (const seedError& e) {
    if (e.status != 501) throw;
    return false;
  }
}

/// A built-in font file: its name and bytes.
struct FontFile {
  std::string_view name;
  std::string_view data;
};

/// Visitor texts by key.
using TextTable = std::map<std::string, std::string, std::less<>>;

/// One entry of a ZIP archive: its name and its whole content.
struct ZipEntry {
  std::string name;
  std::string data;
};

/// The program's ZIP reader and writer, handed in because the archive code
/// lives with the backups. `read` throws on bytes that are no archive.
struct ZipCodec {
  std::function<std::vector<ZipEntry>(std::string_view)> read;
  std::function<std::string(const std::vector<ZipEntry>&)> write;
};

/// What the program hands the steps besides the client.
struct Builtins {
  /// The font files built into the program.
  std::span<const FontFile> fonts;
  /// The form engine's English visitor texts; the example forms start from
  /// them, so they always say what a new form says.
  TextTable texts;
  /// Rewrites the backup that carries the statistics history.
  ZipCodec zip;
};

/// Runs the example steps in their order. A step's `seedError` is returned;
/// any other exception passes through. Null when every step finished.
std::exception_ptr Run(Client& c, const Builtins& builtins);

}  // namespace velmora::seed
