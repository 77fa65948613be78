// Protection of the public endpoints: start tokens against a fake clock, the
// submit secret across restarts and racing first uses, continue tokens, the
// sliding window of the limiter with its sweep and its hard cap, and the
// cross-origin headers of the public routes.
#include "server/submissions/protect.hpp"
#include "server/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "http/inprocess.hpp"
#include "http/respond.hpp"
#include "server/server.hpp"
#include "server_testing.hpp"
#include "store/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

using testing::ManualClock;

// A server over its own store, with the fake clock.
struct Served {
  explicit Served(ManualClock& clock, std::chrono::nanoseconds minDelay = {})
      : ts(clock, [&] {
          Config cfg;
          cfg.SubmitMinDelay = minDelay;
          return cfg;
        }()) {}
  Server& srv() { return ts.server(); }
  testing::TestServer ts;
};

std::string name(const StartError* e) {
  if (e == nullptr) return "ok";
  return std::string(e->message);
}

TEST(StartToken, AgeAndSignature) {
  ManualClock clock;
  Served a(clock);
  Served other(clock);  // another instance, with a secret of its own
  const TimePoint issued = clock.now();
  const std::string token = a.srv().startToken("contact", issued);
  ASSERT_EQ(token.size(), std::to_string(clock.ms.load()).size() + 1 + 24);
  EXPECT_EQ(token.substr(0, token.find('.')), std::to_string(clock.ms.load()));

  const std::string stamp = token.substr(0, token.find('.'));
  const std::string mac = token.substr(token.find('.') + 1);
  struct Case {
    const char* name;
    std::string subject;
    std::string token;
    std::chrono::milliseconds after;
    const StartError* want;
  };
  const Case cases[] = {
      {"2.999 s is too fast", "contact", token, 2999ms, &errTooFast},
      {"3.000 s passes", "contact", token, 3000ms, nullptr},
      {"exactly 24 h passes", "contact", token, 24h, nullptr},
      {"24 h and 1 ms is expired", "contact", token, 24h + 1ms, &errStartExpired},
      {"from the future is too fast", "contact", token, -1ms, &errTooFast},
      {"another subject", "contact-2", token, 5s, &errStartInvalid},
      {"signed by another instance", "contact", other.srv().startToken("contact", issued), 5s,
       &errStartInvalid},
      {"time moved, signature kept", "contact", std::to_string(clock.ms.load() - 10000) + "." + mac,
       5s, &errStartInvalid},
      {"plus sign", "contact", "+" + token, 5s, &errStartInvalid},
      {"leading zero", "contact", "0" + token, 5s, &errStartInvalid},
      {"cut", "contact", token.substr(0, token.size() - 1), 5s, &errStartInvalid},
      {"longer", "contact", token + "A", 5s, &errStartInvalid},
      {"no dot", "contact", stamp + mac, 5s, &errStartInvalid},
      {"no time", "contact", "." + mac, 5s, &errStartInvalid},
      {"empty", "contact", "", 5s, &errStartInvalid},
      {"time beyond 64 bits", "contact", "99999999999999999999." + mac, 5s, &errStartInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.ms = issued.time_since_epoch() / 1ms + c.after.count();
    EXPECT_EQ(name(a.srv().checkStart(c.subject, c.token)), name(c.want));
  }
}

// Tokens signed with the instance's own secret for times far outside the
// clock's range, and hostile texts: each gets one of the three answers, and
// no arithmetic on the time overflows on the way.
TEST(StartToken, FuzzTable) {
  ManualClock clock;
  Served s(clock);
  const auto sign = [&](std::string_view stamp) {
    const std::string mac = util::hmacSHA256(s.srv().submitSecret(), "k|" + std::string(stamp));
    return std::string(stamp) + "." + util::base64URL(std::string_view(mac).substr(0, 18));
  };
  struct Case {
    std::string token;
    const StartError* want;
  };
  const Case cases[] = {
      {sign("9223372036854775807"), &errTooFast},
      {sign("-9223372036854775808"), &errStartExpired},
      {sign("9000000000001"), &errTooFast},
      {sign("-9000000000001"), &errStartExpired},
      {sign("9000000000000"), &errTooFast},
      {sign("-9000000000000"), &errStartExpired},
      {sign("0"), &errStartExpired},
      {sign("-1"), &errStartExpired},
      {sign("-0"), &errStartInvalid},
      {sign("9223372036854775808"), &errStartInvalid},
      {sign(" 1"), &errStartInvalid},
      {sign("1e3"), &errStartInvalid},
      {sign(""), &errStartInvalid},
      {sign(std::string(5000, '9')), &errStartInvalid},
      {std::string(1, '\0') + ".x", &errStartInvalid},
      {"..", &errStartInvalid},
      {"\xff\xfe.\x80", &errStartInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 40));
    EXPECT_EQ(name(s.srv().checkStart("k", c.token)), name(c.want));
  }
}

