// Token functions, accounts, sessions, API tokens and the records' JSON.
#include "store/auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

// 43 characters is the length of 32 bytes in base64 without padding: 256 bits at 6 bits a
// character make 42.67, rounded up. The two extra characters allowed below are those of the
// URL-safe alphabet.
TEST(Tokens, RandomTokenShape) {
  const auto a = randomToken();
  const auto b = randomToken();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  for (char c : a + b) {
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
}

// Known digests pin the exact form. Sessions and API tokens are stored as this hash, so a change
// of case, encoding or input would leave the rows already stored unmatched.
TEST(Tokens, HashTokenIsLowerHexSHA256OfTheText) {
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Gives each test a database of its own and a clock that stands at 1000 until the test moves it,
// so times can be compared exactly and expiry needs no waiting.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.file("velmora.db"));
    // The store asks this function for the time, so setting the clock member takes effect from the
    // next call on. The lambda holds the fixture's pointer and is valid only as long as the
    // fixture is.
    store->Clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load()));
    };
  }

  // An account written directly, with a placeholder hash, where the password
  // does not matter (saves a bcrypt round).
  std::int64_t addUser(const std::string& name, bool ssoOnly = false) {
    return store
        ->exec(
            "INSERT INTO users (username, password_hash, created_at, sso_only) VALUES (?, 'x', ?, "
            "?)",
            name, clock.load(), ssoOnly)
        .lastInsertId;
  }

  // Runs `f` and returns the code of the coded error it throws ("" when it
  // throws none, "uncoded" for any other exception).
  static std::string codeOf(const std::function<void()>& f) {
    // A coded error is an answer meant for the caller, while "uncoded" stands for a failure such
    // as one from the database. The tests rely on telling the two apart.
    try {
      f();
    } catch (const apierr::Error& e) {
      return e.Code;
    } catch (const std::exception&) {
      return "uncoded";
    }
    return "";
  }

  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, while its directory object still exists.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  // Seconds since the epoch. It is atomic because stores are also used from several threads at
  // once, and each call may read the clock.
  std::atomic<std::int64_t> clock{1000};
};

TEST_F(AuthTest, CreateAPITokenStoresOnlyTheHash) {
  auto [tok, secret] = store->CreateAPIToken("deploy", true, "", 5);

  // 3 characters of "vl_" and the 43 of a random token.
  EXPECT_EQ(secret.size(), 46u);
  EXPECT_TRUE(secret.starts_with("vl_"));
  // The prefix shown to people is "vl_" and the first 7 random characters, enough to recognise a
  // token but not to use it.
  EXPECT_EQ(tok.Prefix, secret.substr(0, 10));
  EXPECT_EQ(tok.Name, "deploy");
  EXPECT_TRUE(tok.CanWrite);
  EXPECT_EQ(tok.CreatedBy, 5);
  EXPECT_EQ(tok.CreatedAt, 1000);
  EXPECT_FALSE(tok.LastUsedAt);

  // Reads the row directly, so the test sees what is on disk and not what the store's own
  // functions make of it.
  auto row = store->getRow(
      "SELECT id, name, token_hash, prefix, can_write, created_at, last_used_at, scope, "
      "created_by FROM api_tokens");
  EXPECT_EQ(row.get<int64_t>(0), tok.ID);
  EXPECT_EQ(row.get<std::string>(2), hashToken(secret));
  EXPECT_EQ(row.get<std::string>(3), tok.Prefix);
  EXPECT_EQ(row.get<int64_t>(4), 1);
  EXPECT_EQ(row.get<int64_t>(5), 1000);
  EXPECT_TRUE(row.isNull(6));
  EXPECT_EQ(row.get<int64_t>(8), 5);
  // Nothing stored reveals more of the secret than its first 10 characters.
  const auto rest = secret.substr(10);
  for (std::size_t i = 0; i < row.size(); ++i) {
    EXPECT_EQ(row.get<std::string>(i).find(rest), std::string::npos) << "column " << i;
  }
}

