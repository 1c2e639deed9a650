// Names of the closed sets of log kinds and e-mail backends, and the log-kind map. The map is
// the only place where the constants meet the equipment-log library.
#include "korvane/config.hpp"

#include "marquetel/equip_data_log.hpp"
#include "marquetel/xp4_log.hpp"

namespace korvane {

LogTypeMap LOG_TYPE_MAP;

void init_log_type_map() {
  if (!LOG_TYPE_MAP.empty()) return;
  LOG_TYPE_MAP.emplace_back(to_string(LogType::data), &marquetel::SignalDataLog::log_kind());
  LOG_TYPE_MAP.emplace_back(to_string(LogType::crossing_system_event),
                            &marquetel::XP4SystemEventLog::log_kind());
}

std::string_view to_string(LogType type) noexcept {
  switch (type) {
    case LogType::data:
      return "data";
    case LogType::crossing_system_event:
      return "crossing_system_event";
  }
  return {};
}

std::optional<LogType> parse_log_type(std::string_view name) noexcept {
  for (LogType t : LOG_TYPES) {
    if (to_string(t) == name) return t;
  }
  return std::nullopt;
}

std::string_view to_string(EmailBackendType type) noexcept {
  switch (type) {
    case EmailBackendType::smtp:
      return "smtp";
    case EmailBackendType::mailtrap:
      return "mailtrap";
  }
  return {};
}

std::optional<EmailBackendType> parse_email_backend_type(std::string_view name) noexcept {
  for (EmailBackendType t : EMAIL_BACKEND_TYPES) {
    if (to_string(t) == name) return t;
  }
  return std::nullopt;
}

}  // namespace korvane
