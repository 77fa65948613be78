// Account and API token administration through the whole front.
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "server/auth/auth.hpp"

namespace velmora::server {
namespace {

using testing::ServerFixture;

// Creates, deletes and resets accounts and issues and revokes API tokens through HTTP calls, then
// checks which sessions and tokens still work. SetUp makes the first account, and its session in
// `admin` signs most requests; bearer tokens stand in where the caller must have no account. The
// store is used directly for states these tests do not reach by a route, such as SSO-only accounts
// and tokens without a creator. Several tests depend on their order, since a session or token has
// to exist before the deletion or reset that should end it.
class UsersTest : public ServerFixture {
 protected:
  // The base goes first because setup() needs the running server; it creates the first account and
  // returns its session.
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup("admin", "password1");
  }

  // Creates an account through the API; returns its id.
  std::int64_t createAccount(const std::string& name) {
    // Each account made here gets "password1", which the tests rely on when they log in as it.
    const auto a = call("POST", "/api/v1/users", credentials(name, "password1"), browser(admin));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.at("id").as_int64();
  }

  std::string admin;
};

TEST_F(UsersTest, ListAndCreateAccounts) {
  auto list = call("GET", "/api/v1/users", "", browser(admin));
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.as_array().size(), 1u);
  EXPECT_EQ(list.json.at(0).at("username"), "admin");
  // Setting up the first account counts as a login, stamped with the fixture's clock.
  EXPECT_EQ(list.json.at(0).at("last_login_at"), clock.load());

  const auto a = call("POST", "/api/v1/users", credentials("  Bea ", "password2"), browser(admin));
  EXPECT_EQ(a.status, 201);
  // Compared as raw text, which also fixes the order of the keys and the final newline. The name
  // is trimmed but keeps its capital letter, and the id is 2 after the admin's.
  EXPECT_EQ(a.body, R"({"id":2,"username":"Bea","email":"","sso_only":false,"created_at":)" +
                        std::to_string(clock.load()) + "}\n");
  // Logging in ignores the case of the name: "bea" finds the account "Bea".
  EXPECT_NE(login("bea", "password2"), "");

  struct Case {
    const char* name;
    std::string body;
    int wantStatus;
    const char* wantCode;
  };
  // A name that differs just in case counts as taken and gives 409, while faults in the input
  // itself give 400. A name made of blanks is empty after trimming.
  const Case refused[] = {
      {"name in other case", credentials("BEA", "password3"), 409, "user.usernameTaken"},
      {"empty name", credentials(" ", "password3"), 400, "user.usernameRequired"},
      {"short password", credentials("carl", "short"), 400, "auth.passwordTooShort"},
      {"long password", credentials("carl", std::string(73, 'x')), 400, "auth.passwordTooLong"},
      {"not JSON", "{", 400, "common.invalidJSON"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto b = call("POST", "/api/v1/users", c.body, browser(admin));
    EXPECT_EQ(b.status, c.wantStatus);
    EXPECT_EQ(b.code(), c.wantCode);
  }
  // The admin and Bea: none of the refused requests created an account.
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(admin)).json.as_array().size(), 2u);
}

TEST_F(UsersTest, DeleteAccounts) {
  // The scope alone carries the right to administer: the write flag is false, yet the delete below
  // gets as far as the account rules.
  const auto remote = st->CreateAPIToken("remote", false, "remote", 0).secret;
  const auto adminID = st->SessionUser(admin).ID;

  auto a = call("DELETE", "/api/v1/users/" + std::to_string(adminID), "", browser(admin));
  EXPECT_EQ(a.status, 400);
  // Two rules forbid this delete, since the account is also the last one; for a session the rule
  // about oneself answers first.
  EXPECT_EQ(a.code(), "user.deleteSelf");
  // A remote token has no account of its own; the store's rule answers.
  a = call("DELETE", "/api/v1/users/" + std::to_string(adminID), "", bearer(remote));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "user.lastAccount");

  const auto bea = createAccount("bea");
  const auto beaSession = login("bea", "password1");
  // A plain auto takes the string out of the temporary answer; a reference would dangle once this
  // statement ends.
  const auto beaToken =
      call("POST", "/api/v1/tokens", R"({"name":"b","can_write":true})", browser(beaSession))
          .json.at("secret")
          .as_string();
  // The creator 0 means that no account made it, so this token must survive Bea's deletion.
  const auto startupToken = st->CreateAPIToken("startup", true, "", 0).secret;

  struct Case {
    std::string path;
    int wantStatus;
    const char* wantCode;
  };
  // The rows run in order: the same id gives 204 first and 404 the second time. Zero and letters
  // are no valid ids at all, whereas 999 is valid but unknown.
  const Case cases[] = {
      {"/api/v1/users/0", 400, "common.invalidID"},
      {"/api/v1/users/x", 400, "common.invalidID"},
      {"/api/v1/users/999", 404, "common.notFound"},
      {"/api/v1/users/" + std::to_string(bea), 204, ""},
      {"/api/v1/users/" + std::to_string(bea), 404, "common.notFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    a = call("DELETE", c.path, "", browser(admin));
    EXPECT_EQ(a.status, c.wantStatus);
    EXPECT_EQ(a.code(), c.wantCode);
  }
  // Deleting the account ended her session and the token she had made.
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(beaSession)).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/version", "", bearer(std::string(beaToken))).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/version", "", bearer(startupToken)).status, 200);
}

