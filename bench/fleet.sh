#!/usr/bin/env bash
# The fleet figures of docs/performance.md: vantu-server pinned to four cores
# under the fleet simulator (bench/fleet_sim.cc) on other cores, a fresh
# server and store for every run.
#
#   bench/fleet.sh [BUILD_DIR] [BASE_SERVER]
#
# BUILD_DIR (default build) holds vantu-server, vantu-collect and
# bench/vantu-fleet-sim. BASE_SERVER, when given, is another vantu-server
# binary (the one before a change) run in the same script at BASE_SIZES, for
# the before/after.
#
# Per engine (sqlite; postgres too when the server takes postgres:// and
# PostgreSQL's initdb is installed; ENGINES="sqlite postgres" to choose):
#   - SIZE hosts (9900) for STEADY_S seconds (60): the steady figures;
#   - SIZE hosts with one task queued per host TASKS_AT s in (15): the time
#     until every task is done, checked through the API;
#   - LIMIT_SIZES hosts (10000) for BREAK_S seconds (40) each;
#   - the breaking point: SIZE hosts at RATES times the agent's rates (2 4 8
#     16 32: the load of twice, four times, ... as many hosts on the same
#     connections) for BREAK_S seconds each, until the p99 of reports or polls
#     passes one second; BREAK_SIZES (none by default) host counts the same way.
# SIZE stays under 10,000 by default because a process here may hold at most
# 20,000 descriptors (RLIMIT_NOFILE's hard limit, which only CAP_SYS_RESOURCE
# raises), and the server keeps 64 of them for itself: 10,000 hosts' 20,000
# connections do not fit into one server process (LIMIT_SIZES shows what
# happens then), and more hosts than that can only be had as more load per
# connection.
# The base server runs BASE_SIZES (10 20 35 100) for BASE_S seconds (30), one
# task per host queued 10 s in.
#
# REPLICAS="1 3" runs only the replica comparison instead: for each count, a
# fresh PostgreSQL database, that many server processes (all on SERVER_CPUS)
# behind HAProxy with TLS (packaging/haproxy.cfg with loopback addresses, a
# self-signed certificate, maxconn 9000; on PROXY_CPUS, 12-13), REPLICA_SIZE
# hosts (4000; HAProxy holds both sides of each connection within this
# machine's 20,000 descriptors) for STEADY_S seconds, then the same with one
# task per host; the memory is the first process's.
#
# SERVER_CPUS (0-3) and SIM_CPUS (4-11) are taskset's lists; SIM_PROCS (8)
# the simulator's event loops. Every run's output and server log are kept in
# OUT (default a new directory under /tmp); results.jsonl there has one JSON
# line per run (the simulator's last line, with "run", "server" and "engine"
# added), and the script ends with the table (bench/fleet_table.py).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
base="${2:-}"
server="$build/vantu-server"
sim="$build/bench/vantu-fleet-sim"
collect="$build/vantu-collect"
for bin in "$server" "$sim" "$collect" ${base:+"$base"}; do
  [[ -x "$bin" ]] || { echo "fleet.sh: $bin missing" >&2; exit 1; }
done

SIZE="${SIZE:-9900}"
LIMIT_SIZES="${LIMIT_SIZES-10000}"
RATES="${RATES-2 4 8 16 32}"
STEADY_S="${STEADY_S:-60}"
TASKS_AT="${TASKS_AT:-15}"
TASKS_S="${TASKS_S:-60}"
BREAK_SIZES="${BREAK_SIZES:-}"
BREAK_S="${BREAK_S:-40}"
BASE_SIZES="${BASE_SIZES-10 20 35 100}"
BASE_S="${BASE_S:-30}"
SERVER_CPUS="${SERVER_CPUS:-0-3}"
SIM_CPUS="${SIM_CPUS:-4-11}"
SIM_PROCS="${SIM_PROCS:-8}"
OUT="${OUT:-$(mktemp -d /tmp/vantu-fleet.XXXXXX)}"
mkdir -p "$OUT"
results="$OUT/results.jsonl"
: >"$results"

# 2 descriptors per host on both sides, and then some.
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"

help_text="$("$server" -h 2>&1 || true)"
if [[ -z "${ENGINES:-}" ]]; then
  ENGINES=sqlite
  if grep -q postgres <<<"$help_text" && command -v initdb >/dev/null; then ENGINES="sqlite postgres"; fi
