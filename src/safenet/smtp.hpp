// A small SMTP client (EHLO, STARTTLS, AUTH PLAIN, MAIL FROM, RCPT TO, DATA,
// QUIT) on Asio and OpenSSL. Every address it dials passes the outbound guard
// first, one deadline bounds the whole exchange, and each step is its own
// call, so the caller can tell which step failed. What to send, and the rules
// of when TLS is required, are the mail area's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::safenet {

/// A reply that is not the one a step expects. Its text is the three-digit
/// code, a space and the reply's text, the lines of a multi-line reply
/// joined by "\n" ("535 5.7.8 Authentication credentials invalid").
class SmtpReply : public std::runtime_error {
 public:
  SmtpReply(int code, const std::string& text);
  int code() const { return code_; }

 private:
  int code_;
};

/// Where and how to connect.
struct SmtpOptions {
  /// The server's name or IP address literal (without brackets); also the
  /// name its certificate must carry.
  std::string host;
  std::uint16_t port = 587;
  /// TLS from the first byte (port 465), instead of plain text.
  bool implicitTLS = false;
  /// Every step fails with "i/o timeout" once this has passed.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  /// Polled while waiting; true ends the exchange with "canceled".
  std::function<bool()> cancelled;
  /// Fixed name-to-address mappings used instead of name lookup:
  /// "host:port:address" (an IPv6 address in brackets). The guard checks a
  /// pinned address like any other; tests use it to reach a local server
  /// under a chosen name.
  std::vector<std::string> resolve;
};

/// One SMTP connection. Not for concurrent use; the connection closes with
/// the object.
class SmtpClient {
 public:
  /// Resolves the host, checks each address with the guard and connects to
  /// the first that accepts (keep-alive probes every 30 s), speaking TLS at
  /// once when `implicitTLS`. Throws `Refused` when the guard refused every
  /// address, otherwise the last connection error.
  static std::unique_ptr<SmtpClient> Dial(const SmtpOptions& options);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  /// Reads the server's greeting (220).
  void greeting();
  /// EHLO with `name`, and HELO when the server refuses EHLO; learns the
  /// extensions the server announces (none after HELO).
  void hello(std::string_view name);
  /// The parameters of an announced extension ("" when it has none), by name
  /// in any letter case; nothing when it was not announced.
  std::optional<std::string> extension(std::string_view name) const;
  /// Whether the connection speaks TLS now.
  bool secure() const;
  /// STARTTLS, the TLS handshake with the host's certificate checked, and
  /// EHLO again with the name of `hello`.
  void startTLS();
  /// AUTH PLAIN with an empty authorisation identity. Refuses unless the
  /// server announced AUTH and the connection speaks TLS or the host is
  /// exactly "localhost", "127.0.0.1" or "::1".
  void authPlain(std::string_view user, std::string_view password);
  /// MAIL FROM with BODY=8BITMIME and SMTPUTF8 added when announced.
  void mail(std::string_view from);
  /// RCPT TO (250 or 251).
  void rcpt(std::string_view to);
  /// DATA, the text dot-stuffed with CR LF line ends, and the closing line.
  void data(std::string_view text);
  /// QUIT (221).
  void quit();

 private:
  struct Impl;
  explicit SmtpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::safenet