TEST_F(UsersTest, LastPasswordAccountStays) {
  const auto sso = createAccount("sso");
  // Leaves the admin as the one account with a password, though there are two accounts.
  st->exec("UPDATE users SET sso_only = 1 WHERE id = ?", sso);
  const auto remote = st->CreateAPIToken("remote", true, "remote", 0).secret;
  const auto adminID = st->SessionUser(admin).ID;

  // With two accounts the last-account rule does not apply, and a remote token cannot delete
  // itself as a user, so the password rule is what answers.
  auto a = call("DELETE", "/api/v1/users/" + std::to_string(adminID), "", bearer(remote));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "user.lastPasswordAccount");
  EXPECT_EQ(a.json.at("error"), "at least one account must keep password login");
  // The SSO account may go, because the admin still keeps a password login.
  EXPECT_EQ(call("DELETE", "/api/v1/users/" + std::to_string(sso), "", bearer(remote)).status, 204);
}

TEST_F(UsersTest, ResetPassword) {
  const auto bea = createAccount("bea");
  const auto beaSession = login("bea", "password1");
  // A second session of the same account, to tell the browser that makes the reset from the
  // others.
  const auto adminOther = login("admin", "password1");
  // Every reset is sent from the first admin session, so a reset of adminID is a change of one's
  // own password.
  auto reset = [&](std::int64_t id, const std::string& pw) {
    return call("PUT", "/api/v1/users/" + std::to_string(id) + "/password",
                boost::json::serialize(boost::json::object{{"password", pw}}), browser(admin));
  };

  // Validation comes before the lookup.
  EXPECT_EQ(reset(999, "short").code(), "auth.passwordTooShort");
  // The same unknown id with an acceptable password gets past validation and fails at the lookup.
  EXPECT_EQ(reset(999, "password9").status, 404);

  // Another account: all of its sessions end.
  EXPECT_EQ(reset(bea, "password2").status, 204);
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(beaSession)).status, 401);
  EXPECT_NE(login("bea", "password2"), "");

  // One's own: the other browsers end, this one stays.
  const auto adminID = st->SessionUser(admin).ID;
  EXPECT_EQ(reset(adminID, "password3").status, 204);
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(admin)).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/users", "", browser(adminOther)).status, 401);

  // An SSO-only account becomes a password account.
  st->exec("UPDATE users SET sso_only = 1 WHERE id = ?", bea);
  // The right password is refused while the account is marked SSO-only; the reset below has to
  // clear that mark as well as store a new password.
  EXPECT_EQ(login("bea", "password2"), "");
  EXPECT_EQ(reset(bea, "password4").status, 204);
  EXPECT_NE(login("bea", "password4"), "");
}

