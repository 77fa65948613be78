// Mail settings, message text and delivery (see mail.hpp). Each send reads the
// settings afresh and opens a connection of its own; nothing is queued or
// kept, so there is no lock here.
#include "server/mail/mail.hpp"
#include "server/common.hpp"

#include <ctime>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "http/respond.hpp"
#include "json/decode.hpp"
#include "safenet/smtp.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/mailaddr.hpp"
#include "util/mime.hpp"
#include "util/quote.hpp"
#include "util/random.hpp"
#include "util/space.hpp"

namespace velmora::server {
namespace {

constexpr std::string_view kSettingKey = "smtp";
constexpr std::size_t kMaxRecipients = 20;
// Bounds one whole delivery, from the connection to the end of the exchange, not each single step;
// sendMail turns it into one absolute deadline.
constexpr auto kSendTime = std::chrono::seconds(30);

// The sealed password opens only under the host, port and user it was
// entered for; a change of any of them needs the password again.
std::string sealContext(const mailSettings& s) {
  // The separator keeps neighbouring parts apart. Without it, port 58 with user "7x" and port 587
  // with user "x" would both end in "587x" and share one context.
  constexpr char kSep = '\x1f';
  return fmt::format("smtp{}{}{}{}{}{}", kSep, s.Host, kSep, s.Port, kSep, s.User);
}

// The settings as the API shows them: never the password itself.
struct settingsView {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string from;
  bool hasPassword = false;
};

// The pointer parameter only selects the overload by type and is not read, so no object is needed
// to ask for the field list.
constexpr auto jsonFields(const settingsView*) {
  return std::tuple{
      json::field("host", &settingsView::host), json::field("port", &settingsView::port),
      json::field("user", &settingsView::user), json::field("from", &settingsView::from),
      json::field("has_password", &settingsView::hasPassword)};
}

settingsView viewOf(const mailSettings& s) {
  // The flag looks at the opened password. When mailConfig could not decrypt the sealed one, the
  // API reports false although the setting still holds it.
  return {s.Host, s.Port, s.User, s.From, !s.Password.empty()};
}

struct settingsBody {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  /// Absent or null: keep the stored password.
  std::optional<std::string> Password;
  std::string From;
};

constexpr auto jsonFields(const settingsBody*) {
  return std::tuple{
      json::field("host", &settingsBody::Host), json::field("port", &settingsBody::Port),
      json::field("user", &settingsBody::User), json::field("password", &settingsBody::Password),
      json::field("from", &settingsBody::From)};
}

// The text goes through parseAddrs, so one test may name several recipients.
struct testBody {
  std::string To;
};

constexpr auto jsonFields(const testBody*) { return std::tuple{json::field("to", &testBody::To)}; }

// Every CR and LF as a space, nothing trimmed.
std::string oneLine(std::string_view s) {
  // The length stays the same: "a\r\nb" becomes "a", two spaces and "b".
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 -0700" in the local zone.
std::string dateHeader(std::chrono::system_clock::time_point at) {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January). Fixed tables keep the names
  // English, which the mail date format requires, whatever locale the process runs in.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // The result goes into this call's own tm; plain localtime would share one static buffer between
  // parallel sends.
  localtime_r(&t, &tm);
  // tm_gmtoff counts seconds east of UTC. For -12600 the offset is -210 minutes, abs is 210, and
  // the text ends in "-0330"; the sign is printed apart so that it does not show up again in the
  // minutes.
  const long offset = tm.tm_gmtoff / 60;
  const long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, offset < 0 ? '-' : '+', abs / 60, abs % 60);
}

// The domain of the Message-ID: the sender's own when the sender is an
// address, so that a trailing comment or a line break in the text can never
// end up inside the header.
std::string messageIDDomain(std::string_view from) {
  // The last '@' is the one that counts, since a quoted local part may contain another.
  if (const auto bare = util::parseMailbox(from)) return bare->substr(bare->rfind('@') + 1);
  // From here on the text is not a valid mailbox. sendMail refuses such a sender before it builds
  // a message, so this path serves other callers of buildMail.
  const std::size_t at = from.rfind('@');
  // Without any '@' a fixed name fills in, so the Message-ID still has a right-hand side.
  if (at == std::string_view::npos) return "velmora";
  std::string_view d = from.substr(at + 1);
  while (!d.empty() && (d.front() == '<' || d.front() == '>' || d.front() == ' '))
    d.remove_prefix(1);
  while (!d.empty() && (d.back() == '<' || d.back() == '>' || d.back() == ' ')) d.remove_suffix(1);
  return oneLine(d);
}

// CR LF becomes LF, then every LF becomes CR LF.
std::string normaliseBreaks(std::string_view body) {
  std::string out;
  // Leaves room for about one added CR per 32 characters; text with more breaks merely makes the
  // string grow.
  out.reserve(body.size() + body.size() / 32);
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Only a CR directly before an LF is skipped, as that LF brings its own CR below. "a\r\nb\n"
    // becomes "a\r\nb\r\n", while a CR standing alone is copied.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    if (body[i] == '\n') out.push_back('\r');
    out.push_back(body[i]);
  }
  return out;
}

