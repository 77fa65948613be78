// Mail: recipient lists, the exact text of a message, the settings routes and
// delivery to a real SMTP server (aiosmtpd on 127.0.0.1) in its plain,
// STARTTLS-with-login and implicit-TLS forms.
#include "server/mail/mail.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <regex>

#include "auth_fixture.hpp"
#include "server/connections/connections.hpp"
#include "smtp_peer.hpp"
#include "util/ascii.hpp"
#include "util/encoding.hpp"
#include "util/log_capture.hpp"
#include "util/quote.hpp"

namespace velmora::server {
namespace {

using testing::ServerFixture;
using testing::SmtpPeer;

// ---- Reading what arrived ----

std::vector<std::string> lines(std::string_view s) {
  // The piece after the last CR LF is kept even when it is empty: "a\r\n" gives "a" and "", and an
  // empty text gives one empty line. A lone CR or LF does not split.
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find("\r\n", start);
    // Without a further CR LF the length is npos, which makes substr run to the end.
    out.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 2;
  }
}

// Whether every CR is followed by LF and every LF follows a CR.
bool onlyCRLF(std::string_view s) {
  // Looks at both neighbours: a CR as the last byte and an LF as the first byte fail too, as do
  // "a\rb" and "a\nb".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return false;
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  }
  return true;
}

// The header lines (up to the first empty line) and the rest.
std::pair<std::vector<std::string>, std::string> splitMessage(const std::string& msg) {
  // Needs an empty line in the message, since the rest starts 4 bytes after the place found here.
  // The last header line comes back without its CR LF.
  const std::size_t end = msg.find("\r\n\r\n");
  return {lines(msg.substr(0, end)), msg.substr(end + 4)};
}

// Returns the first match, with the name compared exactly as written, and "" when there is none.
// Only one space after the colon is removed, so further leading blanks would show up in a
// comparison. Folded lines are not joined.
std::string header(const std::string& msg, std::string_view name) {
  for (const auto& l : splitMessage(msg).first) {
    if (l.starts_with(std::string(name) + ": ")) return l.substr(name.size() + 2);
  }
  return "";
}

// Goes through the whole message and not just its head, so it also notices a line smuggled in
// through the headers of an attachment's part.
bool hasHeaderLine(const std::string& msg, std::string_view prefix) {
  for (const auto& l : lines(msg)) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// Expects well-formed input: two characters must follow an equals sign. "=C3" becomes 12 * 16 + 3
// = 195, and an equals sign before CR LF is a soft line break that leaves nothing behind.
std::string decodeQP(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
    } else if (s.substr(i + 1, 2) == "\r\n") {
      // Skips two characters here, and the loop's own step skips the third.
      i += 2;
    } else {
      out.push_back(
          static_cast<char>(util::hexDigitValue(s[i + 1]) * 16 + util::hexDigitValue(s[i + 2])));
      i += 2;
    }
  }
  return out;
}

// The bytes of the attachment with that file name.
std::optional<std::string> attachment(const std::string& msg, std::string_view name) {
  // Relies on the exact order of the part's last header lines: the file name, then the encoding,
  // then the empty line. A change of that order in buildMail makes the attachment look absent.
  const std::string start =
      "filename=\"" + std::string(name) + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  std::size_t at = msg.find(start);
  // Absent is told apart from empty: an attachment without content gives "" and not nullopt.
  if (at == std::string::npos) return std::nullopt;
  at += start.size();
  std::string b64;
  // The data ends at the next boundary. The standard base64 alphabet has no hyphen, so the search
  // cannot stop inside the data.
  for (std::size_t i = at; i < msg.find("--vl-", at); ++i) {
    if (msg[i] != '\r' && msg[i] != '\n') b64.push_back(msg[i]);
  }
  return util::decodeBase64Std(b64);
}

std::vector<std::string> optionsOf(const boost::json::object& ev) {
  std::vector<std::string> out;
  for (const auto& o : ev.at("options").as_array()) out.emplace_back(o.as_string());
  return out;
}

// A loopback address of its own for a server that must listen on a fixed
// port (465, 587), so that test processes running side by side do not meet.
std::string ownLoopbackAddress() {
  std::random_device rd;
  return fmt::format("127.{}.{}.{}", 1 + rd() % 254, rd() % 256, 1 + rd() % 254);
}

// ---- Pieces of a message ----

