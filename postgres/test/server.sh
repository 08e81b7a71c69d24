# Sourced by test/run.sh and bench/run.sh: a private PostgreSQL server for
# one run, that neither needs nor touches any other cluster on the machine.
#
#   server_prepare NAME   makes $tmp (a fresh temporary directory) and sets
#                         $dbuser and $as_server: as root, the server runs as
#                         the unprivileged `postgres` user (or `nobody` where
#                         there is none), since PostgreSQL refuses to run as
#                         root.
#   server_start OPTIONS  initdb into $tmp/data and start the server, listening
#                         on a Unix socket in $tmp only (listen_addresses=''),
#                         on port $port (which only names the socket file),
#                         logging to $tmp/server.log, with OPTIONS added.
#   server_stop           stops it, if it runs (the callers' exit traps).
#
# Needs $bindir (the server's binaries) and $port.

server_prepare() {
  tmp=$(mktemp -d "/tmp/quantile-pg-$1.XXXXXX")
  chmod 755 "$tmp"
  as_server=""
  dbuser=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then
    if id postgres >/dev/null 2>&1; then dbuser=postgres; else dbuser=nobody; fi
    chown "$dbuser" "$tmp"
    as_server="runuser -u $dbuser --"
  fi
}

server_start() {
  $as_server "$bindir/initdb" -D "$tmp/data" -U "$dbuser" --auth=trust --no-sync \
    --encoding=UTF8 --locale=C >"$tmp/initdb.log" 2>&1 || { cat "$tmp/initdb.log"; return 1; }
  $as_server "$bindir/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w -t 60 \
    -o "-k $tmp -c listen_addresses='' -p $port -c fsync=off $1" start >/dev/null
}

server_stop() {
  if [ -f "$tmp/data/postmaster.pid" ]; then
    $as_server "$bindir/pg_ctl" -D "$tmp/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
}

# Stops the server and removes $tmp when the script exits, whatever happens
# (the end of the server's log first when it failed); an interrupt exits 130.
server_stop_on_exit() {
  trap server_exit EXIT
  trap 'exit 130' INT TERM
}
server_exit() {
  status=$?
  server_stop
  [ "$status" -eq 0 ] || tail -n 50 "$tmp/server.log" 2>/dev/null || true
  rm -rf "$tmp"
  exit "$status"
}
