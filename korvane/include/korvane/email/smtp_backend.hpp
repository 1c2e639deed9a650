// The SMTP backend of the execution report.
//
// One call of `send` renders one plain-text message, opens a plain connection to `smtp_server`
// (port `smtp_port`, else 587), upgrades it with STARTTLS when `smtp_starttls` is on (the
// upgrade is then mandatory and the certificate and host name are verified), logs in with the
// sender's address and `email_pw` when `smtp_auth` is on (a server that offers no login is a
// failure, never an unauthenticated send), hands the message over and closes the connection.
//
// The message on the wire (CRLF line ends):
//   Content-Type: text/plain; charset="utf-8"
//   MIME-Version: 1.0
//   Content-Transfer-Encoding: base64
//   Subject: <subject>                       (RFC 2047 encoded words when not ASCII)
//   From: <from_addr>
//   To: <to_addrs joined by ", ", folded after a comma before 998 characters>
//   Reply-To: <email_reply_to_addr>          (only when set)
//   <blank line>
//   <UTF-8 bytes of the body in base64, lines of at most 76 characters>
// No Date and no Message-ID.
//
// Addresses, in the envelope and in the header fields alike, carry their domain in its ASCII
// (IDNA) form. A local part that is not ASCII goes only to a server that offers SMTPUTF8
// (RFC 6531; libcurl then declares it in MAIL FROM and the header fields carry it as UTF-8,
// RFC 6532); to any other server nothing is sent and the send fails saying so. Such a Reply-To
// address is sent only when the sender or a recipient needs SMTPUTF8 as well (libcurl declares
// it for the envelope's addresses only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvane/email/base.hpp"

namespace korvane::email {

class SMTPBackend : public EmailBackend {
 public:
  static constexpr EmailBackendType backend_type = EmailBackendType::smtp;
  static constexpr std::string_view backend_name = to_string(backend_type);

  using EmailBackend::EmailBackend;

  std::string_view name() const noexcept override { return backend_name; }

  // The names of the settings this backend requires: email_pw (only while smtp_auth is on),
  // then smtp_server.
  static std::vector<std::string> get_required_fields();
  // The required settings missing from `config`, in the order above. Throws nothing.
  static std::vector<std::string> validate_config(const ProcessLogsConfig& config);

  // Sends one message as the file comment describes. On success writes
  // "Email sent successfully via SMTP (<smtp_server>)" to the run log after the connection was
  // closed. Throws EmailSendError("smtp", reason) for every failure, with the underlying error
  // nested as its cause; logs nothing then. Header values and addresses holding CR, LF or NUL
  // are refused. A Ctrl-C while the server keeps the send waiting closes the connection at
  // once, without waiting for any reply (QUIT's included): Interrupted when it stopped the
  // transfer, none when the server had already taken the message.
  void send(const std::string& subject, const std::string& body, const std::string& from_addr,
            const std::vector<std::string>& to_addrs) override;
};

namespace detail {

// The complete message text, as the file comment lays it out, with the addresses as given.
// `reply_to` empty: no Reply-To.
std::string render_message(std::string_view subject, std::string_view body,
                           std::string_view from_addr, const std::vector<std::string>& to_addrs,
                           std::string_view reply_to);

// Where and how long: the port and time-out `send` uses for these settings.
struct SmtpEndpoint {
  long port;
  long timeout_seconds;
};
SmtpEndpoint smtp_endpoint(const ProcessLogsConfig& config);

}  // namespace detail

}  // namespace korvane::email
