// The visitor's side of a booking page: the page "/b/{key}", the page data
// its script loads, and the booking with the answers of an attached form.
// The routes pass no access wrapper; they protect themselves with the
// request limit of every booking endpoint, a start token with a minimum fill
// time, a honeypot and a limit of new bookings per address and page.
//
// `reserve` is the one place that gives a date away: under the booking lock
// it reads the page and its bookings afresh, decides and inserts the booking
// with the workflow jobs it starts, and nothing else. The bookings asked for
// meanwhile are decided one after the other in one transaction, so that
// they share a commit. The form's answers are
// saved before it; mails and statistics follow after it.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "apierr/error.hpp"
#include "assets/tree.hpp"
#include "http/respond.hpp"
#include "http/static.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "server/access.hpp"
#include "server/booking/booking.hpp"
#include "server/forms/forms.hpp"
#include "server/limiter.hpp"
#include "server/polls/attached.hpp"
#include "server/polls/polls.hpp"
#include "server/polls/sched.hpp"
#include "server/server.hpp"
#include "server/stats/stats.hpp"
#include "server/submissions/protect.hpp"
#include "store/store.hpp"
#include "store/values.hpp"
#include "util/log.hpp"
#include "util/mailaddr.hpp"
#include "util/space.hpp"
#include "util/utf8.hpp"
#include "util/wait.hpp"

