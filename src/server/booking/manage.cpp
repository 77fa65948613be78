// The personal link of a booking: the person who booked opens it without an
// account, sees the booking, moves it to another date of its option,
// cancels it or changes the answers of its attached form until the page's
// change deadline. The token in the link is the booking's personal token,
// sent in the body; every route counts against the booking request limit
// before it looks at the booking, and every failure of the link answers the
// same 404, so that the answers tell nothing about which bookings exist.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "apierr/error.hpp"
#include "http/respond.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "server/booking/booking.hpp"
#include "server/polls/attached.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "server/submissions/submissions.hpp"
#include "server/workflows/engine.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// The JSON bodies of the link's routes are a token and a date id.
constexpr std::int64_t kMaxLinkBody = 4096;

struct linkBody {
  std::string Token;
};

constexpr auto jsonFields(const linkBody*) {
  return std::tuple{json::field("token", &linkBody::Token)};
}

struct moveBody {
  std::string Token;
  std::string Slot;
};

constexpr auto jsonFields(const moveBody*) {
  using json::field;
  return std::tuple{field("token", &moveBody::Token), field("slot", &moveBody::Slot)};
}

struct formBody {
  std::string Token;
  std::optional<voteForm> Form;
};

constexpr auto jsonFields(const formBody*) {
  using json::field;
  return std::tuple{field("token", &formBody::Token), field("form", &formBody::Form)};
}

void writeGone(http::Response& w) {
  http::writeCode(w, 404, "booking.manageGone", "this link is no longer valid");
}

