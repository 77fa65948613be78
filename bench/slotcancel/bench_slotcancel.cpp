// Cancelling a fixed date that holds BOOKINGS bookings (POST …/slots/cancel
// through the server's front), measured as a booking beside it sees it: a
// second thread takes and releases the booking lock over and over, and its
// longest wait is the pause the cancellation imposes. Next to it, in the
// same run and on the same disk, BOOKINGS single-row transactions of SQLite.
// Each round reopens the date and books its bookings again first. Prints the
// median of each and the ratio.
// Usage: bench_slotcancel DATA_DIR BOOKINGS ROUNDS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/inprocess.hpp"
#include "server/booking/booking.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  util::tuneAllocator();  // as the server does
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_slotcancel DATA_DIR BOOKINGS ROUNDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::max(1, std::atoi(argv[2]));
  const int rounds = std::max(1, std::atoi(argv[3]));
  auto st = store::Store::Open(dir + "/velmora.db");
  server::Config cfg;
  cfg.DataDir = dir;
  auto srv = server::New(*st, cfg);

  store::BookingPage page;
  page.Key = "bench";
  page.Name = "Bench";
  page.TimeZone = "Europe/Berlin";
  page.Lang = "en";
  page.Types.text = R"([{"id":"a_course","name":"Course","capacity":1000,"slots":[)"
                    R"({"id":"t_day","date":"2030-03-04","start":"18:00","end":"19:00"},)"
                    R"({"id":"t_other","date":"2030-03-05","start":"18:00","end":"19:00"}]}])";
  page.Settings.text = "{}";
  st->CreateBookingPage(page);
  const std::int64_t start = 1'898'953'200;  // 2030-03-04 18:00 in Berlin
  {
    store::Tx tx(*st);
    for (int i = 0; i < count; ++i) {
      tx.exec(
          "INSERT INTO bookings (id, page_id, type_id, slot_id, date, start_time, end_time, "
          "starts_at, ends_at, name, email, created_at, updated_at) VALUES (?, ?, 'a_course', "
          "'t_day', '2030-03-04', '18:00', '19:00', ?, ?, 'N', ?, 0, 0)",
          fmt::format("b_{:016}", i), page.ID, start, start + 3600,
          fmt::format("p{}@example.com", i));
    }
    tx.commit();
  }
  const std::string cookie =
      "vl_session=" + st->CreateSession(st->CreateUser("bench", "password-1").ID);
  const auto post = [&](const std::string& path, const std::string& body) {
    http::Call c;
    c.method = "POST";
    c.target = fmt::format("/api/v1/booking-pages/{}/slots/{}", page.ID, path);
    c.headers = {{"Cookie", cookie}, {"X-VL-CSRF", "1"}, {"Content-Type", "application/json"}};
    c.body = body;
    const auto got = http::dispatchInProcess(
        [&](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); }, std::move(c));
    if (got.status != 200) {
      std::fprintf(stderr, "POST %s answered %d: %s\n", path.c_str(), got.status, got.body.c_str());
      std::exit(1);
    }
    return got.body;
  };
  const std::string cancelBody = R"({"type":"a_course","slot":"t_day","notify":false})";

  std::vector<double> pauses, totals, raws;
  for (int round = 0; round <= rounds; ++round) {
    post("reopen", R"({"type":"a_course","slot":"t_day"})");
    st->exec(
        "UPDATE bookings SET status = 'booked', cancelled_at = 0, cancel_reason = '', "
        "cancelled_by = '' WHERE page_id = ?",
        page.ID);
    st->exec("PRAGMA wal_checkpoint(TRUNCATE)");

    // A booking beside the cancellation: lock, unlock, again, noting the
    // longest wait.
    std::atomic<bool> done{false};
    Clock::duration longest{};
    std::thread beside([&] {
      while (!done.load()) {
        const auto t0 = Clock::now();
        { const std::lock_guard lock(srv->booking.pageLock(page.ID)); }
        longest = std::max(longest, Clock::now() - t0);
        std::this_thread::yield();
      }
    });
    const auto t0 = Clock::now();
    const std::string answer = post("cancel", cancelBody);
    const auto total = Clock::now() - t0;
    done = true;
    beside.join();
    if (answer.find(fmt::format(R"("bookings":{})", count)) == std::string::npos) {
      std::fprintf(stderr, "the cancellation did not cancel all bookings: %.200s\n",
                   answer.c_str());
      return 1;
    }

    st->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto r0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      store::Tx tx(*st);
      tx.exec("UPDATE bookings SET updated_at = ? WHERE id = ?", round + 1,
              fmt::format("b_{:016}", i));
      tx.commit();
    }
    const auto raw = Clock::now() - r0;
    if (round == 0) continue;  // warms the caches
    pauses.push_back(ms(longest));
    totals.push_back(ms(total));
    raws.push_back(ms(raw));
  }
  const double pause = median(pauses);
  const double raw = median(raws);
  std::printf("cancelling a date with %d bookings: %.1f ms in all\n", count, median(totals));
  std::printf("longest wait of a booking beside it (the lock held): %.1f ms\n", pause);
  std::printf("%d single-row SQLite transactions: %.1f ms\n", count, raw);
  std::printf("lock held: %.2f times the transactions (goal at most 1.5)\n", pause / raw);
  srv.reset();
  st->Close();
  return 0;
}
