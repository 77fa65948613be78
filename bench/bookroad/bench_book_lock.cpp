// How long one booking takes: `reserve` called one after the other on a page
// that already has `BOOKINGS` upcoming bookings, each taking a place of its
// date (the offer computed afresh under the booking lock, one insert with one
// start job of a matching workflow, then the wait for the disk). Prints the
// median and the 99th percentile in microseconds.
// Usage: bench_book_lock DATA_DIR BOOKINGS CALLS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/booking/booking.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_book_lock DATA_DIR BOOKINGS CALLS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int existing = std::max(0, std::atoi(argv[2]));
  const int calls = std::max(1, std::atoi(argv[3]));
  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  // Three options of 40 dates each, from next week on, without notice.
  std::string types = "[";
  for (int o = 0; o < 3; ++o) {
    types += fmt::format(
        R"({}{{"id":"a_o{}","name":"Option {}","source":"fixed","capacity":10000,"slots":[)",
        o ? "," : "", o, o);
    for (int d = 0; d < 40; ++d) {
      const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                       std::chrono::days{7 + d};
      const std::chrono::year_month_day ymd{day};
      types += fmt::format(
          R"({}{{"id":"t_{}_{}","date":"{:04}-{:02}-{:02}","start":"{:02}:00","end":"{:02}:30"}})",
          d ? "," : "", o, d, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), 9 + 2 * o, 9 + 2 * o);
    }
    types += "]}";
  }
  types += "]";
  store::BookingPage page;
  page.Key = "bench";
  page.Name = "Bench";
  page.TimeZone = "Europe/Berlin";
  page.Lang = "en";
  page.Types.text = types;
  page.Settings.text = R"({"min_notice_hours":0,"horizon_days":0})";
  st->CreateBookingPage(page);
  store::Flow flow;
  flow.Name = "on booking";
  flow.Enabled = true;
  flow.Graph.text =
      R"({"nodes":[{"id":"s","type":"booking-created","config":{"page":""}},)"
      R"({"id":"d","type":"debug","config":{}}],"wires":[{"from":"s","out":0,"to":"d"}]})";
  st->CreateFlow(flow);

  int n = 0;
  auto one = [&] {
    store::Booking b;
    b.ID = store::NewID("b_");
    b.Name = "Guest";
    b.Email = fmt::format("guest{}@example.org", n);
    b.Lang = "en";
    b.Seats = 1;
    const std::string type = fmt::format("a_o{}", n % 3);
    const std::string slot = fmt::format("t_{}_{}", n % 3, (n / 3) % 40);
    ++n;
    const server::bookingJobs jobs = srv->bookingJobsFor("booking-created", page.ID, "visitor");
    const auto start = std::chrono::steady_clock::now();
    const server::reservation r = srv->reserve(page, type, slot, std::move(b), "", false, &jobs);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!r.code.empty()) {
      std::fprintf(stderr, "bench_book_lock: %s\n", r.code.c_str());
      std::exit(1);
    }
    return us;
  };
  // The bookings already on the page are written in one transaction, spread
  // over its dates like the measured ones. The page is read before: while a
  // thread holds a transaction the store takes no statement beside it.
  {
    const store::BookingPage fresh = st->GetBookingPage(page.ID);
    store::Tx tx = st->begin();
    for (int i = 0; i < existing; ++i) {
      store::Booking b;
      b.PageID = page.ID;
      b.Name = "Guest";
      b.Email = fmt::format("earlier{}@example.org", i);
      b.Lang = "en";
      b.TypeID = fmt::format("a_o{}", i % 3);
      b.SlotID = fmt::format("t_{}_{}", i % 3, (i / 3) % 40);
      const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                       std::chrono::days{7 + (i / 3) % 40};
      const std::chrono::year_month_day ymd{day};
      b.Date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
      b.Start = fmt::format("{:02}:00", 9 + 2 * (i % 3));
      b.End = fmt::format("{:02}:30", 9 + 2 * (i % 3));
      server::pollSlot slot;
      slot.ID = b.SlotID;
      slot.Date = b.Date;
      slot.Start = b.Start;
      slot.End = b.End;
      b.StartsAt = server::slotSpan(fresh.TimeZone, slot).first;
      b.EndsAt = b.StartsAt + 1800;
      store::createBooking(tx, b, st->now());
    }
    tx.commit();
  }
  n = existing;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) times.push_back(one());
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  std::printf(
      "booking lock held per booking (%d bookings on the page): median %.0f us, p99 %.0f us\n",
      existing, median, p99);
  return 0;
}