TEST(ParseAddrs, Table) {
  // An empty wantCode means the list must be accepted; an empty wantAddress means the address is
  // not checked.
  struct Case {
    std::string_view name, in;
    std::vector<std::string> want;
    std::string_view wantCode;
    std::string_view wantAddress = {};
  };
  // The loop adds u0 to u19 to the first list and u0 to u20 to the second, so the two sit on
  // either side of the limit. Both end in a separator, which must not count as a further
  // recipient.
  std::string twenty, twentyOne;
  for (int i = 0; i < 21; ++i) {
    const std::string a = fmt::format("u{}@example.org", i);
    if (i < 20) twenty += a + ",";
    twentyOne += a + ";";
  }
  const Case cases[] = {
      {"mixed separators",
       "Ann Lee <ann@example.org>; bob@example.org\ncid@example.org",
       {"ann@example.org", "bob@example.org", "cid@example.org"},
       ""},
      {"duplicates stay", "a@example.org,a@example.org", {"a@example.org", "a@example.org"}, ""},
      {"separators only", " ;, \n ;", {}, ""},
      {"empty", "", {}, ""},
      {"a piece that is no address",
       "a@example.org, nope ,b@example.org",
       {},
       "mail.addressInvalid",
       "nope"},
      {"a display name with a comma is split",
       "\"Lee, Ann\" <ann@example.org>",
       {},
       "mail.addressInvalid",
       "\"Lee"},
      {"CR stays inside a piece", "a@exa\rmple.org", {}, "mail.addressInvalid", "a@exa\rmple.org"},
      {"20 addresses", twenty, {}, ""},
      {"21 addresses", twentyOne, {}, "mail.tooManyRecipients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto got = parseAddrs(c.in);
      // Reached only when nothing was thrown, so a row that expects a refusal fails here.
      EXPECT_EQ(c.wantCode, "");
      // This row leaves want empty, so only the count is compared.
      if (c.name == std::string_view("20 addresses")) {
        EXPECT_EQ(got.size(), 20u);
      } else {
        EXPECT_EQ(got, c.want);
      }
    } catch (const apierr::Error& e) {
      EXPECT_EQ(e.Code, c.wantCode);
      if (!c.wantAddress.empty()) {
        // The parameter holds the raw piece without the blanks around it, "nope" for " nope ",
        // while the message shows it quoted. That keeps the carriage return of one row from being
        // printed raw.
        EXPECT_EQ(e.Params->at("address").as_string(), c.wantAddress);
        EXPECT_EQ(e.Msg, "invalid address " + util::quote(c.wantAddress));
      }
      if (e.Code == "mail.tooManyRecipients") {
        EXPECT_EQ(e.Msg, "at most 20 recipients");
        EXPECT_EQ(e.Params->at("max"), 20);
      }
    }
  }
}

TEST(LoopbackHost, Table) {
  struct Case {
    std::string_view host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},        {"LocalHost", true},   {"127.0.0.1", true},
      {"127.200.1.9", true},      {"::1", true},         {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true}, {"localhost.", false}, {"ip6-localhost", false},
      {"mail.test", false},       {"128.0.0.1", false},  {"10.0.0.1", false},
      {"::1%lo", false},          {"", false},           {"127.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(loopbackHost(c.host), c.want);
  }
}