TEST_F(AuthTest, ScopeDecidesTheWriteFlag) {
  struct Case {
    const char* scope;
    bool asked;
    bool want;
  };
  // A forms token never writes and a remote token always does, whatever was asked for. Only the
  // empty scope follows the flag.
  const Case cases[] = {
      {"forms", true, false}, {"forms", false, false}, {"remote", false, true},
      {"remote", true, true}, {"", true, true},        {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + (c.asked ? " write" : " read"));
    auto created = store->CreateAPIToken("t", c.asked, c.scope, 0);
    EXPECT_EQ(created.token.CanWrite, c.want);
    EXPECT_EQ(created.token.Scope, c.scope);
    // The flag is checked in the returned record and in the row. If only one of them followed the
    // scope, a token would change its rights when it is next read.
    EXPECT_EQ(
        store->queryValue<bool>("SELECT can_write FROM api_tokens WHERE id = ?", created.token.ID),
        c.want);
  }
}

TEST_F(AuthTest, UserCount) {
  EXPECT_EQ(store->UserCount(), 0);
  store->exec(
      "INSERT INTO users (username, password_hash, created_at) VALUES ('a', 'h', 1), "
      "('b', 'h', 1)");
  EXPECT_EQ(store->UserCount(), 2);
}

TEST_F(AuthTest, DeleteUserKeepsTheLastAccountAndTheLastPasswordAccount) {
  struct Case {
    const char* name;
    std::vector<bool> ssoOnly;  // the accounts to make
    int victim;                 // index into them; -1: an id that does not exist
    const char* wantCode;
  };
  // The limits apply only to accounts that exist: an unknown id is reported as not found even when
  // a single account is left. An sso-only account does not count as a password account, so it
  // cannot stand in for the last one.
  const Case cases[] = {
      {"only account", {false}, 0, "user.lastAccount"},
      {"only account, sso-only", {true}, 0, "user.lastAccount"},
      {"last password account", {false, true}, 0, "user.lastPasswordAccount"},
      {"sso-only beside a password account", {false, true}, 1, ""},
      {"one of two password accounts", {false, false}, 1, ""},
      {"unknown id with one account", {false}, -1, "common.notFound"},
      {"unknown id with two accounts", {false, false}, -1, "common.notFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case counts accounts, so those of the case before must go first.
    store->exec("DELETE FROM users");
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < c.ssoOnly.size(); ++i) {
      ids.push_back(addUser("u" + std::to_string(i), c.ssoOnly[i]));
    }
    // The cases make a handful of accounts in all, so 999 matches none of them.
    const std::int64_t victim = c.victim < 0 ? 999 : ids[c.victim];
    EXPECT_EQ(codeOf([&] { store->DeleteUser(victim); }), c.wantCode);
    // The comparison is a bool and subtracts 1 when success is expected. Two accounts and no code
    // leave 2 - 1 = 1; with a code all of them must still be there.
    const auto want = static_cast<std::int64_t>(ids.size()) - (std::string(c.wantCode).empty());
    EXPECT_EQ(store->UserCount(), want);
  }
}

// The check for the last account and the deletion have to be one step. If both threads checked
// while two accounts existed, both deletions would go through and nobody could sign in. Several
// rounds give the threads more chances to meet.
TEST_F(AuthTest, ConcurrentDeletionsNeverRemoveBothPasswordAccounts) {
  for (int round = 0; round < 5; ++round) {
    store->exec("DELETE FROM users");
    const auto a = addUser("a");
    const auto b = addUser("b");
    std::atomic<int> deleted{0};
    // An empty code means the deletion succeeded, and the bool adds 1. A refusal or any other
    // exception adds nothing.
    std::thread ta([&] { deleted += codeOf([&] { store->DeleteUser(a); }).empty(); });
    std::thread tb([&] { deleted += codeOf([&] { store->DeleteUser(b); }).empty(); });
    ta.join();
    tb.join();
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(store->UserCount(), 1);
  }
}

