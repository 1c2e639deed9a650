// Building ProcessLogsConfig from a settings object.
//
// Every field is visited in declaration order whatever failed before it; the first failure of a
// field ends the work on that field. Per field: the check before conversion (processed_path only),
// the conversion with its constraints, the checks after conversion. Only when every field passed
// does the whole-record check (processed_path is not logs_path) run.
//
// Accepted JSON per conversion kind (anything else fails at the key):
//   text           string (trimmed)
//   path           string (trimmed, normalised as normalize_settings_path says)
//   one-of         string equal to an allowed text (not trimmed)
//   strict int     JSON integer
//   lax int        JSON integer; number with a zero fraction; string of a whole number with an
//                  optional sign and surrounding white space. Booleans are no integers.
//   boolean        true / false
//   optional       also null (reads empty; the checks still run); absent reads empty, no checks
//   address        string, see normalize_email_address (models/email_address.hpp)
//   address list   array of addresses; a bad element fails at "<key>.<index>"
//   text map       object whose values are strings; a bad value fails at "server_query.<key>"
// No text may hold a NUL (refuse_nul). Messages never quote the input, so a wrong password or token
// cannot leak through a report.
#include "korvane/models/config_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "marquetel/errors.hpp"
#include "marquetel/text.hpp"
#include "models/email_address.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace korvane {

namespace {

// A failure inside one field; `sub_loc` refines the location (a list position, a map key).
struct FieldFailure {
  std::string msg;
  std::string sub_loc;
};

// The failures of several elements of one list field.
struct ElementFailures {
  std::vector<FieldFailure> items;
};

[[noreturn]] void fail(std::string msg, std::string sub_loc = {}) {
  throw FieldFailure{std::move(msg), std::move(sub_loc)};
}

std::string trimmed(const std::string& s) { return std::string(marquetel::text::strip(s)); }

// ---------------------------------------------------------------------------------------------
// Conversions

constexpr const char* kHoldsNul = "Input should not contain a null character";

// A NUL would cut a text short wherever it reaches C (a database name, a driver name, a
// password, an option's name), so that it would name something other than what the file says:
// it is refused, without quoting the text.
void refuse_nul(std::string_view s, const char* message = kHoldsNul) {
  if (s.find('\0') != std::string_view::npos) fail(message);
}

// Every text value of the settings (list elements and map values too) is taken through here.
const std::string& string_of(const json& v, const char* not_a_string,
                             const char* holds_nul = kHoldsNul) {
  if (!v.is_string()) fail(not_a_string);
  const std::string& s = v.get_ref<const std::string&>();
  refuse_nul(s, holds_nul);
  return s;
}

std::string to_text(const json& v) {
  return trimmed(string_of(v, "Input should be a valid string"));
}

std::string to_nonempty_text(const json& v) {
  std::string s = to_text(v);
  if (s.empty()) fail("String should have at least 1 character");
  return s;
}

fs::path to_path(const json& v) {
  return normalize_settings_path(
      string_of(v, "Input is not a valid path", "Path must not contain a null character"));
}

template <class Parse>
std::string to_one_of(const json& v, Parse parse, const std::string& expected) {
  const std::string message = "Input should be " + expected;
  const std::string& s = string_of(v, message.c_str());
  if (!parse(s)) fail(message);
  return s;
}

void check_range(long double value, int lo, int hi) {
  if (value < lo) fail("Input should be greater than or equal to " + std::to_string(lo));
  if (value > hi) fail("Input should be less than or equal to " + std::to_string(hi));
}

int to_strict_int(const json& v, int lo, int hi) {
  if (!v.is_number_integer()) fail("Input should be a valid integer");
  const long double value = v.is_number_unsigned()
                                ? static_cast<long double>(v.get<std::uint64_t>())
                                : static_cast<long double>(v.get<std::int64_t>());
  check_range(value, lo, hi);
  return static_cast<int>(value);
}

int to_lax_int(const json& v, int lo, int hi) {
  if (v.is_number_integer()) return to_strict_int(v, lo, hi);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) fail("Input should be a finite number");
    if (d != std::trunc(d))
      fail("Input should be a valid integer, got a number with a fractional part");
    check_range(d, lo, hi);
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    const std::string_view s = marquetel::text::strip(v.get_ref<const std::string&>());
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size())
      fail("Input should be a valid integer, unable to parse string as an integer");
    long double value = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') {
        fail("Input should be a valid integer, unable to parse string as an integer");
      }
      value = value * 10 + (s[i] - '0');  // big values stay big enough to fail the range
    }
    check_range(negative ? -value : value, lo, hi);
    return static_cast<int>(negative ? -value : value);
  }
  fail("Input should be a valid integer");
}