class BuildMailTest : public ::testing::Test {
 protected:
  // The Date header is written in local time, so the zone is fixed for the expected texts. TZ
  // belongs to the whole process, which is why the old value is saved here and restored in
  // TearDown.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset variable leaves the optional empty, so that TearDown removes TZ again instead of
    // setting it to "".
    if (tz != nullptr) oldTZ_ = tz;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  // tzset has to follow the change, or the C library would go on using Berlin.
  void TearDown() override {
    if (oldTZ_) {
      ::setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // 2026-03-01 12:34:56 UTC, a Sunday, 13:34:56 in Berlin.
  static std::chrono::system_clock::time_point at() {
    return std::chrono::system_clock::from_time_t(1772368496);
  }

  // The message with its random part replaced by "HEX".
  static std::string build(std::string_view from, const mailMessage& m) {
    // The time is passed in, so only the random part differs from one run to the next.
    std::string out = buildMail(from, m, at());
    const std::regex id("Message-ID: <([0-9a-f]{24})@");
    std::smatch match;
    // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(std::regex_search(out, match, id)) << out;
    // Copied before the text is changed: the match only holds iterators into out, and the first
    // replacement would invalidate them.
    const std::string hex = match[1];
    // The same digits serve as the boundary of a multipart message, so all places are replaced.
    // The loop ends because the capitals of "HEX" cannot match lower-case digits.
    for (std::size_t p; (p = out.find(hex)) != std::string::npos;)
      out.replace(p, hex.size(), "HEX");
    return out;
  }

 private:
  std::optional<std::string> oldTZ_;
};

TEST_F(BuildMailTest, PlainText) {
  mailMessage m;
  m.To = {"bob@example.org", "cid@example.org"};
  // Each UTF-8 byte outside ASCII is written on its own: ü is C3 BC and ß is C3 9F.
  m.Subject = "Grüße";
  // A lone LF and a CR LF must both come out as a single CR LF. The space at the very end becomes
  // =20, since a bare trailing blank may be lost on the way.
  m.Body = "Line 1\nLine 2\r\nLine 3 ";
  // 12:34:56 UTC is 13:34:56 in Berlin, where winter time still applies on that day, hence +0100.
  EXPECT_EQ(build("Ann Lee <ann@example.org>", m),
            "From: Ann Lee <ann@example.org>\r\n"
            "To: bob@example.org, cid@example.org\r\n"
            "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
            "Date: Sun, 01 Mar 2026 13:34:56 +0100\r\n"
            "Message-ID: <HEX@example.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Line 1\r\nLine 2\r\nLine 3=20");
}

TEST_F(BuildMailTest, HTMLWithAttachments) {
  mailMessage m;
  m.To = {"bob@example.org"};
  m.ReplyTo = "reply@example.org";
  m.Subject = "Report";
  m.Body = "<p>Hi</p>\n";
  m.HTML = true;
  // 57 bytes give 57 / 3 * 4 = 76 base64 characters, exactly one full line, so a wrong limit would
  // show as a second line. The quotes vanish from the file name, and the name is added after the
  // parameters the type already has. The empty file still gets a complete part.
  m.Attachments = {
      {"a \"b\".ics", "text/calendar; charset=utf-8; method=REQUEST", std::string(57, 'x')},
      {"empty", "application/octet-stream", ""}};
  // After the body's own line end there is one more CR LF, which belongs to the boundary that
  // follows and not to the text.
  EXPECT_EQ(build("ann@example.org", m),
            "From: ann@example.org\r\n"
            "To: bob@example.org\r\n"
            "Reply-To: reply@example.org\r\n"
            "Subject: Report\r\n"
            "Date: Sun, 01 Mar 2026 13:34:56 +0100\r\n"
            "Message-ID: <HEX@example.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"vl-HEX\"\r\n"
            "\r\n"
            "--vl-HEX\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "<p>Hi</p>\r\n"
            "\r\n"
            "--vl-HEX\r\n"
            "Content-Type: text/calendar; charset=utf-8; method=REQUEST; name=\"a b.ics\"\r\n"
            "Content-Disposition: attachment; filename=\"a b.ics\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\r\n"
            "\r\n"
            "--vl-HEX\r\n"
            "Content-Type: application/octet-stream; name=\"empty\"\r\n"
            "Content-Disposition: attachment; filename=\"empty\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "\r\n"
            "--vl-HEX--\r\n");
}

TEST_F(BuildMailTest, MessageIDDomain) {
  struct Case {
    std::string_view from, want;
  };
  // The domain comes from the real address and keeps its case. Neither the at sign in the quoted
  // name nor the comment in parentheses may mislead the search, and a sender without an address
  // falls back to "velmora".
  const Case cases[] = {
      {"ann@example.org", "example.org"},
      {"Ann <ann@Example.ORG>", "Example.ORG"},
      {"\"a@b\" <ann@example.org> (office)", "example.org"},
      {"no address here", "velmora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    mailMessage m;
    m.To = {"bob@example.org"};
    EXPECT_EQ(header(build(c.from, m), "Message-ID"), "<HEX@" + std::string(c.want) + ">");
  }
}

TEST_F(BuildMailTest, LineBreaksNeverStartAHeader) {
  // Holds three kinds of break: a CR LF, a lone LF and a CR at the very end. If one of them got
  // through, Bcc or X-Evil would begin a line of its own.
  const std::string evil = "x\r\nBcc: eve@example.org\nX-Evil: 1\r";
  struct Case {
    std::string_view name;
    std::string from;
    mailMessage m;
  };
  // Starts each case from the same harmless message, so that only the one place named by the case
  // holds the breaks.
  auto base = [] {
    mailMessage m;
    m.To = {"bob@example.org"};
    m.Subject = "s";
    return m;
  };
  // Each back() changes the case pushed just before it, so the pairs of lines must stay together.
  std::vector<Case> cases;
  cases.push_back({"sender", "Ann " + evil + " <ann@example.org>", base()});
  cases.push_back({"subject", "ann@example.org", base()});
  cases.back().m.Subject = evil;
  cases.push_back({"non-ASCII subject", "ann@example.org", base()});
  cases.back().m.Subject = "ü" + evil;
  cases.push_back({"reply-to", "ann@example.org", base()});
  cases.back().m.ReplyTo = evil;
  cases.push_back({"recipient", "ann@example.org", base()});
  cases.back().m.To.push_back(evil);
  cases.push_back({"attachment name and type", "ann@example.org", base()});
  // Both the name and the type carry the breaks, as both end up in the header lines of the
  // attachment's part.
  cases.back().m.Attachments = {{evil, evil, "data"}};
  cases.push_back({"sender domain", "ann@example.org" + evil, base()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = build(c.from, c.m);
    // Checks the line ends as well, because a lone CR or LF may be read as a line end by some
    // servers even where lines() does not split.
    EXPECT_TRUE(onlyCRLF(msg));
    EXPECT_FALSE(hasHeaderLine(msg, "Bcc:"));
    EXPECT_FALSE(hasHeaderLine(msg, "X-Evil:"));
  }
  mailMessage m = base();
  // Blanks and breaks at the ends are trimmed, and the break in the middle becomes one space, so
  // the words stay apart.
  m.Subject = "  Hello\nWorld\r\n";
  EXPECT_EQ(header(build("ann@example.org", m), "Subject"), "Hello World");
}

// ---- Settings and delivery through the API ----

class MailTest : public ServerFixture {
 protected:
  // The base fixture comes first, as setup() needs a running server. What it returns is kept for
  // browser(), which the settings calls below use to act as the administrator.
  void SetUp() override {
    ServerFixture::SetUp();
    admin = setup();
  }

  testing::Answer put(const boost::json::object& body) {
    return call("PUT", "/api/v1/settings/mail", boost::json::serialize(body), browser(admin));
  }
  testing::Answer get() { return call("GET", "/api/v1/settings/mail", "", browser(admin)); }
  testing::Answer sendTest(std::string_view to) {
    return call("POST", "/api/v1/settings/mail/test",
                boost::json::serialize(boost::json::object{{"to", to}}), browser(admin));
  }

  // Sends a password with each call, "" by default, so a call without one also removes a password
  // that was stored before.
  void configure(std::string_view host, int port, std::string_view user = "",
                 std::string_view password = "",
                 std::string_view from = "Velmora <noreply@example.org>") {
    const auto a = put(
        {{"host", host}, {"port", port}, {"user", user}, {"password", password}, {"from", from}});
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(a.status, 200) << a.body;
  }

  // Sends through `sendMail`; the error's text, or "" on success.
  std::string send(const mailMessage& m, const mailLimits& limits = {}) {
    // Calls the server directly instead of the route, so attachments, a reply-to and limits can be
    // given, and a failure comes back as text to compare.
    try {
      srv->sendMail(m, limits);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::string admin;
};

TEST_F(MailTest, SettingsRefusals) {
  struct Case {
    std::string_view name, body, wantCode, wantError;
  };
  // The first row has two mistakes and must report the sender, which fixes the order of the
  // checks. An empty wantError means only the code is compared.
  const Case cases[] = {
      {"sender checked first", R"({"from":"nope","port":70000})", "mail.fromInvalid",
       "from: invalid address"},
      {"two senders", R"({"from":"a@example.org, b@example.org"})", "mail.fromInvalid",
       "from: invalid address"},
      {"sender of spaces", R"({"from":"   "})", "mail.fromInvalid", "from: invalid address"},
      {"negative port", R"({"port":-1})", "mail.portInvalid", "port: 1–65535"},
      {"port too large", R"({"port":70000,"from":"a@example.org"})", "mail.portInvalid",
       "port: 1–65535"},
      {"port as text", R"({"port":"25"})", "common.invalidJSON", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = call("PUT", "/api/v1/settings/mail", std::string(c.body), browser(admin));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), c.wantCode);
    if (!c.wantError.empty()) {
      EXPECT_EQ(a.json.at("error").as_string(), c.wantError);
    }
  }
  // The refused calls must leave nothing behind, not even the valid half of a body: the route
  // still shows the defaults and the stored setting is still empty.
  EXPECT_EQ(get().body, R"({"host":"","port":0,"user":"","from":"","has_password":false})"
                        "\n");
  EXPECT_EQ(st->Setting("smtp"), "");
}

TEST_F(MailTest, PasswordIsSealedKeptOrDroppedAndNeverShown) {
  const std::string secret = "s3cret-Passw0rd";
  // The steps run one after another on the same stored settings, so what a step expects depends on
  // the one before it; they cannot be reordered freely.
  struct Step {
    std::string_view name;
    boost::json::object body;
    bool wantPassword;
  };
  // Leaves the password out, which is not the same as sending "". The blanks around the sender
  // must be trimmed before it is stored.
  auto with = [](std::string_view host, int port, std::string_view user) {
    return boost::json::object{
        {"host", host}, {"port", port}, {"user", user}, {"from", " ann@example.org "}};
  };
  // The stored password goes with the exact host and port. A new user keeps it, while another
  // port, or the same host in other letters, drops it, so a password cannot be carried over to a
  // different server without being typed again.
  std::vector<Step> steps;
  steps.push_back({"password given", with(" mail.example.org ", 587, " ann "), true});
  steps.back().body["password"] = secret;
  steps.push_back({"only the user changes", with("mail.example.org", 587, "bob"), true});
  steps.push_back({"null keeps it", with("mail.example.org", 587, "bob"), true});
  // Null acts like a missing key and keeps the password; only "" further down removes it.
  steps.back().body["password"] = nullptr;
  steps.push_back({"the port changes", with("mail.example.org", 465, "bob"), false});
  steps.push_back({"given again", with("mail.example.org", 465, "bob"), true});
  steps.back().body["password"] = secret;
  steps.push_back({"the host changes in case only", with("MAIL.example.org", 465, "bob"), false});
  steps.push_back({"given again", with("mail.example.org", 465, "bob"), true});
  steps.back().body["password"] = secret;
  // The step before has just stored a password for the same host and port, so its loss here can
  // only come from the empty string.
  steps.push_back({"empty removes it", with("mail.example.org", 465, "bob"), false});
  steps.back().body["password"] = "";
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto a = put(s.body);
    ASSERT_EQ(a.status, 200) << a.body;
    // Saving answers with the same view as reading, byte for byte, so both hide the password in
    // the same way.
    EXPECT_EQ(a.body, get().body);
    EXPECT_EQ(a.json.at("has_password"), s.wantPassword);
    EXPECT_EQ(a.body.find(secret), std::string::npos);
    EXPECT_FALSE(a.json.as_object().contains("password"));
    EXPECT_FALSE(a.json.as_object().contains("password_enc"));
    // Looks past the API into the store itself: the clear text must not be there, and the key
    // password_enc must exist exactly when a password is set.
    const std::string stored = st->Setting("smtp");
    EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_EQ(stored.find("password_enc") != std::string::npos, s.wantPassword);
  }
  EXPECT_EQ(get().body, R"({"host":"mail.example.org","port":465,"user":"bob",)"
                        R"("from":"ann@example.org","has_password":false})"
                        "\n");

  // The stored keys in their fixed order, the password sealed in between.
  put([&] {
    // Port 0 is accepted and stored as 0; the port to use is chosen only when a mail is sent.
    auto b = with("mail.example.org", 0, "ann");
    b["password"] = secret;
    return b;
  }());
  const std::string stored = st->Setting("smtp");
  EXPECT_TRUE(
      stored.starts_with(R"({"host":"mail.example.org","port":0,"user":"ann","password_enc":"v1:)"))
      << stored;
  EXPECT_TRUE(stored.ends_with(R"(","from":"ann@example.org"})")) << stored;
  // Shows that sealing can be undone: the server gets back the very text that was given.
  EXPECT_EQ(srv->mailConfig().Password, secret);
}

TEST_F(MailTest, UnopenablePasswordIsLoggedAndTreatedAsNone) {
  // Written straight into the store, because the route would seal a password itself. The value has
  // the "v1:" prefix but was not made by this server.
  st->SetSetting(
      "smtp",
      R"({"host":"mail.example.org","port":0,"user":"ann",)"
      R"("password_enc":"v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","from":"a@example.org"})");
  // Starts after the setting is written, so the one expected line comes from the read that
  // follows.
  util::LogCapture log;
  const auto a = get();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json.at("has_password"), false);
  // ASSERT, since the next statement takes the first line and must not run on an empty list.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "smtp: stored password cannot be decrypted (stored secret cannot be decrypted – was "
            "VL_ENCRYPTION_KEY or data/secret.key changed?) – enter it again");

  // Settings that cannot be read as JSON are an error of the server, unlike a password that cannot
  // be opened, which is only logged.
  st->SetSetting("smtp", "{not json");
  EXPECT_EQ(get().status, 500);
}

TEST_F(MailTest, TestMailRefusals) {
  // 21 addresses, one more than parseAddrs allows.
  std::string many;
  for (int i = 0; i < 21; ++i) many += fmt::format("u{}@example.org,", i);
  // Spelled out as string_view because the list needs one common type. An empty list, a wrong
  // address and too many addresses give different results in parseAddrs, yet this route answers
  // all of them with the same code.
  for (std::string_view to : {std::string_view(";,"), std::string_view(""),
                              std::string_view("nope"), std::string_view(many)}) {
    SCOPED_TRACE(to);
    const auto a = sendTest(to);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "mail.toInvalid");
    EXPECT_EQ(a.json.at("error"), "to: invalid address");
  }
  // No settings are stored in this test at all. The calls above still got 400, so the recipients
  // are checked before the settings are; only a good recipient gets as far as the 502.
  const auto a = sendTest("ann@example.org");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.code(), "mail.notConfigured");
  EXPECT_EQ(a.json.at("error"), "no email delivery set up (Settings → Email)");
}

TEST_F(MailTest, PlainLoopbackServerReceivesTheTestMail) {
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // A new peer in each round starts with no events, so the counts below are for one mail. It
    // picks its own port, which is why configure() comes after it.
    SmtpPeer peer(SmtpPeer::Mode::Plain);
    configure(host, peer.port());
    const auto a = sendTest("ann@example.org; Bob <bob@example.org>");
    ASSERT_EQ(a.status, 204) << a.body;
    EXPECT_EQ(a.body, "");

    const auto mails = peer.events("mail");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].at("address"), "noreply@example.org");
    // The sender announces both extensions with MAIL FROM, although this message would fit into
    // plain ASCII.
    EXPECT_EQ(optionsOf(mails[0]), (std::vector<std::string>{"BODY=8BITMIME", "SMTPUTF8"}));
    const auto rcpts = peer.events("rcpt");
    ASSERT_EQ(rcpts.size(), 2u);
    // The envelope gets bare addresses in the order given; the name "Bob" is gone there and in the
    // To header too.
    EXPECT_EQ(rcpts[0].at("address"), "ann@example.org");
    EXPECT_EQ(rcpts[1].at("address"), "bob@example.org");

    const auto msgs = peer.messages();
    ASSERT_EQ(msgs.size(), 1u);
    const std::string& msg = msgs[0];
    EXPECT_TRUE(onlyCRLF(msg));
    EXPECT_EQ(header(msg, "From"), "Velmora <noreply@example.org>");
    EXPECT_EQ(header(msg, "To"), "ann@example.org, bob@example.org");
    EXPECT_EQ(header(msg, "Subject"), "Test from Velmora");
    EXPECT_EQ(header(msg, "Reply-To"), "");
    EXPECT_TRUE(
        std::regex_match(header(msg, "Message-ID"), std::regex("<[0-9a-f]{24}@example\\.org>")));
    EXPECT_EQ(header(msg, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(msg, "Content-Transfer-Encoding"), "quoted-printable");
    // Decoding first makes the check independent of where the encoder breaks long lines.
    EXPECT_EQ(decodeQP(splitMessage(msg).second),
              "Email delivery from Velmora works.\r\n\r\nSent to ann@example.org, "
              "bob@example.org.\r\n");  // the last CR LF is the one the data's end needs
  }
}

