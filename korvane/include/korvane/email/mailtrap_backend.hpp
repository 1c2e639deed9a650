// The Mailtrap backend of the execution report: posts the report to the Mailtrap sending API.
//
// The request: POST <endpoint> with "Authorization: Bearer <mailtrap_token>" and
// "Content-Type: application/json", body
//   {"from": {"email": <from_addr>, "name": "Orvelin LogSender"},
//    "to": [{"email": <address>}, ...],           (in the given order, no names)
//    "reply_to": {"email": <email_reply_to_addr>}, (only when set)
//    "subject": <subject>, "text": <body>, "category": "Execution Report"}
// The endpoint is the service's published one, MAILTRAP_API_URL, unless the environment
// variable KORVANE_MAILTRAP_API_URL names another (a relay, or a local test server). Only https
// is spoken, redirects are not followed, and the certificate is verified. The request gives up
// after `smtp_timeout` seconds (30 when unset) for the connection and again for the whole
// exchange, so that a stalled service cannot hang the end of a run. The reply is read up to
// 1 MiB and parsed only when it nests at most 64 levels deep; a larger or deeper reply fails the
// send like any malformed one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvane/email/base.hpp"

namespace korvane::email {

inline constexpr std::string_view MAILTRAP_API_URL = "https://send.api.mailtrap.io/api/send";

class MailtrapBackend : public EmailBackend {
 public:
  static constexpr EmailBackendType backend_type = EmailBackendType::mailtrap;
  static constexpr std::string_view backend_name = to_string(backend_type);

  using EmailBackend::EmailBackend;

  std::string_view name() const noexcept override { return backend_name; }

  // The names of the settings this backend requires: mailtrap_token.
  static std::vector<std::string> get_required_fields();
  // The required settings missing from `config`. Throws nothing.
  static std::vector<std::string> validate_config(const ProcessLogsConfig& config);

  // Posts the mail described in the file comment. On success writes
  // "Email sent successfully via Mailtrap (response: <the service's JSON reply>)" to the run log;
  // the reply holds the success flag and the message ids, never the token. Throws
  // EmailSendError("mailtrap", reason) for every failure: "Mailtrap token is not set" before
  // any request when the token is absent, the HTTP status and the service's "errors" for an
  // error reply, libcurl's text for a network or TLS failure. Logs nothing on failure.
  void send(const std::string& subject, const std::string& body, const std::string& from_addr,
            const std::vector<std::string>& to_addrs) override;
};

}  // namespace korvane::email