TEST_F(AuthTest, DeleteUserTakesItsSessionsTokensAndReadMarks) {
  const auto keep = addUser("keep");
  const auto gone = addUser("gone");
  store->exec(
      "INSERT INTO user_identities (user_id, provider, subject, created_at) VALUES (?, 'p', 's', "
      "1)",
      gone);
  const auto goneSession = store->CreateSession(gone);
  const auto keepSession = store->CreateSession(keep);
  const auto goneToken = store->CreateAPIToken("g", true, "", gone).secret;
  const auto keepToken = store->CreateAPIToken("k", true, "", keep).secret;
  // Creator 0 stands for no account, so this token has to survive whichever account is deleted.
  const auto startupToken = store->CreateAPIToken("s", true, "", 0).secret;
  // Read marks name submissions; the marks alone are what is tested here.
  store->exec("PRAGMA foreign_keys = OFF");
  // The submission 'x' does not exist, so these rows can only be inserted while foreign keys are
  // off. They are switched on again before the deletion, which then runs under the usual rules.
  // The reader of an account is "u:" and its id.
  store->exec(
      "INSERT INTO submission_reads (reader, submission_id, read_at) VALUES "
      "(?, 'x', 1), (?, 'x', 1)",
      "u:" + std::to_string(gone), "u:" + std::to_string(keep));
  store->exec("PRAGMA foreign_keys = ON");

  store->DeleteUser(gone);

  EXPECT_EQ(codeOf([&] { store->SessionUser(goneSession); }), "common.notFound");
  EXPECT_EQ(store->SessionUser(keepSession).ID, keep);
  EXPECT_EQ(codeOf([&] { store->LookupAPIToken(goneToken); }), "common.notFound");
  EXPECT_EQ(store->LookupAPIToken(keepToken).CreatedBy, keep);
  EXPECT_EQ(store->LookupAPIToken(startupToken).CreatedBy, 0);
  EXPECT_EQ(store->queryValue<std::int64_t>("SELECT COUNT(*) FROM user_identities"), 0);
  // group_concat joins all the readers that are left, so a mark that stayed by mistake would show
  // up in the string.
  EXPECT_EQ(store->queryValue<std::string>("SELECT group_concat(reader) FROM submission_reads"),
            "u:" + std::to_string(keep));
}

TEST_F(AuthTest, DeleteUserIsOneTransaction) {
  addUser("keep");
  const auto gone = addUser("gone");
  const auto session = store->CreateSession(gone);
  const auto token = store->CreateAPIToken("g", true, "", gone).secret;
  // A failing token deletion must leave the account, its session and its
  // token as they were, not an account gone with its token still working.
  store->exec(
      "CREATE TRIGGER no_token_delete BEFORE DELETE ON api_tokens "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // The trigger's abort reaches the caller as a plain database error. Whatever DeleteUser removed
  // before that point has to come back, which the three lookups below check.
  EXPECT_EQ(codeOf([&] { store->DeleteUser(gone); }), "uncoded");

  EXPECT_EQ(store->GetUser(gone).Username, "gone");
  EXPECT_EQ(store->SessionUser(session).ID, gone);
  EXPECT_EQ(store->LookupAPIToken(token).CreatedBy, gone);
}

TEST_F(AuthTest, CreateUserAndCheckPassword) {
  const auto anna = store->CreateUser("Anna", "correct horse");
  EXPECT_EQ(anna.Username, "Anna");
  EXPECT_EQ(anna.CreatedAt, 1000);
  // Names are unique regardless of ASCII letter case, while the first spelling is the one kept and
  // returned.
  EXPECT_EQ(codeOf([&] { store->CreateUser("aNNA", "whatever1"); }), "user.usernameTaken");
  // NOCASE folds only ASCII: these are two names.
  store->CreateUser("Ärger", "password");
  EXPECT_EQ(codeOf([&] { store->CreateUser("ärger", "password"); }), "");
  // bcrypt's refusal writes nothing.
  EXPECT_EQ(codeOf([&] { store->CreateUser("long", std::string(73, 'p')); }), "uncoded");
  // Anna and the two spellings with an umlaut. The refused duplicate and the refused long password
  // left no row.
  EXPECT_EQ(store->UserCount(), 3);

  const auto got = store->CheckPassword("ANNA", "correct horse");
  EXPECT_EQ(got.ID, anna.ID);
  EXPECT_EQ(got.Username, "Anna");
  // CheckPassword fills in only part of the record: the account was created at 1000, yet the field
  // is 0 here. Callers that need the rest have to use GetUser.
  EXPECT_EQ(got.CreatedAt, 0);

  struct Case {
    const char* name;
    const char* password;
  };
  // A wrong password and an unknown name get the same code, so the answer does not tell which
  // accounts exist.
  const Case refused[] = {{"anna", "wrong horse"}, {"nobody", "correct horse"}, {"", ""}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf([&] { store->CheckPassword(c.name, c.password); }), "common.notFound");
  }
}

