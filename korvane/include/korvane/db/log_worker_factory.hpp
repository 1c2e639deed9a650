// Building the run's database worker from the settings: the database URL, the worker class of
// the configured log kind, and the translation of every database failure while connecting into
// one DatabaseConnectionError (or TableCreationError) that tells the user what to fix.
//
// The worker of each log kind is chosen here, not in the settings' registry of kinds
// (LOG_TYPE_REGISTRY in korvane/config.hpp): the settings sit below the database layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/config.hpp"
#include "korvane/db/database.hpp"
#include "korvane/db/log_worker.hpp"
#include "korvane/models/config_model.hpp"

namespace korvane::db {

// A worker class as a value: its name and its constructor (conn_url, table_name).
struct LogWorkerClass {
  std::string_view name;
  std::unique_ptr<LogWorker> (*make)(const DatabaseUrl& conn_url, const std::string& table_name);
};

// Log kind (`logs_type`) to worker class, in the order of LOG_TYPES: "data" -> DataLogWorker,
// "crossing_system_event" -> CrossingSystemEventLogWorker.
extern const std::vector<std::pair<std::string_view, LogWorkerClass>> LOG_WORKER_CLASSES;

// Marker sought (case-sensitive) in a PostgreSQL driver message -> the hint shown before it.
// The first marker found, in this order, wins.
extern const std::vector<std::pair<std::string_view, std::string_view>> POSTGRESQL_AUTH_HINTS;

// The URL parts from the settings, each value unchanged: driver name = server_driver, user =
// server_username, password = server_password, host = server_path, port = server_port,
// database = database_name, query = server_query.
DatabaseUrl make_engine_url(const ProcessLogsConfig& config);

// The LOG_WORKER_CLASSES entry of `log_type`. Throws marquetel::ValueError
// "Unknown log type: <log_type>" for a kind the table lacks.
const LogWorkerClass& get_log_worker_class(std::string_view log_type);

// Constructs the worker of config.logs_type: connected, with its table present. The server's
// refusal to create the missing table becomes a TableCreationError with config.table_name, the
// URL's text form and the driver's message. Every other database failure of the construction
// (DbApiError of any kind) becomes a DatabaseConnectionError with the URL's text form and a
// reason:
//   - a missing ODBC driver on an "mssql" URL: "ODBC driver '<driver or Unknown>' is not
//     installed on this system.\n..." followed by the driver manager's message;
//   - another interface failure: the driver's message as it is;
//   - any other database failure: the driver's message, led by a PostgreSQL login hint when one
//     applies (see POSTGRESQL_AUTH_HINTS).
// Both keep the failure as their nested cause. Anything else (an unsupported driver name, a NUL
// in the table name) passes on unchanged.
std::unique_ptr<LogWorker> create_log_worker(const ProcessLogsConfig& config);

namespace detail {
// The driver's own message when `error` carries one, else the error's text.
std::string database_error_message(const std::exception& error);
// `error_msg`, led by "<hint>\nOriginal error: " when the URL's backend is "postgresql" and a
// marker of POSTGRESQL_AUTH_HINTS occurs in it.
std::string connection_error_message(const DatabaseUrl& conn_url, const std::string& error_msg);
}  // namespace detail

}  // namespace korvane::db