TEST_F(MailTest, PlainServerUnderAnotherNameIsRefusedBeforeAnything) {
  SmtpPeer peer(SmtpPeer::Mode::Plain, "ann", "pw");
  configure("mail.test", peer.port(), "ann", "pw");
  // An entry has the form name:port:address and sends the name to the local peer without DNS. The
  // server is thus on loopback but is known by another name, and it is the name that decides.
  srv->mail.resolve = {fmt::format("mail.test:{}:127.0.0.1", peer.port())};
  const auto a = sendTest("bob@example.org");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.code(), "mail.noStartTLS");
  EXPECT_EQ(a.json.at("error"),
            "the SMTP server does not offer STARTTLS – mails with form data are not sent "
            "unencrypted");
  // No login and no MAIL FROM were seen, so neither the password nor an address went out in clear
  // text.
  EXPECT_TRUE(peer.events().empty());
}

TEST_F(MailTest, LoginWithoutTLSOnlyToTheThreeLocalNames) {
  struct Case {
    std::string_view host;
    std::string_view wantError;
  };
  // LOCALHOST counts as a loopback host, so the missing STARTTLS is accepted and the delivery goes
  // on to the login. There the name is compared with its case, and the password is held back.
  const Case cases[] = {{"127.0.0.1", ""}, {"LOCALHOST", "login: unencrypted connection"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    SmtpPeer peer(SmtpPeer::Mode::Plain, "ann", "pw");
    configure(c.host, peer.port(), "ann", "pw");
    // Resolves the capital spelling without relying on the machine's own lookup; the row with the
    // numeric address does not need it.
    srv->mail.resolve = {fmt::format("LOCALHOST:{}:127.0.0.1", peer.port())};
    const auto a = sendTest("bob@example.org");
    if (c.wantError.empty()) {
      EXPECT_EQ(a.status, 204) << a.body;
      ASSERT_EQ(peer.events("auth").size(), 1u);
      EXPECT_EQ(peer.events("auth")[0].at("ok"), true);
    } else {
      EXPECT_EQ(a.status, 502);
      EXPECT_EQ(a.json.at("error").as_string(), c.wantError);
      // This error carries no code, unlike the refusal for a missing STARTTLS.
      EXPECT_EQ(a.code(), "");
      EXPECT_TRUE(peer.events().empty());
    }
  }
}

TEST_F(MailTest, StartTLSWithLogin) {
  struct Case {
    std::string_view name, host, password, wantErrorPrefix, wantErrorPart;
  };
  // The peer's certificate is good for mail.test only. For "localhost" a server without TLS would
  // be accepted, yet once STARTTLS is offered, a failed check ends the delivery instead of falling
  // back to plain text.
  const Case cases[] = {
      {"right password", "mail.test", "right", "", ""},
      {"wrong password", "mail.test", "wrong", "login: 535 ", ""},
      {"certificate for another name", "localhost", "right",
       "STARTTLS: ", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(SmtpPeer::Mode::StartTLS, "ann", "right");
    configure(c.host, peer.port(), "ann", c.password);
    srv->mail.resolve = {fmt::format("{}:{}:127.0.0.1", c.host, peer.port())};
    const auto a = sendTest("bob@example.org");
    if (c.wantErrorPrefix.empty()) {
      ASSERT_EQ(a.status, 204) << a.body;
      const auto auth = peer.events("auth");
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_EQ(auth[0].at("mechanism"), "PLAIN");
      // The login must come after the switch to TLS; a true value here shows that the password did
      // not travel in the clear.
      EXPECT_EQ(auth[0].at("tls"), true);
      ASSERT_EQ(peer.events("mail").size(), 1u);
      EXPECT_EQ(peer.events("mail")[0].at("tls"), true);
      EXPECT_EQ(peer.messages().size(), 1u);
      // The rest of the loop body is for the failing rows only.
      continue;
    }
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.code(), "");
    const std::string error(a.json.at("error").as_string());
    EXPECT_TRUE(error.starts_with(c.wantErrorPrefix)) << error;
    // Searching for an empty part finds it at position 0, so the row without a wantErrorPart
    // passes here.
    EXPECT_NE(error.find(c.wantErrorPart), std::string::npos) << error;
    EXPECT_TRUE(peer.events("mail").empty());
  }
}

TEST_F(MailTest, Port465IsImplicitTLSAndPort0Is587WithSTARTTLS) {
  struct Case {
    std::string_view name;
    SmtpPeer::Mode mode;
    int listen, configured;
  };
  // The second row configures 0 while the peer listens on 587, so the mail can only arrive if 0 is
  // turned into 587.
  const Case cases[] = {{"465", SmtpPeer::Mode::TLS, 465, 465},
                        {"0", SmtpPeer::Mode::StartTLS, 587, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = ownLoopbackAddress();
    // A pointer, so that the peer can be made inside the try block and still be alive after it.
    std::unique_ptr<SmtpPeer> peer;
    try {
      peer = std::make_unique<SmtpPeer>(c.mode, "ann", "pw", ip, c.listen);
    } catch (const std::exception& e) {
      // Ports below 1024 often need special rights, so failing to listen skips the test instead of
      // failing it. The skip leaves the whole test, including rows still to come.
      GTEST_SKIP() << "cannot listen on port " << c.listen << ": " << e.what();
    }
    configure("mail.test", c.configured, "ann", "pw");
    // Uses the port the peer listens on and not the configured one, as an entry applies only to
    // the port that is really dialled.
    srv->mail.resolve = {fmt::format("mail.test:{}:{}", c.listen, ip)};
    const auto a = sendTest("bob@example.org");
    ASSERT_EQ(a.status, 204) << a.body;
    ASSERT_EQ(peer->events("auth").size(), 1u);
    EXPECT_EQ(peer->events("auth")[0].at("tls"), true);
    EXPECT_EQ(peer->messages().size(), 1u);
  }
}

TEST_F(MailTest, RefusedRecipientEndsTheDelivery) {
  SmtpPeer peer(SmtpPeer::Mode::Plain);
  configure("127.0.0.1", peer.port());
  // The refused address stands in the middle, so the test shows what happens both to the recipient
  // before it and to the one after it.
  const auto a = sendTest("ann@example.org, Refuse Me <refuse@example.org>, cid@example.org");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json.at("error"), "RCPT TO refuse@example.org: 550 5.1.1 mailbox unavailable");
  const auto events = peer.events();
  // The events are MAIL FROM, the accepted ann and the refusal. cid is not tried any more, and ann
  // gets no mail either, as no message data is sent.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].at("ev"), "rcpt");
  EXPECT_EQ(events[1].at("address"), "ann@example.org");
  EXPECT_EQ(events[2].at("ev"), "rcpt-refused");
  EXPECT_TRUE(peer.messages().empty());
}

TEST_F(MailTest, HeadersBodyAndAttachmentsArriveIntact) {
  SmtpPeer peer(SmtpPeer::Mode::Plain);
  configure("127.0.0.1", peer.port(), "", "", "Jörg Bäcker <joerg@example.org>");
  // 4 times 256 is 1024 bytes with each byte value in it, among them NUL, CR and LF. That is
  // enough for many base64 lines, so wrapping is covered too.
  std::string binary;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
  }
  mailMessage m;
  m.To = {"ann@example.org"};
  m.ReplyTo = "reply@example.org";
  m.Subject = "Grüße aus Köln\r\nBcc: eve@example.org";
  // In SMTP a line with a single dot ends the data, so leading dots must be doubled on the way out
  // and restored by the receiver. The equals sign checks that the quoted-printable text escapes
  // its own escape character.
  m.Body = ".a line that starts with a dot\n.\nünd =mehr\n";
  m.Attachments = {{"Bericht \"Q1\" ü.bin", "application/octet-stream", binary},
                   {"empty.txt", "text/plain", ""}};
  ASSERT_EQ(send(m), "");

  const auto msgs = peer.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const std::string& msg = msgs[0];
  EXPECT_TRUE(onlyCRLF(msg));
  EXPECT_FALSE(hasHeaderLine(msg, "Bcc:"));
  // The sender's name arrives as raw UTF-8, whereas the subject below is an encoded word.
  EXPECT_EQ(header(msg, "From"), "Jörg Bäcker <joerg@example.org>");
  EXPECT_EQ(header(msg, "Reply-To"), "reply@example.org");
  // The CR and the LF each became a space, and a space is written as an underscore in this
  // encoding, hence the two in a row before "Bcc".
  EXPECT_EQ(header(msg, "Subject"),
            "=?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln__Bcc:_eve@example.org?=");
  EXPECT_NE(msg.find("Content-Type: application/octet-stream; name=\"Bericht Q1 ü.bin\"\r\n"),
            std::string::npos);
  EXPECT_EQ(attachment(msg, "Bericht Q1 ü.bin"), binary);
  EXPECT_EQ(attachment(msg, "empty.txt"), "");
  const std::string part = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  // Finds the first quoted-printable part, which is the body; the attachments come after it in
  // base64.
  const std::size_t start = msg.find(part) + part.size();
  // Stops before the CR LF that belongs to the boundary, so the text ends with just its own last
  // line break.
  EXPECT_EQ(decodeQP(msg.substr(start, msg.find("\r\n--vl-", start) - start)),
            ".a line that starts with a dot\r\n.\r\nünd =mehr\r\n");
}

