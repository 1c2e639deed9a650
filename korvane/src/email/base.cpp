// The "missing" test of settings values and the required-settings rule of the e-mail backends.
#include "korvane/email/base.hpp"

namespace korvane::email {

bool is_missing(const ProcessLogsConfig& config, SettingsField field) noexcept {
  return settings_field(field).is_missing(config);
}

std::vector<std::string> required_fields_for(std::string_view backend_name) {
  return ProcessLogsConfig::get_required_fields_for_backend(backend_name);
}

// A name that parses to no backend yields an empty list, the same result as a complete
// configuration.
std::vector<std::string> missing_required_fields(std::string_view backend_name,
                                                 const ProcessLogsConfig& config) {
  std::vector<std::string> missing;
  const std::optional<EmailBackendType> backend = parse_email_backend_type(backend_name);
  if (!backend) return missing;
  for (const SettingsFieldInfo& f : settings_fields()) {
    if (f.required_for_backend != backend) continue;
    // While the setting named by required_when is missing, this field is not demanded and goes
    // unreported even if it is missing too. Without required_when, the field is demanded whenever
    // its backend is the one asked about.
    if (f.required_when && is_missing(config, *f.required_when)) continue;
    if (f.is_missing(config)) missing.emplace_back(f.name);
  }
  return missing;
}

}  // namespace korvane::email