TEST(StartToken, MinimumDelayFromConfig) {
  ManualClock clock;
  struct Case {
    std::chrono::nanoseconds configured;
    std::chrono::milliseconds after;
    const StartError* want;
  };
  const Case cases[] = {
      {0s, 2999ms, &errTooFast},                                             // 0 becomes 3 s
      {10s, 9999ms, &errTooFast}, {10s, 10s, nullptr}, {-1s, 0ms, nullptr},  // negative: no minimum
      {-1s, -1ms, &errTooFast},  // the future stays too young
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.count());
    Served s(clock, c.configured);
    const TimePoint issued = clock.now();
    const std::string token = s.srv().startToken("k", issued);
    clock.advance(c.after);
    EXPECT_EQ(name(s.srv().checkStart("k", token)), name(c.want));
    clock.advance(-c.after);
  }
}

TEST(SubmitSecret, SurvivesRestartAndGoesWithTheSetting) {
  ManualClock clock;
  store::testing::TempDir dir;
  auto st = store::Store::Open(dir.file("velmora.db"));
  Config cfg = testing::clockedBy(clock);
  cfg.DataDir = dir.path().string();

  auto first = New(*st, cfg);
  const std::string secret = first->submitSecret();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(st->Setting("submit_secret"), util::hexLower(secret));
  const std::string token = first->startToken("k", clock.now());
  const std::string cont = first->subToken("s_abcdefghijklmnop");
  EXPECT_EQ(cont.size(), 24u);
  first.reset();

  clock.advance(1h);
  auto second = New(*st, cfg);
  EXPECT_EQ(second->submitSecret(), secret);
  EXPECT_EQ(second->checkStart("k", token), nullptr);
  EXPECT_EQ(second->subToken("s_abcdefghijklmnop"), cont);
  EXPECT_NE(second->subToken("s_abcdefghijklmnoq"), cont);
  second.reset();

  // Without the setting the next start makes a new secret, and every token
  // issued before stops passing.
  st->SetSetting("submit_secret", "");
  auto third = New(*st, cfg);
  EXPECT_NE(third->submitSecret(), secret);
  EXPECT_EQ(third->checkStart("k", token), &errStartInvalid);
  EXPECT_NE(third->subToken("s_abcdefghijklmnop"), cont);
  EXPECT_EQ(st->Setting("submit_secret"), util::hexLower(third->submitSecret()));
  third.reset();

  // A stored value that is not hexadecimal never becomes an empty key.
  st->SetSetting("submit_secret", "not hex");
  auto fourth = New(*st, cfg);
  EXPECT_EQ(fourth->submitSecret().size(), 32u);
  EXPECT_EQ(st->Setting("submit_secret"), util::hexLower(fourth->submitSecret()));
  fourth.reset();
  st->Close();
}

TEST(SubmitSecret, RacingFirstUsesMakeOneSecret) {
  ManualClock clock;
  Served s(clock);
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      seen[i] = s.srv().submitSecret();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(s.ts.store().Setting("submit_secret"), util::hexLower(seen[0]));
}

// ---- Limiter ----

class SubmitLimiterTest : public ::testing::Test {
 protected:
  submitLimiter limiter;
  TimePoint t0 = TimePoint(1'800'000'000s);
};

TEST_F(SubmitLimiterTest, TwentiethAdmittedTwentyFirstRefusedAndNotRecorded) {
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(limiter.allow("1.2.3.4|form", t0 + i * 1s, 20));
  }
  // Refusals, again and again, record nothing...
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.allow("1.2.3.4|form", t0 + 30s, 20));
  EXPECT_TRUE(limiter.allow("1.2.3.4|other", t0 + 30s, 20));
  // ...so the client is admitted again once its oldest hit is more than 10
  // minutes old; a hit exactly at the cutoff still counts.
  EXPECT_FALSE(limiter.allow("1.2.3.4|form", t0 + 1s + 10min, 20));
  EXPECT_TRUE(limiter.allow("1.2.3.4|form", t0 + 1s + 10min + 1ns, 20));
  EXPECT_FALSE(limiter.allow("1.2.3.4|form", t0 + 1s + 10min + 1ns, 20));
}

TEST_F(SubmitLimiterTest, FullRecordsNothing) {
  struct Case {
    int hits;
    bool wantFull;
  };
  const Case cases[] = {{9, false}, {10, true}, {11, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hits);
    submitLimiter l;
    for (int i = 0; i < c.hits; ++i) ASSERT_TRUE(l.allow("k", t0, 20));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l.full("k", t0, 10), c.wantFull);
    // Asking did not move the count a later hit meets.
    EXPECT_EQ(l.allow("k", t0, c.hits + 1), true);
    EXPECT_EQ(l.allow("k", t0, c.hits + 1), false);
  }
  EXPECT_FALSE(limiter.full("k", t0, 10));
  EXPECT_EQ(limiter.size(), 0u);
}

