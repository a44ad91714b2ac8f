#!/bin/sh
# unit_condition_test.sh DIR: the packaged unit's ExecCondition skips the
# start, with one line naming the options file, exactly when the agent would
# run against its default server because its options name none: the packaged
# options file, a missing one, and every way the words can leave -server out
# by the agent's own option rules. The command is run as systemd would run
# it, from the unit's line, with $VANTU_AGENT_OPTS split into words, without
# systemd. A cross-built agent runs through $VANTU_EMULATOR.
set -eu
dir=$1
root=$dir/vantu-agent
unit=$root/usr/lib/systemd/system/vantu-agent.service
agent=$root/usr/bin/vantu-agent
fail() {
  echo "FAILED: $*"
  exit 1
}
set -f # the options' words are never globbed, as systemd does not

envfile=$(sed -n 's/^EnvironmentFile=-//p' "$unit")
condition=$(sed -n 's/^ExecCondition=//p' "$unit")
# shellcheck disable=SC2086  # the words of the unit's command line
set -- $condition
# shellcheck disable=SC2016  # the unit's text, not this shell's variable
if [ "$#" -ne 3 ] || [ "$2" != "$envfile" ] || [ "$3" != '$VANTU_AGENT_OPTS' ]; then
  fail "ExecCondition= is not 'CHECK $envfile \$VANTU_AGENT_OPTS': $condition"
fi
check=$root$1
# shellcheck disable=SC2016
grep -q '^ExecStart=[^ ]* $VANTU_AGENT_OPTS$' "$unit" ||
  fail "ExecStart= does not take the same \$VANTU_AGENT_OPTS"
message="vantu-agent not started: its options name no backend. Set VANTU_AGENT_OPTS=\"-server URL ...\" in $envfile, then: systemctl restart vantu-agent"

# run_check WORDS WANT: the condition's status for the options WORDS is WANT,
# with the message on standard error when it skips, and silent when not.
run_check() {
  # shellcheck disable=SC2086  # split as systemd splits $VANTU_AGENT_OPTS
  "$check" "$envfile" $1 >"$dir/check.out" 2>"$dir/check.err" && status=0 || status=$?
  [ "$status" -eq "$2" ] || fail "options [$1]: ExecCondition exits $status, not $2"
  [ ! -s "$dir/check.out" ] || fail "options [$1]: output on standard output: $(cat "$dir/check.out")"
  if [ "$2" -eq 1 ]; then
    [ "$(cat "$dir/check.err")" = "$message" ] ||
      fail "options [$1]: the message is not '$message': $(cat "$dir/check.err")"
  else
    [ ! -s "$dir/check.err" ] || fail "options [$1]: a message although it starts: $(cat "$dir/check.err")"
  fi
}

# VANTU_AGENT_OPTS of an options file, as EnvironmentFile= reads it (the
# files here use only what sh reads the same way).
opts_of() {
  (
    VANTU_AGENT_OPTS=
    # shellcheck disable=SC1090
    [ ! -e "$1" ] || . "$1"
    printf '%s' "$VANTU_AGENT_OPTS"
  )
}

# The packaged options file names no backend: a fresh install stays quiet.
run_check "$(opts_of "$root$envfile")" 1
echo "the packaged options file: skipped, with the message"
run_check "$(opts_of "$dir/no-such-file")" 1
echo "no options file: skipped, with the message"
printf '%s\n' '# edited' 'VANTU_AGENT_OPTS="-server https://backend.example.com -interval 10 -token SECRET"' \
  >"$dir/options"
run_check "$(opts_of "$dir/options")" 0
echo "an options file with -server: started"

# Each case: the words, and whether the check skips (1) or starts (0). A
# skip must be exactly a run of the agent with its default server; any
# other ending, an option error included, is the agent's to report.
cases='1|
1|-interval 10 -token SECRET
0|-server http://127.0.0.1:9
0|--server=http://127.0.0.1:9 -interval=5
0|-interval 5 --server http://127.0.0.1:9
0|-server=
1|-token -server
1|-token=-server -interval=5
1|-hostname web -- -server http://127.0.0.1:9
1|stray -server http://127.0.0.1:9
1|- -server http://127.0.0.1:9
0|-interval
0|-x -interval 5
0|---server=http://127.0.0.1:9
0|-h'

# The agent's own verdict, without a network (loopback down: the default
# server cannot be reached here, nor anyone's backend on its port).
ns=""
if unshare --net true 2>/dev/null; then
  ns="unshare --net"
elif unshare --user --map-root-user --net true 2>/dev/null; then
  ns="unshare --user --map-root-user --net"
fi

# agent_uses_default WORDS: the agent, given WORDS, runs with its default
# server. Its output is read until the configuration line or its end.
agent_uses_default() {
  rm -f "$dir/agent.fifo"
  mkfifo "$dir/agent.fifo"
  # shellcheck disable=SC2086  # the words, and the launcher's and emulator's
  $ns ${VANTU_EMULATOR:-} "$agent" $1 >"$dir/agent.fifo" 2>/dev/null &
  pid=$!
  verdict=1
  while IFS= read -r line; do
    case $line in
    *"配置: server=http://127.0.0.1:8080 "*)
      verdict=0
      break
      ;;
    *"配置: "*) break ;;
    esac
  done <"$dir/agent.fifo"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return "$verdict"
}

printf '%s\n' "$cases" | while IFS='|' read -r want words; do
  run_check "$words" "$want"
  if [ -n "$ns" ]; then
    agent_uses_default "$words" && uses=1 || uses=0
    [ "$uses" -eq "$want" ] ||
      fail "options [$words]: ExecCondition exits $want, but the agent $([ "$uses" -eq 1 ] &&
        echo runs with its default server || echo does not run with its default server)"
  fi
  echo "options [$words]: exit $want"
done
[ -n "$ns" ] || echo "note: unshare --net is not available; the agent's own verdicts were not compared"
echo "ExecCondition skips exactly the options that name no server"
