// The public form road: what a form page or an embedded form fetches and
// sends (public.cpp), with the file uploads of submissions (uploads.hpp).
// This header holds the road's own state in the server, the body of a
// submission and the small cleaning rules of its meta data. Tokens and rate
// limits are the protection's (protect.hpp); counting is the statistics'.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "forms/definition.hpp"
#include "http/multipart.hpp"
#include "json/record.hpp"
#include "server/stats/stats.hpp"
#include "server/submissions/uploads.hpp"
#include "store/forms.hpp"

namespace velmora::server {

/// One lock per form, for the last place of forms with a submission limit.
/// A form's mutex exists while somebody holds or waits for it, so the map
/// stays as small as the number of forms being submitted to at once.
class FormLocks {
 public:
  /// Holds the lock of one form until released or destroyed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(o.owner_), formID_(o.formID_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    /// Gives the lock back now; later calls do nothing.
    void release();

   private:
    friend class FormLocks;
    Guard(FormLocks* owner, std::int64_t formID) : owner_(owner), formID_(formID) {}
    FormLocks* owner_;
    std::int64_t formID_;
  };

  /// Waits for the lock of the form and takes it.
  Guard lock(std::int64_t formID);

  /// The number of forms whose lock is held or waited for (for tests).
  std::size_t size();

 private:
  struct Entry {
    std::mutex mu;
    int users = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::int64_t, std::unique_ptr<Entry>> byForm_;
};

/// The public form road's own state in the server.
struct PublicState {
  /// Submissions receiving files: 16 at once, 4 of them from one client.
  UploadSlots uploadSlots;
  /// Held, per form, while the last place of a form with a submission limit
  /// is taken: from the second limit test until the submission is stored
  /// and counted.
  FormLocks limitMu;
};

/// A published form as the road serves it.
struct ServedForm {
  store::Form form;
  /// The definition of the served version.
  forms::Definition def;
  /// The version served: the one asked for, or the latest.
  int version = 0;
  /// "max_submissions" of the latest version; 0 when it sets none or does
  /// not read.
  std::int64_t limit = 0;
};

/// The JSON part "submission" of a submission body.
struct submitBody {
  int Version = 0;
  std::string Started;
  forms::Answers Answers;
  forms::HiddenValues Hidden;
  std::map<std::string, std::string, std::less<>> UTM;
  std::string Page;
  std::string Website;
  bool Partial = false;
  int Step = 0;
  std::string ID;
  std::string Token;
  statCtx Ctx;
};

constexpr auto jsonFields(const submitBody*) {
  using json::field;
  return std::tuple{field("version", &submitBody::Version), field("started", &submitBody::Started),
                    field("answers", &submitBody::Answers), field("hidden", &submitBody::Hidden),
                    field("utm", &submitBody::UTM),         field("page", &submitBody::Page),
                    field("website", &submitBody::Website), field("partial", &submitBody::Partial),
                    field("step", &submitBody::Step),       field("id", &submitBody::ID),
                    field("token", &submitBody::Token),     field("ctx", &submitBody::Ctx)};
}

/// The answer to answers that need attention (status 422): "submission.invalid",
/// the message and the field errors as the form engine gave them. It is no
/// record of ours but an object made up for the answer, and such objects
/// list their keys in byte order like every map.
struct InvalidAnswer {
  std::string code = "submission.invalid";
  std::string error;
  std::vector<forms::FieldError> errors;
};

constexpr auto jsonFields(const InvalidAnswer*) {
  using json::field;
  return std::tuple{field("code", &InvalidAnswer::code), field("error", &InvalidAnswer::error),
                    field("errors", &InvalidAnswer::errors)};
}

/// Answers that need attention found before the form engine ran (a file
/// too large for its field): thrown where they are found and written by the
/// submission road as its 422 with the list, which no coded error carries.
struct AnswersRefused : std::exception {
  InvalidAnswer answer;
  const char* what() const noexcept override { return "answers need attention"; }
};

/// The campaign values of a visit: "utm_" taken off the keys; only "source",
/// "medium", "campaign", "term" and "content" with a value stay, each cut to
/// 200 characters.
std::map<std::string, std::string, std::less<>> cleanUTM(
    const std::map<std::string, std::string, std::less<>>& utm);

/// The address of the page that showed the form: an absolute http(s)
/// address with a host, of at most 2,000 bytes as received, trimmed, written
/// back without user information and fragment and with only its "utm_"
/// query parameters (sorted by name). Null otherwise.
boost::json::value cleanPage(std::string_view page);

/// The first JSON value of the current part, at most `limit` bytes of it;
/// throws `json::DecodeError` when it does not read within the limit.
boost::json::value readPartJSON(http::MultipartReader& mr, std::size_t limit);

/// The definition with the names of its steps removed, as visitors get it
/// (the names of endings stay).
forms::Definition withoutStepNames(forms::Definition def);

}  // namespace velmora::server