fi

# shellcheck source=bench/postgres.sh
source "$(dirname "$0")/postgres.sh"

server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  stop_postgres
  true
}
trap cleanup EXIT

# start_server LABEL BINARY DB-ARGS...: sets server_pid and url.
url=
start_server() {
  local label="$1" bin="$2"
  shift 2
  local log="$OUT/$label.server.log"
  taskset -c "$SERVER_CPUS" "$bin" -listen 127.0.0.1:0 "$@" >"$log" 2>&1 &
  server_pid=$!
  local port=
  for _ in $(seq 300); do
    port="$(sed -n 's|.*dashboard: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$log" | head -n1)"
    [[ -n "$port" ]] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "fleet.sh: $label: the server ended:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  [[ -n "$port" ]] || { echo "fleet.sh: $label: no port in $log" >&2; exit 1; }
  url="http://127.0.0.1:$port"
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# run LABEL SERVER-NAME ENGINE SIM-ARGS...: one simulator run against the
# server started last; its JSON line goes to results.jsonl.
run() {
  local label="$1" name="$2" engine="$3"
  shift 3
  echo "== $label: $*"
  taskset -c "$SIM_CPUS" "$sim" -server "$url" -server-pid "$server_pid" -collect "$collect" \
    -procs "$SIM_PROCS" -wait 30 "$@" | tee "$OUT/$label.out"
  tail -n1 "$OUT/$label.out" | python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
d = {"run": sys.argv[1], "server": sys.argv[2], "engine": sys.argv[3], **d}
print(json.dumps(d))' "$label" "$name" "$engine" >>"$results"
}

# The worst p99 of reports and polls of the last run, in ms.
last_p99() {
  tail -n1 "$results" | python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
print(max(d["endpoints"]["report"]["p99_ms"], d["endpoints"]["poll"]["p99_ms"]))'
}

# True when that p99 passed one second.
over_a_second() {
  local p99
  p99="$(last_p99)"
  echo "   p99 $p99 ms"
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 1000 else 1)" "$p99"
}

db_args() {
  local engine="$1" label="$2"
  case "$engine" in
    sqlite)
      if grep -q -- '-db' <<<"$help_text"; then echo "-db sqlite:$OUT/$label.db"; fi ;;
    postgres)
      # A fresh database per run.
      runuser -u postgres -- psql -h 127.0.0.1 -p "$pg_port" -U vantu -d postgres -q \
        -c "DROP DATABASE IF EXISTS fleet" -c "CREATE DATABASE fleet" >/dev/null
      echo "-db postgres://vantu@127.0.0.1:$pg_port/fleet" ;;
  esac
}

# A server without -db keeps everything in memory.
grep -q -- '-db' <<<"$help_text" || ENGINES=memory

# The replica comparison: N processes on one PostgreSQL behind HAProxy.
replica_pids=()
proxy_pid=
stop_replicas() {
  # Any of them may have ended already (a proxy that could not bind).
  if [[ -n "$proxy_pid" ]]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
  fi
  proxy_pid=
  for pid in "${replica_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  replica_pids=()
}
# start_replicas N LABEL: sets url (the proxy's), server_pid (the first process).
start_replicas() {
  local n="$1" label="$2" db ports=() i
  # shellcheck disable=SC2046
  db="$(db_args postgres "$label")"
  for ((i = 1; i <= n; i++)); do
    local log="$OUT/$label.server$i.log"
    # shellcheck disable=SC2086
    taskset -c "$SERVER_CPUS" "$server" -listen 127.0.0.1:0 $db -name "vantu$i" >"$log" 2>&1 &
    replica_pids+=($!)
    local port=
    for _ in $(seq 300); do
      port="$(sed -n 's|.*dashboard: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$log" | head -n1)"
      [[ -n "$port" ]] && break
      sleep 0.1
    done
    [[ -n "$port" ]] || { echo "fleet.sh: $label: no port in $log" >&2; cat "$log" >&2; exit 1; }
    ports+=("$port")
  done
  server_pid="${replica_pids[0]}"
  local front cfg="$OUT/$label.haproxy.cfg"
  front="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  sed -e "s|bind :443|bind 127.0.0.1:$front|" -e "s|/etc/haproxy/vantu.pem|$OUT/vantu.pem|" \
    -e 's|maxconn 20000|maxconn 9000|' "$here/../packaging/haproxy.cfg" >"$cfg"
  # The documented three servers become the N started here.
  python3 - "$cfg" "${ports[@]}" <<'PY'
