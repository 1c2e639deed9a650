// The registry of e-mail backends.
#include "korvane/email/registry.hpp"

#include "korvane/email/mailtrap_backend.hpp"
#include "korvane/email/smtp_backend.hpp"
#include "korvane/exceptions.hpp"

namespace korvane::email {

namespace {

// Gives every backend class a factory of one signature, so that a plain function pointer in the
// table can create it.
template <class Backend>
std::unique_ptr<EmailBackend> make(const ProcessLogsConfig& config) {
  return std::make_unique<Backend>(config);
}

template <class Backend>
constexpr BackendDescriptor describe() {
  return {Backend::backend_type, Backend::backend_name, &Backend::validate_config, &make<Backend>};
}

constexpr std::array<BackendDescriptor, EMAIL_BACKEND_NAMES.size()> kBackends = {
    describe<SMTPBackend>(),
    describe<MailtrapBackend>(),
};

// Position, name entry and enum value must agree, since get_backend() uses the enum value as an
// index. Swapping two entries would otherwise create the wrong backend.
constexpr bool backends_follow_names() {
  for (std::size_t i = 0; i < kBackends.size(); ++i) {
    if (kBackends[i].type != EMAIL_BACKEND_NAMES[i].type ||
        static_cast<std::size_t>(kBackends[i].type) != i) {
      return false;
    }
  }
  return true;
}
static_assert(backends_follow_names(),
              "every EmailBackendType needs its backend, in the order of EMAIL_BACKEND_NAMES");

}  // namespace

// constinit rules out run-time initialization, so static initializers elsewhere can already read
// the table.
constinit const std::array<BackendDescriptor, EMAIL_BACKEND_NAMES.size()> EMAIL_BACKENDS =
    kBackends;

// Returns null only when no backend is chosen. A chosen one with missing settings throws, naming
// them all, before anything is constructed.
std::unique_ptr<EmailBackend> get_backend(const ProcessLogsConfig& config) {
  if (is_missing(config, SettingsField::email_backend)) return nullptr;
  const BackendDescriptor& d = EMAIL_BACKENDS[static_cast<std::size_t>(*config.email_backend)];
  std::vector<std::string> missing = d.validate_config(config);
  if (!missing.empty()) throw EmailConfigurationError(std::string(d.name), missing);
  return d.make(config);
}

// False means that no backend is chosen; an incomplete configuration throws instead.
bool is_email_configured(const ProcessLogsConfig& config) {
  if (is_missing(config, SettingsField::email_backend)) return false;
  std::vector<std::string> missing;
  for (SettingsField field : {SettingsField::email_from_addr, SettingsField::email_to_addrs})
    if (is_missing(config, field)) missing.emplace_back(settings_field(field).name);
  // Missing addresses are reported first, without the backend's own missing settings.
  if (!missing.empty())
    throw EmailConfigurationError(std::string(to_string(*config.email_backend)), missing);
  // The backend is built and dropped just for its validation; here the result is true or an
  // exception.
  return get_backend(config) != nullptr;
}

}  // namespace korvane::email