namespace velmora::server {
namespace {

namespace bj = boost::json;

// The start-token scope of a booking page is this label and the page id; a
// form key never holds a colon, and date findings use a label of their own.
// Pages already open carry tokens of it: never change it.
constexpr std::string_view kBookingScopePrefix = "booking:";

// The key prefix of the new-booking limit of one address at one page.
constexpr std::string_view kNewBookingPrefix = "bookingnew|";

constexpr int kMaxBookerName = 100;
// Addresses are shorter than this many bytes.
constexpr std::size_t kMaxBookerEmail = 255;

// The languages of booking mails and pages.
constexpr std::string_view kLangs[] = {"en", "de", "fr", "it", "es"};

bool knownLang(std::string_view lang) {
  for (std::string_view l : kLangs) {
    if (l == lang) return true;
  }
  return false;
}

// The body of a booking: JSON, or the JSON of the first multipart part
// "booking" followed by the files of the attached form.
struct bookingBody {
  std::optional<voteForm> Form;
  std::string Started;
  std::string Type;
  std::string Slot;
  std::string Name;
  std::string Email;
  std::string Lang;
  int Seats = 0;
  std::string Website;
  statCtx Ctx;
};

constexpr auto jsonFields(const bookingBody*) {
  using json::field;
  return std::tuple{
      field("form", &bookingBody::Form),       field("started", &bookingBody::Started),
      field("type", &bookingBody::Type),       field("slot", &bookingBody::Slot),
      field("name", &bookingBody::Name),       field("email", &bookingBody::Email),
      field("lang", &bookingBody::Lang),       field("seats", &bookingBody::Seats),
      field("website", &bookingBody::Website), field("ctx", &bookingBody::Ctx)};
}

// Whether the code point breaks a line or a header, or is otherwise a
// control: C0, DEL, C1, and the line and paragraph separators.
bool controlRune(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

std::string spacedControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const util::Rune c = util::decodeRune(s, i);
    if (controlRune(c.cp)) {
      out += ' ';
    } else {
      out.append(s.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

// The page data of a booking page, written once in this order.
struct publicPageData {
  std::string Name;
  std::string Description;
  std::string Location;
  std::string TimeZone;
  std::string Lang;
  std::vector<typeOffer> Types;
  std::string Started;
  bj::value Theme;
  bool Mail = false;
};

constexpr auto jsonFields(const publicPageData*) {
  using json::field;
  return std::tuple{field("name", &publicPageData::Name),
                    field("description", &publicPageData::Description),
                    field("location", &publicPageData::Location),
                    field("timezone", &publicPageData::TimeZone),
                    field("lang", &publicPageData::Lang),
                    field("types", &publicPageData::Types),
                    field("started", &publicPageData::Started),
                    field("theme", &publicPageData::Theme),
                    field("mail", &publicPageData::Mail)};
}

void writeStartErr(http::Response& w, const StartError* e) {
  if (e == &errTooFast) {
    http::writeCode(w, 400, "submission.tooFast", "submitted too fast");
  } else if (e == &errStartExpired) {
    http::writeCode(w, 400, "submission.startExpired",
                    "the page was open too long \u2013 please load it again");
  } else {
    http::writeCode(w, 400, "submission.startInvalid", "the page has to be loaded again");
  }
}

}  // namespace

std::string bookingStartScope(std::int64_t pageID) {
  return std::string(kBookingScopePrefix) + std::to_string(pageID);
}

std::pair<std::string, std::string> cleanBooker(std::string_view name, std::string_view email) {
  std::string n(util::trimSpace(spacedControls(name)));
  if (n.empty()) throw apierr::Error("booking.nameRequired", "please enter your name");
  if (util::runeCount(n) > kMaxBookerName) {
    apierr::ParamMap params;
    params["max"] = kMaxBookerName;
    throw apierr::Error("booking.nameTooLong",
                        fmt::format("the name is longer than {} characters", kMaxBookerName),
                        std::move(params));
  }
  std::string e(util::trimSpace(email));
  if (e.empty()) throw apierr::Error("booking.emailRequired", "please enter your e-mail address");
  // Only a bare address: a display name or angle brackets would be mailed to
  // an address the visitor did not see written.
  const auto parsed = util::parseMailbox(e);
  if (!parsed || *parsed != e || e.size() >= kMaxBookerEmail) {
    throw apierr::Error("booking.emailInvalid", "this e-mail address looks wrong");
  }
  return {std::move(n), std::move(e)};
}

std::optional<store::BookingPage> Server::publicBookingPage(http::Response& w, http::Request& r) {
  const std::string_view key = r.pathValue("key");
  if (validFormKey(key)) {
    try {
      return Store.GetBookingPageByKey(key);
    } catch (const std::exception& e) {
      // A missing page and an unreadable one look the same to visitors.
      if (!apierr::hasCode(e, "common.notFound")) util::logf("booking page {}: {}", key, e.what());
    }
  }
  http::writeCode(w, 404, "booking.notFound", "this appointment booking does not exist (any more)");
  return std::nullopt;
}

reservation Server::reserve(const store::BookingPage& page, std::string_view typeID,
                            std::string_view slotID, store::Booking b, std::string_view leaveOut,
                            bool admin, const bookingJobs* jobs) {
  reservation out;
  queuedBooking q;
  q.page = &page;
  q.typeID = typeID;
  q.slotID = slotID;
  q.booking = &b;
  q.leaveOut = leaveOut;
  q.admin = admin;
  q.jobs = jobs;
  q.out = &out;
  {
    // The bookings that come while others are decided wait in the queue;
    // the thread of the first one then decides all of them together, so
    // that they share one transaction and one commit, and hands the queue
    // on before it waits for the disk, so that the next batch is decided
    // meanwhile and batches share syncs. A waiting booking sleeps once,
    // until its batch is on the disk.
    const util::Waiting waiting;
    std::unique_lock lock(booking.queueMu);
    booking.queue.push_back(&q);
    if (!booking.deciding) {
      booking.deciding = true;
      q.turn = queuedBooking::Turn::Lead;
    }
    q.wake.wait(lock, [&] { return q.turn != queuedBooking::Turn::Wait; });
    if (q.turn == queuedBooking::Turn::Lead) {
      std::vector<queuedBooking*> batch;
      batch.swap(booking.queue);
      lock.unlock();
      // The bookings decided here; the others are decided alone.
      std::vector<queuedBooking*> ready;
      try {
        // A page whose lock is taken (a move or a save of it is being
        // decided) does not hold up the others: its booking is decided by
        // its own thread once the lock is free.
        ready.reserve(batch.size());
        std::vector<std::unique_lock<std::mutex>> held;
        held.reserve(batch.size());
        for (queuedBooking* x : batch) {
          std::mutex& m = booking.pageLock(x->page->ID);
          const bool mine =
              std::any_of(held.begin(), held.end(), [&](const auto& h) { return h.mutex() == &m; });
          if (!mine) {
            std::unique_lock l(m, std::try_to_lock);
            if (!l.owns_lock()) {
              x->alone = true;
              continue;
            }
            held.push_back(std::move(l));
          }
          ready.push_back(x);
        }
        decideBookings(ready);
      } catch (...) {
        // No room for the batch: none of it was decided, and each booking
        // gets the error, also one already set aside to be decided alone.
        for (queuedBooking* x : batch) {
          x->error = std::current_exception();
          x->alone = false;
        }
        ready.swap(batch);
      }
      lock.lock();
      if (booking.queue.empty()) {
        booking.deciding = false;
      } else {
        booking.queue.front()->turn = queuedBooking::Turn::Lead;
        booking.queue.front()->wake.notify_one();
      }
      // Those left to decide alone go now (and are not touched again here);
      // the others once their commit is on the disk.
      for (queuedBooking* x : batch) {
        if (!x->alone) continue;
        x->turn = queuedBooking::Turn::Done;
        if (x != &q) x->wake.notify_one();
      }
      lock.unlock();
      std::uint64_t commit = 0;
      for (const queuedBooking* x : ready) {
        if (!x->error && x->out->code.empty()) commit = x->commit;
      }
      std::string failed;
      try {
        Store.awaitDurable(commit);
      } catch (const std::exception& e) {
        util::logf("booking pages: {}", e.what());
        failed = "booking.changed";
      }
      lock.lock();
      for (queuedBooking* x : ready) {
        if (!failed.empty() && !x->error && x->out->code.empty()) x->out->code = failed;
        x->turn = queuedBooking::Turn::Done;
        if (x != &q) x->wake.notify_one();
      }
    }
  }
  if (q.alone) {
    {
      const std::lock_guard lock(booking.pageLock(page.ID));
      decideBookings({&q});
    }
    if (!q.error && out.code.empty()) {
      try {
        Store.awaitDurable(q.commit);
      } catch (const std::exception& e) {
        util::logf("booking page {}: {}", out.page.ID, e.what());
        out.code = "booking.changed";
      }
    }
  }
  if (q.error) std::rethrow_exception(q.error);
  if (!out.code.empty()) return out;
  if (jobs != nullptr && !jobs->empty()) wakeFlows();
  out.booking = std::move(b);
  return out;
}

void Server::decideBookings(const std::vector<queuedBooking*>& batch) {
  if (batch.empty()) return;
  // Each booking is decided on what the transaction holds so far, the
  // bookings before it included; a failed one is undone to its savepoint
  // and the others still commit.
  const auto decide = [&](store::Tx& tx, queuedBooking& x) {
    reservation& out = *x.out;
    tx.exec("SAVEPOINT booking");
    slotPick pick = pickSlot(*x.page, x.typeID, x.slotID, *x.booking, x.leaveOut, x.admin, &tx);
    out.page = std::move(pick.page);
    if (!pick.code.empty()) {
      out.code = std::move(pick.code);
      tx.exec("RELEASE booking");
      return;
    }
    store::Booking& b = *x.booking;
    b.PageID = out.page.ID;
    b.TypeID = std::string(x.typeID);
    b.SlotID = std::string(x.slotID);
    b.Date = pick.slot.slot.Date;
    b.EndDate = pick.slot.slot.EndDate;
    b.Start = pick.slot.slot.Start;
    b.End = pick.slot.slot.End;
    b.StartsAt = pick.slot.From;
    b.EndsAt = pick.slot.To;
    try {
      store::createBooking(tx, b, Store.now());
      if (x.jobs != nullptr) writeBookingFlows(tx, *x.jobs, out.page, b);
      tx.exec("RELEASE booking");
    } catch (const std::exception& e) {
      util::logf("booking page {}: {}", out.page.ID, e.what());
      out.code = "booking.changed";
      tx.exec("ROLLBACK TO booking");
      tx.exec("RELEASE booking");
    }
  };
  try {
    store::Tx tx = Store.begin();
    for (queuedBooking* x : batch) decide(tx, *x);
    const std::uint64_t commit = tx.commitUnsynced();
    for (queuedBooking* x : batch) x->commit = commit;
  } catch (const std::exception& e) {
    // A restore that holds the writers off is no conflict of places: the
    // visitors get their 503 and may book again once it is done.
    if (apierr::hasCode(e, "backup.restoring")) {
      for (queuedBooking* x : batch) x->error = std::current_exception();
      return;
    }
    // Nothing of the batch was stored.
    util::logf("booking pages: {}", e.what());
    for (queuedBooking* x : batch) x->out->code = "booking.changed";
  } catch (...) {
    for (queuedBooking* x : batch) x->error = std::current_exception();
  }
}

void Server::publicBooking(http::Response& w, http::Request& r) {
  publicHeaders(w);
  if (bookingLimited(w, r)) return;
  const std::optional<store::BookingPage> page = publicBookingPage(w, r);
  if (!page) return;
  visitorOffer offer;
  try {
    offer = publicOffer(*page);
  } catch (const std::exception& e) {
    http::storeErr(w, e);
    return;
  }
  if (r.queryValue("reload").empty()) {
    const statCtx c = ctxFromQuery(r);
    countSched("booking", page->ID, "view", "", 1, c.d, c.s, c.us, c.uc);
  }
  for (typeOffer& o : offer.types) {
    if (o.formID == 0) continue;
    if (const std::optional<pollForm> pf = pollFormByID(o.formID).first) {
      pollPublicForm f = publicPollForm(r, *pf);
      o.Form =
          offerForm{std::move(f.key), f.version, std::move(f.definition), std::move(f.fieldTypes)};
    }
  }
  publicPageData out;
  out.Name = page->Name;
  out.Description = page->Description;
  out.Location = page->Location;
  out.TimeZone = page->TimeZone;
  out.Lang = page->Lang;
  out.Types = std::move(offer.types);
  out.Started = startToken(bookingStartScope(page->ID), now());
  out.Theme = themeFor(r, offer.options->settings.Theme);
  out.Mail = canMail();
  http::writeJSON(w, 200, out);
}

void Server::book(http::Response& w, http::Request& r) {
  publicHeaders(w);
  // The limit and the page come before the body: an address over its limit
  // or a page that does not exist costs no reading of up to 100 MiB.
  if (bookingLimited(w, r)) return;
  const std::optional<store::BookingPage> page = publicBookingPage(w, r);
  if (!page) return;
  bookingBody body;
  const auto mr = readWithFiles(w, r, "booking", body);
  if (!body.Website.empty()) {
    http::writeJSON(w, 201, bj::object{{"ok", true}});
    return;
  }
  if (const StartError* e = checkStart(bookingStartScope(page->ID), body.Started)) {
    writeStartErr(w, e);
    return;
  }
  const std::string limitKey =
      std::string(kNewBookingPrefix) + limitIP(r) + "|" + std::to_string(page->ID);
  if (!submits.allow(limitKey, now(), cfg.SubmitLimit)) {
    http::writeCode(w, 429, "booking.tooMany", "too many bookings \u2013 please try again later");
    return;
  }
  store::Booking b;
  try {
    std::tie(b.Name, b.Email) = cleanBooker(body.Name, body.Email);
  } catch (const apierr::Error& e) {
    http::writeError(w, 400, e);
    return;
  }
  b.Lang = knownLang(body.Lang) ? body.Lang : page->Lang;
  b.ID = store::NewID("b_");
  b.Seats = std::max(body.Seats, 1);

  const std::optional<pollForm> pf = bookingForm(*page, body.Type);
  std::optional<store::Submission> sub;
  if (pf) {
    bj::object meta{{"id", b.ID}, {"page", page->Name}, {"page_id", page->ID}};
    sub = saveAttachedForm(w, r, *pf, "booking", std::move(meta), nullptr,
                           body.Form ? &*body.Form : nullptr, mr.get());
    if (!sub) return;
    b.SubmissionID = sub->ID;
  }

  const bookingJobs jobs = bookingJobsFor("booking-created", page->ID, "visitor",
                                          sub ? &*sub : nullptr, pf ? pf->f.Key : "");
  const reservation res = reserve(*page, body.Type, body.Slot, std::move(b), "", false, &jobs);
  if (!res.code.empty()) {
    if (sub) dropVoteSubmissions({sub->ID}, "discarded", "");
    http::writeCode(w, 409, res.code, std::string(slotConflictMessage(res.code)));
    return;
  }
  const store::Booking& done = res.booking;

  const bool mailed = mailBooking(res.page, done, "confirmed", "", true);
  const statCtx& c = body.Ctx;
  countBooking(res.page, done, false, c.d, c.s, c.us, c.uc);

  bj::object booked{{"type", done.TypeID}, {"date", done.Date}, {"end_date", done.EndDate},
                    {"start", done.Start}, {"end", done.End},   {"seats", done.Seats}};
  // The options read under the lock are still kept for the page.
  const std::shared_ptr<const pageOptions> options = bookingOptions(res.page);
  for (const bookingType& t : options->types) {
    if (t.ID == done.TypeID && !t.MeetingURL.empty()) booked["meeting_url"] = t.MeetingURL;
  }
  http::writeJSON(w, 201,
                  bj::object{{"ok", true},
                             {"id", done.ID},
                             {"token", bookingToken(done.ID)},
                             {"ics_url", "/api/v1/public/bookings/" + done.ID +
                                             "/event.ics?k=" + icsKey(submitSecret(), done.ID)},
                             {"mailed", mailed},
                             {"booking", std::move(booked)}});
}

void Server::bookingPage(http::Response& w, http::Request& r) {
  const assets::File* file = cfg.AdminFS ? cfg.AdminFS->findFile("booking.html") : nullptr;
  if (file == nullptr) return http::plainNotFound(w, r);
  std::string body;
  const std::string_view key = r.pathValue("key");
  if (validFormKey(key)) {
    try {
      const store::BookingPage page = Store.GetBookingPageByKey(key);
      body = shareMeta(file->data, page.Name, page.Description);
    } catch (const std::exception& e) {
      // The page as built: its script learns from the page data that the
      // booking page is gone.
      if (!apierr::hasCode(e, "common.notFound")) util::logf("booking page {}: {}", key, e.what());
    }
  }
  if (body.empty()) body = file->data;
  auto& h = w.headers();
  h.set("Cache-Control", "no-store");
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("X-Frame-Options", "SAMEORIGIN");
  w.setStatus(200);
  w.write(body);
}

}  // namespace velmora::server
