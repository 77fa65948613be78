// The workflows of bookings: the start kinds "booking-created",
// "booking-moved" and "booking-cancelled" with the payload they hand over
// (the page, the booking with its personal links, who caused the event, the
// attached form's answers), and the sample of test runs. The start nodes of
// an event are matched before the booking lock, and their jobs are written
// in the transaction that stores the change, so that a booking is never
// stored without the jobs it starts.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "server/booking/booking.hpp"
#include "server/polls/polls.hpp"
#include "server/server.hpp"
#include "server/submissions/submissions.hpp"
#include "server/workflows/engine.hpp"
#include "server/workflows/triggers.hpp"
#include "store/store.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/words.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// The 3 is the number of words and changes with the list. The same strings are compared one by one
// in sampleBookingPayload, so a renamed kind has to change there too.
constexpr util::WordSet<3> kBookingKinds{{"booking-created", "booking-moved", "booking-cancelled"}};

}  // namespace

bool bookingFlowKind(std::string_view kind) { return kBookingKinds.contains(kind); }

// Gives the address that the links are built on, without trailing slashes, because the paths
// appended to it begin with one: a base ending in "/cal//" becomes one ending in "/cal". An empty
// result means that no address is known, and callers then leave their links out.
std::string Server::bookingBase() {
  std::string base = flowBase(nullptr);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Without a queue nothing can be started, so the result is empty, which callers take as nothing to
// do. The page's number goes in as text because flowStartsFor is also asked with form keys.
std::vector<flowStart> Server::bookingFlowStarts(std::string_view kind, std::int64_t pageID) {
  if (!queue) return {};
  return flowStartsFor(kind, std::to_string(pageID));
}

bj::object Server::bookingPayload(const store::BookingPage& page, const store::Booking& b,
                                  std::string_view by, bj::value form) {
  const std::string base = bookingBase();
  // A type that the page no longer knows leaves an empty name and a null meeting link; the payload
  // is built all the same.
  bj::value typeName = "";
  bj::value meetingURL = nullptr;
  if (const std::optional<bookingType> t = bookingTypeOf(page, b.TypeID)) {
    typeName = t->Name;
    if (!t->MeetingURL.empty()) meetingURL = t->MeetingURL;
  }
  bj::value manageURL = nullptr;
  bj::value icsURL = nullptr;
  // Both links stay null without a base address, since half a link would be useless to a workflow.
  if (!base.empty()) {
    manageURL = base + "/b/" + b.ID + "#" + bookingToken(b.ID);
    // The calendar link is given only while the booking stands. A cancelled one has a null ics_url
    // but keeps its manage_url.
    if (b.Status == "booked") {
      icsURL =
          base + "/api/v1/public/bookings/" + b.ID + "/event.ics?k=" + icsKey(submitSecret(), b.ID);
    }
  }
  // An empty EndDate means that the booking ends on the day it begins, so end_date repeats Date
  // and a workflow need not handle the gap itself.
  return bj::object{{"page", bj::object{{"id", page.ID},
                                        {"key", page.Key},
                                        {"name", page.Name},
                                        {"timezone", page.TimeZone},
                                        {"location", page.Location}}},
                    {"booking", bj::object{{"id", b.ID},
                                           {"type", b.TypeID},
                                           {"type_name", std::move(typeName)},
                                           {"date", b.Date},
                                           {"end_date", b.EndDate.empty() ? b.Date : b.EndDate},
                                           {"start", b.Start},
                                           {"end", b.End},
                                           {"from", b.StartsAt},
                                           {"to", b.EndsAt},
                                           {"seats", b.Seats},
                                           {"status", b.Status},
                                           {"name", b.Name},
                                           {"email", b.Email},
                                           {"lang", b.Lang},
                                           {"created_at", b.CreatedAt},
                                           {"created_by", b.CreatedBy},
                                           {"cancel_reason", b.CancelReason},
                                           {"manage_url", std::move(manageURL)},
                                           {"ics_url", std::move(icsURL)},
                                           {"meeting_url", std::move(meetingURL)}}},
                    {"by", by},
                    {"form", std::move(form)}};
}

// Reads the answers back from the store for callers that don't hold the submission. Null stands
// for a booking without a form as well as for a submission or form that is no longer found.
bj::value Server::bookingSubmission(const store::Booking& b) {
  if (b.SubmissionID.empty()) return nullptr;
  try {
    const std::optional<store::Submission> s = Store.FindSubmission(b.SubmissionID);
    if (!s) return nullptr;
    const std::optional<store::Form> f = Store.FindForm(s->FormID);
    if (!f) return nullptr;
    return payloadAt(bookingBase(), f->Key, *s);
  } catch (const std::exception& e) {
    // The payload goes without the form's answers rather than not at all.
    util::logf("booking {}: answers: {}", b.ID, e.what());
    return nullptr;
  }
}

// Does the matching and the form's payload ahead of the transaction; writeBookingFlows later only
// writes what is collected here. A null s means that no form was sent: formStarts stays empty and
// formPayload is JSON null.
bookingJobs Server::bookingJobsFor(std::string_view kind, std::int64_t pageID, std::string_view by,
                                   const store::Submission* s, std::string_view formKey,
                                   std::string_view formTopic) {
  bookingJobs jobs;
  jobs.kind = std::string(kind);
  jobs.by = std::string(by);
  jobs.starts = bookingFlowStarts(kind, pageID);
  jobs.formPayload = nullptr;
  if (s != nullptr) {
    jobs.formTopic = std::string(formTopic);
    jobs.formStarts = flowStartsFor(formTopic, formKey);
    // The answers are needed if either list has an entry, because the booking's payload carries
    // them under "form" even when no workflow starts on the form itself.
    if (!jobs.starts.empty() || !jobs.formStarts.empty()) {
      jobs.formPayload = payloadAt(bookingBase(), formKey, *s);
    }
  }
  return jobs;
}

// Runs inside the caller's transaction. The booking's payload is built here and not in
// bookingJobsFor, so it shows page and booking as they are passed at this point.
void Server::writeBookingFlows(store::Tx& tx, const bookingJobs& jobs,
                               const store::BookingPage& page, const store::Booking& b) {
  // The form's own workflows are written even when none starts on the booking, so this comes
  // before the early return.
  if (!jobs.formStarts.empty()) triggerFlows(tx, jobs.formStarts, jobs.formTopic, jobs.formPayload);
  if (jobs.starts.empty()) return;
  triggerFlows(tx, jobs.starts, jobs.kind, bookingPayload(page, b, jobs.by, jobs.formPayload));
}

// The way for callers without a transaction of their own: it matches, builds the payload and
// enqueues in one go. The early return spares reading the submission when nothing would start.
void Server::triggerBookingFlows(std::string_view kind, const store::BookingPage& page,
                                 const store::Booking& b, std::string_view by) {
  const std::vector<flowStart> starts = bookingFlowStarts(kind, page.ID);
  if (starts.empty()) return;
  enqueueFlows(starts, kind, {bookingPayload(page, b, by, bookingSubmission(b))});
}

bj::value Server::sampleBookingPayload(const workflows::Node& start) {
  std::vector<store::BookingPage> pages;
  try {
    // A number in the node's "page" setting limits the sample to that page; anything else searches
    // all pages. A number without a page leaves the list empty and leads to the fixed sample.
    if (const auto id = util::decimal<std::int64_t>(start.Str("page"))) {
      if (auto p = Store.FindBookingPage(*id)) pages.push_back(std::move(*p));
    } else {
      pages = Store.ListBookingPages();
    }
  } catch (const std::exception& e) {
    // A sample is a convenience: the fixed one below stands in.
    util::logf("flow sample: reading booking pages: {}", e.what());
    pages.clear();
  }
  // Only the cancelled kind filters by status. For the other two the latest booking counts,
  // whatever its status.
  const bool cancelledOnly = start.Type == "booking-cancelled";
  // Points into pages, which must not be changed or resized from here on.
  const store::BookingPage* page = nullptr;
  std::optional<store::Booking> latest;
  for (const store::BookingPage& p : pages) {
    std::vector<store::Booking> bookings;
    try {
      bookings = Store.ListBookings(p.ID);
    } catch (const std::exception& e) {
      util::logf("flow sample: reading bookings of page {}: {}", p.ID, e.what());
      // One page that can't be read does not spoil the sample; the others are still searched.
      continue;
    }
    for (store::Booking& b : bookings) {
      if (cancelledOnly && b.Status != "cancelled") continue;
      // The comparison is strict, so of two bookings with the same UpdatedAt the one met first
      // stays.
      if (!latest || b.UpdatedAt > latest->UpdatedAt) {
        latest = std::move(b);
        page = &p;
      }
    }
  }
  if (latest) {
    // Who caused the event is derived from the booking: "admin" if the field belonging to the kind
    // is filled. For "booking-moved" no field is consulted and it stays "visitor".
    std::string_view by = "visitor";
    if ((start.Type == "booking-created" && !latest->CreatedBy.empty()) ||
        (start.Type == "booking-cancelled" && !latest->CancelledBy.empty())) {
      by = "admin";
    }
    // page is set together with latest, so it is not null here.
    return bookingPayload(*page, *latest, by, bookingSubmission(*latest));
  }
  // Has the same four top-level keys as a real payload, but "booking" is empty, so a test run
  // finds none of its fields.
  return bj::object{{"form", nullptr},
                    {"page", bj::object{{"id", 0}, {"name", ""}}},
                    {"booking", bj::object{}},
                    {"by", "visitor"}};
}

}  // namespace velmora::server