bool to_bool(const json& v) {
  if (!v.is_boolean()) fail("Input should be a valid boolean");
  return v.get<bool>();
}

std::vector<std::pair<std::string, std::string>> to_text_map(const json& v) {
  if (!v.is_object()) fail("Input should be a valid dictionary");
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // A key holding a NUL is reported at the map itself: the key could not be shown whole.
    refuse_nul(it.key());
    std::string key = trimmed(it.key());
    std::string value;
    try {
      value = to_text(it.value());
    } catch (FieldFailure& f) {
      f.sub_loc = it.key();
      throw;
    }
    // Keys that differ only in surrounding blanks name one option: like a repeated key, the
    // later value wins and the entry keeps its first place.
    const auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == key; });
    if (same != out.end()) {
      same->second = std::move(value);
    } else {
      out.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

std::string to_address(const json& v) {
  const std::string& s = string_of(v, "Input should be a valid string");
  try {
    return normalize_email_address(s);
  } catch (const marquetel::ValueError& e) {
    fail(e.what());
  }
}

std::vector<std::string> to_address_list(const json& v) {
  if (!v.is_array()) fail("Input should be a valid list");
  std::vector<std::string> out;
  ElementFailures failures;
  for (std::size_t i = 0; i < v.size(); ++i) {
    try {
      out.push_back(to_address(v[i]));
    } catch (FieldFailure& f) {
      f.sub_loc = std::to_string(i);
      failures.items.push_back(std::move(f));
    }
  }
  if (!failures.items.empty()) throw failures;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The program's checks

// Follows links; a broken link, or anything that cannot be examined, does not exist.
std::optional<fs::file_status> existing(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  return st;
}

void validate_logs_path_exists(const fs::path& p) {
  const auto st = existing(p);
  if (!st) fail("Log path does not exist: " + p.string());
  if (!fs::is_directory(*st)) fail("Log path must be a directory: " + p.string());
}

void reject_empty_processed_path(const json& raw) {
  if (raw.is_string() && marquetel::text::strip(raw.get_ref<const std::string&>()).empty()) {
    fail("processed_path cannot be empty");
  }
}

void validate_processed_path_is_directory(const std::optional<fs::path>& p) {
  if (!p) return;
  const auto st = existing(*p);
  if (st && !fs::is_directory(*st)) fail("Processed path must be a directory: " + p->string());
}

void validate_email_to_addrs_not_empty(const std::optional<std::vector<std::string>>& list) {
  if (list && list->empty()) fail("email_to_addrs must contain at least one email address");
}

void validate_secrets_not_empty(const std::optional<std::string>& secret) {
  if (secret && secret->empty()) fail("Token/password cannot be empty");
}

void validate_smtp_server_format(const std::optional<std::string>& server) {
  if (!server) return;
  if (server->empty()) fail("smtp_server cannot be empty");
  if (server->find_first_of(" \t\n\r") != std::string::npos) {
    fail("smtp_server cannot contain whitespace");
  }
}

// Compared by resolved path, and, where both exist, as files: a bind mount or another name for
// the same folder has a path of its own but is the same folder on disk.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a), ec1);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b), ec2);
  if (ec1 || ec2) return false;
  if (normalize_settings_path(ca.string()) == normalize_settings_path(cb.string())) return true;
  std::error_code ec;
  return fs::equivalent(ca, cb, ec) && !ec;
}

}  // namespace

