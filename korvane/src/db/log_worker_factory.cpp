// The run's database worker from the settings; see the header.
#include "korvane/db/log_worker_factory.hpp"

#include <array>
#include <exception>

#include "korvane/db/sql_log_worker.hpp"
#include "korvane/exceptions.hpp"

namespace korvane::db {

namespace {

template <class Worker>
std::unique_ptr<LogWorker> make_worker(const DatabaseUrl& conn_url, const std::string& table_name) {
  return std::make_unique<Worker>(conn_url, table_name);
}

// The worker of each log kind, at the index of its LogType.
constexpr std::array<std::pair<LogType, LogWorkerClass>, LOG_TYPES.size()> kWorkers = {{
    {LogType::data, {"DataLogWorker", &make_worker<DataLogWorker>}},
    {LogType::crossing_system_event,
     {"CrossingSystemEventLogWorker", &make_worker<CrossingSystemEventLogWorker>}},
}};

// A kind left out leaves an entry of LogType{} (the first kind) at the end, which this catches.
constexpr bool workers_follow_enum() {
  for (std::size_t i = 0; i < kWorkers.size(); ++i) {
    if (kWorkers[i].first != LOG_TYPES[i]) return false;
  }
  return true;
}
static_assert(workers_follow_enum(), "every LogType needs its worker, at the index of the kind");

const LogWorkerClass& worker_class(LogType type) noexcept {
  return kWorkers[static_cast<std::size_t>(type)].second;
}

// Texts by which a driver manager says the ODBC driver is not there. unixODBC reports a named
// driver it cannot find as "Can't open lib"; the other two are its (and Windows') words for a
// missing data source or driver name.
constexpr std::string_view kMissingOdbcDriverMarkers[] = {
    "Data source name not found", "no default driver specified", "Can't open lib"};

}  // namespace

const std::vector<std::pair<std::string_view, LogWorkerClass>> LOG_WORKER_CLASSES = [] {
  std::vector<std::pair<std::string_view, LogWorkerClass>> classes;
  for (const auto& [type, worker] : kWorkers) classes.emplace_back(to_string(type), worker);
  return classes;
}();

const std::vector<std::pair<std::string_view, std::string_view>> POSTGRESQL_AUTH_HINTS = {
    {"pg_hba.conf",
     "The PostgreSQL server has no pg_hba.conf entry allowing this host, user and database."},
    {"SSPI authentication failed",
     "The PostgreSQL server rejected Windows (SSPI) authentication. Check the pg_hba.conf sspi "
     "entry and its user map, and that the Windows account maps to this role."},
    {"no password supplied",
     "The PostgreSQL server asked for a password. For Windows (SSPI) authentication, the "
     "server's pg_hba.conf needs an sspi entry matching this host, user and database."},
    {"password authentication failed",
     "The PostgreSQL server rejected the password for this role."},
};

DatabaseUrl make_engine_url(const ProcessLogsConfig& config) {
  DatabaseUrl url;
  url.drivername = config.server_driver;
  url.username = config.server_username;
  url.password = config.server_password;
  url.host = config.server_path;
  url.port = config.server_port;
  url.database = config.database_name;
  for (const auto& [key, value] : config.server_query) url.query.insert_or_assign(key, value);
  return url;
}

const LogWorkerClass& get_log_worker_class(std::string_view log_type) {
  if (const std::optional<LogType> type = parse_log_type(log_type)) {
    return worker_class(*type);
  }
  throw marquetel::ValueError("Unknown log type: " + std::string(log_type));
}

namespace detail {

std::string database_error_message(const std::exception& error) {
  if (auto* db = dynamic_cast<const DbApiError*>(&error)) return db->driver_message();
  return error.what();
}

std::string connection_error_message(const DatabaseUrl& conn_url, const std::string& error_msg) {
  if (conn_url.backend_name() == "postgresql")
    for (const auto& [marker, hint] : POSTGRESQL_AUTH_HINTS)
      if (error_msg.find(marker) != std::string::npos)
        return std::string(hint) + "\nOriginal error: " + error_msg;
  return error_msg;
}

}  // namespace detail

std::unique_ptr<LogWorker> create_log_worker(const ProcessLogsConfig& config) {
  const LogWorkerClass& cls = worker_class(config.logs_type);
  const DatabaseUrl conn_url = make_engine_url(config);
  try {
    return cls.make(conn_url, config.table_name);
  } catch (const DbApiError& e) {
    const std::string error_msg = detail::database_error_message(e);
    // The server was reached and answered: its refusal is about the table, and neither a
    // driver nor a login hint would help.
    if (e.statement() == kCreateTableStatement)
      std::throw_with_nested(TableCreationError(config.table_name, conn_url.render(), error_msg));
    if (dynamic_cast<const DbInterfaceError*>(&e) == nullptr)
      std::throw_with_nested(DatabaseConnectionError(
          conn_url.render(), detail::connection_error_message(conn_url, error_msg)));
    bool missing_driver = false;
    for (std::string_view marker : kMissingOdbcDriverMarkers)
      missing_driver = missing_driver || error_msg.find(marker) != std::string::npos;
    if (conn_url.backend_name() == "mssql" && missing_driver) {
      auto it = conn_url.query.find("driver");
      const std::string driver_name = it != conn_url.query.end() ? it->second : "Unknown";
      std::throw_with_nested(DatabaseConnectionError(
          conn_url.render(),
          "ODBC driver '" + driver_name +
              "' is not installed on this system.\nPlease install the driver or update your "
              "config to use an available driver.\nOriginal error: " +
              error_msg));
    }
    std::throw_with_nested(DatabaseConnectionError(conn_url.render(), error_msg));
  }
}

}  // namespace korvane::db
