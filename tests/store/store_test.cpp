// Opening, connection settings, the clock, settings and the lookup helpers.
#include "store/store.hpp"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include "store/password.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

using testing::TempDir;

// Runs the store against real database files in temporary directories and compares its answers
// with what SQLite reports. Several opening tests work in two rounds: one connection prepares the
// file and closes, then Store::Open runs on it again, so what is read has been through the disk.
// The lookup tests hold to one rule: a missing row becomes the coded error common.notFound, while
// a failing database keeps an error of its own. The last tests check constants, the host pattern
// and password hashing without a store.
int64_t version(Store& s) {
  return s.queryValue<int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version");
}

TEST(Open, FreshFileReachesTheLastVersionWithItsSettings) {
  TempDir dir;
  const auto path = dir.file("velmora.db");
  auto s = Store::Open(path);

  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(s->queryValue<int64_t>("SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(version(*s), 30);
  EXPECT_EQ(s->queryValue<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(s->queryValue<int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(s->queryValue<int64_t>("PRAGMA secure_delete"), 1);
  EXPECT_EQ(s->queryValue<int64_t>("PRAGMA busy_timeout"), 5000);
  // SQLite keeps these side files while a WAL database is open and normally removes them at the
  // last close, so look for them while s is alive.
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
}

TEST(Open, ReopeningAppliesNothing) {
  TempDir dir;
  const auto path = dir.file("velmora.db");
  // The temporary store is destroyed at the end of this statement, so its connection is gone
  // before the raw one opens.
  Store::Open(path)->SetSetting("k", "v");
  // Joins the SQL of the whole schema into one text; an object added or altered on reopening
  // changes it.
  const auto schemaBefore = testing::openRaw(path)
                                .execAndGet("SELECT group_concat(sql, ';') FROM sqlite_master")
                                .getString();

  auto s = Store::Open(path);
  EXPECT_EQ(version(*s), 30);
  EXPECT_EQ(s->Setting("k"), "v");
  EXPECT_EQ(s->queryValue<std::string>("SELECT group_concat(sql, ';') FROM sqlite_master"),
            schemaBefore);
}

TEST(Open, NewerVersionOpensUnchanged) {
  TempDir dir;
  const auto path = dir.file("velmora.db");
  {
    // The block closes the raw connection before the store opens the file. Version 31 is one past
    // the 30 that a fresh file reaches.
    auto db = testing::openRaw(path);
    db.exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
    db.exec("INSERT INTO schema_version (version) VALUES (31)");
  }
  auto s = Store::Open(path);
  EXPECT_EQ(version(*s), 31);
  EXPECT_EQ(s->queryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'users'"), 0);
}

// The path reaches SQLite as a URI file name; characters that start URI
// parameters or escapes must stay part of the file name.
TEST(Open, PathCannotInjectURIParameters) {
  struct Case {
    const char* name;
  };
  // Read as a URI, the first name would open a.db read-only, the second would lose #frag, the
  // third would decode %41 and open cA.db, and the last would ask for a database in memory.
  const Case cases[] = {
      {"a.db?mode=ro"}, {"b.db#frag"}, {"c%41.db"}, {"d.db?vfs=none&mode=memory"}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file(c.name);
    {
      // The store closes with this block, so the value checked below is read by a second
      // connection, from the file.
      auto s = Store::Open(path);
      s->SetSetting("written", "yes");  // a read-only or in-memory database would refuse or forget
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(Store::Open(path)->Setting("written"), "yes");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("cA.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.db")));
}

TEST(Open, UnopenableFileFailsWithTheDatabaseError) {
  TempDir dir;
  try {
    // SQLite can create a missing file but not a missing directory, hence SQLITE_CANTOPEN. FAIL()
    // returns from the test instead of throwing, so the catch cannot take it for the expected
    // error.
    Store::Open(dir.file("missing-dir/velmora.db"));
    FAIL() << "opened";
  } catch (const std::exception& e) {
    EXPECT_EQ(sqliteCode(e), SQLITE_CANTOPEN);
  }
}

TEST(Close, LaterOperationsFail) {
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));
  s->Close();
  EXPECT_THROW(s->Setting("x"), std::runtime_error);
  EXPECT_THROW(Tx tx(*s), std::runtime_error);
  s->Close();  // closing twice is harmless
}

TEST(Now, WholeSecondsOfTheClock) {
  using namespace std::chrono;
  struct Case {
    system_clock::duration sinceEpoch;
    int64_t want;
  };
  const Case cases[] = {
      {seconds(1'700'000'052) + milliseconds(900), 1'700'000'052},
      {seconds(1'700'000'052), 1'700'000'052},
      {milliseconds(-500), -1},  // before 1970 the fraction still goes down
  };
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The clock refers to the case of this round, so it is set anew before now() is called. For
    // -500 ms, rounding down gives -1, where cutting toward zero would give 0.
    s->Clock = [&] { return system_clock::time_point(c.sinceEpoch); };
    EXPECT_EQ(s->now(), c.want);
  }
}

TEST(Settings, UnsetEmptyAndReplaced) {
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));
  EXPECT_EQ(s->Setting("never"), "");

  s->SetSetting("empty", "");
  EXPECT_EQ(s->Setting("empty"), "");

  s->SetSetting("smtp", "first");
  s->SetSetting("smtp", "second");
  EXPECT_EQ(s->Setting("smtp"), "second");
  EXPECT_EQ(s->queryValue<int64_t>("SELECT COUNT(*) FROM settings WHERE key = 'smtp'"), 1);

  // Keys and values are data, never SQL.
  s->SetSetting("x'); DROP TABLE settings; --", "v'\"");
  EXPECT_EQ(s->Setting("x'); DROP TABLE settings; --"), "v'\"");
}

TEST(Lookups, NotFoundAndAffected) {
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));
  s->SetSetting("k", "v");

  EXPECT_FALSE(s->findRow("SELECT value FROM settings WHERE key = ?", "none"));
  try {
    s->getRow("SELECT value FROM settings WHERE key = ?", "none");
    FAIL() << "found";
  } catch (const apierr::Error& e) {
    EXPECT_EQ(e.Code, "common.notFound");
    EXPECT_EQ(e.Msg, "not found");
  }

  try {
    // affected() turns a statement that changed no row into the not-found error; one changed row
    // passes.
    affected(s->exec("UPDATE settings SET value = 'x' WHERE key = ?", "none"));
    FAIL() << "changed";
  } catch (const apierr::Error& e) {
    EXPECT_EQ(e.Code, "common.notFound");
  }
  EXPECT_NO_THROW(affected(s->exec("UPDATE settings SET value = 'x' WHERE key = ?", "k")));

  // notFound turns a missing row into ErrNotFound and passes anything else.
  std::exception_ptr missing;
  try {
    s->queryValue<std::string>("SELECT value FROM settings WHERE key = ?", "none");
  } catch (const NoRows&) {
    missing = std::current_exception();
  }
  // Stops here if nothing was thrown: notFound gives null back for null, so the next line would
  // have no error to read.
  ASSERT_TRUE(missing);
  EXPECT_EQ(apierr::As(notFound(missing))->Code, "common.notFound");
  auto other = std::make_exception_ptr(std::runtime_error("disk I/O error"));
  EXPECT_EQ(notFound(other), other);
  EXPECT_EQ(notFound(nullptr), nullptr);
}