import re, sys
path, ports = sys.argv[1], sys.argv[2:]
text = open(path).read()
lines = [f"    server vantu{i + 1} 127.0.0.1:{p}" for i, p in enumerate(ports)]
text = re.sub(r"(    server vantu\d+ 10\.0\.0\.\d+:8080\n)+", "\n".join(lines) + "\n", text)
open(path, "w").write(text)
PY
  taskset -c "$PROXY_CPUS" haproxy -db -f "$cfg" >"$OUT/$label.haproxy.log" 2>&1 &
  proxy_pid=$!
  url="https://127.0.0.1:$front"
}
if [[ -n "${REPLICAS:-}" ]]; then
  PROXY_CPUS="${PROXY_CPUS:-12-13}"
  REPLICA_SIZE="${REPLICA_SIZE:-4000}"
  command -v haproxy >/dev/null || { echo "fleet.sh: haproxy is missing" >&2; exit 1; }
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$OUT/key.pem" -out "$OUT/cert.pem" 2>/dev/null
  cat "$OUT/cert.pem" "$OUT/key.pem" >"$OUT/vantu.pem"
  trap 'stop_replicas; cleanup' EXIT
  start_postgres fleet -c max_connections=200 -c fsync=on
  for kind in steady tasks; do
    for n in $REPLICAS; do
      label="postgres-$n-processes-$REPLICA_SIZE-$kind"
      start_replicas "$n" "$label"
      extra=(-duration "$STEADY_S")
      [[ "$kind" == tasks ]] && extra=(-duration "$TASKS_S" -mode tasks -tasks-at "$TASKS_AT")
      run "$label" "vantu-server ×$n behind HAProxy" postgres -cacert "$OUT/cert.pem" \
        -hosts "$REPLICA_SIZE" "${extra[@]}"
      stop_replicas
    done
  done
  echo
  echo "== $results"
  python3 "$here/fleet_table.py" "$results"
  exit 0
fi

for engine in $ENGINES; do
  [[ "$engine" == postgres && -z "$pg_port" ]] && start_postgres fleet -c max_connections=200 -c fsync=on
  label="$engine-$SIZE-steady"
  # shellcheck disable=SC2046
  start_server "$label" "$server" $(db_args "$engine" "$label")
  run "$label" vantu-server "$engine" -hosts "$SIZE" -duration "$STEADY_S"
  stop_server

  label="$engine-$SIZE-tasks"
  # shellcheck disable=SC2046
  start_server "$label" "$server" $(db_args "$engine" "$label")
  run "$label" vantu-server "$engine" -hosts "$SIZE" -duration "$TASKS_S" -mode tasks -tasks-at "$TASKS_AT"
  stop_server

  for n in $LIMIT_SIZES; do
    label="$engine-$n-steady"
    # shellcheck disable=SC2046
    start_server "$label" "$server" $(db_args "$engine" "$label")
    run "$label" vantu-server "$engine" -hosts "$n" -duration "$BREAK_S"
    stop_server
  done

  # More load until the p99 of reports or polls passes one second.
  for k in $RATES; do
    label="$engine-$SIZE-rate$k"
    # shellcheck disable=SC2046
    start_server "$label" "$server" $(db_args "$engine" "$label")
    run "$label" vantu-server "$engine" -hosts "$SIZE" -duration "$BREAK_S" \
      -report-interval-ms $((10000 / k)) -poll-interval-ms $((5000 / k))
    stop_server
    if over_a_second; then break; fi
  done
  for n in $BREAK_SIZES; do
    label="$engine-$n-steady"
    # shellcheck disable=SC2046
    start_server "$label" "$server" $(db_args "$engine" "$label")
    run "$label" vantu-server "$engine" -hosts "$n" -duration "$BREAK_S"
    stop_server
    if over_a_second; then break; fi
  done
done

if [[ -n "$base" ]]; then
  for n in $BASE_SIZES; do
    label="base-$n-tasks"
    start_server "$label" "$base"
    run "$label" base "memory" -hosts "$n" -duration "$BASE_S" -mode tasks -tasks-at 10 -tasks-deadline 30
    stop_server
  done
fi

echo
echo "== $results"
python3 "$here/fleet_table.py" "$results"