// The page and booking that the link of `id` with `token` opens; nothing
// for a malformed id, a wrong token, or a booking or page that is gone (or
// cannot be read: the answer names no database fault).
std::optional<std::pair<store::BookingPage, store::Booking>> openLink(Server& s,
                                                                      std::string_view id,
                                                                      std::string_view token) {
  if (!store::ValidID(id, "b_")) return std::nullopt;
  // The sent token is compared in full whatever its content; a token of
  // another length fails.
  if (!util::constantTimeEqual(token, s.bookingToken(id))) return std::nullopt;
  try {
    std::optional<store::Booking> b = s.Store.FindBooking(id);
    if (!b) return std::nullopt;
    std::optional<store::BookingPage> page = s.Store.FindBookingPage(b->PageID);
    if (!page) return std::nullopt;
    return std::pair{std::move(*page), std::move(*b)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The public data of an attached form without its live calls, which the
// personal page does not run.
offerForm publicFormData(Server& s, const http::Request& r, const pollForm& pf) {
  pollPublicForm f = s.publicPollForm(r, pf);
  return offerForm{std::move(f.key), f.version, std::move(f.definition), std::move(f.fieldTypes)};
}

// The data of the personal page, written once in this order.
struct manageData {
  std::string Name;
  std::string Description;
  std::string Location;
  std::string TimeZone;
  std::string Lang;
  bj::value Theme;
  bj::object Booking;
  bool CanChange = false;
  std::int64_t ChangeUntil = 0;
  std::string AfterDeadlineText;
  std::vector<typeOffer> Types;
  std::optional<offerForm> Form;
  std::optional<bj::object> OwnForm;
};

constexpr auto jsonFields(const manageData*) {
  using json::field;
  using json::omitEmpty;
  return std::tuple{field("name", &manageData::Name),
                    field("description", &manageData::Description),
                    field("location", &manageData::Location),
                    field("timezone", &manageData::TimeZone),
                    field("lang", &manageData::Lang),
                    field("theme", &manageData::Theme),
                    field("booking", &manageData::Booking),
                    field("can_change", &manageData::CanChange),
                    field("change_until", &manageData::ChangeUntil),
                    field("after_deadline_text", &manageData::AfterDeadlineText),
                    field("types", &manageData::Types),
                    field("form", &manageData::Form, omitEmpty),
                    field("own_form", &manageData::OwnForm, omitEmpty)};
}

}  // namespace

std::int64_t changeDeadline(const store::BookingPage& page, const store::Booking& b) {
  const int hours = bookingSettingsOf(page).ChangeUntilHours.value_or(24);
  return b.StartsAt - std::int64_t{hours} * 3600;
}

bool canChange(const store::BookingPage& page, const store::Booking& b, std::int64_t now) {
  return b.Status == "booked" && now <= changeDeadline(page, b);
}

void manageAllowed(const store::BookingPage& page, const store::Booking& b, std::int64_t now) {
  if (b.Status != "booked") {
    throw http::HttpError(409, "booking.cancelled", "this booking has been cancelled");
  }
  if (now > changeDeadline(page, b)) {
    throw http::HttpError(409, "booking.tooLate", "this booking can no longer be changed here");
  }
}

std::optional<std::pair<store::BookingPage, store::Booking>> Server::bookingByLink(
    http::Response& w, http::Request& r, std::string_view token) {
  if (bookingLimited(w, r)) return std::nullopt;
  auto link = openLink(*this, r.pathValue("bid"), token);
  if (!link) writeGone(w);
  return link;
}

bj::object Server::bookingView(const store::BookingPage& page, const store::Booking& b) {
  const std::optional<bookingType> t = bookingTypeOf(page, b.TypeID);
  bj::object v{{"id", b.ID},
               {"type", b.TypeID},
               {"type_name", t ? t->Name : ""},
               {"date", b.Date},
               {"end_date", b.EndDate == b.Date ? "" : b.EndDate},
               {"start", b.Start},
               {"end", b.End},
               {"from", b.StartsAt},
               {"to", b.EndsAt},
               {"seats", b.Seats},
               {"status", b.Status},
               {"name", b.Name},
               {"email", b.Email}};
  if (b.Status == "booked") {
    v["ics_url"] =
        "/api/v1/public/bookings/" + b.ID + "/event.ics?k=" + icsKey(submitSecret(), b.ID);
    if (t && !t->MeetingURL.empty()) v["meeting_url"] = t->MeetingURL;
  }
  return v;
}

std::optional<std::pair<pollForm, bj::object>> Server::editableForm(const store::BookingPage& page,
                                                                    const store::Booking& b) {
  if (!bookingSettingsOf(page).FormEditable || b.Status != "booked" || b.SubmissionID.empty()) {
    return std::nullopt;
  }
  std::optional<pollForm> pf = bookingForm(page, b.TypeID);
  if (!pf) return std::nullopt;
  std::optional<bj::object> own = ownFormAnswers(*pf, b.SubmissionID);
  if (!own) return std::nullopt;
  return std::pair{std::move(*pf), std::move(*own)};
}

std::string Server::moveBooking(const store::BookingPage& page, store::Booking& b,
                                std::string_view slotID, std::string_view leaveOut, bool admin,
                                const bookingJobs* jobs) {
  std::unique_lock lock(booking.pageLock(page.ID));
  if (slotID == b.SlotID) return "booking.sameSlot";
  const slotPick pick = pickSlot(page, b.TypeID, slotID, b, leaveOut, admin);
  if (!pick.code.empty()) return pick.code;
  store::Booking moved = b;
  moved.SlotID = pick.slot.slot.ID;
  moved.Date = pick.slot.slot.Date;
  moved.EndDate = pick.slot.slot.EndDate;
  moved.Start = pick.slot.slot.Start;
  moved.End = pick.slot.slot.End;
  moved.StartsAt = pick.slot.From;
  moved.EndsAt = pick.slot.To;
  std::uint64_t commit = 0;
  try {
    store::Tx tx = Store.begin();
    store::moveBooking(tx, moved, Store.now());
    if (jobs != nullptr) writeBookingFlows(tx, *jobs, page, moved);
    commit = tx.commitUnsynced();
  } catch (const apierr::Error& e) {
    // Cancelled since it was read: the store's condition caught it.
    if (e.Code != "common.notFound") util::logf("booking page {}: {}", page.ID, e.what());
    return "booking.changed";
  } catch (const std::exception& e) {
    util::logf("booking page {}: {}", page.ID, e.what());
    return "booking.changed";
  }
  // The wait for the disk holds no lock, so that changes queued behind it
  // share one sync.
  lock.unlock();
  try {
    Store.awaitDurable(commit);
  } catch (const std::exception& e) {
    util::logf("booking page {}: {}", page.ID, e.what());
    return "booking.changed";
  }
  if (jobs != nullptr && !jobs->empty()) wakeFlows();
  b = std::move(moved);
  return "";
}

bookingJobs Server::changeJobs(std::string_view kind, const store::BookingPage& page,
                               const store::Booking& b) {
  bookingJobs jobs = bookingJobsFor(kind, page.ID, "visitor");
  // The payload carries the booking's own answers, as it does for a new
  // booking.
  if (!jobs.starts.empty()) jobs.formPayload = bookingSubmission(b);
  return jobs;
}

void Server::publicManage(http::Response& w, http::Request& r) {
  linkBody body;
  decodePublic(w, r, body, kMaxLinkBody);
  const auto link = bookingByLink(w, r, body.Token);
  if (!link) return;
  const auto& [page, b] = *link;
  const bookingSettings settings = bookingSettingsOf(page);
  const bool changeable = canChange(page, b, Store.now());

  manageData out;
  if (changeable) {
    std::vector<typeOffer> offer;
    try {
      // The booking's own places and times count as free: it may move onto
      // a date that only it fills.
      offer = bookingOfferWith(page, b.ID, false);
    } catch (const std::exception& e) {
      http::storeErr(w, e);
      return;
    }
    for (typeOffer& o : offer) {
      if (o.ID == b.TypeID) out.Types.push_back(std::move(o));
    }
  }
  out.Name = page.Name;
  out.Description = page.Description;
  out.Location = page.Location;
  out.TimeZone = page.TimeZone;
  out.Lang = page.Lang;
  out.Theme = themeFor(r, settings.Theme);
  out.Booking = bookingView(page, b);
  out.CanChange = changeable;
  out.ChangeUntil = changeDeadline(page, b);
  out.AfterDeadlineText = settings.AfterDeadlineText;
  // The answers stay open to change whatever the deadline, as the page
  // allows it.
  if (auto form = editableForm(page, b)) {
    out.Form = publicFormData(*this, r, form->first);
    out.OwnForm = std::move(form->second);
  }
  http::writeJSON(w, 200, out);
}

void Server::publicReschedule(http::Response& w, http::Request& r) {
  moveBody body;
  decodePublic(w, r, body, kMaxLinkBody);
  auto link = bookingByLink(w, r, body.Token);
  if (!link) return;
  auto& [page, b] = *link;
  manageAllowed(page, b, Store.now());
  // The workflows are matched before the lock and their jobs written with
  // the move.
  const bookingJobs jobs = changeJobs("booking-moved", page, b);
  const std::string code = moveBooking(page, b, body.Slot, b.ID, false, &jobs);
  if (!code.empty()) {
    http::writeCode(w, 409, code, std::string(slotConflictMessage(code)));
    return;
  }
  const bool mailed = mailBooking(page, b, "moved", "", true);
  countSched("booking", page.ID, "moved", b.TypeID, 1, "", "", "", "");
  http::writeJSON(w, 200,
                  bj::object{{"ok", true}, {"mailed", mailed}, {"booking", bookingView(page, b)}});
}

void Server::publicCancel(http::Response& w, http::Request& r) {
  linkBody body;
  decodePublic(w, r, body, kMaxLinkBody);
  auto link = bookingByLink(w, r, body.Token);
  if (!link) return;
  auto& [page, b] = *link;
  manageAllowed(page, b, Store.now());
  // No lock: the store cancels only a booking that is still booked, so of
  // two cancels at once one finds nothing left to cancel (404).
  const bookingJobs jobs = changeJobs("booking-cancelled", page, b);
  try {
    store::Tx tx = Store.begin();
    store::cancelBooking(tx, b, "", "", Store.now());
    writeBookingFlows(tx, jobs, page, b);
    tx.commit();
  } catch (const std::exception& e) {
    http::storeErr(w, e);
    return;
  }
  if (!jobs.empty()) wakeFlows();
  const bool mailed = mailBooking(page, b, "cancelled", "", true);
  countSched("booking", page.ID, "cancel_self", b.TypeID, 1, "", "", "", "");
  http::writeJSON(w, 200, bj::object{{"ok", true}, {"mailed", mailed}});
}

void Server::publicEditForm(http::Response& w, http::Request& r) {
  // The limit is counted before the body is read: its first part alone may
  // be megabytes.
  if (bookingLimited(w, r)) return;
  formBody body;
  const auto mr = readWithFiles(w, r, "booking", body);
  auto link = openLink(*this, r.pathValue("bid"), body.Token);
  if (!link) {
    writeGone(w);
    return;
  }
  const auto& [page, b] = *link;
  manageAllowed(page, b, Store.now());

  std::optional<store::Submission> existing;
  std::optional<pollForm> pf;
  if (auto form = editableForm(page, b)) {
    pf = std::move(form->first);
    existing = Store.FindSubmission(b.SubmissionID);
  }
  if (!pf || !existing) {
    http::writeCode(w, 409, "booking.formNotEditable",
                    "the answers of this booking cannot be changed here");
    return;
  }
  const bj::object meta{{"id", b.ID}, {"page", page.Name}, {"page_id", page.ID}};
  const std::optional<store::Submission> saved = saveAttachedForm(
      w, r, *pf, "booking", meta, &*existing, body.Form ? &*body.Form : nullptr, mr.get());
  if (!saved) return;

  const std::vector<flowStart> starts = flowStartsFor("submission-changed", pf->f.Key);
  if (!starts.empty()) {
    // The answers are saved; a failure here loses only their workflows.
    enqueueFlows(starts, "submission-changed", {payloadAt(bookingBase(), pf->f.Key, *saved)});
  }
  bj::value own = nullptr;
  if (auto answers = ownFormAnswers(*pf, saved->ID)) own = std::move(*answers);
  http::writeJSON(w, 200, bj::object{{"ok", true}, {"own_form", std::move(own)}});
}

}  // namespace velmora::server