TEST_F(AuthTest, CheckPasswordRefusesWhatBcryptWouldCut) {
  // bcrypt uses at most 72 bytes of a password. The 77 bytes tried below begin with the same 72
  // and would match the stored hash if the rest were silently cut, so the length has to be refused
  // separately.
  const std::string pw72(72, 'k');
  store->CreateUser("max", pw72);
  EXPECT_EQ(store->CheckPassword("max", pw72).Username, "max");
  EXPECT_EQ(codeOf([&] { store->CheckPassword("max", pw72 + "extra"); }), "common.notFound");
}

TEST_F(AuthTest, SsoOnlyAccountsSignInOnlyAfterSetPassword) {
  const auto id = store->CreateUser("sso", "password1").ID;
  store->exec("UPDATE users SET sso_only = 1 WHERE id = ?", id);
  // The password is the right one; the flag alone causes the refusal, and the code does not reveal
  // that.
  EXPECT_EQ(codeOf([&] { store->CheckPassword("sso", "password1"); }), "common.notFound");

  // Setting a password also clears the flag, since otherwise the new password could not be used.
  // An unknown id is reported instead of being ignored.
  store->SetPassword(id, "password2");
  EXPECT_FALSE(store->GetUser(id).SSOOnly);
  EXPECT_EQ(store->CheckPassword("sso", "password2").ID, id);
  EXPECT_EQ(codeOf([&] { store->SetPassword(999, "password3"); }), "common.notFound");
}

TEST_F(AuthTest, CheckPasswordReportsADatabaseFailureAsItself) {
  store->CreateUser("anna", "password1");
  // With the table gone the query itself fails. Were that turned into common.notFound, a broken
  // database would look like a wrong password.
  store->exec("ALTER TABLE users RENAME TO users_moved");
  EXPECT_EQ(codeOf([&] { store->CheckPassword("anna", "password1"); }), "uncoded");
}

TEST_F(AuthTest, SessionsLastFourteenDaysAndDoNotSlide) {
  const auto id = addUser("anna");
  const auto token = store->CreateSession(id);
  EXPECT_EQ(token.size(), 43u);
  // Creating a session counts as a sign-in and records its time on the account.
  EXPECT_EQ(store->GetUser(id).LastLoginAt, 1000);
  // Only the hash is stored.
  EXPECT_EQ(store->queryValue<std::string>("SELECT token_hash FROM sessions"), hashToken(token));

  // The last second in which the session is valid. A purge in that second must leave it alone, so
  // the lookup and the purge have to agree on the limit.
  clock = 1000 + kSessionSeconds - 1;
  EXPECT_EQ(store->SessionUser(token).Username, "anna");
  store->PurgeSessions();
  EXPECT_EQ(store->SessionUser(token).ID, id);

  // At the exact expiry time the session is refused, even before a purge removes its row. The
  // lookups one second earlier would have extended it if sessions slid.
  clock = 1000 + kSessionSeconds;
  EXPECT_EQ(codeOf([&] { store->SessionUser(token); }), "common.notFound");
  store->PurgeSessions();
  EXPECT_EQ(store->queryValue<std::int64_t>("SELECT COUNT(*) FROM sessions"), 0);
  // Every sign-in purges: the expired rows are found through their index,
  // not by reading every session.
  std::string plan;
  // The statement is only explained, not run, so the bound value 0 does not matter. Column 3 of
  // SQLite's plan rows holds the description.
  for (const Row& r :
       store->query("EXPLAIN QUERY PLAN DELETE FROM sessions WHERE expires_at <= ?", 0)) {
    plan += r.get<std::string>(3);
  }
  EXPECT_NE(plan.find("USING COVERING INDEX sessions_expiry"), std::string::npos) << plan;

  // No account has this id. The failure comes as a plain exception, not as common.notFound.
  EXPECT_EQ(codeOf([&] { store->CreateSession(999); }), "uncoded");
}