// Collects the failures of one build.
class detail::SettingsReader {
 public:
  explicit SettingsReader(const json& settings) : settings_(settings) {}

  // Required field: absent is "Field required"; otherwise `convert(value)`.
  template <class T, class Convert>
  void required(std::string_view key, T& out, Convert convert) {
    const json* v = find(key);
    if (v == nullptr) {
      failures_.push_back({std::string(key), "Field required"});
      return;
    }
    guard(key, [&] { out = convert(*v); });
  }

  // Optional field: absent keeps the default and runs nothing; null gives the empty value and the
  // checks; otherwise convert, then check.
  template <class T, class Convert, class Check>
  void optional(std::string_view key, std::optional<T>& out, Convert convert, Check check) {
    const json* v = find(key);
    if (v == nullptr) return;
    guard(key, [&] {
      std::optional<T> value;
      if (!v->is_null()) value = convert(*v);
      check(value);
      out = std::move(value);
    });
  }
  template <class T, class Convert>
  void optional(std::string_view key, std::optional<T>& out, Convert convert) {
    optional(key, out, convert, [](const std::optional<T>&) {});
  }

  // A field with a default that null does not give (the booleans).
  template <class T, class Convert>
  void with_default(std::string_view key, T& out, Convert convert) {
    const json* v = find(key);
    if (v == nullptr) return;
    guard(key, [&] { out = convert(*v); });
  }

  // Runs `fn`; a failure is recorded at `key`.
  template <class Fn>
  void guard(std::string_view key, Fn fn) {
    try {
      fn();
    } catch (const FieldFailure& f) {
      record(key, f);
    } catch (const ElementFailures& list) {
      for (const FieldFailure& f : list.items) record(key, f);
    }
  }

  void record(std::string_view key, const FieldFailure& f) {
    std::string loc(key);
    if (!f.sub_loc.empty()) loc += "." + f.sub_loc;
    failures_.push_back({std::move(loc), f.msg});
  }

  const json* find(std::string_view key) const {
    const auto it = settings_.find(key);
    return it == settings_.end() ? nullptr : &*it;
  }

  std::vector<marquetel::ValidationError::Item>& failures() { return failures_; }

 private:
  const json& settings_;
  std::vector<marquetel::ValidationError::Item> failures_;
};

