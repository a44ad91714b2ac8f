#!/usr/bin/env bash
# The store's growth per host per day, on each engine: vantu-server under the
# fleet simulator (bench/fleet_sim.cc) at SPEED times the agent's report
# rate, so that a simulated day (8,640 reports per host, the agent's 10 s)
# takes 86,400 / SPEED seconds, with one task per host per simulated day
# (the simulator's -mode tasks). After each day the store's size: the SQLite
# file's pages (its WAL checkpointed first); PostgreSQL's
# pg_database_size(), as it is on disk, and its live data (the size after
# a VACUUM FULL, which the next day starts from). A sped-up run updates
# each host's row SPEED times as often as a fleet does, so the dead rows
# PostgreSQL holds until autovacuum comes are SPEED times a fleet's; its
# live figure is the one to compare.
#
#   bench/growth.sh [BUILD_DIR]
#
# HOSTS (50), SPEED (1000), DAYS (2), ENGINES ("sqlite postgres"; postgres
# needs PostgreSQL's initdb). The server runs with its defaults (retention
# 30 days, which a sped-up run never reaches: its clock is the real one).
# Prints one line per engine and day, and the per host figures; last, on
# SQLite, what one task costs: TASKS (2000) tasks queued, handed out and
# done through the API, with an empty output and with 1 KiB.
set -euo pipefail

build="$(cd "${1:-build}" && pwd)"
server="$build/vantu-server"
sim="$build/bench/vantu-fleet-sim"
collect="$build/vantu-collect"
for bin in "$server" "$sim" "$collect"; do
  [[ -x "$bin" ]] || { echo "growth.sh: $bin missing" >&2; exit 1; }
done
HOSTS="${HOSTS:-50}"
SPEED="${SPEED:-1000}"
DAYS="${DAYS:-2}"
ENGINES="${ENGINES:-sqlite postgres}"
day_s=$((86400 / SPEED))
report_ms=$((10000 / SPEED))
[[ "$report_ms" -ge 1 ]] || { echo "growth.sh: SPEED over 10000" >&2; exit 1; }
OUT="$(mktemp -d /tmp/vantu-growth.XXXXXX)"

# shellcheck source=bench/postgres.sh
source "$(dirname "$0")/postgres.sh"

server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  stop_postgres
  rm -rf "$OUT"
  true
}
trap cleanup EXIT

start_growth_db() {
  start_postgres growth
  runuser -u postgres -- psql -h 127.0.0.1 -p "$pg_port" -U vantu -d postgres -q \
    -c "CREATE DATABASE growth" >/dev/null
}

size_of() {
  case "$1" in
    sqlite)
      sqlite3 "$OUT/growth.db" "PRAGMA wal_checkpoint(PASSIVE);" >/dev/null
      sqlite3 "$OUT/growth.db" "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size();" ;;
    postgres)
      psql -h 127.0.0.1 -p "$pg_port" -U vantu -d growth -tA -c "SELECT pg_database_size('growth')" ;;
  esac
}

# PostgreSQL's live data: its size after a VACUUM FULL.
live_size() {
  psql -h 127.0.0.1 -p "$pg_port" -U vantu -d growth -q -c "VACUUM FULL" >/dev/null
  size_of postgres
}

echo "hosts $HOSTS, a simulated day in $day_s s (a report every $report_ms ms), one task per host a day"
for engine in $ENGINES; do
  case "$engine" in
    sqlite) db="sqlite:$OUT/growth.db" ;;
    postgres) [[ -z "$pg_port" ]] && start_growth_db; db="postgres://vantu@127.0.0.1:$pg_port/growth" ;;
  esac
  "$server" -listen 127.0.0.1:0 -db "$db" >"$OUT/$engine.server.log" 2>&1 &
  server_pid=$!
  port=
  for _ in $(seq 300); do
    port="$(sed -n 's|.*dashboard: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$OUT/$engine.server.log" | head -n1)"
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  [[ -n "$port" ]] || { cat "$OUT/$engine.server.log" >&2; exit 1; }
  start="$(size_of "$engine")"
  echo "$engine: empty store $start bytes"
  prev="$start"
  for day in $(seq "$DAYS"); do
    "$sim" -server "http://127.0.0.1:$port" -collect "$collect" -hosts "$HOSTS" \
      -duration "$day_s" -report-interval-ms "$report_ms" -poll-interval-ms 1000 \
      -mode tasks -tasks-at 2 -tasks-deadline 30 -progress 0 >"$OUT/$engine.day$day.out"
    reports="$(tail -n1 "$OUT/$engine.day$day.out" | python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
print(d["endpoints"]["report"]["requests"] - d["endpoints"]["report"]["errors"], d["results_accepted"])')"
    size="$(size_of "$engine")"
    disk=
    if [[ "$engine" == postgres ]]; then
      disk="$size"
      size="$(live_size)"
    fi
    python3 - "$engine" "$day" "$size" "$prev" "$start" "$HOSTS" "$disk" $reports <<'EOF'
import sys
engine, day, size, prev, start, hosts, disk, reports, results = sys.argv[1:]
size, prev, start, hosts = int(size), int(prev), int(start), int(hosts)
ondisk = f" (on disk before VACUUM FULL {int(disk)} bytes)" if disk else ""
print(f"{engine}: day {day}: {int(reports) // hosts} reports and {int(results) // hosts} result(s) per host; "
      f"store {size} bytes{ondisk}, +{size - prev} this day = {(size - prev) / hosts:.0f} bytes per host "
      f"({(size - start) / hosts:.0f} per host since empty)")
EOF
    prev="$size"
  done
  if [[ "$engine" == sqlite ]]; then
    python3 - "$port" "$OUT/growth.db" "${TASKS:-2000}" <<'EOF'
import json, subprocess, sys, urllib.request
port, db, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
base = f"http://127.0.0.1:{port}"
def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    r = urllib.request.Request(base + path, data=data, method=method,
                               headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(r) as f:
        return f.read()
def size():
    subprocess.run(["sqlite3", db, "PRAGMA wal_checkpoint(PASSIVE);"], capture_output=True)
    out = subprocess.run(["sqlite3", db, "SELECT page_count * page_size FROM pragma_page_count(), "
                          "pragma_page_size();"], capture_output=True, text=True).stdout
    return int(out)
for output in (0, 1024):
    before = size()
    ids = [json.loads(call("POST", "/api/v1/tasks", {"hostname": "growth-task-host", "type": "command",
                                                      "command": "uptime", "timeout": 30}))["task_id"]
           for _ in range(n)]
    call("GET", "/api/v1/agent/tasks/poll?hostname=growth-task-host")
    for i in ids:
        call("POST", f"/api/v1/agent/tasks/{i}/result",
             {"task_id": i, "exit_code": 0, "result": "x" * output, "status": "success"})
    print(f"sqlite: a task with {output} bytes of output: {(size() - before) / n:.0f} bytes")
EOF
  fi
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