TEST_F(UsersTest, Tokens) {
  auto list = call("GET", "/api/v1/tokens", "", browser(admin));
  EXPECT_EQ(list.status, 200);
  // With no tokens the list is an empty array, not null.
  EXPECT_EQ(list.body, "[]\n");

  const auto a =
      call("POST", "/api/v1/tokens", R"({"name":"  deploy  ","can_write":true})", browser(admin));
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string secret(a.json.at("secret").as_string());
  const auto& token = a.json.at("token");
  EXPECT_EQ(secret.size(), 46u);
  EXPECT_TRUE(secret.starts_with("vl_"));
  // The stored prefix is the first ten characters: "vl_" and seven more. It lets people recognise
  // a token without its secret.
  EXPECT_EQ(std::string(token.at("prefix").as_string()), secret.substr(0, 10));
  EXPECT_EQ(token.at("name"), "deploy");
  EXPECT_EQ(token.at("can_write"), true);
  EXPECT_EQ(token.at("scope"), "");
  EXPECT_EQ(token.at("created_by"), st->SessionUser(admin).ID);
  // Null until the token is first used; the request below then sets it.
  EXPECT_TRUE(token.at("last_used_at").is_null());

  EXPECT_EQ(call("GET", "/api/v1/version", "", bearer(secret)).status, 200);
  list = call("GET", "/api/v1/tokens", "", browser(admin));
  ASSERT_EQ(list.json.as_array().size(), 1u);
  EXPECT_EQ(list.json.at(0).at("last_used_at"), clock.load());
  // Searches for the part after the prefix, because the first ten characters do appear in the
  // list.
  EXPECT_EQ(list.body.find(secret.substr(10)), std::string::npos);
  EXPECT_FALSE(list.json.at(0).as_object().contains("secret"));

  const auto id = token.at("id").as_int64();
  EXPECT_EQ(call("DELETE", "/api/v1/tokens/" + std::to_string(id), "", browser(admin)).status, 204);
  // Revoking takes effect with the very next request.
  EXPECT_EQ(call("GET", "/api/v1/version", "", bearer(secret)).status, 401);
  EXPECT_EQ(call("DELETE", "/api/v1/tokens/" + std::to_string(id), "", browser(admin)).status, 404);
}

TEST_F(UsersTest, TokenScopesAndNames) {
  struct Case {
    const char* body;
    int wantStatus;
    const char* wantCode;
    bool wantWrite;
  };
  // A scope overrides the requested write flag: "forms" asks for true and gets false, "remote"
  // asks for false and gets true. Scopes must match exactly, with neither case nor blanks
  // forgiven, although names are trimmed.
  const Case cases[] = {
      {R"({"name":"f","can_write":true,"scope":"forms"})", 201, "", false},
      {R"({"name":"r","can_write":false,"scope":"remote"})", 201, "", true},
      {R"({"name":"n","can_write":false})", 201, "", false},
      {R"({"name":"x","scope":"Forms"})", 400, "token.scopeInvalid", false},
      {R"({"name":"x","scope":" forms"})", 400, "token.scopeInvalid", false},
      {R"({"name":"   "})", 400, "common.nameRequired", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto a = call("POST", "/api/v1/tokens", c.body, browser(admin));
    EXPECT_EQ(a.status, c.wantStatus);
    EXPECT_EQ(a.code(), c.wantCode);
    // A refusal carries no token, so reading one there would throw.
    if (c.wantStatus == 201) {
      EXPECT_EQ(a.json.at("token").at("can_write"), c.wantWrite);
    }
  }
  const auto bad =
      call("POST", "/api/v1/tokens", R"({"name":"x","scope":"Forms"})", browser(admin));
  // The refused scope is returned exactly as it was sent.
  EXPECT_EQ(bad.json.at("params").at("scope"), "Forms");
  EXPECT_EQ(bad.json.at("error"), "unknown token scope");
}

TEST_F(UsersTest, RemoteTokenManagesTokens) {
  const auto remote = st->CreateAPIToken("remote", true, "remote", 0);
  const auto a =
      call("POST", "/api/v1/tokens", R"({"name":"made by remote"})", bearer(remote.secret));
  ASSERT_EQ(a.status, 201);
  // No account made it, so it outlives every account deletion.
  EXPECT_FALSE(a.json.at("token").as_object().contains("created_by"));
  // A token may revoke itself.
  EXPECT_EQ(
      call("DELETE", "/api/v1/tokens/" + std::to_string(remote.token.ID), "", bearer(remote.secret))
          .status,
      204);
  // The token is gone after its own request, so the next one is not authenticated.
  EXPECT_EQ(call("GET", "/api/v1/tokens", "", bearer(remote.secret)).status, 401);

  // An ordinary token is no administrator.
  const auto plain = st->CreateAPIToken("plain", true, "", 0).secret;
  // The token is valid and may write, but the token routes ask for a session or the remote scope.
  EXPECT_EQ(call("GET", "/api/v1/tokens", "", bearer(plain)).code(), "auth.sessionRequired");
}

}  // namespace
}  // namespace velmora::server
