// Provider records: cleaning, the URL rules of issuers and the acceptance of
// finished sign-ins.
#include "sso/provider.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

namespace velmora::sso {
namespace {

// A record that Normalize accepts as it stands. The tests start from a fresh one and change only
// the fields a case is about, so a refusal can be traced to that change.
Provider valid() {
  Provider p;
  p.ID = "corp";
  p.Label = "Corp";
  p.Issuer = "https://id.example.com";
  p.ClientID = "velmora";
  return p;
}

// Runs f and turns its outcome into a string that can be compared: the code of the Error it
// throws, or "" when it returns normally. Other exceptions are not caught here and fail the
// running test.
std::string codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Code;
  }
  return "";
}

TEST(Normalize, Table) {
  struct Case {
    std::string name;
    std::function<void(Provider&)> change;
    // An empty code means that Normalize must accept the record.
    std::string wantCode;
    std::function<void(const Provider&)> check;
  };
  // The letter takes two bytes in UTF-8, so 41 of them make 82 bytes. The case that uses this
  // expects a refusal, which pins the limit of 80 to bytes: counted in characters, 41 would pass.
  std::string umlauts;
  for (int i = 0; i < 41; ++i) umlauts += "\u00e4";
  const Case cases[] = {
      {"id trimmed and lower-cased", [](Provider& p) { p.ID = " Google "; }, "",
       [](const Provider& p) { EXPECT_EQ(p.ID, "google"); }},
      {"underscore", [](Provider& p) { p.ID = "a_b"; }, "sso.idInvalid", {}},
      {"leading dash", [](Provider& p) { p.ID = "-a"; }, "sso.idInvalid", {}},
      {"33 characters", [](Provider& p) { p.ID = std::string(33, 'a'); }, "sso.idInvalid", {}},
      {"32 characters", [](Provider& p) { p.ID = std::string(32, 'a'); }, "", {}},
      {"empty id before the label",
       [](Provider& p) { p.ID = "", p.Label = ""; },
       "sso.idInvalid",
       {}},
      {"label of 82 bytes in 41 characters",
       [&](Provider& p) { p.Label = umlauts; },
       "sso.labelRequired",
       {}},
      {"blank label", [](Provider& p) { p.Label = "  "; }, "sso.labelRequired", {}},
      {"issuer slashes removed", [](Provider& p) { p.Issuer = " https://id.example.com/// "; }, "",
       [](const Provider& p) { EXPECT_EQ(p.Issuer, "https://id.example.com"); }},
      {"http on [::1]", [](Provider& p) { p.Issuer = "http://[::1]:9000/"; }, "",
       [](const Provider& p) { EXPECT_EQ(p.Issuer, "http://[::1]:9000"); }},
      {"http on localhost with a path",
       [](Provider& p) { p.Issuer = "http://localhost:8/realms/x"; },
       "",
       {}},
      {"http on 127.0.0.1", [](Provider& p) { p.Issuer = "http://127.0.0.1"; }, "", {}},
      {"http on 127.9.8.7 with a port and a path",
       [](Provider& p) { p.Issuer = "http://127.9.8.7:8080/realms/x"; },
       "",
       {}},
      {"https on a name that begins like a loopback address",
       [](Provider& p) { p.Issuer = "https://127.0.0.1.example.com"; },
       "",
       {}},
      {"http on localhost with a trailing dot",
       [](Provider& p) { p.Issuer = "http://localhost.:8080"; },
       "sso.issuerInvalid",
       {}},
      {"http on a name under localhost",
       [](Provider& p) { p.Issuer = "http://localhost.example.com"; },
       "sso.issuerInvalid",
       {}},
      {"http elsewhere",
       [](Provider& p) { p.Issuer = "http://10.1.2.3"; },
       "sso.issuerInvalid",
       {}},
      {"https with a query",
       [](Provider& p) { p.Issuer = "https://id.example.com/?a=1"; },
       "sso.issuerInvalid",
       {}},
      {"https with a fragment",
       [](Provider& p) { p.Issuer = "https://id.example.com#x"; },
       "sso.issuerInvalid",
       {}},
      {"user information",
       [](Provider& p) { p.Issuer = "https://a:b@id.example.com"; },
       "sso.issuerInvalid",
       {}},
      {"other scheme",
       [](Provider& p) { p.Issuer = "ftp://id.example.com"; },
       "sso.issuerInvalid",
       {}},
      {"no client id", [](Provider& p) { p.ClientID = " "; }, "sso.clientIdRequired", {}},
      {"domains cleaned",
       [](Provider& p) {
         // The first entry loses its at sign and its capitals and becomes example.com. The second
         // is the same name once trimmed and is dropped as a duplicate, the empty one is skipped,
         // and the rest keep their order.
         p.AllowedDomains = {"@Example.COM", " example.com ", "", "b.io"};
       },
       "",
       [](const Provider& p) {
         EXPECT_EQ(p.AllowedDomains, (std::vector<std::string>{"example.com", "b.io"}));
       }},
      {"domain without a dot",
       [](Provider& p) { p.AllowedDomains = {"intranet"}; },
       "sso.domainInvalid",
       {}},
      {"scopes",
       [](Provider& p) {
         // Trimming comes before the comparison, so " openid " is recognised and dropped, as are
         // email and the empty entry. Unlike domains, scopes keep their letter case and their
         // duplicates.
         p.Scopes = {" openid ", "email", "", "Groups", "Groups"};
       },
       "",
       [](const Provider& p) {
         EXPECT_EQ(p.Scopes, (std::vector<std::string>{"Groups", "Groups"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p = valid();
    c.change(p);
    // Normalize works on the record in place, so this call has to come before the check, which
    // reads the cleaned fields.
    EXPECT_EQ(codeOf([&] { p.Normalize(); }), c.wantCode);
    // Cases written with {} hold an empty std::function. Calling one would throw, hence the test
    // first.
    if (c.check) c.check(p);
  }
}

// Names that only begin like a loopback address are other people's hosts:
// plain http to them would carry the client secret and codes in the clear.
TEST(ValidIssuer, HttpOnlyForALoopbackLiteralOrLocalhost) {
  for (const char* issuer :
       {"http://127.0.0.1.example.com", "http://127.0.0.1evil.com", "http://127.0.0.1x",
        "http://127.0.0.1.", "http://127.0.0.1.:8080/x", "http://127.0.0.1x:80",
        "http://[::1].example.com", "http://localhostx", "http://LOCALHOST.example.com"}) {
    SCOPED_TRACE(issuer);
    // The rule is tried twice, directly here and through Normalize below, so that Normalize cannot
    // drift away from validIssuer or report the refusal under another code.
    EXPECT_FALSE(validIssuer(issuer));
    Provider p = valid();
    p.Issuer = issuer;
    EXPECT_EQ(codeOf([&] { p.Normalize(); }), "sso.issuerInvalid");
  }
  // The counterpart of the list above: after an exact loopback literal or localhost, a port, a
  // path or nothing at all may follow.
  for (const char* issuer : {"http://127.0.0.1", "http://127.0.0.1:8080/realms/x",
                             "http://[::1]:9000", "http://localhost/x"}) {
    SCOPED_TRACE(issuer);
    EXPECT_TRUE(validIssuer(issuer));
  }
}

TEST(Normalize, ErrorsCarryTheirParametersAndEarlierStepsStay) {
  Provider p = valid();
  p.ID = " Corp ";
  // One byte over the limit of 80, with an ID that still needs cleaning, so the failure comes
  // after a step that has already changed the record.
  p.Label = std::string(81, 'x');
  try {
    p.Normalize();
    // Without this line the test would pass if Normalize threw nothing, because the expectations
    // stand in the handler.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Msg, "label required (max 80 chars)");
    EXPECT_EQ(e.Params->at("max").as_int64(), 80);
  }
  // Normalize does not undo its work when it throws: the ID was trimmed and lower-cased before the
  // label was refused, and it stays so.
  EXPECT_EQ(p.ID, "corp");

  p = valid();
  // The valid first entry shows that the error names the entry at fault. It names it in cleaned
  // form, without the at sign and in lower case, not as it was typed.
  p.AllowedDomains = {"ok.io", "@Bad_Domain.io"};
  try {
    p.Normalize();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Msg, "invalid domain bad_domain.io");
    EXPECT_EQ(e.Params->at("domain").as_string(), "bad_domain.io");
  }
}

TEST(Check, Table) {
  struct Case {
    std::string name;
    std::function<void(Provider&)> provider;
    Identity id;
    std::string wantCode;
    std::string wantMsg;
  };
  // Builds an identity whose address counts as verified. The hosted domain stays empty unless a
  // case gives one.
  const auto verified = [](std::string email, std::string hd = "") {
    Identity id;
    id.Subject = "s";
    id.Email = std::move(email);
    id.EmailVerified = true;
    id.HostedDomain = std::move(hd);
    return id;
  };
  Identity unverified = verified("a@b.io");
  unverified.EmailVerified = false;
  // Only the issuer and the domains change while the ID stays "corp", so it is the issuer that
  // brings in the hosted domain rule. An address at corp.io is then not enough: the hosted domain
  // must match too, in any letter case.
  const auto google = [](Provider& p) {
    p.Issuer = std::string(kGoogleIssuer);
    p.AllowedDomains = {"corp.io"};
  };
  const Case cases[] = {
      {"optional without domains", [](Provider& p) { p.EmailOptional = true; }, verified(""), "",
       ""},
      {"optional with a domain",
       [](Provider& p) {
         // A missing address is normally fine with this flag, but a domain list needs a domain to
         // compare, so the list wins.
         p.EmailOptional = true;
         p.AllowedDomains = {"b.io"};
       },
       verified(""), "sso.emailMissing", "the provider sent no email address"},
      {"no at sign", {}, verified("nobody"), "sso.emailMissing", ""},
      {"unverified", {}, unverified, "sso.emailUnverified", ""},
      {"unverified but trusted", [](Provider& p) { p.TrustEmail = true; }, unverified, "", ""},
      {"domain allowed, any letter case", [](Provider& p) { p.AllowedDomains = {"b.io"}; },
       verified("a@B.io"), "", ""},
      {"domain not allowed", [](Provider& p) { p.AllowedDomains = {"b.io"}; }, verified("a@c.io"),
       "sso.domainNotAllowed", "accounts of c.io are not allowed"},
      {"google without hd", google, verified("a@corp.io"), "sso.domainNotAllowed",
       "only accounts of the company's Google Workspace are allowed"},
      {"google with another hd", google, verified("a@corp.io", "other.io"), "sso.domainNotAllowed",
       ""},
      {"google with its hd", google, verified("a@corp.io", "Corp.IO"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p = valid();
    if (c.provider) c.provider(p);
    // Check takes the identity by reference and may change it, as the end of this test shows, so
    // each case works on a copy.
    Identity id = c.id;
    try {
      p.Check(id);
      // Reached only when Check accepts, so a case that expects a code fails here.
      EXPECT_EQ(c.wantCode, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.Code, c.wantCode);
      // An empty wantMsg leaves the text unchecked; it does not demand an empty message.
      if (!c.wantMsg.empty()) {
        EXPECT_EQ(e.Msg, c.wantMsg);
      }
      if (e.Code == "sso.domainNotAllowed") {
        EXPECT_EQ(e.Params->at("domain").as_string(), id.Domain());
      }
    }
  }
  // Accepting a login without an address empties what little there was.
  Provider p = valid();
  p.EmailOptional = true;
  Identity id = verified("nobody");
  p.Check(id);
  EXPECT_EQ(id.Email, "");
  // The flag went in as true. It must be cleared along with the address, or the identity would
  // claim a verified address it does not have.
  EXPECT_FALSE(id.EmailVerified);
}

}  // namespace
}  // namespace velmora::sso