TEST_F(AuthTest, SessionDeletions) {
  const auto a = addUser("a");
  const auto b = addUser("b");
  const auto a1 = store->CreateSession(a);
  const auto a2 = store->CreateSession(a);
  const auto a3 = store->CreateSession(a);
  const auto b1 = store->CreateSession(b);
  auto valid = [&](const std::string& t) { return codeOf([&] { store->SessionUser(t); }).empty(); };

  // Swaps the first character for a different one of the same alphabet, so the token keeps its
  // form and only its value is wrong.
  auto altered = a1;
  altered[0] = altered[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(valid(altered));

  store->DeleteSession(a1);
  // Deleting an unknown token is no error. The call stands outside codeOf, so an exception would
  // fail the test.
  store->DeleteSession("no such token");
  EXPECT_FALSE(valid(a1));
  EXPECT_TRUE(valid(a2));

  // Keeps the one session named by its token and removes the account's others. Sessions of other
  // accounts are not touched, which b1 shows here and after the next deletion.
  store->DeleteOtherSessions(a, a2);
  EXPECT_TRUE(valid(a2));
  EXPECT_FALSE(valid(a3));
  EXPECT_TRUE(valid(b1));

  store->DeleteUserSessions(a);
  EXPECT_FALSE(valid(a2));
  EXPECT_TRUE(valid(b1));

  store->DeleteAllSessions();
  EXPECT_FALSE(valid(b1));
}

TEST_F(AuthTest, SessionSSOReadsThePasswordSessionToo) {
  const auto id = addUser("a");
  const auto token = store->CreateSession(id);
  // A session made without a provider is still found; its empty Provider is what marks it as a
  // password session.
  auto s = store->SessionSSO(token);
  EXPECT_EQ(s.UserID, id);
  EXPECT_EQ(s.TokenHash, hashToken(token));
  EXPECT_EQ(s.Provider, "");
  EXPECT_EQ(codeOf([&] { store->SessionSSO("other"); }), "common.notFound");
}

TEST_F(AuthTest, LookupAPITokenRecordsItsUse) {
  const auto [tok, secret] = store->CreateAPIToken("ci", false, "", 0);
  const auto first = store->LookupAPIToken(secret);
  EXPECT_EQ(first.ID, tok.ID);
  // The lookup returns the use before this one, so the first use shows none although it is itself
  // being recorded.
  EXPECT_FALSE(first.LastUsedAt);

  clock = 2000;
  // The two calls differ on purpose: the lookup reports the previous use at 1000, the list already
  // has the one just made at 2000.
  EXPECT_EQ(store->LookupAPIToken(secret).LastUsedAt, 1000);
  EXPECT_EQ(store->ListAPITokens().at(0).LastUsedAt, 2000);

  auto altered = secret;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  // A changed last character, the secret without its "vl_" and an empty string: the whole text has
  // to match, prefix included.
  for (const auto& bad : {altered, secret.substr(3), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(codeOf([&] { store->LookupAPIToken(bad); }), "common.notFound");
  }
}

// Uses are written in the background, once per token and second; what the
// store answers never lags behind, and closing writes what is left.
TEST_F(AuthTest, TokenUsesAreWrittenOncePerSecondAndReadBackAlike) {
  const auto [tok, secret] = store->CreateAPIToken("ci", false, "", 0);
  // Counts the real updates of the column inside the database, in a setting that starts at 1 and
  // grows by 1, so the count can still be read after the store is reopened.
  store->exec(
      "CREATE TRIGGER count_uses AFTER UPDATE OF last_used_at ON api_tokens BEGIN "
      "INSERT INTO settings (key, value) VALUES ('writes', 1) "
      "ON CONFLICT(key) DO UPDATE SET value = value + 1; END");

  struct Step {
    std::int64_t clock;
    std::optional<std::int64_t> wantReturned;  // the use before this one
  };
  // Each lookup returns the clock of the step before it, also within one second. The step from
  // 1500 back to 1200 shows that the latest use counts, not the greatest time: it returns 1500,
  // and the next one returns 1200.
  const Step steps[] = {{1000, std::nullopt}, {1000, 1000}, {1000, 1000}, {1001, 1000},
                        {1001, 1001},         {1500, 1001}, {1200, 1500}, {1200, 1200}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.clock);
    clock = step.clock;
    EXPECT_EQ(store->LookupAPIToken(secret).LastUsedAt, step.wantReturned);
    // The write may still be pending in the background at this point, so the list has to take uses
    // not yet written into account.
    EXPECT_EQ(store->ListAPITokens().at(0).LastUsedAt, step.clock);
  }
  // Many uses within one second cost no more writes.
  for (int i = 0; i < 100; ++i) store->LookupAPIToken(secret);

  // Closing has to write the pending use. The new store knows only what is in the file, so 1200
  // below proves that it got there.
  store->Close();
  store = Store::Open(dir.file("velmora.db"));
  EXPECT_EQ(store->ListAPITokens().at(0).LastUsedAt, 1200);
  // One write per distinct second at most (the writer may also fold several
  // seconds into one).
  const auto writes = std::stoi(store->Setting("writes"));
  EXPECT_GE(writes, 1);
  // The steps and the loop use four distinct seconds: 1000, 1001, 1500 and 1200.
  EXPECT_LE(writes, 4);
}

TEST_F(AuthTest, RacingUsesWithinOneSecondWriteOnce) {
  const auto secret = store->CreateAPIToken("ci", false, "", 0).secret;
  store->exec(
      "CREATE TRIGGER count_uses AFTER UPDATE OF last_used_at ON api_tokens BEGIN "
      "INSERT INTO settings (key, value) VALUES ('writes', 1) "
      "ON CONFLICT(key) DO UPDATE SET value = value + 1; END");
  // Set before the threads start, so all 400 uses, 8 threads with 50 each, fall into one second.
  clock = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const auto used = store->LookupAPIToken(secret).LastUsedAt;
        // Either the first use of all, or a use of this very second.
        if (used && *used != 3000) ADD_FAILURE() << "last use " << *used;
      }
    });
  }
  for (auto& t : threads) t.join();
  store->Close();
  store = Store::Open(dir.file("velmora.db"));
  EXPECT_EQ(store->ListAPITokens().at(0).LastUsedAt, 3000);
  // Exactly one write for all the uses. A second one would mean that two threads both took
  // themselves for the first use of that second.
  EXPECT_EQ(store->Setting("writes"), "1");
}

