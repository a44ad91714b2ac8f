#!/bin/sh
# unit_exit_statuses_test.sh DIR: the packaged unit's RestartPreventExitStatus
# holds exactly the exit statuses with which the packaged agent rejects its
# options, so that a bad options file leaves the service failed (with the
# agent's error line in the journal) instead of restarting it every 5 seconds,
# and every other end is still restarted. A cross-built agent runs through
# $VANTU_EMULATOR.
set -eu
dir=$1
unit=$dir/vantu-agent/usr/lib/systemd/system/vantu-agent.service
agent=$dir/vantu-agent/usr/bin/vantu-agent

# Each way an options file can be wrong: a parse error, a missing value, a bad
# number, bad syntax, an empty server, an interval below 1. An agent that
# runs instead is killed by timeout (status 124), which fails the comparison.
statuses=""
for args in "-no-such-option" "-interval" "-interval=ten" "---x" "-server=" "-interval=0"; do
  # shellcheck disable=SC2086  # the words of one command line (and of the
  # emulator a cross-built agent runs through)
  timeout 20 ${VANTU_EMULATOR:-} "$agent" $args >/dev/null 2>&1 && status=0 || status=$?
  echo "vantu-agent $args: exit status $status"
  statuses="$statuses $status"
done
want=$(printf '%s\n' $statuses | sort -un | tr '\n' ' ')

line=$(grep '^RestartPreventExitStatus=' "$unit" || true)
if [ -z "$line" ]; then
  echo "FAILED: $unit has no RestartPreventExitStatus="
  exit 1
fi
have=$(printf '%s\n' ${line#RestartPreventExitStatus=} | sort -un | tr '\n' ' ')
if [ "$have" != "$want" ]; then
  echo "FAILED: the unit keeps statuses [ $have] from restarting; invalid options exit with [ $want]"
  exit 1
fi
echo "RestartPreventExitStatus= $have matches the statuses of invalid options"
