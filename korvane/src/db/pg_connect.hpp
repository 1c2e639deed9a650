// Opening a libpq connection without blocking in libpq, so that Ctrl-C and the connect timeout
// end it; the owner of the connection's handle and the wait on its socket, which the statements
// of the connection use as well.
#pragma once

#include <libpq-fe.h>

#include <memory>

#include "db/call_wait.hpp"
#include "korvane/db/database.hpp"

namespace korvane::db::detail {

struct PgConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

enum class Want { kRead, kWrite, kEither };

// Waits at most `limit` for the socket `fd` to be ready for `want`; true when it is ready (or in
// error, which libpq then reports, or when there is no socket). A signal ends the wait early with
// false, so the caller looks at the Ctrl-C flag at once.
bool poll_socket(int fd, Want want, Clock::duration limit);

// Opens a connection for `url` (libpq_connection_params), waiting for the server at most the
// connect timeout (libpq_connect_timeout), and returns it in non-blocking mode with the server's
// notices ignored. Throws DbInterfaceError for a connection option that libpq does not know or
// a bad connect_timeout, DbOperationalError when the server cannot be reached or refuses the
// login or the time ran out, Interrupted on Ctrl-C.
ConnPtr open_libpq(const DatabaseUrl& url);

}  // namespace korvane::db::detail
