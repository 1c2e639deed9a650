// The registry of e-mail backends.
#include "korvane/email/registry.hpp"

#include "korvane/email/mailtrap_backend.hpp"
#include "korvane/email/smtp_backend.hpp"
#include "korvane/exceptions.hpp"

namespace korvane::email {

namespace {

template <class Backend>
std::unique_ptr<EmailBackend> make(const ProcessLogsConfig& config) {
  return std::make_unique<Backend>(config);
}

template <class Backend>
constexpr BackendDescriptor describe() {
  return {Backend::backend_name, &Backend::validate_config, &make<Backend>};
}

}  // namespace

const std::array<BackendDescriptor, 2> EMAIL_BACKENDS = {describe<SMTPBackend>(),
                                                         describe<MailtrapBackend>()};

std::unique_ptr<EmailBackend> get_backend(const ProcessLogsConfig& config) {
  if (is_missing(config, SettingsField::email_backend)) return nullptr;
  const std::string name(to_string(*config.email_backend));
  for (const auto& d : EMAIL_BACKENDS) {
    if (d.name != name) continue;
    std::vector<std::string> missing = d.validate_config(config);
    if (!missing.empty()) throw EmailConfigurationError(name, missing);
    return d.make(config);
  }
  throw EmailConfigurationError(name, {"Unknown backend '" + name + "'"});
}

bool is_email_configured(const ProcessLogsConfig& config) {
  if (is_missing(config, SettingsField::email_backend)) return false;
  std::vector<std::string> missing;
  for (SettingsField field : {SettingsField::email_from_addr, SettingsField::email_to_addrs})
    if (is_missing(config, field)) missing.emplace_back(settings_field(field).name);
  if (!missing.empty())
    throw EmailConfigurationError(std::string(to_string(*config.email_backend)), missing);
  return get_backend(config) != nullptr;
}

}  // namespace korvane::email
