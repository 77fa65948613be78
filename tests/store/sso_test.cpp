// Single sign-on's store operations: addresses, the SSO-only switch, linked
// logins, SSO-only accounts and SSO sessions.
#include "store/sso.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "store/errors.hpp"
#include "store/store_testing.hpp"

namespace velmora::store {
namespace {

// The store reads its time through the clock member, so a test moves time forward by changing
// clock and never has to sleep.
class SSOStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base SetUp has to come first, because the next statement already uses store.
    StoreTest::SetUp();
    store->Clock = [this] { return clock; };
  }
  std::chrono::system_clock::time_point clock{std::chrono::seconds(1'800'000'000)};
};

// Runs f and returns the code of the apierr::Error it throws, or "" when it returns normally. An
// exception of another type passes through and fails the calling test, so it cannot be mistaken
// for success.
std::string codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const apierr::Error& e) {
    return e.Code;
  }
  return "";
}

TEST(NormEmail, Table) {
  struct Case {
    std::string in;
    std::string want;  // "!" for refused
  };
  const Case cases[] = {
      {" Alice@Example.COM ", "alice@example.com"},
      {"", ""},
      {"  ", ""},
      {"a@b@c.io", "a@b@c.io"},
      {"a.b@c@io", "!"},
      {"@a.io", "!"},
      {"a@", "!"},
      {"a@b", "!"},
      {"a b@c.io", "!"},
      {"a,b@c.io", "!"},
      {"a;b@c.io", "!"},
      {"<a@c.io>", "!"},
      {"\"a\"@c.io", "!"},
      {std::string(250, 'a') + "@c.io", "!"},
      {std::string(249, 'a') + "@c.io", std::string(249, 'a') + "@c.io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got;
    // The assignment sits inside the lambda, so got stays empty when NormEmail throws. Refused
    // rows therefore compare the code alone.
    const std::string code = codeOf([&] { got = NormEmail(c.in); });
    if (c.want == "!") {
      EXPECT_EQ(code, "user.emailInvalid");
    } else {
      EXPECT_EQ(code, "");
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(SSOStoreTest, EmailsAreUniqueWithoutCase) {
  const auto a = store->CreateUser("a", "password-1");
  const auto b = store->CreateUser("b", "password-1");
  store->SetUserEmail(a.ID, " A@Corp.io ");
  EXPECT_EQ(store->GetUser(a.ID).Email, "a@corp.io");
  EXPECT_EQ(codeOf([&] { store->SetUserEmail(b.ID, "a@CORP.io"); }), "user.emailTaken");
  // Any number of accounts may have no address.
  store->SetUserEmail(a.ID, "");
  store->SetUserEmail(b.ID, "");
  EXPECT_EQ(codeOf([&] { store->UserByEmail("nobody@corp.io"); }), "common.notFound");
}

TEST_F(SSOStoreTest, SSOOnlyNeedsALinkAndAnotherPasswordAccount) {
  const auto a = store->CreateUser("a", "password-1");
  // The last password account without links: the missing link is the reason.
  EXPECT_EQ(codeOf([&] { store->SetSSOOnly(a.ID, true); }), "user.ssoOnlyNoLogin");
  store->LinkIdentity(a.ID, "op", "https://op", "s1", "a@b.io");
  // The link is there now, so the second condition shows: a is still the sole account with a
  // password, and switching it would leave none.
  EXPECT_EQ(codeOf([&] { store->SetSSOOnly(a.ID, true); }), "user.lastPasswordAccount");
  store->CreateUser("b", "password-1");
  store->SetSSOOnly(a.ID, true);
  EXPECT_TRUE(store->GetUser(a.ID).SSOOnly);
  // Setting the switch again on an account that already has it is accepted without an error.
  store->SetSSOOnly(a.ID, true);
  EXPECT_EQ(codeOf([&] { store->SetSSOOnly(999, true); }), "common.notFound");
  store->SetSSOOnly(a.ID, false);
  EXPECT_FALSE(store->GetUser(a.ID).SSOOnly);
}

TEST_F(SSOStoreTest, LinkIdentity) {
  const auto a = store->CreateUser("a", "password-1");
  const auto b = store->CreateUser("b", "password-1");
  const auto first = store->LinkIdentity(a.ID, "op", "https://op", "s1", "A@B.io");
  EXPECT_EQ(first.Email, "a@b.io");
  EXPECT_EQ(codeOf([&] { store->LinkIdentity(b.ID, "op", "https://op", "s1", "x@b.io"); }),
            "sso.identityTaken");
  EXPECT_TRUE(store->GetUser(b.ID).Identities.empty());
  // A second login of the same provider replaces the first.
  store->LinkIdentity(a.ID, "op", "https://op", "s2", "a@b.io");
  auto links = store->GetUser(a.ID).Identities;
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Subject, "s2");
  // The replaced subject s1 must stop finding the account, otherwise the old login would still
  // open it.
  EXPECT_EQ(store->UserByIdentity("op", "https://op", "s2").first.ID, a.ID);
  EXPECT_EQ(codeOf([&] { store->UserByIdentity("op", "https://op", "s1"); }), "common.notFound");
  // A new issuer of the provider drops the links made under the old one.
  store->LinkIdentity(b.ID, "op", "https://new-op", "s9", "b@b.io");
  EXPECT_TRUE(store->GetUser(a.ID).Identities.empty());
  EXPECT_THROW(store->LinkIdentity(a.ID, "op", "", "s1", ""), std::runtime_error);
}

TEST_F(SSOStoreTest, ParallelLinksOfOneLoginLeaveOneWinner) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(store->CreateUser("u" + std::to_string(i), "password-1").ID);
  std::atomic<int> won{0}, taken{0};
  std::vector<std::thread> threads;
  for (const std::int64_t id : ids) {
    // The id is captured by value since the loop variable ends with its iteration. The counters
    // can be captured by reference because the threads are joined before the function returns.
    threads.emplace_back([&, id] {
      try {
        store->LinkIdentity(id, "op", "https://op", "same", "x@b.io");
        ++won;
      } catch (const apierr::Error& e) {
        // Losers are counted by their exact code, so a thread that failed for some other reason
        // would leave taken below 7.
        if (e.Code == "sso.identityTaken") ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(taken.load(), 7);
  // Which account wins is left open, so the check passes 0 instead of an account id and expects a
  // single link.
  EXPECT_EQ(store->listIdentities(0).size(), 1u);
}

TEST_F(SSOStoreTest, CreateSSOUser) {
  // 62 letters plus 5 bytes make 67, past the 60 that a username keeps. The email below is stored
  // in full.
  const std::string address = std::string(62, 'a') + "@b.io";  // 67 bytes
  const auto u = store->CreateSSOUser(" " + address + " ");
  EXPECT_EQ(u.Username, std::string(60, 'a'));
  EXPECT_EQ(u.Email, address);
  EXPECT_TRUE(u.SSOOnly);
  // With no password to compare, the account answers a password login with common.notFound.
  EXPECT_EQ(codeOf([&] { store->CheckPassword(u.Username, ""); }), "common.notFound");

  store->CreateUser("c@d.io", "password-1");
  EXPECT_EQ(store->CreateSSOUser("C@d.io").Username, "c@d.io-2");
  EXPECT_EQ(codeOf([&] { store->CreateSSOUser(address); }), "user.emailTaken");
  // SetUserEmail accepts an empty address, but an SSO account cannot be created without one.
  EXPECT_EQ(codeOf([&] { store->CreateSSOUser(""); }), "user.emailInvalid");
}

TEST_F(SSOStoreTest, SSOSessions) {
  const auto a = store->CreateUser("a", "password-1");
  const auto b = store->CreateUser("b", "password-1");
  // One struct serves as the template for the sessions below. Fields not reassigned carry over, so
  // the later ones share provider "op" and subject "s1".
  SSOSession s;
  s.Provider = "op";
  s.Subject = "s1";
  s.SID = "sid1";
  s.Refresh = "sealed";
  s.IDToken = "id";
  const std::string t1 = store->CreateSSOSession(a.ID, s, 1209600);
  const SSOSession read = store->SessionSSO(t1);
  EXPECT_EQ(read.Provider, "op");
  EXPECT_EQ(read.SID, "sid1");
  // Creation counts as the first check. The times are equal because the clock stands still between
  // the calls.
  EXPECT_EQ(read.CheckedAt, store->now());
  s.SID = "sid2";
  store->CreateSSOSession(a.ID, s, 1209600);
  s.Refresh = "";
  store->CreateSSOSession(b.ID, s, 43200);  // no refresh token: never due
  store->CreateSession(b.ID);               // a password session: never due
  s.Refresh = "sealed";
  store->CreateSSOSession(b.ID, s, 10);  // expires before the check

  clock += std::chrono::hours(1);
  // Five sessions exist besides the password one's rules: a's two, sid1 and sid2, are the due
  // ones.
  const auto due = store->DueSSOSessions(store->now(), 10);
  EXPECT_EQ(due.size(), 2u);
  for (const auto& d : due) EXPECT_EQ(d.UserID, a.ID);
  // Storing a new refresh value with the current time takes that session off the due list, which
  // leaves one of the two.
  store->MarkSSOChecked({{due[0].TokenHash, "resealed"}}, store->now());
  EXPECT_EQ(store->DueSSOSessions(store->now(), 10).size(), 1u);

  EXPECT_EQ(store->EndSSOSessions("op", "", "sid1"), std::vector<std::int64_t>{a.ID});
  EXPECT_EQ(codeOf([&] { store->SessionSSO(t1); }), "common.notFound");
  // Ending by subject reaches sessions that were never due, such as b's without a refresh token.
  // The result holds account ids, with b listed once although two of its sessions had this
  // subject. It is sorted because the test relies on no order.
  auto ended = store->EndSSOSessions("op", "s1", "");
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::int64_t>{a.ID, b.ID}));
  // The password session is still there.
  EXPECT_EQ(store->EndSSOSessions("op", "", "").size(), 0u);
}

}  // namespace
}  // namespace velmora::store
