// The CSV exports of votes and bookings. The rows are few enough to read
// whole before the download starts, so that a failure of the store is still
// answered as an error; the file itself is streamed in small pieces. The
// answers of attached forms are flattened into one column per key, sorted,
// and formatted like every cell of the submissions export.
#include "server/polls/export.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "server/booking/booking.hpp"
#include "server/server.hpp"
#include "server/submissions/export.hpp"
#include "server/submissions/submissions.hpp"
#include "store/store.hpp"
#include "util/time.hpp"

namespace velmora::server {
namespace {

// The pieces in which the file is sent.
constexpr std::size_t kPiece = 4096;

// The en dash between the parts of a date's label.
constexpr std::string_view kDash = "\u2013";

// The stored answers of a vote: date id → answer; none when they do not read.
boost::json::object voteAnswers(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

std::vector<pollSlot> slotsOf(std::string_view text) {
  std::vector<pollSlot> slots;
  try {
    json::decode(text, slots);
  } catch (const json::DecodeError&) {
    // Dates that cannot be read give no columns.
    slots.clear();
  }
  return slots;
}

std::string cell(std::string_view text) {
  const boost::json::value v(text);
  return csvValue(&v);
}

void appendAll(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- Pieces ----

std::vector<std::string> formAnswers::values(std::string_view submissionID) const {
  std::vector<std::string> out(keys.size());
  const auto it = bySubmission.find(std::string(submissionID));
  if (submissionID.empty() || it == bySubmission.end()) return out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto v = it->second.find(keys[i]);
    if (v != it->second.end()) out[i] = csvValue(&v->second);
  }
  return out;
}

void flattenAnswers(const boost::json::object& o, std::string_view prefix, flatAnswers& out) {
  for (const auto& member : o) {
    std::string key = prefix.empty() ? std::string(member.key())
                                     : fmt::format("{}.{}", prefix, std::string_view(member.key()));
    const boost::json::object* inner = member.value().if_object();
    if (inner != nullptr && !inner->contains("url")) {
      flattenAnswers(*inner, key, out);
    } else {
      out[std::move(key)] = member.value();
    }
  }
}

std::string unixRFC(std::int64_t unixSeconds) {
  return unixSeconds == 0 ? std::string() : util::rfc3339UTC(unixSeconds);
}

std::string slotLabel(const pollSlot& s) {
  if (!s.Start.empty() && !s.End.empty()) {
    if (s.EndDate.empty()) return fmt::format("{} {}{}{}", s.Date, s.Start, kDash, s.End);
    return fmt::format("{} {} {} {} {}", s.Date, s.Start, kDash, s.EndDate, s.End);
  }
  if (!s.Start.empty()) return fmt::format("{} {}", s.Date, s.Start);
  if (!s.EndDate.empty()) return fmt::format("{} {} {}", s.Date, kDash, s.EndDate);
  return s.Date;
}

void startCSV(http::Response& w, std::string_view name, std::string_view day) {
  w.headers().set("Content-Type", "text/csv; charset=utf-8");
  w.headers().set("Content-Disposition",
                  fmt::format("attachment; filename=\"{}-{}.csv\"", icsFileName(name).second, day));
  w.setStatus(200);
}

csvWriter::csvWriter(http::BodyWriter& out) : out_(out) {
  buf_.reserve(2 * kPiece);
  send("\xEF\xBB\xBF");
}

void csvWriter::row(const std::vector<std::string>& cells) {
  appendCSVRow(buf_, cells);
  if (buf_.size() >= kPiece) flush();
}

void csvWriter::flush() {
  send(buf_);
  buf_.clear();
}

void csvWriter::send(std::string_view data) {
  if (broken_ || data.empty()) return;
  try {
    out_.write(data);
  } catch (const std::exception&) {
    broken_ = true;
  }
}

// ---- Loading the answers ----

formAnswers Server::loadFormAnswers(const http::Request& r, const std::vector<std::string>& ids) {
  const std::string base = baseURL(r);
  formAnswers out;
  std::set<std::string> keys;
  for (const std::string& id : ids) {
    if (id.empty() || out.bySubmission.contains(id)) continue;
    std::optional<store::Submission> s;
    try {
      s = Store.FindSubmission(id);
    } catch (const std::exception&) {
      // An unreadable submission leaves its cells empty.
      continue;
    }
    if (!s) continue;
    boost::system::error_code ec;
    boost::json::value data = json::parse(s->Data.text, ec);
    if (ec || !data.is_object()) continue;
    absolutize(data, base);
    flatAnswers flat;
    flattenAnswers(data.get_object(), "", flat);
    for (const auto& [key, value] : flat) keys.insert(key);
    out.bySubmission.emplace(id, std::move(flat));
  }
  // A std::set of std::string orders by bytes.
  out.keys.assign(keys.begin(), keys.end());
  return out;
}

// ---- Votes ----

void Server::exportPollVotes(http::Response& w, http::Request& r) {
  const store::Poll poll = pollFromPath(w, r);
  struct votesFile {
    std::vector<store::PollVote> votes;
    std::vector<pollSlot> slots;
    formAnswers answers;
  };
  auto file = std::make_shared<votesFile>();
  file->votes = Store.ListPollVotes(poll.ID);
  file->slots = slotsOf(poll.Slots.text);
  std::vector<std::string> ids;
  ids.reserve(file->votes.size());
  for (const store::PollVote& v : file->votes) ids.push_back(v.SubmissionID);
  file->answers = loadFormAnswers(r, ids);

  startCSV(w, poll.Name, Store.today());
  w.stream([file](http::BodyWriter& out) {
    csvWriter csv(out);
    std::vector<std::string> head{"vote.id", "vote.created_at", "vote.updated_at",
                                  "name",    "email",           "comment"};
    for (const pollSlot& s : file->slots) head.push_back(slotLabel(s));
    for (const std::string& k : file->answers.keys) head.push_back("form." + k);
    csv.row(head);
    for (const store::PollVote& v : file->votes) {
      const boost::json::object answers = voteAnswers(v.Answers.text);
      std::vector<std::string> row{v.ID,         unixRFC(v.CreatedAt), unixRFC(v.UpdatedAt),
                                   cell(v.Name), cell(v.Email),        cell(v.Comment)};
      for (const pollSlot& s : file->slots) {
        const boost::json::value* a = answers.if_contains(s.ID);
        row.push_back(a == nullptr ? "no" : csvValue(a));
      }
      appendAll(row, file->answers.values(v.SubmissionID));
      csv.row(row);
    }
    csv.flush();
  });
}

// ---- Bookings ----

void Server::exportBookings(http::Response& w, http::Request& r) {
  const store::BookingPage page = bookingPageFromPath(w, r);
  struct bookingsFile {
    std::vector<adminBooking> bookings;
    std::string zone;
    formAnswers answers;
  };
  auto file = std::make_shared<bookingsFile>();
  file->bookings = filterBookings(adminBookings(page), r, unixSeconds(now()));
  file->zone = page.TimeZone;
  std::vector<std::string> ids;
  ids.reserve(file->bookings.size());
  for (const adminBooking& b : file->bookings) ids.push_back(b.booking.SubmissionID);
  file->answers = loadFormAnswers(r, ids);

  startCSV(w, page.Name, Store.today());
  w.stream([file](http::BodyWriter& out) {
    csvWriter csv(out);
    std::vector<std::string> head{"booking.id", "date", "start", "end",   "end_date", "timezone",
                                  "type",       "name", "email", "seats", "status",   "booked_at"};
    for (const std::string& k : file->answers.keys) head.push_back("form." + k);
    csv.row(head);
    for (const adminBooking& a : file->bookings) {
      const store::Booking& b = a.booking;
      std::vector<std::string> row{b.ID,
                                   b.Date,
                                   b.Start,
                                   b.End,
                                   b.EndDate.empty() ? b.Date : b.EndDate,
                                   file->zone,
                                   cell(a.TypeName),
                                   cell(b.Name),
                                   cell(b.Email),
                                   std::to_string(std::max(b.Seats, 1)),
                                   b.Status,
                                   unixRFC(b.CreatedAt)};
      appendAll(row, file->answers.values(b.SubmissionID));
      csv.row(row);
    }
    csv.flush();
  });
}

}  // namespace velmora::server