namespace {

using C = ProcessLogsConfig;
using F = SettingsField;
using Reader = detail::SettingsReader;

// Empty texts, lists and maps, false and zero are missing; a path or a kind never is.
bool empty_value(const fs::path&) { return false; }
bool empty_value(LogType) { return false; }
bool empty_value(EmailBackendType) { return false; }
bool empty_value(const std::string& v) { return v.empty(); }
bool empty_value(const std::vector<std::pair<std::string, std::string>>& v) { return v.empty(); }
bool empty_value(const std::vector<std::string>& v) { return v.empty(); }
bool empty_value(int v) { return v == 0; }
bool empty_value(bool v) { return !v; }
template <class T>
bool empty_value(const std::optional<T>& v) {
  return !v.has_value() || empty_value(*v);
}

template <auto Member>
bool member_missing(const C& c) {
  return empty_value(c.*Member);
}

// How a key is read: required (absent fails), optional (null reads empty), or with a default.
template <auto Member, auto Convert>
void load_required(Reader& r, std::string_view key, C& c) {
  r.required(key, c.*Member, Convert);
}
template <auto Member, auto Convert, auto Check = nullptr>
void load_optional(Reader& r, std::string_view key, C& c) {
  if constexpr (Check == nullptr) {
    r.optional(key, c.*Member, Convert);
  } else {
    r.optional(key, c.*Member, Convert, Check);
  }
}
template <auto Member, auto Convert>
void load_with_default(Reader& r, std::string_view key, C& c) {
  r.with_default(key, c.*Member, Convert);
}

int to_port_strict(const json& v) { return to_strict_int(v, 1, 65535); }
int to_port_lax(const json& v) { return to_lax_int(v, 1, 65535); }
int to_timeout_lax(const json& v) { return to_lax_int(v, 1, 3600); }

fs::path to_logs_path(const json& v) {
  fs::path p = to_path(v);
  validate_logs_path_exists(p);
  return p;
}

LogType to_log_type(const json& v) {
  to_one_of(
      v, [](const std::string& s) { return parse_log_type(s).has_value(); }, log_type_choices());
  return *parse_log_type(v.get_ref<const std::string&>());
}

EmailBackendType to_email_backend(const json& v) {
  to_one_of(
      v, [](const std::string& s) { return parse_email_backend_type(s).has_value(); },
      email_backend_choices());
  return *parse_email_backend_type(v.get_ref<const std::string&>());
}

// The blank text is refused before conversion, and an existing entry must be a folder.
void load_processed_path(Reader& r, std::string_view key, C& c) {
  const json* raw = r.find(key);
  if (raw == nullptr) return;
  r.guard(key, [&] {
    reject_empty_processed_path(*raw);
    std::optional<fs::path> p;
    if (!raw->is_null()) p = to_path(*raw);
    validate_processed_path_is_directory(p);
    c.processed_path = std::move(p);
  });
}

struct Extras {
  std::optional<EmailBackendType> required_for_backend;
  std::optional<SettingsField> required_when;
};

template <auto Member>
constexpr SettingsFieldInfo field(F id, std::string_view name, bool required,
                                  void (*load)(Reader&, std::string_view, C&),
                                  std::string_view help, Extras extras = {}) {
  return {id,
          name,
          required,
          help,
          load,
          &member_missing<Member>,
          extras.required_for_backend,
          extras.required_when};
}

constexpr bool kRequired = true;
constexpr bool kOptional = false;

// The settings keys: the one place that names them. The help text of the `process` command and
// the e-mail backends' required keys come from here. "{log_types}" and "{email_backends}" in a
// help text stand for the allowed values, so that the help follows the closed sets.
constexpr std::array<SettingsFieldInfo, SETTINGS_FIELD_COUNT> kSettingsFields = {{
    field<&C::logs_path>(F::logs_path, "logs_path", kRequired,
                         &load_required<&C::logs_path, to_logs_path>,
                         "Path to folder containing logs to parse"),
    field<&C::logs_type>(F::logs_type, "logs_type", kRequired,
                         &load_required<&C::logs_type, to_log_type>, "Type of logs: {log_types}"),
    field<&C::database_name>(F::database_name, "database_name", kRequired,
                             &load_required<&C::database_name, to_nonempty_text>,
                             "Name of the database"),
    field<&C::table_name>(F::table_name, "table_name", kRequired,
                          &load_required<&C::table_name, to_nonempty_text>,
                          "Name of the database table"),
    field<&C::server_driver>(F::server_driver, "server_driver", kRequired,
                             &load_required<&C::server_driver, to_nonempty_text>,
                             "Database driver: mssql+odbc (SQL Server) or postgresql+libpq"),
    field<&C::server_path>(F::server_path, "server_path", kRequired,
                           &load_required<&C::server_path, to_nonempty_text>,
                           "Database server path (e.g., COMP-NAME\\SQLEXPRESS01 or 192.168.1.1)"),
    field<&C::server_query>(F::server_query, "server_query", kRequired,
                            &load_required<&C::server_query, to_text_map>,
                            "Additional parameters (e.g., {\"driver\": \"ODBC Driver 18 for SQL "
                            "Server\"}\nfor SQL Server; {} or e.g. {\"sslmode\": \"require\"} for "
                            "PostgreSQL)"),
    field<&C::server_username>(F::server_username, "server_username", kOptional,
                               &load_optional<&C::server_username, to_text>,
                               "Username for server login (PostgreSQL: the role name)"),
    field<&C::server_password>(F::server_password, "server_password", kOptional,
                               &load_optional<&C::server_password, to_text>,
                               "Password for server login (omit for Windows authentication)"),
    field<&C::server_port>(F::server_port, "server_port", kOptional,
                           &load_optional<&C::server_port, to_port_strict>,
                           "Database server port (1-65535; defaults to the driver's default)"),
    field<&C::processed_path>(F::processed_path, "processed_path", kOptional, &load_processed_path,
                              "Folder processed logs are moved to (default: "
                              "<logs_path>/processed)"),
    field<&C::email_backend>(F::email_backend, "email_backend", kOptional,
                             &load_optional<&C::email_backend, to_email_backend>,
                             "Email backend: {email_backends}"),
    field<&C::email_from_addr>(F::email_from_addr, "email_from_addr", kOptional,
                               &load_optional<&C::email_from_addr, to_address>,
                               "Email address for sending reports"),
    field<&C::email_to_addrs>(
        F::email_to_addrs, "email_to_addrs", kOptional,
        &load_optional<&C::email_to_addrs, to_address_list, validate_email_to_addrs_not_empty>,
        "List of recipient email addresses"),
    field<&C::email_reply_to_addr>(F::email_reply_to_addr, "email_reply_to_addr", kOptional,
                                   &load_optional<&C::email_reply_to_addr, to_address>,
                                   "Optional Reply-To address for any email backend"),
    field<&C::email_pw>(F::email_pw, "email_pw", kOptional,
                        &load_optional<&C::email_pw, to_text, validate_secrets_not_empty>,
                        "SMTP password (required when smtp_auth is true)",
                        {EmailBackendType::smtp, F::smtp_auth}),
    field<&C::smtp_server>(F::smtp_server, "smtp_server", kOptional,
                           &load_optional<&C::smtp_server, to_text, validate_smtp_server_format>,
                           "SMTP server address", {EmailBackendType::smtp, std::nullopt}),
    field<&C::smtp_port>(F::smtp_port, "smtp_port", kOptional,
                         &load_optional<&C::smtp_port, to_port_lax>,
                         "SMTP server port (defaults to 587)"),
    field<&C::smtp_starttls>(F::smtp_starttls, "smtp_starttls", kOptional,
                             &load_with_default<&C::smtp_starttls, to_bool>,
                             "Upgrade SMTP with STARTTLS (defaults to true)"),
    field<&C::smtp_auth>(F::smtp_auth, "smtp_auth", kOptional,
                         &load_with_default<&C::smtp_auth, to_bool>,
                         "Authenticate with email_from_addr/email_pw (defaults to true)"),
    field<&C::smtp_timeout>(F::smtp_timeout, "smtp_timeout", kOptional,
                            &load_optional<&C::smtp_timeout, to_timeout_lax>,
                            "SMTP connection timeout in seconds (1-3600; defaults to 30)"),
    field<&C::mailtrap_token>(
        F::mailtrap_token, "mailtrap_token", kOptional,
        &load_optional<&C::mailtrap_token, to_text, validate_secrets_not_empty>,
        "Mailtrap API token", {EmailBackendType::mailtrap, std::nullopt}),
}};

constexpr bool fields_follow_enum() {
  for (std::size_t i = 0; i < kSettingsFields.size(); ++i) {
    if (static_cast<std::size_t>(kSettingsFields[i].field) != i) return false;
  }
  return true;
}
static_assert(fields_follow_enum(), "kSettingsFields must hold every SettingsField at its index");

const std::string kModel = "ProcessLogsConfig";

}  // namespace

