// The offer of one booking page (`bookingOfferWith`) against a plain SELECT
// of the page's upcoming bookings, in the same run. The page has 20 fixed
// options of 200 dates each in Europe/Berlin; the bookings lie on random
// dates of them, so most dates are either shared or blocked. Prints the
// median time of each and the ratio.
// Usage: bench_booking DATA_DIR BOOKINGS ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/booking/booking.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "timing.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using bench::medianMS;

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_booking DATA_DIR BOOKINGS ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::max(1, std::atoi(argv[2]));
  const int rounds = std::max(1, std::atoi(argv[3]));
  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  // 200 dates of one hour per option, on 50 days from 2030 on, four a day;
  // every option has the same times, so bookings of one block the others.
  std::string types = "[";
  for (int t = 0; t < 20; ++t) {
    types += fmt::format(R"({}{{"id":"a_{}","name":"Option {}","capacity":4,"slots":[)",
                         t ? "," : "", t, t);
    for (int d = 0; d < 200; ++d) {
      types += fmt::format(R"({}{{"id":"t_{}x{}","date":"2030-{:02}-{:02}","start":"{:02}:00",)"
                           R"("end":"{:02}:00"}})",
                           d ? "," : "", t, d, 1 + d / 4 / 28, 1 + d / 4 % 28, 8 + d % 4 * 2,
                           9 + d % 4 * 2);
    }
    types += "]}";
  }
  types += "]";
  store::BookingPage page;
  page.Key = "bench";
  page.Name = "Bench";
  page.TimeZone = "Europe/Berlin";
  page.Lang = "en";
  page.Types.text = server::cleanBookingTypes(types);
  page.Settings.text = R"({"horizon_days":0})";
  st->CreateBookingPage(page);

  std::mt19937 rng(42);
  {
    store::Tx tx(*st);
    const std::vector<server::bookingType> list = server::bookingTypesOf(page);
    for (int i = 0; i < count; ++i) {
      const auto& t = list[rng() % list.size()];
      const auto& s = t.Slots[rng() % t.Slots.size()];
      const auto [from, to] = server::slotSpan(page.TimeZone, s);
      tx.exec(
          "INSERT INTO bookings (id, page_id, type_id, slot_id, date, start_time, end_time, "
          "starts_at, ends_at, name, email, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'N', ?, 0, 0)",
          store::NewID("b_"), page.ID, t.ID, s.ID, s.Date, s.Start, s.End, from, to,
          fmt::format("p{}@example.com", i));
    }
    tx.commit();
  }
  const std::int64_t now = st->now();

  std::size_t dates = 0;
  const double offer = medianMS(rounds, [&] {
    const auto o = srv->bookingOfferWith(page, "", false);
    dates = 0;
    for (const auto& t : o) dates += t.Slots.size();
  });
  std::size_t rows = 0;
  const double select = medianMS(rounds, [&] { rows = st->ActiveBookings(page.ID, now).size(); });
  std::printf("offer of %zu dates: %.2f ms\n", dates, offer);
  std::printf("SELECT of %zu bookings: %.2f ms\n", rows, select);
  std::printf("ratio: %.2f (goal <= 5)\n", offer / select);
  return 0;
}
