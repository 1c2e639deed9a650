/*
 * Turns a database URL into libpq keywords and drives the connection handshake to its end.
 * open_libpq starts the attempt, then alternates between poll_socket and PQconnectPoll until libpq
 * reports success or failure, checking for Ctrl-C and the deadline before each wait. The handle is
 * owned from the start, so an exception on the way closes it.
 */
#include "db/pg_connect.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/database_detail.hpp"
#include "korvane/interrupt.hpp"

namespace korvane::db::detail {
namespace {

void ignore_notice(void*, const char*) {}

[[noreturn]] void connect_failure(PGconn* conn) {
  // The copy is needed: libpq owns the text and frees it with the connection, which unwinding
  // closes.
  std::string msg = PQerrorMessage(conn);
  // An unknown connection option is a usage fault of the driver, not of the server.
  if (msg.starts_with("invalid connection option")) throw DbInterfaceError(msg);
  throw DbOperationalError(msg);
}

}  // namespace

bool poll_socket(int fd, Want want, Clock::duration limit) {
  if (fd < 0) return true;  // no socket: libpq's next call reports why
  pollfd p{};
  p.fd = fd;
  p.events = want == Want::kRead    ? POLLIN
             : want == Want::kWrite ? POLLOUT
                                    : static_cast<short>(POLLIN | POLLOUT);
  // Rounds up, so that 200 µs left becomes a 1 ms wait; rounded down to 0, the caller's loop would
  // spin until its deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0))) > 0;
}

std::vector<std::pair<std::string, std::string>> libpq_connection_params(const DatabaseUrl& url) {
  std::vector<std::pair<std::string, std::string>> params;
  if (!url.host.empty()) params.emplace_back("host", url.host);
  if (url.port) params.emplace_back("port", std::to_string(*url.port));
  params.emplace_back("dbname", url.database);
  if (url.username) params.emplace_back("user", *url.username);
  if (url.password) params.emplace_back("password", *url.password);
  if (!url.query.count("client_encoding")) params.emplace_back("client_encoding", "UTF8");
  if (!url.query.count("connect_timeout"))
    params.emplace_back("connect_timeout", std::to_string(kDefaultConnectTimeoutSeconds));
  // The URL's options go last because libpq takes the last non-empty value of a repeated keyword:
  // a "host" here overrides the one above.
  for (const auto& [k, v] : url.query) params.emplace_back(k, v);
  // Names reach libpq as C strings, so "port" followed by a NUL and more text would be read as
  // plain "port".
  for (const auto& [k, v] : params)
    if (k.find('\0') != std::string::npos)
      throw DbInterfaceError("Invalid connection parameter name");
  return params;
}

ConnPtr open_libpq(const DatabaseUrl& url) {
  const auto params = libpq_connection_params(url);
  const int timeout = libpq_connect_timeout(url);
  // These arrays only borrow the strings in params, which must stay unchanged until libpq has read
  // them.
  std::vector<const char*> kp;
  std::vector<const char*> vp;
  for (const auto& [k, v] : params) {
    kp.push_back(k.c_str());
    vp.push_back(v.c_str());
  }
  kp.push_back(nullptr);
  vp.push_back(nullptr);
  // expand_dbname = 0: a database name holding "=" stays a name, never a connection string.
  ConnPtr conn(PQconnectStartParams(kp.data(), vp.data(), 0));
  if (!conn) throw DbOperationalError("out of memory while connecting");
  if (PQstatus(conn.get()) == CONNECTION_BAD) connect_failure(conn.get());

  // libpq only enforces connect_timeout in its blocking connect; this loop does it itself.
  std::optional<Clock::time_point> deadline;
  // One deadline covers the whole handshake; a timeout of zero or less sets none.
  if (timeout > 0) deadline = Clock::now() + std::chrono::seconds(timeout);
  // libpq requires the first wait to be for writing, as if PQconnectPoll had just asked for it.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;
       st = PQconnectPoll(conn.get())) {
    if (st == PGRES_POLLING_FAILED) connect_failure(conn.get());
    const Want want = st == PGRES_POLLING_READING ? Want::kRead : Want::kWrite;
    for (;;) {
      if (interrupt_requested()) throw Interrupted{};  // closing the half-made connection
      Clock::duration limit = kTick;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          const char* host = PQhost(conn.get());
          const char* port = PQport(conn.get());
          throw DbOperationalError(std::string(PQerrorMessage(conn.get())) +
                                   "connection to server at \"" + (host ? host : "") + "\", port " +
                                   (port ? port : "") + " failed: timeout expired after " +
                                   std::to_string(timeout) + " s without an answer");
        }
        limit = std::min(limit, left);
      }
      // The socket is fetched anew for each wait, since PQconnectPoll may replace it, for instance
      // when it tries another address.
      if (poll_socket(PQsocket(conn.get()), want, limit)) break;
    }
  }
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  // From here a full send buffer makes PQputCopyData return 0 instead of blocking, which
  // PgConnection answers with a wait of its own.
  if (PQsetnonblocking(conn.get(), 1) != 0) connect_failure(conn.get());
  return conn;
}

}  // namespace korvane::db::detail
