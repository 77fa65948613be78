// File uploads of submissions: receiving the file parts of a multipart body
// into a temporary folder, under an upload slot from the first file part to
// the end of the body, and placing the files the evaluation kept under the
// submission's folder. Files are streamed to disk; only a fixed buffer and the
// 512 bytes read for sniffing pass through memory.
#include "server/submissions/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

#include "forms/definition.hpp"
#include "forms/submit.hpp"
#include "http/multipart.hpp"
#include "http/respond.hpp"
#include "http/static.hpp"
#include "server/common.hpp"
#include "server/server.hpp"
#include "server/submissions/public.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr std::string_view kFieldPrefix = "file:";

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A field of the definition with its step.
struct FieldAt {
  const forms::Step* step = nullptr;
  const forms::Field* field = nullptr;
};

// The field of the definition with that id, first match in step order.
FieldAt fieldByID(const forms::Definition& def, std::string_view id) {
  for (const forms::Step& s : def.Steps) {
    for (const forms::Field& f : s.Fields) {
      if (f.ID == id) return {&s, &f};
    }
  }
  return {};
}

// The part is a file for a file field of the form that has none yet.
FieldAt wantedFile(const http::Part& p, const forms::Definition& def, const uploads& up) {
  if (!p.formData || !p.name.starts_with(kFieldPrefix) || p.fileName.empty()) return {};
  const std::string_view id = std::string_view(p.name).substr(kFieldPrefix.size());
  const FieldAt at = fieldByID(def, id);
  if (at.field == nullptr || at.field->Type != "file") return {};
  if (up.files.contains(id) || up.files.size() >= kMaxUploadFiles) return {};
  return at;
}

}  // namespace

// ---- Upload slots ----

std::optional<UploadSlots::Held> UploadSlots::tryTake(const std::string& client) {
  std::lock_guard lock(mu_);
  if (used_ >= total_) return std::nullopt;
  int& mine = byClient_[client];
  if (mine >= perClient_) return std::nullopt;
  ++mine;
  ++used_;
  return Held(this, client);
}

void UploadSlots::Held::release() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  --owner_->used_;
  const auto it = owner_->byClient_.find(client_);
  if (--it->second == 0) owner_->byClient_.erase(it);
  owner_ = nullptr;
}

int UploadSlots::free() {
  std::lock_guard lock(mu_);
  return total_ - used_;
}

// ---- The upload state ----

uploads::uploads(uploads&& o) noexcept
    : dir(std::move(o.dir)), files(std::move(o.files)), tmp(std::move(o.tmp)) {
  o.dir.clear();
}

uploads::~uploads() {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) util::logf("submit: remove {}: {}", dir.string(), ec.message());
}

// ---- Helpers ----

void makeDirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    std::error_code ec;
    if (err == EEXIST && fs::is_directory(partial, ec)) continue;
    throw std::system_error(err, std::generic_category(), "mkdir " + partial.string());
  }
}

std::int64_t saveUpload(const std::function<std::size_t(char*, std::size_t)>& read,
                        const fs::path& path, std::int64_t max) {
  util::FileDesc fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throwErrno("create " + path.string());
  std::int64_t written = 0;
  try {
    const auto buf = std::make_unique<char[]>(kCopyBuffer);
    while (written < max) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(kCopyBuffer), max - written));
      const std::size_t n = read(buf.get(), want);
      if (n == 0) break;
      if (!util::writeAll(fd.get(), {buf.get(), n})) throwErrno("write " + path.string());
      written += static_cast<std::int64_t>(n);
    }
    if (fd.close() != 0) throwErrno("close " + path.string());
  } catch (...) {
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
  return written;
}

std::string sniffType(const fs::path& path) {
  constexpr std::string_view kUnknown = "application/octet-stream";
  util::FileDesc fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::string(kUnknown);
  char head[512];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t k = ::read(fd.get(), head + got, sizeof head - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return std::string(kUnknown);
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  std::string_view type = http::sniffType(std::string_view(head, got));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) {
    return std::string(kUnknown);
  }
  std::string out(type);
  for (char& c : out) c = util::lowerASCII(c);
  return out;
}

std::string fmtMB(double mb) { return forms::fmtNum(mb); }

std::int64_t fileLimit(const forms::Field& f) {
  const double mb = f.MaxSizeMB.value_or(kDefaultMaxSizeMB);
  // No limit above the largest body can matter; the cap keeps the product
  // inside the integer range.
  constexpr double kCap = 1e15;
  const double bytes = std::floor(mb * 1048576.0);
  if (!(bytes > 0)) return 0;
  return static_cast<std::int64_t>(std::min(bytes, kCap));
}

