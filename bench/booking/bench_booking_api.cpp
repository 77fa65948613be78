// The administration's two reads of bookings through the server's front,
// each against its plain SELECT in the same run: the list of booking pages
// (GET /api/v1/booking-pages, which counts each page's upcoming bookings)
// over 1,000 pages and 200,000 bookings, and the upcoming bookings of one
// page with 5,000 (GET …/bookings?upcoming=1, which reads all of them and
// filters). Prints the median time of each and the ratios.
// Usage: bench_booking_api DATA_DIR ROUNDS
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "http/inprocess.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "timing.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using bench::medianMS;

// Pages are numbered 1 to 1,000 in the fill below, and the plain SELECT of the page list is
// checked against this count.
constexpr int kPages = 1000;
constexpr int kBookings = 200000;
// Page 1 gets the first 5,000 bookings. The other 195,000 go to the remaining 999 pages, about 195
// on each.
constexpr int kOnFirstPage = 5000;

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_booking_api DATA_DIR ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Text that is no number reads as 0 and is raised to 1, so the medians have at least one round.
  const int rounds = std::max(1, std::atoi(argv[2]));
  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  // Taken once, so that the fill and both plain SELECTs divide ended from upcoming bookings at the
  // same moment.
  const std::int64_t now = st->now();
  const std::string types =
      R"([{"id":"a_talk","name":"Talk","source":"fixed","capacity":4,"slots":[)"
      R"({"id":"t_aaaaaaaaaa","date":"2030-01-10","start":"09:00","end":"10:00"},)"
      R"({"id":"t_bbbbbbbbbb","date":"2030-01-11"}]}])";
  {
    // One transaction for all 201,000 rows, as a commit per row would make the fill far slower.
    // The block ends it before the store is used again.
    store::Tx tx(*st);
    for (int p = 0; p < kPages; ++p) {
      // A fresh database numbers the pages from 1.
      tx.exec(
          "INSERT INTO booking_pages (key, name, timezone, lang, types, settings, created_at, "
          "updated_at) VALUES (?, ?, 'Europe/Berlin', 'en', ?, '{}', ?, ?)",
          fmt::format("page-{}", p), fmt::format("Page {}", p), types, 1000 + p, (1000 + p) * 1000);
    }
    for (int i = 0; i < kBookings; ++i) {
      // The first page is filled by the first branch alone, since the second starts at 2: i =
      // 5,000 gives 2 + 5,000 % 999 = 7, and the highest result is 1,000.
      const int page = i < kOnFirstPage ? 1 : 2 + i % (kPages - 1);
      // One in five has ended; the others lie ahead, a few on each day.
      const std::int64_t start =
          i % 5 == 0 ? now - 86400 * (1 + i % 300) : now + 3600 * (1 + i % 4000);
      // Written directly, so the capacity of 4 does not stop thousands of bookings from sharing
      // two dates. Every row has the same date and clock times; the SELECTs below go by starts_at
      // and ends_at, which do vary.
      tx.exec(
          "INSERT INTO bookings (id, page_id, type_id, slot_id, date, start_time, end_time, "
          "starts_at, ends_at, name, email, created_at, updated_at) "
          "VALUES (?, ?, 'a_talk', ?, '2030-01-10', '09:00', '10:00', ?, ?, 'N', ?, 0, 0)",
          fmt::format("b_{:016}", i), page, i % 2 ? "t_aaaaaaaaaa" : "t_bbbbbbbbbb", start,
          start + 3600, fmt::format("p{}@example.com", i));
    }
    tx.commit();
  }
  // Moves the fill from the write-ahead log into the database file and empties the log, so that
  // the timed reads do not have to search it.
  st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);
  // Returns the size of the answer's body. Any status but 200 ends the run, so a refused request
  // is never timed as if it were a list.
  const auto get = [&](const std::string& target) {
    http::Call c;
    c.target = target;
    c.headers = {{"Cookie", cookie}};
    const auto got = http::dispatchInProcess(
        [&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
    if (got.status != 200) {
      std::fprintf(stderr, "GET %s answered %d\n", target.c_str(), got.status);
      std::exit(1);
    }
    return got.body.size();
  };

  std::size_t bytes = 0;
  const double list = medianMS(rounds, [&] { bytes = get("/api/v1/booking-pages"); });
  std::size_t rows = 0;
  // The subquery counts once per page, so this baseline includes 1,000 counts and not just the
  // reading of the page rows.
  const double listSelect = medianMS(rounds, [&] {
    rows = st->query(
                 "SELECT p.id, p.key, p.name, p.description, p.location, p.timezone, p.lang, "
                 "p.types, p.settings, p.created_at, p.updated_at, p.updated_by, p.feed_token, "
                 "(SELECT COUNT(*) FROM bookings b WHERE b.page_id = p.id AND b.status = "
                 "'booked' AND b.ends_at > ?) FROM booking_pages p "
                 "ORDER BY p.created_at DESC, p.id DESC",
                 now)
               .size();
  });
  // Pages left from an earlier run would show up here as a higher count; the comparison would then
  // no longer be about 1,000 pages.
  if (rows != kPages) {
    std::fprintf(stderr, "bench_booking_api: the select read %zu pages\n", rows);
    return 1;
  }
  std::printf("GET /api/v1/booking-pages, %d pages, %d bookings (%zu KB): %.1f ms\n", kPages,
              kBookings, bytes / 1024, list);
  std::printf("plain SELECT of the pages with their upcoming counts: %.1f ms\n", listSelect);
  std::printf("page list: %.2f times the SELECT (goal at most 2)\n", list / listSelect);

  // Overwrites the size kept from the page list, which is why that one is printed first.
  const double upcoming =
      medianMS(rounds, [&] { bytes = get("/api/v1/booking-pages/1/bookings?upcoming=1"); });
  // Of the page's 5,000 bookings every fifth has ended, so 4,000 rows are expected here.
  const double upcomingSelect = medianMS(rounds, [&] {
    rows = st->query(
                 "SELECT id, page_id, type_id, slot_id, date, start_time, end_time, end_date, "
                 "starts_at, ends_at, status, name, email, lang, submission_id, seats, "
                 "created_at, updated_at, created_by, sequence, cancelled_at, cancel_reason, "
                 "cancelled_by FROM bookings WHERE page_id = ? AND ends_at > ? "
                 "ORDER BY starts_at, created_at, id",
                 1, now)
               .size();
  });
  std::printf("GET …/bookings?upcoming=1 of a page with %d bookings (%zu KB): %.1f ms\n",
              kOnFirstPage, bytes / 1024, upcoming);
  std::printf("plain SELECT of its %zu upcoming bookings: %.1f ms\n", rows, upcomingSelect);
  std::printf("upcoming bookings: %.2f times the SELECT (goal at most 3)\n",
              upcoming / upcomingSelect);
  // The server was built on this store, so it goes before the store is closed.
  srv.reset();
  st->Close();
  return 0;
}