apierr::Error coded(std::string code, std::string msg, std::string_view param = {},
                    std::string_view value = {}) {
  // The name of the parameter decides, not its value: an empty value with a name is still passed
  // on.
  if (param.empty()) return apierr::Error(std::move(code), std::move(msg));
  return apierr::Error(std::move(code), std::move(msg),
                       apierr::ParamMap{{param, boost::json::string(value)}});
}

}  // namespace

// ---- Pieces of a message ----

bool loopbackHost(std::string_view host) {
  if (util::equalFoldASCII(host, "localhost")) return true;
  // Refuses address literals with a zone, such as "::1%lo", which make_address would otherwise
  // accept.
  if (host.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (ip.is_v4()) return ip.to_v4().is_loopback();
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

std::vector<std::string> parseAddrs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "<=" the piece behind a final separator is visited too; it is empty and skipped. Empty
  // text gives an empty list and no error, so callers that need a recipient check for that
  // themselves.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = util::trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    auto bare = util::parseMailbox(piece);
    if (!bare) {
      throw coded("mail.addressInvalid", "invalid address " + util::quote(piece), "address", piece);
    }
    out.push_back(std::move(*bare));
  }
  // Counted after the split, so skipped empty pieces do not count but repeated addresses do.
  if (out.size() > kMaxRecipients) {
    throw apierr::Error("mail.tooManyRecipients",
                        fmt::format("at most {} recipients", kMaxRecipients),
                        apierr::ParamMap{{"max", kMaxRecipients}});
  }
  return out;
}

std::string headerSafe(std::string_view text) { return oneLine(util::trimSpace(text)); }

