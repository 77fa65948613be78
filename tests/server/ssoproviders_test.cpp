// The configured sign-in providers: the environment's list, the stored list
// and how the two are merged, and the sealing of client secrets.
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "server/server_testing.hpp"
#include "server/sso/sso.hpp"
#include "sso/provider.hpp"

namespace velmora::server {
namespace {

using testing::TestServer;

// Gives the message ParseSSOEnv throws, or "" when it accepts the text, so one string comparison
// checks both that an input is refused and why.
std::string errorOf(std::string_view text) {
  try {
    ParseSSOEnv(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ParseSSOEnv, Refusals) {
  // Valid fields without an id or braces. Rows built on it add their own id, which leaves one
  // thing wrong per row.
  const std::string ok = R"("label":"Corp","issuer":"https://id.example.com","client_id":"c")";
  struct Case {
    std::string text;
    std::string want;
  };
  // In the second row " CORP " is trimmed and lowercased before the comparison, so it collides
  // with "corp" and the message quotes the normalized id. "a_b" is short enough and fails on the
  // underscore alone.
  const Case cases[] = {
      {R"([{"id":"corp","label":"Corp","issuer":"http://10.1.2.3","client_id":"c"}])",
       "issuer must be an https URL (http only for localhost)"},
      {"[{\"id\":\"corp\"," + ok + "},{\"id\":\" CORP \"," + ok + "}]",
       "duplicate provider id corp"},
      {"[{\"id\":\"corp\",\"create_accounts\":true," + ok + "}]",
       "provider corp: create_accounts requires allowed_domains"},
      {"[{\"id\":\"a_b\"," + ok + "}]", "provider id must be 1\u201332 characters a-z, 0-9 and -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf(c.text), c.want);
  }
  // Only refusal is pinned here, not the wording: the first text is cut-off JSON, the second is
  // valid JSON but an object instead of a list.
  EXPECT_NE(errorOf("{"), "");
  EXPECT_NE(errorOf("{}"), "");
}

TEST(ParseSSOEnv, EntriesAreLockedWithPlainSecretsOnly) {
  // The first entry carries allowed_domains because create_accounts is refused without it.
  const auto list = ParseSSOEnv(
      R"([{"id":" Corp ","label":"Corp","issuer":"https://id.example.com/","client_id":"c",)"
      R"("client_secret":"plain","secret_enc":"v1:sealed","create_accounts":true,)"
      R"("allowed_domains":["@Corp.io"]},)"
      R"({"id":"b","label":"B","issuer":"https://b.example.com","client_id":"c","enabled":true}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Provider.ID, "corp");
  EXPECT_EQ(list[0].Provider.Issuer, "https://id.example.com");
  EXPECT_EQ(list[0].ClientSecret, "plain");
  EXPECT_EQ(list[0].SecretEnc, "");
  EXPECT_TRUE(list[0].locked);
  // The first entry leaves out "enabled", and that must read as off.
  EXPECT_FALSE(list[0].Enabled);
  EXPECT_TRUE(list[1].Enabled);
  // The embedded secret never travels as JSON, the input-only one only when
  // set.
  const std::string text = json::encode(list[0]);
  EXPECT_EQ(text.find("\"ClientSecret\""), std::string::npos);
  EXPECT_NE(text.find("\"client_secret\":\"plain\""), std::string::npos);
  EXPECT_EQ(ParseSSOEnv("[]").size(), 0u);
}

// Builds an entry in memory only; nothing reaches the store until ssoSave.
ssoConfig stored(std::string id, std::string label) {
  ssoConfig c;
  c.Provider.ID = std::move(id);
  c.Provider.Label = std::move(label);
  c.Provider.Issuer = "https://id.example.com";
  c.Provider.ClientID = "c";
  return c;
}

TEST(SSOProviders, EnvironmentHidesStoredAndTheSettingIsReadAnew) {
  TestServer ts;
  Server& s = ts.server();
  EXPECT_TRUE(s.ssoAll().empty());
  // Both sources use the id "corp", so the label shows which one won.
  s.SetSSOEnv({stored("corp", "From env")});
  std::vector<ssoConfig> list{stored("corp", "Stored"), stored("other", "Other")};
  list[0].ClientSecret = "never stored";
  s.ssoSave(list);
  EXPECT_EQ(ts.store().Setting("sso").find("never stored"), std::string::npos);

  auto all = s.ssoAll();
  // One environment entry plus two stored ones, less the shared "corp", makes two, with the
  // environment's first.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Provider.Label, "From env");
  EXPECT_EQ(all[1].Provider.ID, "other");
  EXPECT_TRUE(s.ssoEnvHas("corp"));
  EXPECT_FALSE(s.ssoEnvHas("other"));

  // Writing to the store directly bypasses ssoSave, so a list cached there would still show
  // "other".
  ts.store().SetSetting("sso", "[]");
  EXPECT_EQ(s.ssoAll().size(), 1u);
  // An unreadable setting leaves the environment's providers.
  ts.store().SetSetting("sso", "{broken");
  EXPECT_EQ(s.ssoAll().size(), 1u);
  // ssoStored reports the same broken text that ssoAll tolerates.
  EXPECT_ANY_THROW(s.ssoStored());
}

TEST(SSOProviders, SecretsOpenOnlyForTheirIssuerAndClient) {
  TestServer ts;
  Server& s = ts.server();
  ssoConfig c = stored("corp", "Corp");
  // The context must match the issuer and client id that stored() fills in, or the secret will not
  // open.
  c.SecretEnc = s.encryptSecret("s3cret", ssoSecretContext("https://id.example.com", "c"));
  EXPECT_EQ(s.ssoProvider(c).ClientSecret, "s3cret");
  ssoConfig moved = c;
  // The sealed text stays the same; only the client id it was bound to changes.
  moved.Provider.ClientID = "other";
  try {
    s.ssoProvider(moved);
    FAIL();
  } catch (const apierr::Error& e) {
    EXPECT_EQ(e.Code, "secret.undecryptable");
  }
  c.SecretEnc.clear();
  EXPECT_EQ(s.ssoProvider(c).ClientSecret, "");
  // A locked entry has no sealed secret, so its plain one must come through unchanged.
  c.locked = true;
  c.ClientSecret = "plain";
  EXPECT_EQ(s.ssoProvider(c).ClientSecret, "plain");
}

}  // namespace
}  // namespace velmora::server
