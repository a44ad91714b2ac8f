# shellcheck shell=bash
# postgres.sh: a PostgreSQL of the bench scripts' own on a loopback port, as
# the tests start one (sourced by fleet.sh and growth.sh).
#
#   start_postgres NAME [-c setting=value ...]   # sets pg_dir and pg_port
#   stop_postgres                                 # at the script's exit
pg_dir=
pg_port=
start_postgres() {
  local name="$1"
  shift
  pg_dir="$(mktemp -d "/tmp/vantu-$name-pg.XXXXXX")"
  chown postgres "$pg_dir"
  pg_port=$((20000 + RANDOM % 20000))
  runuser -u postgres -- initdb -D "$pg_dir/data" -A trust -U vantu >"$pg_dir/initdb.log" 2>&1
  runuser -u postgres -- pg_ctl -D "$pg_dir/data" -l "$pg_dir/server.log" -w \
    -o "-p $pg_port -k $pg_dir -c listen_addresses=127.0.0.1 $*" start >/dev/null
}

stop_postgres() {
  if [[ -n "$pg_dir" ]]; then
    runuser -u postgres -- pg_ctl -D "$pg_dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$pg_dir"
    pg_dir=
  fi
}
