// The validated settings of one `process` run, built from the JSON object of a settings file.
//
// Keys, in declaration order (the order of the validation report and of
// get_required_fields_for_backend). kSettingsFields in config_model.cpp is the one table of them:
// a new key is a member below, an enumerator of SettingsField and an entry of that table.
//   logs_path        text -> path, required; must exist and be a folder
//   logs_type        "data" | "crossing_system_event", required, exact
//   database_name, table_name, server_driver, server_path
//                    text, required, at least 1 character after trimming
//   server_query     object of texts, required (may be {}); keys and values trimmed, file order
//   server_username, server_password
//                    text or null; "" is kept apart from absent
//   server_port      integer (strictly: no text, no 5432.0, no true), 1..65535, or null
//   processed_path   text -> path, or null; not blank; a folder when it exists; not logs_path
//   email_backend    "smtp" | "mailtrap", or null; exact
//   email_from_addr  e-mail address, or null
//   email_to_addrs   array of e-mail addresses (at least one), or null
//   email_reply_to_addr  e-mail address, or null
//   email_pw         text, not blank, or null
//   smtp_server      text, not blank, without space / tab / LF / CR, or null
//   smtp_port        integer, 1..65535 (also 587.0 or "587"), or null
//   smtp_starttls, smtp_auth   true / false, default true (null refused)
//   smtp_timeout     integer, 1..3600 (also 30.0 or "30"), or null
//   mailtrap_token   text, not blank, or null
// Every text is trimmed of white space (the full Unicode set) before any check, except the two
// one-of keys. Keys that name no field are ignored (names match exactly). Optional fields that are
// absent or null read as empty.
//
// A failed build throws one marquetel::ValidationError whose report lists every failed key with
// its message; the report never repeats an input value, so no password or token can reach the
// console or a log through it.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/config.hpp"

namespace korvane {

// The settings keys, in declaration order.
enum class SettingsField {
  logs_path,
  logs_type,
  database_name,
  table_name,
  server_driver,
  server_path,
  server_query,
  server_username,
  server_password,
  server_port,
  processed_path,
  email_backend,
  email_from_addr,
  email_to_addrs,
  email_reply_to_addr,
  email_pw,
  smtp_server,
  smtp_port,
  smtp_starttls,
  smtp_auth,
  smtp_timeout,
  mailtrap_token,
};
inline constexpr std::size_t SETTINGS_FIELD_COUNT =
    static_cast<std::size_t>(SettingsField::mailtrap_token) + 1;

struct ProcessLogsConfig;

namespace detail {
class SettingsReader;  // the state of one from_json
}

// Everything known about one settings key.
struct SettingsFieldInfo {
  SettingsField field;
  std::string_view name;
  // Absent is a failure ("Field required"); listed under "Required Keys:" in the help.
  bool required;
  // The description in the help; a "\n" starts an indented continuation line.
  std::string_view help;
  // Reads the key (when present) into the record, recording failures in the reader.
  void (*load)(detail::SettingsReader& reader, std::string_view key, ProcessLogsConfig& config);
  // Absent, an empty text, an empty list or map, false or zero; a path or a log kind never is.
  bool (*is_missing)(const ProcessLogsConfig& config);
  // The e-mail backend that cannot send without this key, if any.
  std::optional<EmailBackendType> required_for_backend;
  // The boolean key that gates that requirement, if any.
  std::optional<SettingsField> required_when;
};

// One entry per SettingsField, at the index of its enumerator.
const std::array<SettingsFieldInfo, SETTINGS_FIELD_COUNT>& settings_fields() noexcept;
const SettingsFieldInfo& settings_field(SettingsField field) noexcept;

// The help lines of the required (or the optional) keys, in field order, each ending in "\n":
// two blanks, the name left-aligned in 18 columns, two blanks, the description.
std::string settings_help_lines(bool required);

struct ProcessLogsConfig {
  std::filesystem::path logs_path;
  LogType logs_type = LogType::data;
  std::string database_name;
  std::string table_name;
  std::string server_driver;
  std::string server_path;
  std::vector<std::pair<std::string, std::string>> server_query;  // in file order
  std::optional<std::string> server_username;
  std::optional<std::string> server_password;
  std::optional<int> server_port;
  std::optional<std::filesystem::path> processed_path;
  std::optional<EmailBackendType> email_backend;
  std::optional<std::string> email_from_addr;
  std::optional<std::vector<std::string>> email_to_addrs;
  std::optional<std::string> email_reply_to_addr;
  std::optional<std::string> email_pw;
  std::optional<std::string> smtp_server;
  std::optional<int> smtp_port;
  bool smtp_starttls = true;
  bool smtp_auth = true;
  std::optional<int> smtp_timeout;
  std::optional<std::string> mailtrap_token;

  // Builds and validates a record from the members of a settings object. Relative paths are
  // tested against the current working directory.
  // Throws marquetel::ValidationError with the report of every failure, and marquetel::TypeError
  // when `settings` is not a JSON object.
  static ProcessLogsConfig from_json(const nlohmann::ordered_json& settings);

  // processed_path when set, else logs_path / "processed" (neither made absolute nor created).
  std::filesystem::path processed_folder() const;

  // The 22 field names in declaration order.
  static const std::vector<std::string_view>& field_names();
  // The fields that the backend named exactly `backend_name` cannot send without, in declaration
  // order: "smtp" -> email_pw, smtp_server; "mailtrap" -> mailtrap_token; anything else -> none.
  static std::vector<std::string> get_required_fields_for_backend(std::string_view backend_name);
  // The boolean field that gates the requirement of `field_name` ("smtp_auth" for email_pw), or
  // nullopt. Throws std::out_of_range when `field_name` is no field.
  static std::optional<std::string> get_required_when(std::string_view field_name);
};

// A path in its plain text form: "" as ".", repeated separators and "." components dropped, no
// trailing separator, ".." kept, exactly two leading separators kept ("a//b/./c/" -> "a/b/c").
std::filesystem::path pure_path(std::string_view text);
// pure_path of the trimmed text: the form in which settings paths are stored and shown.
std::filesystem::path normalize_settings_path(std::string_view text);

}  // namespace korvane