const std::array<SettingsFieldInfo, SETTINGS_FIELD_COUNT>& settings_fields() noexcept {
  return kSettingsFields;
}

const SettingsFieldInfo& settings_field(SettingsField field) noexcept {
  return kSettingsFields[static_cast<std::size_t>(field)];
}

std::string settings_help_lines(bool required) {
  constexpr std::size_t kNameWidth = 18;
  const std::string indent(2 + kNameWidth + 2, ' ');
  std::string out;
  for (const SettingsFieldInfo& f : kSettingsFields) {
    if (f.required != required) continue;
    std::string help(f.help);
    for (const auto& [mark, choices] :
         {std::pair<std::string_view, std::string>{"{log_types}", log_type_choices()},
          {"{email_backends}", email_backend_choices()}}) {
      if (const std::size_t at = help.find(mark); at != std::string::npos) {
        help.replace(at, mark.size(), choices);
      }
    }
    std::string name(f.name);
    if (name.size() < kNameWidth) name.resize(kNameWidth, ' ');
    out += "  " + name + "  ";
    for (char ch : help) {
      out += ch;
      if (ch == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

fs::path normalize_settings_path(std::string_view text) {
  return pure_path(marquetel::text::strip(text));
}

fs::path pure_path(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    // POSIX keeps exactly two leading slashes; one, or three and more, become one.
    std::size_t n = s.find_first_not_of('/');
    if (n == std::string_view::npos) n = s.size();
    out = (n == 2) ? "//" : "/";
    i = n;
  }
  bool first = true;
  while (i <= s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view part = s.substr(i, end - i);
    if (!part.empty() && part != ".") {
      if (!first) out += '/';
      out.append(part);
      first = false;
    }
    i = end + 1;
  }
  if (out.empty()) out = ".";
  return fs::path(out);
}

// ---------------------------------------------------------------------------------------------

ProcessLogsConfig ProcessLogsConfig::from_json(const json& settings) {
  if (!settings.is_object()) {
    throw marquetel::TypeError(std::string("settings must be a JSON object, not ") +
                               settings.type_name());
  }
  ProcessLogsConfig c;
  detail::SettingsReader b(settings);
  for (const SettingsFieldInfo& f : kSettingsFields) f.load(b, f.name, c);

  if (!b.failures().empty()) throw marquetel::ValidationError(kModel, std::move(b.failures()));

  // validate_processed_path_differs_from_logs_path
  if (c.processed_path && same_folder(*c.processed_path, c.logs_path)) {
    throw marquetel::ValidationError(
        kModel, {{"", "processed_path must not be the same folder as logs_path"}});
  }
  return c;
}

fs::path ProcessLogsConfig::processed_folder() const {
  if (processed_path) return *processed_path;
  return normalize_settings_path((logs_path / CONFIG.settings.PROCESSED_FOLDER_NAME).string());
}

const std::vector<std::string_view>& ProcessLogsConfig::field_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const SettingsFieldInfo& f : kSettingsFields) out.push_back(f.name);
    return out;
  }();
  return names;
}

std::vector<std::string> ProcessLogsConfig::get_required_fields_for_backend(
    std::string_view backend_name) {
  std::vector<std::string> out;
  const std::optional<EmailBackendType> backend = parse_email_backend_type(backend_name);
  if (!backend) return out;
  for (const SettingsFieldInfo& f : kSettingsFields) {
    if (f.required_for_backend == backend) out.emplace_back(f.name);
  }
  return out;
}

std::optional<std::string> ProcessLogsConfig::get_required_when(std::string_view field_name) {
  for (const SettingsFieldInfo& f : kSettingsFields) {
    if (f.name != field_name) continue;
    if (!f.required_when) return std::nullopt;
    return std::string(settings_field(*f.required_when).name);
  }
  throw std::out_of_range(std::string(field_name));
}

}  // namespace korvane
