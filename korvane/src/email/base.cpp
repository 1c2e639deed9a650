// The "missing" test of settings values and the required-settings rule of the e-mail backends.
#include "korvane/email/base.hpp"

#include <filesystem>
#include <stdexcept>
#include <variant>

namespace korvane::email {

namespace {

using C = ProcessLogsConfig;

// Every settings field by name, so that a rule can name fields as data.
using FieldRef = std::variant<std::filesystem::path C::*, LogType C::*, std::string C::*,
                              std::vector<std::pair<std::string, std::string>> C::*,
                              std::optional<std::string> C::*, std::optional<int> C::*,
                              std::optional<std::filesystem::path> C::*,
                              std::optional<std::vector<std::string>> C::*, bool C::*>;

struct NamedField {
  std::string_view name;
  FieldRef member;
};

const NamedField kFields[] = {
    {"logs_path", &C::logs_path},
    {"logs_type", &C::logs_type},
    {"database_name", &C::database_name},
    {"table_name", &C::table_name},
    {"server_driver", &C::server_driver},
    {"server_path", &C::server_path},
    {"server_query", &C::server_query},
    {"server_username", &C::server_username},
    {"server_password", &C::server_password},
    {"server_port", &C::server_port},
    {"processed_path", &C::processed_path},
    {"email_backend", &C::email_backend},
    {"email_from_addr", &C::email_from_addr},
    {"email_to_addrs", &C::email_to_addrs},
    {"email_reply_to_addr", &C::email_reply_to_addr},
    {"email_pw", &C::email_pw},
    {"smtp_server", &C::smtp_server},
    {"smtp_port", &C::smtp_port},
    {"smtp_starttls", &C::smtp_starttls},
    {"smtp_auth", &C::smtp_auth},
    {"smtp_timeout", &C::smtp_timeout},
    {"mailtrap_token", &C::mailtrap_token},
};

// Empty texts, lists and maps, false and zero are missing; a path or a log kind never is.
bool empty_value(const std::filesystem::path&) { return false; }
bool empty_value(LogType) { return false; }
bool empty_value(const std::string& v) { return v.empty(); }
bool empty_value(const std::vector<std::pair<std::string, std::string>>& v) { return v.empty(); }
bool empty_value(const std::vector<std::string>& v) { return v.empty(); }
bool empty_value(int v) { return v == 0; }
bool empty_value(bool v) { return !v; }
template <class T>
bool empty_value(const std::optional<T>& v) {
  return !v.has_value() || empty_value(*v);
}

}  // namespace

bool is_missing(const ProcessLogsConfig& config, std::string_view field_name) {
  for (const auto& f : kFields)
    if (f.name == field_name)
      return std::visit([&](auto member) { return empty_value(config.*member); }, f.member);
  return true;
}

std::vector<std::string> required_fields_for(std::string_view backend_name) {
  return ProcessLogsConfig::get_required_fields_for_backend(backend_name);
}

std::vector<std::string> missing_required_fields(std::string_view backend_name,
                                                 const ProcessLogsConfig& config) {
  std::vector<std::string> missing;
  for (const auto& field : required_fields_for(backend_name)) {
    std::optional<std::string> gate;
    try {
      gate = ProcessLogsConfig::get_required_when(field);
    } catch (const std::out_of_range&) {
      // A required name that is no field: it cannot be set, so it is missing.
    }
    if (gate && !gate->empty() && is_missing(config, *gate)) continue;
    if (is_missing(config, field)) missing.push_back(field);
  }
  return missing;
}

}  // namespace korvane::email
