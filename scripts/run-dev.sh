#!/usr/bin/env bash
# Runs the whole system on this machine: vantu-server on 127.0.0.1:8080,
# keeping what it receives in BUILD_DIR/vantu.db (SQLite; kept from one run to
# the next), and vantu-agent reporting to it every 10 seconds. Ctrl-C stops
# both and ends with status 0; SIGTERM stops both too.
#
#   scripts/run-dev.sh [BUILD_DIR] [extra agent options...]
#   VANTU_DEV_LISTEN=127.0.0.1:9090 scripts/run-dev.sh build -hostname demo
#   VANTU_DEV_LISTEN=127.0.0.1:0 scripts/run-dev.sh     # any free port
#   VANTU_DEV_DB=sqlite:/tmp/demo.db scripts/run-dev.sh  # another store (-db)
#   VANTU_EMULATOR=qemu-aarch64-static scripts/run-dev.sh build/arm64
#
# VANTU_EMULATOR, when set, is the command both programs are started
# through: that is how a cross-built tree runs on the build machine.
set -euo pipefail

# On a terminal, the work runs as a job of its own that the terminal's Ctrl-C
# goes to, so it reaches the server, the agent and this script but not a
# `make` that started us: make would report "Error 130" and fail.
if [ -t 0 ] && [ -z "${VANTU_RUN_DEV_JOB:-}" ]; then
  set -m
  VANTU_RUN_DEV_JOB=1 bash "$0" "$@" &
  fg %1 >/dev/null
  exit
fi

build=${1:-build}
[ $# -gt 0 ] && shift
listen=${VANTU_DEV_LISTEN:-127.0.0.1:8080}
db=${VANTU_DEV_DB:-sqlite:$build/vantu.db}
read -r -a emulator <<<"${VANTU_EMULATOR:-}"

for bin in vantu-server vantu-agent; do
  if [ ! -x "$build/$bin" ]; then
    echo "run-dev: $build/$bin is missing; run 'make build-run' (or 'make build') first" >&2
    exit 1
  fi
done

pids=()
tmp=$(mktemp -d)
stop_all() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap stop_all EXIT
trap 'exit 0' INT
trap 'exit 143' TERM

# The agent starts only once the server itself says it listens: a
# connection test would be answered by any other program on the port. Its
# output comes through a pipe read here until that line, or until it ends.
mkfifo "$tmp/server"
"${emulator[@]}" "$build/vantu-server" -listen "$listen" -db "$db" >"$tmp/server" 2>&1 &
pids+=($!)
exec 3<"$tmp/server"
address=
while IFS= read -r -t 30 line <&3; do
  printf '%s\n' "$line"
  if [[ $line == *"listening on "* ]]; then
    address=${line#*listening on }
    address=${address%% *}
    break
  fi
done
if [ -z "$address" ]; then
  echo "run-dev: vantu-server did not start (is ${listen} already in use?)" >&2
  exit 1
fi
# The rest of its output as it comes, to its last line: neither Ctrl-C nor
# stop_all ends this copy, the server's end does.
(trap '' INT; exec cat <&3) &
exec 3<&-

case $address in
  0.0.0.0:*) address=127.0.0.1:${address#*:} ;;
  "[::]":*) address="[::1]:${address##*:}" ;;
esac
base="http://${address}"

# The host name the agent polls under: the last -hostname among its options,
# else the kernel's, as the agent resolves it.
host=$(hostname)
agent_args=("$@")
for ((i = 0; i < ${#agent_args[@]}; i++)); do
  case ${agent_args[i]} in
    -hostname=* | --hostname=*) host=${agent_args[i]#*=} ;;
    -hostname | --hostname) ((i + 1 < ${#agent_args[@]})) && host=${agent_args[i + 1]} && ((i += 1)) ;;
  esac
done
# As a JSON string inside the shell's single quotes: \ and " escaped for
# JSON, ' closed, escaped and reopened for the shell.
host_json=${host//\\/\\\\}
host_json=${host_json//\"/\\\"}
host_json=${host_json//\'/\'\\\'\'}

cat <<MSG

  Dashboard:  ${base}/
  Queue a task from the shell:
    curl -s -H 'Content-Type: application/json' -d '{"hostname":"${host_json}","type":"command","command":"uptime","timeout":30}' ${base}/api/v1/tasks
  Press Ctrl-C to stop both.

MSG

# Started after the note above, so the note comes before the agent's lines.
"${emulator[@]}" "$build/vantu-agent" -server "$base" -interval 10 "$@" &
pids+=($!)

# Whichever ends first (a crash, or a signal to one of them) ends the others.
wait -n
