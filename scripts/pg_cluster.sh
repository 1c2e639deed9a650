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

pg_cluster_stop() {
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$PG_TMP/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PG_TMP"
}
trap pg_cluster_stop EXIT

export KORVANE_TEST_PG_HOST=127.0.0.1
export KORVANE_TEST_PG_PORT="$PG_PORT"
export KORVANE_TEST_PG_USER="$PG_USER"
export KORVANE_TEST_PG_PASSWORD="$PG_PASSWORD"
export KORVANE_TEST_PG_DATABASE=postgres
echo "test: PostgreSQL on 127.0.0.1:$PG_PORT (user $PG_USER)"