TEST(Lookups, DatabaseErrorsKeepTheirCause) {
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));
  try {
    // nullptr binds as NULL, which the column refuses. The expected code is SQLite's extended one,
    // so sqliteCode must not reduce it to plain SQLITE_CONSTRAINT.
    s->exec("INSERT INTO settings (key, value) VALUES (?, ?)", "k", nullptr);
    FAIL() << "inserted";
  } catch (const std::exception& e) {
    EXPECT_EQ(sqliteCode(e), SQLITE_CONSTRAINT_NOTNULL);
    EXPECT_STREQ(e.what(), "NOT NULL constraint failed: settings.value");
    EXPECT_FALSE(apierr::As(e));  // uncoded: answered as an internal error
  }
}

// Every lookup pair: `Find…` gives nothing for a row that does not exist and
// `Get…` throws ErrNotFound for it; a read that fails is not "nothing".
TEST(Lookups, FindGivesNothingGetNotFound) {
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));
  const std::string sid = "s_aaaaaaaaaaaaaaaa";
  struct Pair {
    const char* name;
    std::function<bool()> found;
    std::function<void()> get;
  };
  const Pair pairs[] = {
      {"user", [&] { return s->FindUser(99).has_value(); }, [&] { s->GetUser(99); }},
      {"form by key", [&] { return s->FindFormByKey("none").has_value(); },
       [&] { s->GetFormByKey("none"); }},
      {"form", [&] { return s->FindForm(99).has_value(); }, [&] { s->GetForm(99); }},
      {"form version", [&] { return s->FindFormVersion(99, 1).has_value(); },
       [&] { s->GetFormVersion(99, 1); }},
      {"submission", [&] { return s->FindSubmission(sid).has_value(); },
       [&] { s->GetSubmission(sid); }},
      {"submission file", [&] { return s->FindSubmissionFile(sid, "f_x").has_value(); },
       [&] { s->GetSubmissionFile(sid, "f_x"); }},
      {"flow", [&] { return s->FindFlow(99).has_value(); }, [&] { s->GetFlow(99); }},
      {"job", [&] { return s->FindJob("j").has_value(); }, [&] { s->GetJob("j"); }},
      {"run", [&] { return s->FindRun(99).has_value(); }, [&] { s->GetRun(99); }},
      {"custom node", [&] { return s->FindFlowNode(99).has_value(); }, [&] { s->GetFlowNode(99); }},
      {"custom node by key", [&] { return s->FindFlowNodeByKey("none").has_value(); },
       [&] { s->GetFlowNodeByKey("none"); }},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_FALSE(p.found());
    try {
      p.get();
      FAIL() << "found";
    } catch (const apierr::Error& e) {
      EXPECT_EQ(e.Code, "common.notFound");
    }
  }

  // An existing row has to be found, or a Find that gives nothing for everything would pass the
  // loop.
  const Form f = s->CreateForm("contact", "Contact", "{}", "admin");
  ASSERT_TRUE(s->FindFormByKey("contact"));
  EXPECT_EQ(s->FindFormByKey("contact")->ID, f.ID);

  // Without its table the query itself fails. FindRun must let that error out; an empty result
  // would claim that the run does not exist.
  s->exec("DROP TABLE flow_runs");
  try {
    (void)s->FindRun(1);
    FAIL() << "a failed read gave an answer";
  } catch (const std::exception& e) {
    const auto coded = apierr::As(e);
    EXPECT_FALSE(coded && coded->Code == "common.notFound") << e.what();
  }
}