TEST_F(AuthTest, ConcurrentCreationsOfOneNameMakeOneAccount) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "same" + std::to_string(round);
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::string> codes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(
          [&, t] { codes[t] = codeOf([&] { store->CreateUser(name, "password1"); }); });
    }
    for (auto& t : threads) t.join();
    // Which thread wins is open. Sorting puts the empty code of the winner first, and all the
    // others must then be refusals for the taken name.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes[0], "");
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(codes[t], "user.usernameTaken");
  }
}

// An account of the same name that appears between the count and the insert
// (here made by a trigger, as another creation would) is the taken name, not
// an internal error. Other constraints stay what they are.
TEST_F(AuthTest, UniqueNameAtInsertIsTheTakenName) {
  // The trigger adds the rival row after any check CreateUser makes beforehand, so only the unique
  // constraint at the insert can notice it. That error has to be translated into the same code.
  store->exec(
      "CREATE TRIGGER twin BEFORE INSERT ON users WHEN NEW.username = 'twin' BEGIN "
      "INSERT INTO users (username, password_hash, created_at) VALUES ('TWIN', 'x', 1); END");
  EXPECT_EQ(codeOf([&] { store->CreateUser("twin", "password1"); }), "user.usernameTaken");
  store->exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON users WHEN NEW.username = 'refused' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(codeOf([&] { store->CreateUser("refused", "password1"); }), "uncoded");
  // A failed insert also takes back what its trigger did, so the rival account is gone too.
  EXPECT_EQ(store->UserCount(), 0);
}