std::string buildMail(std::string_view from, const mailMessage& m,
                      std::chrono::system_clock::time_point at) {
  // Twelve random bytes give 24 hexadecimal characters, used for both the Message-ID and the part
  // boundary.
  const std::string hex = util::hexLower(util::randomBytes(12));
  std::string out;
  // Ends each line with CR LF but does not look at the content, so callers pass text that is
  // already free of line breaks.
  auto line = [&out](std::string_view a, std::string_view b = {}) {
    out.append(a);
    out.append(b);
    out += "\r\n";
  };
  line("From: ", headerSafe(from));
  // Recipients are bare addresses already; a line break in one must still
  // not open a header of its own.
  line("To: ", oneLine(joined(m.To, ", ")));
  if (!m.ReplyTo.empty()) line("Reply-To: ", headerSafe(m.ReplyTo));
  line("Subject: ", util::qEncodeHeader(headerSafe(m.Subject)));
  line("Date: ", dateHeader(at));
  line("Message-ID: <" + hex + "@" + messageIDDomain(from) + ">");
  line("MIME-Version: 1.0");

  const std::string textType = m.HTML ? "text/html" : "text/plain";
  // Breaks are made uniform before the encoding, because afterwards the encoder's own line ends
  // could no longer be told from those of the text.
  const std::string body = util::quotedPrintable(normaliseBreaks(m.Body));
  if (m.Attachments.empty()) {
    line("Content-Type: " + textType + "; charset=utf-8");
    line("Content-Transfer-Encoding: quoted-printable");
    // The empty line ends the headers; whatever follows is body.
    line("");
    out += body;
    return out;
  }
  // The boundary must not occur inside a part; its 96 random bits make a chance match practically
  // impossible.
  const std::string boundary = "vl-" + hex;
  line("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"");
  line("");
  line("--" + boundary);
  line("Content-Type: " + textType + "; charset=utf-8");
  line("Content-Transfer-Encoding: quoted-printable");
  line("");
  out += body;
  for (const auto& a : m.Attachments) {
    std::string name;
    for (char c : a.Name) {
      // The name is written between double quotes below, where a quote of its own would end the
      // parameter early.
      if (c != '"') name.push_back(c);
    }
    name = headerSafe(name);
    // This line break belongs to the delimiter, which must start on a new line even when the part
    // before it ends without one.
    out += "\r\n";
    line("--" + boundary);
    line("Content-Type: " + headerSafe(a.Type) + "; name=\"" + name + "\"");
    line("Content-Disposition: attachment; filename=\"" + name + "\"");
    line("Content-Transfer-Encoding: base64");
    line("");
    out += util::base64Lines(a.Data);
  }
  line("--" + boundary + "--");
  return out;
}

// ---- Settings and delivery ----

mailSettings Server::mailConfig() {
  const std::string raw = Store.Setting(kSettingKey);
  mailSettings s;
  if (raw.empty()) return s;
  json::decode(raw, s);
  // The fields must be decoded first, since the sealing context is built from the host, port and
  // user just read.
  if (!s.PasswordEnc.empty()) {
    try {
      s.Password = decryptSecret(s.PasswordEnc, sealContext(s));
    } catch (const std::exception& e) {
      // A password that does not open is logged rather than thrown, so the settings can still be
      // shown and saved again. Until then sendMail logs in with an empty password.
      util::logf("smtp: stored password cannot be decrypted ({}) – enter it again", e.what());
      s.Password.clear();
    }
  }
  return s;
}

// Default limits carry the latest possible deadline and no cancellation, so only kSendTime bounds
// the delivery.
void Server::sendMail(const mailMessage& m) { sendMail(m, mailLimits{}); }

void Server::sendMail(const mailMessage& m, const mailLimits& limits) {
  const mailSettings s = mailConfig();
  // These checks run before any connection is opened. Their errors carry codes, which sendFlowMail
  // takes as a sign not to try again.
  if (s.Host.empty() || s.From.empty()) {
    throw apierr::Error("mail.notConfigured", "no email delivery set up (Settings → Email)");
  }
  if (m.To.empty()) throw apierr::Error("mail.noRecipient", "no recipient");
  const auto from = util::parseMailbox(s.From);
  if (!from) {
    throw coded("mail.senderInvalid", "sender " + util::quote(s.From) + " is invalid", "address",
                s.From);
  }

  safenet::SmtpOptions o;
  o.host = s.Host;
  // The cast loses nothing for ports up to 65535, the range putMailSettings enforces.
  o.port = static_cast<std::uint16_t>(s.Port == 0 ? 587 : s.Port);
  // Port 465 speaks TLS from the first byte; on any other port the connection starts in clear text
  // and is raised by STARTTLS below.
  o.implicitTLS = o.port == 465;
  // The earlier end wins: a workflow run with 10 seconds left gets 10, one with a minute left gets
  // 30.
  o.deadline = std::min(std::chrono::steady_clock::now() + kSendTime, limits.deadline);
  o.cancelled = limits.cancelled;
  o.resolve = mail.resolve;
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart. The
  // text is used only in the error message.
  const std::string addr = s.Host.find(':') == std::string::npos
                               ? fmt::format("{}:{}", s.Host, o.port)
                               : fmt::format("[{}]:{}", s.Host, o.port);

  std::unique_ptr<safenet::SmtpClient> c;
  try {
    c = safenet::SmtpClient::Dial(o);
    c->greeting();
    c->hello("localhost");
  } catch (...) {
    throw apierr::wrap("SMTP " + addr + ": ", std::current_exception());
  }
  // This has to come before the login, so that the password travels encrypted. A failed STARTTLS
  // ends the delivery instead of going on in clear text; only a loopback host may do without it.
  if (!o.implicitTLS) {
    if (c->extension("STARTTLS")) {
      try {
        c->startTLS();
      } catch (...) {
        throw apierr::wrap("STARTTLS: ", std::current_exception());
      }
    } else if (!loopbackHost(s.Host)) {
      throw apierr::Error("mail.noStartTLS",
                          "the SMTP server does not offer STARTTLS – mails with form data are not "
                          "sent unencrypted");
    }
  }
  if (!s.User.empty()) {
    try {
      c->authPlain(s.User, s.Password);
    } catch (...) {
      throw apierr::wrap("login: ", std::current_exception());
    }
  }
  try {
    c->mail(*from);
  } catch (...) {
    throw apierr::wrap("MAIL FROM: ", std::current_exception());
  }
  // One refused recipient ends the delivery before the content is sent, so the others get nothing
  // either.
  for (const auto& to : m.To) {
    try {
      c->rcpt(to);
    } catch (...) {
      throw apierr::wrap("RCPT TO " + to + ": ", std::current_exception());
    }
  }
  // The header shows the sender as entered, with any display name, while MAIL FROM above took the
  // bare address.
  c->data(buildMail(s.From, m, now()));
  c->quit();
}

void Server::sendFlowMail(const flowMail& fm) { sendFlowMail(fm, mailLimits{}); }

void Server::sendFlowMail(const flowMail& fm, const mailLimits& limits) {
  mailMessage m;
  try {
    // No connection is involved here, so each failure is final and becomes permanent whatever its
    // type.
    m.To = parseAddrs(fm.To);
  } catch (...) {
    throw permanentMailError(std::current_exception());
  }
  m.Subject = fm.Subject;
  m.Body = fm.Body;
  m.HTML = fm.HTML;
  const std::string replyTo(util::trimSpace(fm.ReplyTo));
  if (!replyTo.empty()) {
    std::vector<std::string> one;
    try {
      one = parseAddrs(replyTo);
    } catch (const apierr::Error&) {
      // Unreadable text and too many addresses both end as an empty list, so they meet the same
      // error below as a reply-to with two addresses.
      one.clear();
    }
    if (one.size() != 1) {
      throw permanentMailError(std::make_exception_ptr(
          coded("mail.replyToInvalid", "reply to: invalid address " + util::quote(replyTo),
                "address", replyTo)));
    }
    m.ReplyTo = one.front();
  }
  try {
    sendMail(m, limits);
  } catch (const std::exception& e) {
    // Coded failures (settings, addresses) stay failures however often they
    // are tried; connection and server failures may pass.
    if (apierr::As(e)) throw permanentMailError(std::current_exception());
    throw;
  }
}

// ---- Routes ----

void Server::getMailSettings(http::Response& w, http::Request&) {
  http::writeJSON(w, 200, viewOf(mailConfig()));
}

void Server::putMailSettings(http::Response& w, http::Request& r) {
  settingsBody body;
  http::decode(w, r, body);
  // The stored settings supply the old password, and the old host and port to compare with.
  mailSettings s = mailConfig();
  // An empty sender is accepted; it leaves mail not set up.
  if (!body.From.empty() && !util::parseMailbox(body.From)) {
    throw http::HttpError(400, "mail.fromInvalid", "from: invalid address");
  }
  // Port 0 passes and is stored as such; sendMail takes it as 587.
  if (body.Port < 0 || body.Port > 65535) {
    throw http::HttpError(400, "mail.portInvalid", "port: 1–65535");
  }
  const std::string host(util::trimSpace(body.Host));
  if (!body.Password && (host != s.Host || body.Port != s.Port)) s.Password.clear();
  s.Host = host;
  s.Port = body.Port;
  s.User = std::string(util::trimSpace(body.User));
  s.From = std::string(util::trimSpace(body.From));
  // An empty text removes the password, while an absent one leaves s.Password as it stands.
  if (body.Password) s.Password = *body.Password;
  // Must follow the assignments of host, port and user: mailConfig rebuilds the context from the
  // stored values and could not open a password sealed under the earlier ones.
  s.PasswordEnc = s.Password.empty() ? "" : encryptSecret(s.Password, sealContext(s));
  Store.SetSetting(kSettingKey, json::encode(s));
  // Reading the setting back makes the answer show what was stored, including whether the password
  // opens again.
  http::writeJSON(w, 200, viewOf(mailConfig()));
}

void Server::testMail(http::Response& w, http::Request& r) {
  testBody body;
  http::decode(w, r, body);
  std::vector<std::string> to;
  try {
    to = parseAddrs(body.To);
  } catch (const apierr::Error&) {
    // One bad address, or more than 20, empties the whole list, so a test goes to all the named
    // recipients or is refused with 400.
    to.clear();
  }
  if (to.empty()) throw http::HttpError(400, "mail.toInvalid", "to: invalid address");
  mailMessage m;
  m.To = to;
  m.Subject = "Test from Velmora";
  m.Body = "Email delivery from Velmora works.\n\nSent to " + joined(to, ", ") + ".";
  try {
    sendMail(m);
  } catch (const std::exception& e) {
    // A delivery failure is answered here with 502 and its own text, so that the person setting up
    // mail sees which step went wrong.
    http::writeError(w, 502, e);
    return;
  }
  w.setStatus(204);
}

}  // namespace velmora::server