TEST_F(MailTest, FlowMailMarksWhatMustNotBeRetried) {
  SmtpPeer peer(SmtpPeer::Mode::Plain);
  configure("127.0.0.1", peer.port());
  struct Case {
    std::string_view name, to, replyTo;
    std::string_view wantCode;  // "" with wantPermanent false: success or uncoded
    bool wantPermanent;
    std::string_view wantError;
    std::string_view wantReplyTo = {};
  };
  // Errors in what the flow passes in are permanent, as another try would meet the same text. A
  // refusal by the server is not marked, so the caller may try again, even for a 550. The whole
  // reply-to field must be one address, which is why the error quotes both.
  const Case cases[] = {
      {"reply-to of spaces is ignored", "ann@example.org", "   ", "", false, "", ""},
      {"reply-to with a name", "ann@example.org", " Reply <r@example.org> ", "", false, "",
       "r@example.org"},
      {"two reply-to addresses", "ann@example.org", "a@example.org; b@example.org",
       "mail.replyToInvalid", true, "reply to: invalid address \"a@example.org; b@example.org\""},
      {"reply-to no address", "ann@example.org", "nope", "mail.replyToInvalid", true,
       "reply to: invalid address \"nope\""},
      {"bad recipient", "ann@example.org, nope", "", "mail.addressInvalid", true,
       "invalid address \"nope\""},
      {"no recipient", " ; ", "", "mail.noRecipient", true, "no recipient"},
      {"refused recipient may be retried", "refuse@example.org", "", "", false,
       "RCPT TO refuse@example.org: 550 5.1.1 mailbox unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One peer serves all rows and its messages add up, so each row compares with the count from
    // before its own call.
    const std::size_t before = peer.messages().size();
    flowMail fm{std::string(c.to), std::string(c.replyTo), "Hi", "Body", false};
    bool permanent = false;
    std::string error, code;
    // The handler for the permanent error stands first, since handlers are tried in order and the
    // general one would take it as well.
    try {
      srv->sendFlowMail(fm);
    } catch (const permanentMailError& e) {
      permanent = true;
      error = e.what();
      // The code is looked up from the caught error and stays "" when there is none, so uncoded
      // failures can be compared with the table.
      if (auto coded = apierr::As(e)) code = coded->Code;
    } catch (const std::exception& e) {
      error = e.what();
      if (auto coded = apierr::As(e)) code = coded->Code;
    }
    EXPECT_EQ(permanent, c.wantPermanent);
    EXPECT_EQ(code, c.wantCode);
    EXPECT_EQ(error, c.wantError);
    const auto msgs = peer.messages();
    // An empty error means the mail must have arrived, exactly once. Any failure must leave the
    // count as it was.
    if (error.empty()) {
      ASSERT_EQ(msgs.size(), before + 1);
      EXPECT_EQ(header(msgs.back(), "Reply-To"), c.wantReplyTo);
    } else {
      EXPECT_EQ(msgs.size(), before);
    }
  }
}

TEST_F(MailTest, RefusalsBeforeAndWhileConnecting) {
  mailMessage m;
  m.To = {"ann@example.org"};
  struct Case {
    std::string_view name, setting;
    bool noRecipient;
    std::string_view wantCode, wantErrorPrefix;
  };
  // Names under .invalid are reserved and do not resolve, so those rows can only give the expected
  // text if the refusal comes before the connection. The link-local address is refused by rule,
  // and the last row shows port 0 turned into 587 and the brackets around an IPv6 address.
  const Case cases[] = {
      {"nothing stored", "", false, "mail.notConfigured",
       "no email delivery set up (Settings → Email)"},
      {"no sender", R"({"host":"mail.invalid","port":25,"user":"","from":""})", false,
       "mail.notConfigured", "no email delivery"},
      {"no recipient", R"({"host":"mail.invalid","port":25,"user":"","from":"a@example.org"})",
       true, "mail.noRecipient", "no recipient"},
      {"stored sender no address",
       R"({"host":"mail.invalid","port":25,"user":"","from":"not an address"})", false,
       "mail.senderInvalid", "sender \"not an address\" is invalid"},
      {"metadata address",
       R"({"host":"169.254.169.254","port":25,"user":"","from":"a@example.org"})", false, "",
       "SMTP 169.254.169.254:25: connection to link-local/metadata addresses is not allowed"},
      {"IPv6 literal and port 0", R"({"host":"::1","port":0,"user":"","from":"a@example.org"})",
       false, "", "SMTP [::1]:587: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes straight to the store, since the route would refuse some of these values, such as a
    // sender that is no address.
    st->SetSetting("smtp", c.setting);
    mailMessage msg = m;
    if (c.noRecipient) msg.To.clear();
    try {
      srv->sendMail(msg);
      // Reached only when no error was thrown, which is wrong for all rows.
      ADD_FAILURE() << "sent";
    } catch (const std::exception& e) {
      const auto coded = apierr::As(e);
      EXPECT_EQ(coded ? coded->Code : "", c.wantCode);
      // Compares the beginning only, because the reason after the port in the last row depends on
      // the machine.
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.wantErrorPrefix)) << e.what();
      if (c.wantCode == "mail.senderInvalid") {
        EXPECT_EQ(coded->Params->at("address"), "not an address");
      }
    }
  }
}