TEST(Rows, ValuesConvertAsSQLiteDoes) {
  TempDir dir;
  auto s = Store::Open(dir.file("velmora.db"));
  // Columns count from 0: the literals are 0 to 4, the bound true is 5 and the empty optional,
  // bound as NULL, is 6.
  auto row = s->getRow("SELECT 7, 2.5, 'text', NULL, '42', ?, ?", true, std::optional<int>());
  EXPECT_EQ(row.get<int64_t>(0), 7);
  EXPECT_EQ(row.get<std::string>(0), "7");
  EXPECT_EQ(row.get<double>(1), 2.5);
  EXPECT_EQ(row.get<std::string>(2), "text");
  // A plain number reads NULL as 0; a caller that must tell them apart asks for an optional or
  // isNull.
  EXPECT_EQ(row.get<int64_t>(3), 0);
  EXPECT_EQ(row.get<std::string>(3), "");
  EXPECT_EQ(row.get<std::optional<int64_t>>(3), std::nullopt);
  EXPECT_EQ(row.get<std::optional<int64_t>>(0), 7);
  EXPECT_EQ(row.get<int>(4), 42);
  EXPECT_TRUE(row.get<bool>(5));
  EXPECT_TRUE(row.isNull(6));
  // Text that is no number throws instead of becoming 0. Column 9 lies past the last one, 6, and
  // throws another type.
  EXPECT_THROW(row.get<int64_t>(2), std::runtime_error);
  EXPECT_THROW(row.get<int64_t>(9), std::out_of_range);

  int64_t n = 0;
  double d = 0;
  std::string t;
  row.scan(n, d, t);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(t, "text");
}

