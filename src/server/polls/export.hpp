// The CSV exports of the votes of a date finding and of the bookings of a
// booking page (export.cpp): the answers of their attached forms flattened
// into columns, the labels of dates, the times of the rows, and the start of
// the download. The cells and rows are those of the submissions export.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "http/response.hpp"
#include "server/polls/polls.hpp"

namespace velmora::server {

/// The answers of a flattened object: dotted key → value.
using flatAnswers = std::map<std::string, boost::json::value>;

/// The attached-form answers behind a set of votes or bookings.
struct formAnswers {
  /// Every flattened key that any of the submissions has, in byte order.
  std::vector<std::string> keys;
  /// Submission id → its flattened answers.
  std::unordered_map<std::string, flatAnswers> bySubmission;

  /// The cells of one submission, one per key; empty for a key it lacks or
  /// a submission that was not loaded.
  std::vector<std::string> values(std::string_view submissionID) const;
};

/// Adds the members of `o` to `out` under their keys, with `prefix` and a
/// dot in front when the prefix is not empty. An object without a "url"
/// member is flattened further; everything else, a file (an object with
/// "url") included, is one value.
void flattenAnswers(const boost::json::object& o, std::string_view prefix, flatAnswers& out);

/// The instant in UTC as YYYY-MM-DDTHH:MM:SSZ; "" for 0.
std::string unixRFC(std::int64_t unixSeconds);

/// The column label of a date: the day, its times, and the last day of a
/// date over several days, joined by en dashes.
std::string slotLabel(const pollSlot& s);

/// Sets the headers of a CSV download named after the display name (its
/// ASCII form) and the day ("YYYY-MM-DD"), and the status 200.
void startCSV(http::Response& w, std::string_view name, std::string_view day);

/// Writes CSV rows to a streamed body: the byte-order mark at once, then
/// the rows in pieces of about 4 KiB. Once the connection is gone, the rest
/// is dropped silently: the status has been sent.
class csvWriter {
 public:
  explicit csvWriter(http::BodyWriter& out);
  void row(const std::vector<std::string>& cells);
  /// Sends what is buffered.
  void flush();

 private:
  void send(std::string_view data);

  http::BodyWriter& out_;
  std::string buf_;
  bool broken_ = false;
};

}  // namespace velmora::server