TEST_F(AuthTest, ListAndDeleteAPITokens) {
  EXPECT_TRUE(store->ListAPITokens().empty());
  EXPECT_TRUE(store->ListUsers().empty());
  const auto a = store->CreateAPIToken("a", true, "", 0).token;
  // The creator's id is stored as given, although no account 3 exists in this test.
  const auto b = store->CreateAPIToken("b", false, "forms", 3).token;
  auto list = store->ListAPITokens();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[1].Scope, "forms");
  EXPECT_EQ(list[1].CreatedBy, 3);

  store->exec("PRAGMA foreign_keys = OFF");
  store->exec("INSERT INTO submission_reads (reader, submission_id, read_at) VALUES (?, 'x', 1)",
              "t:77");
  store->exec("PRAGMA foreign_keys = ON");
  // No token 77 exists, and yet its read marks, kept under "t:" and the id, are removed. The error
  // must therefore not undo that part of the work.
  EXPECT_EQ(codeOf([&] { store->DeleteAPIToken(77); }), "common.notFound");
  EXPECT_EQ(store->queryValue<std::int64_t>("SELECT COUNT(*) FROM submission_reads"), 0);

  store->DeleteAPIToken(a.ID);
  list = store->ListAPITokens();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, b.ID);
}

TEST_F(AuthTest, ListUsersAttachesIdentitiesInProviderOrder) {
  const auto b = addUser("bert");
  const auto a = addUser("Anna");
  const auto c = addUser("carl");
  store->exec(
      "INSERT INTO user_identities (user_id, provider, subject, created_at) VALUES "
      "(?, 'zeta', 's1', 1), (?, 'alpha', 's2', 1), (?, 'mid', 's3', 1)",
      b, b, a);
  // The accounts were added as bert, Anna, carl and come back ordered by name. The identities of
  // bert were added with zeta first and come back with alpha first.
  const auto users = store->ListUsers();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].ID, a);
  EXPECT_EQ(users[1].ID, b);
  EXPECT_EQ(users[2].ID, c);
  ASSERT_EQ(users[1].Identities.size(), 2u);
  EXPECT_EQ(users[1].Identities[0].Provider, "alpha");
  EXPECT_EQ(users[1].Identities[1].Provider, "zeta");
  EXPECT_EQ(users[0].Identities.size(), 1u);
  EXPECT_TRUE(users[2].Identities.empty());
  // GetUser attaches the identities as well, not only the list.
  EXPECT_EQ(store->GetUser(b).Identities.size(), 2u);
  EXPECT_EQ(codeOf([&] { store->GetUser(999); }), "common.notFound");
}

TEST(Records, JSON) {
  User u;
  u.ID = 3;
  u.Username = "anna";
  // Unset times and an empty list of identities are left out, while the empty email and the false
  // flag are written.
  EXPECT_EQ(json::encode(u), R"({"id":3,"username":"anna","email":"","sso_only":false})");

  u.CreatedAt = 10;
  u.LastLoginAt = 20;
  // The values are given by position, so reordering the struct's fields would break this. The
  // issuer and the subject are set here but must not appear in the JSON below.
  u.Identities.push_back(
      UserIdentity{1, 3, "oidc", "https://issuer", "subject-1", "a@example.com", 5, 6});
  EXPECT_EQ(json::encode(u),
            R"({"id":3,"username":"anna","email":"","sso_only":false,"created_at":10,)"
            R"("last_login_at":20,"identities":[{"id":1,"user_id":3,"provider":"oidc",)"
            R"("email":"a@example.com","created_at":5,"last_login_at":6}]})");

  APIToken t;
  t.ID = 1;
  t.Name = "ci";
  t.Prefix = "vl_abcdefg";
  t.CreatedAt = 7;
  // An unused token writes last_used_at as null instead of leaving it out, whereas created_by is
  // missing while it is 0.
  EXPECT_EQ(json::encode(t),
            R"({"id":1,"name":"ci","prefix":"vl_abcdefg","can_write":false,"scope":"",)"
            R"("created_at":7,"last_used_at":null})");
  t.CreatedBy = 2;
  t.LastUsedAt = 8;
  EXPECT_EQ(json::encode(t),
            R"({"id":1,"name":"ci","prefix":"vl_abcdefg","can_write":false,"scope":"",)"
            R"("created_by":2,"created_at":7,"last_used_at":8})");
}

}  // namespace
}  // namespace velmora::store
