// Token functions, API token creation, the account count and the records' JSON.
#include "store/auth.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

TEST(Tokens, RandomTokenShape) {
  const auto a = randomToken();
  const auto b = randomToken();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  for (char c : a + b) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
}

TEST(Tokens, HashTokenIsLowerHexSHA256OfTheText) {
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.file("velmora.db"));
    store->Clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); };
  }

  testing::TempDir dir;
  std::unique_ptr<Store> store;
};

TEST_F(AuthTest, CreateAPITokenStoresOnlyTheHash) {
  auto [tok, secret] = store->CreateAPIToken("deploy", true, "", 5);

  EXPECT_EQ(secret.size(), 46u);
  EXPECT_TRUE(secret.starts_with("vl_"));
  EXPECT_EQ(tok.Prefix, secret.substr(0, 10));
  EXPECT_EQ(tok.Name, "deploy");
  EXPECT_TRUE(tok.CanWrite);
  EXPECT_EQ(tok.CreatedBy, 5);
  EXPECT_EQ(tok.CreatedAt, 1000);
  EXPECT_FALSE(tok.LastUsedAt);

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
  const Case cases[] = {
      {"forms", true, false}, {"forms", false, false}, {"remote", false, true},
      {"remote", true, true}, {"", true, true},        {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + (c.asked ? " write" : " read"));
    auto created = store->CreateAPIToken("t", c.asked, c.scope, 0);
    EXPECT_EQ(created.token.CanWrite, c.want);
    EXPECT_EQ(created.token.Scope, c.scope);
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

TEST(Records, JSON) {
  User u;
  u.ID = 3;
  u.Username = "anna";
  EXPECT_EQ(json::encode(u), R"({"id":3,"username":"anna","email":"","sso_only":false})");

  u.CreatedAt = 10;
  u.LastLoginAt = 20;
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
