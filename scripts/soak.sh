#!/usr/bin/env bash
# Soak run: the agent at a one-second interval against a flaky loopback
# backend (tools/soak/flaky_backend.py: random 5xx, resets, truncation, hangs,
# a task every few seconds) for SOAK_SECONDS (default 600). Every
# SOAK_SAMPLE_SECONDS (default 60) it prints the agent's descriptors, threads
# and resident memory. Fails when, at the end, any of them grew past the
# first sample by more than a small slack, when a child is left as a zombie,
# when the agent died, or when it does not exit 0 on SIGTERM.
#   scripts/soak.sh [AGENT_BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
agent=${1:-build/vantu-agent}
seconds=${SOAK_SECONDS:-600}
sample=${SOAK_SAMPLE_SECONDS:-60}
fd_slack=${SOAK_FD_SLACK:-4}
thread_slack=${SOAK_THREAD_SLACK:-2}
rss_slack_kib=${SOAK_RSS_SLACK_KIB:-8192}
work=$(mktemp -d /tmp/vantu-soak.XXXXXX)
echo "soak: ${seconds}s, samples every ${sample}s, logs in $work"

backend_pid= agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  [ -n "$backend_pid" ] && kill -TERM "$backend_pid" 2>/dev/null || true
}
trap cleanup EXIT

python3 tools/soak/flaky_backend.py --lifetime $((seconds + 120)) > "$work/backend.out" 2> "$work/backend.err" &
backend_pid=$!
for _ in $(seq 100); do
  port=$(head -n1 "$work/backend.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "soak: backend did not start" >&2; cat "$work/backend.err" >&2; exit 1; }

"$agent" -server "http://127.0.0.1:$port" -interval 1 -hostname soak-host > "$work/agent.log" 2> "$work/agent.err" &
agent_pid=$!

measure() {  # fds threads rss_kib zombies
  local fds threads rss zombies=0 p
  fds=$(ls "/proc/$agent_pid/fd" | wc -l)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
  for p in /proc/[0-9]*/stat; do
    read -r -a f < "$p" 2>/dev/null || continue
    # pid (comm) state ppid: comm has no spaces for the agent's children (sh, bash, sleep...)
    [ "${f[3]:-}" = "$agent_pid" ] && [ "${f[2]:-}" = "Z" ] && zombies=$((zombies + 1))
  done
  echo "$fds $threads $rss $zombies"
}
count() { grep -c -- "$1" "$work/agent.log" || true; }

start=$(date +%s)
first=
printf '%6s %5s %7s %9s %7s %9s %9s %6s\n' elapsed fds threads rss_kib zombies report_ok report_ko tasks
while :; do
  sleep "$sample" &
  wait $!
  kill -0 "$agent_pid" 2>/dev/null || { echo "soak: the agent died" >&2; cat "$work/agent.err" >&2; exit 1; }
  now=$(( $(date +%s) - start ))
  read -r fds threads rss zombies < <(measure)
  printf '%6ss %5d %7d %9d %7d %9d %9d %6d\n' "$now" "$fds" "$threads" "$rss" "$zombies" \
    "$(count '上报成功')" "$(count '上报失败')" "$(count '结果回传')"
  [ -z "$first" ] && first="$fds $threads $rss"
  [ "$now" -ge "$seconds" ] && break
done
last="$fds $threads $rss"
last_zombies=$zombies

kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=

read -r f0 t0 r0 <<< "$first"
read -r f1 t1 r1 <<< "$last"
echo "soak: first sample fds=$f0 threads=$t0 rss=${r0}KiB; last fds=$f1 threads=$t1 rss=${r1}KiB"
echo "soak: reports ok=$(count '上报成功') failed=$(count '上报失败') attempts failed=$(count '上报请求失败') answers bad=$(count '上报响应异常')"
echo "soak: tasks polled=$(count '拉取到') results ok=$(count '结果回传成功') lost=$(count '结果回传失败') poll failures=$(count '任务轮询失败') timeouts=$(count '执行超时')"
tail -n1 "$work/backend.out"
fail=0
[ "$status" -eq 0 ] || { echo "soak: FAIL: exit status $status on SIGTERM"; fail=1; }
[ "$f1" -le $((f0 + fd_slack)) ] || { echo "soak: FAIL: descriptors grew $f0 -> $f1"; fail=1; }
[ "$t1" -le $((t0 + thread_slack)) ] || { echo "soak: FAIL: threads grew $t0 -> $t1"; fail=1; }
[ "$r1" -le $((r0 + rss_slack_kib)) ] || { echo "soak: FAIL: resident memory grew ${r0} -> ${r1} KiB"; fail=1; }
[ "$last_zombies" -eq 0 ] || { echo "soak: FAIL: $last_zombies zombie children"; fail=1; }
[ -s "$work/agent.err" ] && { echo "soak: FAIL: the agent wrote to standard error:"; head -20 "$work/agent.err"; fail=1; }
[ "$fail" -eq 0 ] && echo "soak: PASS"
exit "$fail"