TEST(Values, HostPattern) {
  struct Case {
    const char* host;
    bool want;
  };
  // Labels are lower-case letters, digits and inner hyphens, joined by single dots: a-b.c0 passes,
  // a-.com fails for the hyphen that ends a label and a.b. for its closing dot. A port or an
  // underscore is refused.
  const Case cases[] = {
      {"example.com", true}, {"a", true},        {"a-b.c0", true},     {"Example.com", false},
      {"-a.com", false},     {"a-.com", false},  {"a..b", false},      {"a.b.", false},
      {"", false},           {"a_b.com", false}, {"host:8080", false}, {"xn--bcher-kva.de", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(RE2::FullMatch(c.host, hostPattern()), c.want);
  }
}

TEST(Values, Vocabularies) {
  EXPECT_TRUE(TokenScopes.contains(""));
  EXPECT_FALSE(TokenScopes.contains("admin"));
  EXPECT_TRUE(schedEvents.contains("booking", "cancel_self"));
  EXPECT_FALSE(schedEvents.contains("poll", "booked"));
  EXPECT_FALSE(schedEvents.contains("form", "view"));
  EXPECT_EQ(statBreakdownColumns.find("version"), "CAST(version AS TEXT)");
  EXPECT_EQ(statBreakdownColumns.find("day"), std::nullopt);
  EXPECT_EQ(schedBreakdownColumns.find("version"), std::nullopt);
  // Ten bytes are 80 bits, which make 16 characters of 5 bits. With all bits set each group is 31,
  // the last of 32 characters, which is 7.
  EXPECT_EQ(idEncoding(std::string(10, '\xff')), "7777777777777777");
}

TEST(Passwords, BcryptAtCostTen) {
  const auto hash = bcryptHash("correct horse");
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
  EXPECT_TRUE(bcryptMatches(hash, "correct horse"));
  EXPECT_FALSE(bcryptMatches(hash, "correct horsE"));
  EXPECT_FALSE(bcryptMatches("", "correct horse"));
  EXPECT_FALSE(bcryptMatches("abJnggxhB/yJU", "x"));  // a legacy DES text is no bcrypt hash
  // The string has 15 bytes: the 13 of the password, a NUL and an x. A comparison that stopped at
  // the NUL would accept it.
  EXPECT_FALSE(bcryptMatches(hash, std::string("correct horse\0x", 15)));

  // bcrypt uses at most 72 bytes of a password. Cutting longer ones would let different passwords
  // share a hash, so 73 bytes are refused.
  EXPECT_NO_THROW(bcryptHash(std::string(72, 'a')));
  EXPECT_THROW(bcryptHash(std::string(73, 'a')), std::invalid_argument);

  EXPECT_TRUE(dummyHash().starts_with("$2b$10$"));
  // Equal addresses: both calls hand out the same kept string rather than a new hash.
  EXPECT_EQ(&dummyHash(), &dummyHash());
}

}  // namespace
}  // namespace velmora::store
