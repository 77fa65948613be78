// Mail for the whole program: the one set of SMTP settings (setting "smtp")
// with its three routes, recipient lists, the exact text of a message
// (`buildMail`) and its delivery (`Server::sendMail`, and `sendFlowMail` for
// the workflow engine's e-mail node). The SMTP exchange itself is
// safenet/smtp.hpp; the encodings are util/mime.hpp and util/mailaddr.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apierr/error.hpp"
#include "json/record.hpp"
#include "server/mail/send.hpp"

namespace velmora::server {

/// The stored SMTP settings. The plain password exists only in memory after
/// `mailConfig` opened it; the setting holds it sealed.
struct mailSettings {
  /// Server name or IP address; empty: mail is not set up.
  std::string Host;
  /// 0 to 65535; 0 means 587.
  std::int64_t Port = 0;
  /// Login name; empty: no authentication.
  std::string User;
  /// Never stored.
  std::string Password;
  /// The sealed password; left out of the JSON when empty.
  std::string PasswordEnc;
  /// The sender as entered; empty: mail is not set up.
  std::string From;
};

constexpr auto jsonFields(const mailSettings*) {
  return std::tuple{json::field("host", &mailSettings::Host),
                    json::field("port", &mailSettings::Port),
                    json::field("user", &mailSettings::User),
                    json::field("password_enc", &mailSettings::PasswordEnc, json::omitEmpty),
                    json::field("from", &mailSettings::From)};
}

/// One attached file.
struct mailAttachment {
  /// The file name shown to the recipient.
  std::string Name;
  /// The full content type; parameters allowed.
  std::string Type;
  /// The bytes.
  std::string Data;
};

/// One mail as a caller hands it over.
struct mailMessage {
  /// Bare recipient addresses, in order; at least one.
  std::vector<std::string> To;
  /// One bare address, or empty.
  std::string ReplyTo;
  std::string Subject;
  /// Plain text, or HTML when `HTML` is set.
  std::string Body;
  bool HTML = false;
  std::vector<mailAttachment> Attachments;
};

/// Mail's own state in the server.
struct mailState {
  /// Fixed name-to-address mappings for the SMTP connection ("host:port:
  /// address", see safenet::SmtpOptions). Empty in service; tests set it to
  /// reach a local server under a name that is not a loopback name.
  std::vector<std::string> resolve;
  /// Whether delivery is set up, as read at the settings version `readyAt`
  /// (`Server::canMail`, asked by every view of a booking page); under
  /// `readyMu`.
  std::mutex readyMu;
  std::optional<std::uint64_t> readyAt;
  bool ready = false;
};

/// Whether a host name means this machine: "localhost" in any letter case,
/// or an IP address literal in 127.0.0.0/8 or ::1. Names that only resolve
/// to a loopback address do not count.
bool loopbackHost(std::string_view host);

/// The bare addresses of a recipient text, split at commas, semicolons and
/// line feeds; empty pieces are skipped. Throws "mail.addressInvalid" for
/// the first piece that is not exactly one address and
/// "mail.tooManyRecipients" for more than 20 addresses.
std::vector<std::string> parseAddrs(std::string_view text);

/// The text trimmed, with every CR and every LF replaced by one space.
std::string headerSafe(std::string_view text);

/// The complete message (headers and body, CR LF line ends) from the sender
/// text, the message and the send time, which is written in the local zone.
std::string buildMail(std::string_view from, const mailMessage& m,
                      std::chrono::system_clock::time_point at);

}  // namespace velmora::server