void setFileURL(boost::json::object& data, std::string_view fieldKey, std::string_view url) {
  boost::json::object* at = &data;
  for (;;) {
    const auto dot = fieldKey.find('.');
    const std::string_view part = fieldKey.substr(0, dot);
    boost::json::value* v = at->if_contains(part);
    if (v == nullptr || !v->is_object()) return;
    if (dot == std::string_view::npos) {
      v->get_object()["url"] = url;
      return;
    }
    at = &v->get_object();
    fieldKey.remove_prefix(dot + 1);
  }
}

// ---- Receiving and placing ----

fs::path Server::makeUploadDir() {
  const fs::path files = fs::path(cfg.DataDir) / "files";
  const fs::path dir = files / (".upload-" + util::hexLower(util::randomBytes(12)));
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  makeDirs(files);
  if (::mkdir(dir.c_str(), 0700) != 0) throwErrno("mkdir " + dir.string());
  return dir;
}

uploads Server::receiveFiles(http::MultipartReader& mr, const forms::Definition& def,
                             const std::string& client) {
  const auto interrupted = [] {
    return http::HttpError(400, "submission.invalidBody", "upload interrupted or too large");
  };
  uploads up;
  // Held from the first file to keep until the body has been read: a
  // submission without files, and one that waits for its last place after
  // its files arrived, holds none.
  std::optional<UploadSlots::Held> slot;
  try {
    while (mr.next()) {
      const FieldAt at = wantedFile(mr.part(), def, up);
      if (at.field == nullptr) continue;  // read and dropped by the next `next`
      if (!slot) {
        auto taken = publicRoad.uploadSlots.tryTake(client);
        if (!taken) {
          throw http::HttpError(503, "submission.busy",
                                "too many uploads at the moment – please try again in a minute");
        }
        slot.emplace(std::move(*taken));
      }
      // Most submissions carry no file: the folder is made for the first one
      // kept, so that they cost the file system nothing.
      if (up.dir.empty()) {
        try {
          up.dir = makeUploadDir();
        } catch (const std::exception& e) {
          util::logf("submit: {}", e.what());
          throw http::HttpError(500, "common.internalError", "internal error");
        }
      }
      const forms::Field* f = at.field;
      const std::int64_t limit = fileLimit(*f);
      const fs::path path = up.dir / std::to_string(up.files.size());
      std::int64_t written = 0;
      try {
        written =
            saveUpload([&](char* b, std::size_t n) { return mr.read(b, n); }, path, limit + 1);
        mr.discard();
      } catch (const std::system_error& e) {
        util::logf("submit: {}", e.what());
        throw interrupted();
      }
      if (written > limit) {
        const boost::json::object params{{"max", fmtMB(f->MaxSizeMB.value_or(kDefaultMaxSizeMB))}};
        AnswersRefused refused;
        refused.answer.error = "file too large";
        refused.answer.errors.push_back(
            {f->ID, "file_too_large", def.Text("file_too_large", f, at.step, params)});
        throw refused;
      }
      up.files[f->ID] =
          forms::FileInfo{cleanFileName(mr.part().fileName), written, sniffType(path)};
      up.tmp[f->ID] = path;
    }
  } catch (const http::MultipartError&) {
    throw interrupted();
  } catch (const http::BodyReadError&) {
    throw interrupted();
  }
  return up;
}

void Server::placeFiles(store::Submission& s, const forms::Definition& def, forms::Result& res,
                        uploads& up) {
  const fs::path folder = fs::path(cfg.DataDir) / "files" / s.ID;
  for (const std::string& id : res.Files) {
    const auto tmp = up.tmp.find(id);
    if (tmp == up.tmp.end()) continue;
    const forms::Field* f = fieldByID(def, id).field;
    if (f == nullptr) continue;
    const std::string fid = store::NewID("f_");
    try {
      makeDirs(folder);
      fs::rename(tmp->second, folder / fid);
    } catch (const std::exception& e) {
      util::logf("submit: {}", e.what());
      removePlaced(s);
      throw http::HttpError(500, "common.internalError", "internal error");
    }
    const forms::FileInfo& info = up.files.at(id);
    s.Files.push_back(store::SubmissionFile{fid, f->Key, info.Name, info.Size, info.Type});
    setFileURL(res.Data, f->Key, "/api/v1/submissions/" + s.ID + "/files/" + fid);
  }
}

void Server::removePlaced(const store::Submission& s) {
  // Only the exact shapes of ids ever become paths.
  if (!store::ValidID(s.ID, "s_")) return;
  const fs::path folder = fs::path(cfg.DataDir) / "files" / s.ID;
  std::error_code ec;
  for (const store::SubmissionFile& f : s.Files) {
    if (!store::ValidID(f.ID, "f_")) continue;
    fs::remove(folder / f.ID, ec);
    if (ec) util::logf("submit: remove {}: {}", (folder / f.ID).string(), ec.message());
  }
  // The folder goes too when nothing else is in it (a new submission's).
  fs::remove(folder, ec);
}

}  // namespace velmora::server
