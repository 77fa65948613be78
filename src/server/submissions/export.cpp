// The CSV export of a form's submissions. The rows are written to an unnamed
// temporary file as the store hands them over, all read in one read
// transaction so that the file shows one state of the database; only the
// finished file is sent. So a failure of the store is still answered as an
// error, nothing is sent half, and the memory stays that of one row however
// many submissions the form holds.
#include "server/submissions/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>

#include "apierr/error.hpp"
#include "forms/definition.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "server/submissions/submissions.hpp"
#include "store/snapshot.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/fd.hpp"
#include "util/space.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace velmora::server {
namespace {

// Bytes gathered before they go to the file, and the size of each piece sent.
constexpr std::size_t kChunk = 64 * 1024;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A file without a name in the data directory: nothing is left behind when
// the request or the process ends early. The descriptor closes with it.
class TempFile {
 public:
  explicit TempFile(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    // Some file systems cannot make unnamed files: a named one, unlinked at
    // once, does the same.
    std::string path = dir + "/.export-XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) throwErrno("create export file in " + dir);
    ::unlink(path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { ::close(fd_); }

  void append(std::string_view data) {
    if (!util::writeAll(fd_, data)) throwErrno("write export file");
    size_ += data.size();
  }

  std::uint64_t size() const { return size_; }

  // Sends the whole file in pieces.
  void sendTo(http::BodyWriter& out) const {
    std::string buf(kChunk, '\0');
    std::uint64_t at = 0;
    while (at < size_) {
      const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("read export file");
      }
      if (n == 0) throw std::runtime_error("export file ended early");
      out.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
    }
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The answer and hidden keys of every published version: the newest
// version's first in its form order, then keys only older versions had.
struct KeyColumns {
  std::vector<std::string> answers;
  std::vector<std::string> hidden;
};

KeyColumns keyColumns(const std::map<int, std::string>& versions) {
  KeyColumns out;
  std::set<std::string> seenAnswers;
  std::set<std::string> seenHidden;
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    std::pair<std::vector<std::string>, std::vector<std::string>> cols;
    try {
      cols = forms::Parse(it->second).Columns();
    } catch (const apierr::Error&) {
      // A version that the form engine refuses adds no columns.
      continue;
    }
    for (auto& k : cols.first) {
      if (seenAnswers.insert(k).second) out.answers.push_back(std::move(k));
    }
    for (auto& k : cols.second) {
      if (seenHidden.insert(k).second) out.hidden.push_back(std::move(k));
    }
  }
  return out;
}

constexpr std::string_view kUTM[] = {"source", "medium", "campaign", "term", "content"};

std::vector<std::string> headerRow(const KeyColumns& keys) {
  std::vector<std::string> h{"submission.id", "submission.created_at", "submission.status",
                             "form.version"};
  h.insert(h.end(), keys.answers.begin(), keys.answers.end());
  for (const auto& k : keys.hidden) h.push_back("meta.hidden." + k);
  for (const auto u : kUTM) h.push_back("meta.utm." + std::string(u));
  h.emplace_back("meta.page");
  h.emplace_back("meta.end");
  return h;
}

// Stored JSON as numbers read as doubles, null when it is not JSON.
boost::json::value readStored(std::string_view text, boost::json::storage_ptr sp) {
  boost::system::error_code ec;
  boost::json::value v = json::parse(text, ec, std::move(sp));
  if (ec) return nullptr;
  json::integersToDoubles(v);
  return v;
}

const boost::json::object* objectAt(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const auto* v = o->if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

const boost::json::value* memberOf(const boost::json::object* o, std::string_view key) {
  return o == nullptr ? nullptr : o->if_contains(key);
}

// The number in plain digits: the fewest that read back to the same double.
std::string plainNumber(double d) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

bool startsLikeFormula(std::string_view s) {
  if (s.empty()) return false;
  switch (s.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

std::string guarded(std::string s) {
  if (startsLikeFormula(s) && !readsAsNumber(s)) s.insert(s.begin(), '\'');
  return s;
}

// Rules 2 to 6 of a cell, before the guard.
std::string unguarded(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return plainNumber(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return plainNumber(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return plainNumber(v.get_double());
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::object: {
      const auto* url = v.get_object().if_contains("url");
      if (url != nullptr && url->is_string()) return std::string(url->get_string());
      return json::encode(v.get_object());
    }
    case boost::json::kind::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        out += csvValue(&e);
      }
      return out;
    }
  }
  return "";
}

bool needsQuotes(std::string_view cell) {
  if (cell.empty()) return false;
  if (cell == "\\.") return true;
  // One pass over the bytes: a search for each of the four in turn would
  // cost four passes for every cell of every row.
  for (const char c : cell) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return util::isSpace(util::decodeRune(cell, 0).cp);
}

// One cell, enclosed in quotes where it must be.
void appendCell(std::string& out, std::string_view cell) {
  if (!needsQuotes(cell)) {
    out.append(cell);
    return;
  }
  out += '"';
  for (std::size_t q; (q = cell.find('"')) != std::string_view::npos;) {
    out.append(cell.substr(0, q + 1));
    out += '"';
    cell.remove_prefix(q + 1);
  }
  out.append(cell);
  out += '"';
}

// The date of the server's clock in the process's local time zone.
std::string localDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Appends the row of a submission. The cells go straight into the output,
// so that a row costs no list of texts of its own.
void appendSubmissionRow(std::string& out, const store::Submission& s, const KeyColumns& keys,
                         std::string_view base) {
  appendCell(out, s.ID);
  out += ',';
  out += util::rfc3339UTC(s.CreatedAt);
  out += ',';
  appendCell(out, s.Status);
  out += ',';
  out += std::to_string(s.Version);
  // The row's answers and meta data live in one block on the stack, which
  // most rows fit: reading them then costs no allocation.
  alignas(std::max_align_t) unsigned char scratch[16 * 1024];
  boost::json::monotonic_resource memory(scratch, sizeof scratch);
  boost::json::value data = readStored(s.Data.text, &memory);
  absolutize(data, base);
  const boost::json::value meta = readStored(s.Meta.text, &memory);
  const boost::json::object* answers = data.if_object();
  const boost::json::object* m = meta.if_object();
  const auto cell = [&](const boost::json::value* v) {
    out += ',';
    if (v != nullptr) appendCell(out, csvValue(v));
  };
  for (const auto& k : keys.answers) cell(answers == nullptr ? nullptr : lookup(*answers, k));
  const boost::json::object* hidden = objectAt(m, "hidden");
  for (const auto& k : keys.hidden) cell(hidden == nullptr ? nullptr : lookup(*hidden, k));
  const boost::json::object* utm = objectAt(m, "utm");
  for (const auto u : kUTM) cell(memberOf(utm, u));
  cell(memberOf(m, "page"));
  cell(memberOf(m, "end"));
  out += '\n';
}

}  // namespace

const boost::json::value* lookup(const boost::json::object& o, std::string_view key) {
  const boost::json::object* at = &o;
  for (;;) {
    const std::size_t dot = key.find('.');
    const boost::json::value* v = at->if_contains(key.substr(0, dot));
    if (v == nullptr || dot == std::string_view::npos) return v;
    at = v->if_object();
    if (at == nullptr) return nullptr;
    key.remove_prefix(dot + 1);
  }
}

std::string csvValue(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return "";
  return guarded(unguarded(*v));
}

bool readsAsNumber(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (util::equalFoldASCII(s, "inf") || util::equalFoldASCII(s, "infinity") ||
      util::equalFoldASCII(s, "nan")) {
    return true;
  }
  auto format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    format = std::chars_format::hex;
  }
  // The reader below would also take a second sign and the words above with
  // more after them; a number starts with a digit or its point.
  const bool digitFirst = (s.front() >= '0' && s.front() <= '9') ||
                          (format == std::chars_format::hex && util::hexDigitValue(s.front()) >= 0);
  if (!digitFirst && s.front() != '.') return false;
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, format);
  return ec == std::errc() && end == s.data() + s.size();
}

void appendCSVRow(std::string& out, const std::vector<std::string>& cells) {
  bool first = true;
  for (const std::string& c : cells) {
    if (!first) out += ',';
    first = false;
    appendCell(out, c);
  }
  out += '\n';
}

void Server::exportSubmissions(http::Response& w, http::Request& r) {
  const store::Form form = formFromPath(r);
  store::SubmissionQuery q = parseQuery(r, form.ID);
  // Every match goes into the file, whatever page the list shows.
  q.Limit = 0;
  q.Offset = 0;
  const std::string base = baseURL(r);

  // The descriptor must live until the last piece is sent, after this
  // handler has returned; the producer is copied, so it shares it.
  auto file = std::make_shared<TempFile>(cfg.DataDir);
  {
    store::Snapshot snap(Store);
    const KeyColumns keys = keyColumns(snap.FormVersionsMap(form.ID));
    std::string buf = "\xEF\xBB\xBF";
    appendCSVRow(buf, headerRow(keys));
    snap.EachSubmission(q, [&](const store::Submission& s) {
      appendSubmissionRow(buf, s, keys, base);
      if (buf.size() >= kChunk) {
        file->append(buf);
        buf.clear();
      }
    });
    file->append(buf);
  }

  w.setStatus(200);
  w.headers().set("Content-Type", "text/csv; charset=utf-8");
  w.headers().set("Content-Disposition",
                  fmt::format("attachment; filename=\"{}-{}.csv\"", form.Key, localDate(now())));
  w.headers().set("Content-Length", std::to_string(file->size()));
  w.stream([file](http::BodyWriter& out) { file->sendTo(out); });
}

}  // namespace velmora::server
