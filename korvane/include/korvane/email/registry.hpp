// The e-mail backends by name, and the two questions a run asks before sending its report:
// which backend the settings choose (`get_backend`) and whether a report is to be sent at all
// (`is_email_configured`). Nothing here logs; the settings are only read.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/email/base.hpp"

namespace korvane::email {

// One backend: its kind, its name (the `email_backend` value, as EMAIL_BACKEND_NAMES gives it),
// its check of the settings and a factory. The made backend refers to `config`, which must
// outlive it.
struct BackendDescriptor {
  EmailBackendType type;
  std::string_view name;
  std::vector<std::string> (*validate_config)(const ProcessLogsConfig& config);
  std::unique_ptr<EmailBackend> (*make)(const ProcessLogsConfig& config);
};

// Every backend kind at its place in EMAIL_BACKEND_NAMES (the build checks it): "smtp" ->
// SMTPBackend, then "mailtrap" -> MailtrapBackend. Fixed for the whole run.
extern const std::array<BackendDescriptor, EMAIL_BACKEND_NAMES.size()> EMAIL_BACKENDS;

// A new backend for the settings, or nullptr when `email_backend` is missing. Throws
// EmailConfigurationError(<name>, <missing>) when the backend's required settings are missing.
// Does not test the sender or the recipients. The backend refers to `config`, which must outlive
// it.
std::unique_ptr<EmailBackend> get_backend(const ProcessLogsConfig& config);

// False when `email_backend` is missing; true when a report can be sent. Throws
// EmailConfigurationError(<name>, <the missing of email_from_addr, email_to_addrs>) when the
// sender or the recipients are missing (the backend's own settings are then not looked at), and
// get_backend's errors otherwise.
bool is_email_configured(const ProcessLogsConfig& config);

}  // namespace korvane::email
