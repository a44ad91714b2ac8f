#!/usr/bin/env bash
# Runs the whole system on this machine: vantu-devserver on 127.0.0.1:8080 and
# vantu-agent reporting to it every 10 seconds. Ctrl-C (or SIGTERM) stops both.
#
#   scripts/run-dev.sh [BUILD_DIR] [extra agent options...]
#   VANTU_DEV_LISTEN=127.0.0.1:9090 scripts/run-dev.sh build -hostname demo
set -euo pipefail

build=${1:-build}
[ $# -gt 0 ] && shift
listen=${VANTU_DEV_LISTEN:-127.0.0.1:8080}
host=${listen%:*}
port=${listen##*:}
base="http://${listen}"

for bin in vantu-devserver vantu-agent; do
  if [ ! -x "$build/$bin" ]; then
    echo "run-dev: $build/$bin is missing; run 'make build' first" >&2
    exit 1
  fi
done

pids=()
stop_all() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$build/vantu-devserver" -listen "$listen" &
pids+=($!)

# Start the agent only once the backend accepts connections, so its first
# report is not spent on retries.
for _ in $(seq 100); do
  if ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "run-dev: vantu-devserver did not start (is ${listen} already in use?)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/${host}/${port}") 2>/dev/null; then
    break
  fi
  sleep 0.1
done

"$build/vantu-agent" -server "$base" -interval 10 "$@" &
pids+=($!)

cat <<MSG

  Dashboard:  ${base}/
  Queue a task from the shell:
    curl -s -H 'Content-Type: application/json' -d '{"hostname":"$(hostname)","type":"command","command":"uptime","timeout":30}' ${base}/api/v1/tasks
  Press Ctrl-C to stop both.

MSG

# Whichever ends first (a crash, or a signal to one of them) ends the other.
wait -n