TEST_F(SubmitLimiterTest, SweepDropsKeysWithoutHitsInTheWindow) {
  for (int i = 0; i < 5; ++i) limiter.allow("stale" + std::to_string(i), t0, 20);
  const TimePoint t1 = t0 + 5min;
  for (std::size_t i = 0; i < submitLimiter::kSweepAbove - 5; ++i) {
    limiter.allow("recent" + std::to_string(i), t1, 20);
  }
  EXPECT_EQ(limiter.size(), submitLimiter::kSweepAbove);
  // 10 minutes and a moment after the stale keys' hits: the next admitted
  // hit takes the map over the threshold and sweeps them out.
  limiter.allow("new", t0 + 10min + 1ns, 20);
  EXPECT_EQ(limiter.size(), submitLimiter::kSweepAbove - 4);
  EXPECT_TRUE(limiter.full("recent0", t1, 1));
  EXPECT_FALSE(limiter.full("stale0", t0, 1));
}

TEST_F(SubmitLimiterTest, HardCapShedsTheKeysQuietTheLongest) {
  // Every key busy within the window: the sweep finds nothing to drop, and
  // the cap sheds the keys whose newest hit is oldest.
  ASSERT_TRUE(limiter.allow("first", t0, 2));
  ASSERT_TRUE(limiter.allow("second", t0 + 1ms, 2));
  ASSERT_TRUE(limiter.allow("first", t0 + 2ms, 2));  // "first" is now the newer
  for (std::size_t i = 0; i < submitLimiter::kMaxKeys - 2; ++i) {
    limiter.allow("filler" + std::to_string(i), t0 + 3ms, 2);
  }
  EXPECT_EQ(limiter.size(), submitLimiter::kMaxKeys);
  limiter.allow("one more", t0 + 4ms, 2);
  EXPECT_EQ(limiter.size(), submitLimiter::kMaxKeys);
  EXPECT_FALSE(limiter.full("second", t0 + 4ms, 1));  // shed
  EXPECT_TRUE(limiter.full("first", t0 + 4ms, 2));    // kept with both hits
  EXPECT_FALSE(limiter.allow("first", t0 + 4ms, 2));
}

TEST_F(SubmitLimiterTest, AFloodOfNewKeysNeverFreesALimitedClient) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(limiter.allow("1.2.3.4|form", t0, 20));
  // More new keys than the map holds, all after the client's hits.
  for (std::size_t i = 0; i < submitLimiter::kMaxKeys + 10; ++i) {
    limiter.allow("resume|" + std::to_string(i), t0 + 1s, 20);
  }
  EXPECT_EQ(limiter.size(), submitLimiter::kMaxKeys);
  EXPECT_FALSE(limiter.allow("1.2.3.4|form", t0 + 2s, 20));
  EXPECT_TRUE(limiter.full("1.2.3.4|form", t0 + 2s, 20));
}

TEST_F(SubmitLimiterTest, KeysAreHashed) {
  const std::string k = limiterKey("view|2001:db8::/64|contact");
  EXPECT_EQ(k.size(), 24u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first 12 bytes of SHA-256("abc").
  EXPECT_EQ(limiterKey("abc"), "ba7816bf8f01cfea414140de");
}

// ---- Cross-origin headers ----

TEST(PublicHeaders, PreflightOfEveryPublicRoute) {
  testing::TestServer ts;
  const char* paths[] = {
      "/api/v1/public/forms/contact",
      "/api/v1/public/forms/contact/submissions",
      "/api/v1/public/forms/contact/start",
      "/api/v1/public/forms/contact/event",
      "/api/v1/public/forms/contact/live",
      "/api/v1/public/forms/contact/resume",
      "/api/v1/public/booking-pages/visit",
      "/api/v1/public/booking-pages/visit/bookings",
      "/api/v1/public/bookings/b_abcdefghijklmnop",
      "/api/v1/public/bookings/b_abcdefghijklmnop/reschedule",
      "/api/v1/public/bookings/b_abcdefghijklmnop/cancel",
      "/api/v1/public/bookings/b_abcdefghijklmnop/form",
  };
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    http::Call c;
    c.method = "OPTIONS";
    c.target = p;
    c.headers = {{"Origin", "https://example.org"}, {"Access-Control-Request-Method", "POST"}};
    const auto a = ts.call(c);
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(a.headers.get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  }
}

TEST(PublicHeaders, ErrorAnswersKeepThem) {
  const http::Handler failing = [](http::Response& w, http::Request&) {
    publicHeaders(w);
    w.headers().set("X-Half-Done", "1");
    throw http::HttpError(429, "submission.tooMany", "too many requests – try again later");
  };
  const auto a = http::dispatchInProcess(
      withPublicHeaders("POST /api/v1/public/forms/{key}/submissions", failing), http::Call{});
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(testing::codeOf(a), "submission.tooMany");
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.headers.get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // What the failed handler set besides is undone, as at every boundary.
  EXPECT_FALSE(a.headers.has("X-Half-Done"));
}

}  // namespace
}  // namespace velmora::server
