// The common ground of the e-mail backends that send the execution report: the abstract
// `EmailBackend`, the rule by which a backend names the settings it needs, and the one notion of
// a "missing" settings value that the backends, the registry and the report all use.
//
// A backend keeps a reference to the run's settings and nothing else: no connection or client
// outlives one call of `send`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvane/models/config_model.hpp"

namespace korvane::email {

// Whether the settings value `field` of `config` counts as missing: absent, an empty text, an
// empty list, false or zero.
bool is_missing(const ProcessLogsConfig& config, SettingsField field) noexcept;

// The settings that the backend `backend_name` requires, in field order, gated ones included
// ("smtp": email_pw, smtp_server; "mailtrap": mailtrap_token; any other name: none).
std::vector<std::string> required_fields_for(std::string_view backend_name);

// Those of required_fields_for(backend_name) that are missing from `config`, in that order. A
// field gated by another (email_pw by smtp_auth) is skipped while its gate is missing. Throws
// nothing.
std::vector<std::string> missing_required_fields(std::string_view backend_name,
                                                 const ProcessLogsConfig& config);

class EmailBackend {
 public:
  // Keeps a reference to `config`, which must outlive the backend. Tests and connects nothing.
  explicit EmailBackend(const ProcessLogsConfig& config) : config_(config) {}
  virtual ~EmailBackend() = default;
  EmailBackend(const EmailBackend&) = delete;
  EmailBackend& operator=(const EmailBackend&) = delete;

  // The backend's identifier: the `email_backend` value that selects it.
  virtual std::string_view name() const noexcept = 0;

  // Sends one e-mail with the plain-text `body`. Throws EmailSendError (the backend's name and
  // the reason, the underlying failure nested) for any failure, including a setting that turns
  // out unusable now; throws nothing else.
  virtual void send(const std::string& subject, const std::string& body,
                    const std::string& from_addr, const std::vector<std::string>& to_addrs) = 0;

  // The settings the backend was made with.
  const ProcessLogsConfig& config() const noexcept { return config_; }

 private:
  const ProcessLogsConfig& config_;
};

}  // namespace korvane::email