// A server that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // Asks for the port that was picked. Since nothing calls accept, the system completes the
    // connection from the listen queue and the client then waits for a greeting.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing ends the listening socket, so the object must outlive the mails sent to it.
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST_F(MailTest, DeadlineAndCancellationEndTheExchange) {
  SilentServer silent;
  configure("127.0.0.1", silent.port());
  mailMessage m;
  m.To = {"ann@example.org"};
  const std::string addr = fmt::format("SMTP 127.0.0.1:{}: ", silent.port());

  // Which step the end meets depends on timing; the greeting never comes.
  mailLimits late;
  // The deadline is a point in time and not a duration, so the 200 ms run from here and cover the
  // connection as well as the wait for the greeting.
  late.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  std::string error = send(m, late);
  // Only the two ends of the text are compared; what stands between them names the step that was
  // cut off.
  EXPECT_TRUE(error.starts_with(addr) && error.ends_with("i/o timeout")) << error;

  mailLimits gone;
  // Says yes from the first question on, so the exchange ends without any waiting. No deadline is
  // set here, so the error must be "canceled" and not a timeout.
  gone.cancelled = [] { return true; };
  error = send(m, gone);
  EXPECT_TRUE(error.starts_with(addr) && error.ends_with("canceled")) << error;
}

}  // namespace
}  // namespace velmora::server
