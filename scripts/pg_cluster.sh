# Sourced by scripts/test: starts a throwaway PostgreSQL cluster on a free loopback port and
# exports its address as KORVANE_TEST_PG_*. The cluster is removed when the shell exits.
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$pg_bin" ]; then
  echo "test: no PostgreSQL server binaries found" >&2
  return 1
fi
# KORVANE_PG_TMPDIR chooses where the cluster lives (default /tmp); scripts/bench puts it in memory.
PG_TMP=$(mktemp -d "${KORVANE_PG_TMPDIR:-/tmp}/korvane-pg.XXXXXX")
chmod 755 "$PG_TMP"
PG_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
PG_PASSWORD="korvane-test-$RANDOM$RANDOM"
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$PG_TMP"
  as_pg=(runuser -u postgres --)
fi
PG_USER=$("${as_pg[@]}" id -un)
printf '%s\n' "$PG_PASSWORD" > "$PG_TMP/pwfile"
[ "$(id -u)" -eq 0 ] && chown postgres: "$PG_TMP/pwfile"
"${as_pg[@]}" "$pg_bin/initdb" -D "$PG_TMP/data" -U "$PG_USER" --pwfile="$PG_TMP/pwfile" \
  --auth-host=scram-sha-256 --auth-local=trust -E UTF8 --locale=C.UTF-8 >"$PG_TMP/initdb.log" 2>&1 \
  || { cat "$PG_TMP/initdb.log" >&2; return 1; }
rm -f "$PG_TMP/pwfile"
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$PG_TMP/data" -l "$PG_TMP/server.log" -w -t 60 \
  -o "-c listen_addresses=127.0.0.1 -c port=$PG_PORT -c unix_socket_directories=$PG_TMP -c fsync=off" \
  start >/dev/null || { cat "$PG_TMP/server.log" >&2; return 1; }

# PgBouncer, when running, is stopped first, so that nothing writes into the folder while it goes.
pg_cluster_stop() {
  if [ -s "$PG_TMP/pgbouncer.pid" ]; then
    local pid
    pid=$(cat "$PG_TMP/pgbouncer.pid")
    if kill -TERM "$pid" 2>/dev/null; then  # its immediate shutdown
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$PG_TMP/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PG_TMP"
}
trap pg_cluster_stop EXIT

# PgBouncer in transaction pooling mode, configured as plainly as a site would (no start-up
# parameters ignored: neither libpq nor psqlODBC needs that). Its two server connections stay open
# and each transaction gets the one idle longest, so even one client's transactions alternate
# between them, and clients at once share them.
# Clients log in with the cluster's user and password (SCRAM, against the plain password in the
# auth file); PgBouncer reaches the server over its unix socket, which the cluster trusts.
pgbouncer_failed() {
  echo "test: PgBouncer did not start: $1" >&2
  cat "$PG_TMP/pgbouncer.out" "$PG_TMP/pgbouncer.log" >&2 2>/dev/null || true
  pg_cluster_stop
  trap - EXIT
}
pgbouncer_bin=$(PATH="$PATH:/usr/sbin:/sbin" command -v pgbouncer || true)
if [ -z "$pgbouncer_bin" ]; then
  pgbouncer_failed "no pgbouncer program (scripts/setup installs it)"
  return 1
fi
PGB_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
(
  umask 077
  printf '"%s" "%s"\n' "$PG_USER" "$PG_PASSWORD" >"$PG_TMP/pgbouncer.users"
  cat >"$PG_TMP/pgbouncer.ini" <<EOF
[databases]
* = host=$PG_TMP port=$PG_PORT

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $PGB_PORT
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $PG_TMP/pgbouncer.users
pool_mode = transaction
default_pool_size = 2
min_pool_size = 2
server_round_robin = 1
max_client_conn = 200
logfile = $PG_TMP/pgbouncer.log
pidfile = $PG_TMP/pgbouncer.pid
EOF
)
[ "$(id -u)" -eq 0 ] && chown postgres: "$PG_TMP/pgbouncer.users" "$PG_TMP/pgbouncer.ini"
if ! "${as_pg[@]}" "$pgbouncer_bin" -d "$PG_TMP/pgbouncer.ini" >"$PG_TMP/pgbouncer.out" 2>&1; then
  pgbouncer_failed "it exited with an error"
  return 1
fi
# Ready once a client logs in through it and reaches the server.
pgb_ready=""
pgb_deadline=$((SECONDS + 10))
while [ "$SECONDS" -le "$pgb_deadline" ]; do
  if PGPASSWORD="$PG_PASSWORD" PGCONNECT_TIMEOUT=2 "$pg_bin/psql" -X -q -At -h 127.0.0.1 \
    -p "$PGB_PORT" -U "$PG_USER" -d postgres -c 'SELECT 1' >/dev/null 2>&1; then
    pgb_ready=1
    break
  fi
  sleep 0.05
done
if [ -z "$pgb_ready" ]; then
  pgbouncer_failed "no login through 127.0.0.1:$PGB_PORT within 10 s"
  return 1
fi

export KORVANE_TEST_PG_HOST=127.0.0.1
export KORVANE_TEST_PG_PORT="$PG_PORT"
export KORVANE_TEST_PG_USER="$PG_USER"
export KORVANE_TEST_PG_PASSWORD="$PG_PASSWORD"
export KORVANE_TEST_PG_DATABASE=postgres
export KORVANE_TEST_PGBOUNCER_PORT="$PGB_PORT"
echo "test: PostgreSQL on 127.0.0.1:$PG_PORT (user $PG_USER)," \
  "PgBouncer in transaction pooling mode on 127.0.0.1:$PGB_PORT"
