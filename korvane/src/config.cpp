// The log-kind registry and the names of the closed sets of log kinds and e-mail backends. The
// registry is the only place where the constants meet the equipment-log library.
#include "korvane/config.hpp"

#include "marquetel/equip_data_log.hpp"
#include "marquetel/xp4_log.hpp"

namespace korvane {

namespace {

// Each entry holds the address of a log_kind function, not its result, so the table is a
// compile-time constant that the check below can read.
constexpr std::array<LogTypeInfo, LOG_TYPES.size()> kRegistry = {{
    {LogType::data, "data", &marquetel::SignalDataLog::log_kind},
    {LogType::crossing_system_event, "crossing_system_event",
     &marquetel::XP4SystemEventLog::log_kind},
}};

// Tests each entry against LOG_TYPES and each enum value against its position, because
// log_type_info() indexes by that value unchecked. Swapping the two entries would fail at i = 0
// and stop the build.
constexpr bool registry_follows_enum() {
  for (std::size_t i = 0; i < kRegistry.size(); ++i) {
    if (kRegistry[i].type != LOG_TYPES[i] || static_cast<std::size_t>(LOG_TYPES[i]) != i) {
      return false;
    }
  }
  return true;
}
static_assert(registry_follows_enum(), "LOG_TYPE_REGISTRY must hold every LogType at its index");

// "'a'", "'a' or 'b'", "'a', 'b' or 'c'".
template <class Names>
std::string quoted_choices(const Names& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " or " : ", ";
    out += "'" + std::string(names[i]) + "'";
  }
  return out;
}

}  // namespace

// Constant initialisation lets static initialisers in other files read this table before any
// dynamic initialisation has run.
constinit const std::array<LogTypeInfo, LOG_TYPES.size()> LOG_TYPE_REGISTRY = kRegistry;

const LogTypeInfo& log_type_info(LogType type) noexcept {
  return LOG_TYPE_REGISTRY[static_cast<std::size_t>(type)];
}

// Filled during dynamic initialisation, since log_kind() is called here; unlike the registry, it
// may still be empty when another file's static initialiser reads it.
const LogTypeMap LOG_TYPE_MAP = [] {
  LogTypeMap map;
  for (const LogTypeInfo& info : kRegistry)
    map.emplace_back(std::string(info.name), &info.log_kind());
  return map;
}();

// The empty body is enough: where start-up initialisation is deferred, a call made from main still
// forces this file's, LOG_TYPE_MAP included, to run first.
void init_log_type_map() noexcept {}

std::string_view to_string(LogType type) noexcept { return log_type_info(type).name; }

// The match is exact and case-sensitive: "data" is found, "Data" gives nullopt.
std::optional<LogType> parse_log_type(std::string_view name) noexcept {
  for (const LogTypeInfo& info : kRegistry) {
    if (info.name == name) return info.type;
  }
  return std::nullopt;
}

std::string log_type_choices() {
  std::array<std::string_view, LOG_TYPES.size()> names;
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kRegistry[i].name;
  return quoted_choices(names);
}

std::optional<EmailBackendType> parse_email_backend_type(std::string_view name) noexcept {
  for (const EmailBackendName& backend : EMAIL_BACKEND_NAMES) {
    if (backend.name == name) return backend.type;
  }
  return std::nullopt;
}

std::string email_backend_choices() {
  std::array<std::string_view, EMAIL_BACKEND_NAMES.size()> names;
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = EMAIL_BACKEND_NAMES[i].name;
  return quoted_choices(names);
}

}  // namespace korvane
