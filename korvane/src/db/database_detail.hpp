// What the database layer's own files share beyond the public header, and its tests check: the
// connect timeouts, the libpq connection parameters, the ODBC connection string, the transports'
// connects and the text forms of values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/db/database.hpp"
#include "marquetel/time.hpp"

namespace korvane::db {

// The ODBC connection string for `url`. Values with characters that mean
// something in a connection string are brace-quoted with "}" doubled, so no value can add an
// attribute. Throws DbInterfaceError for a query key that cannot be written safely.
std::string odbc_connection_string(const DatabaseUrl& url);

namespace detail {
// The connect timeout, in seconds, of a connection whose query sets none: libpq's
// connect_timeout or ODBC's login timeout. A connect_timeout in the query is used as given.
constexpr int kDefaultConnectTimeoutSeconds = 30;
// The keyword/value pairs a libpq connection for `url` is opened with, in order. Throws
// DbInterfaceError for a key holding a NUL.
std::vector<std::pair<std::string, std::string>> libpq_connection_params(const DatabaseUrl& url);
// The connect timeout in seconds of a libpq connection for `url`, read as libpq reads it: the
// query's connect_timeout, an integer with blanks allowed around it, else
// kDefaultConnectTimeoutSeconds; zero or less is no limit. Throws DbInterfaceError for a
// connect_timeout that is not an integer an int holds.
int libpq_connect_timeout(const DatabaseUrl& url);
// The login timeout in seconds of an ODBC connection for `url`: the same value, read into a
// long, with zero or less as 0 (none). Throws DbInterfaceError as libpq_connect_timeout does,
// for a connect_timeout that is not an integer a long holds.
long odbc_login_timeout(const DatabaseUrl& url);
// Opens a connection of each transport (Engine::connect picks one).
std::unique_ptr<Connection> connect_libpq(const DatabaseUrl& url, const Dialect& dialect);
std::unique_ptr<Connection> connect_odbc(const DatabaseUrl& url, const Dialect& dialect);
// True for the SQLSTATE of a failure outside the statement's control, which both transports
// report as DbOperationalError: a connection exception (08), insufficient resources (53),
// operator intervention (57: the server ends the session or shuts down), a system error (58),
// an invalid authorization (28).
bool is_operational_state(std::string_view state) noexcept;
// Shortest text that reads back as the same double ("NaN", "Infinity", "-Infinity" for the rest).
std::string format_double(double value);
// "YYYY-MM-DD HH:MM:SS.ffffff" of a timestamp's wall clock (years 0 to 9999).
std::string format_timestamp(const marquetel::Timestamp& ts);
// The same text appended to `out`.
void append_timestamp(std::string& out, const marquetel::Timestamp& ts);
}  // namespace detail

}  // namespace korvane::db
