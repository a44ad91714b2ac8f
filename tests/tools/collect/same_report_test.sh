#!/bin/sh
# same_report_test.sh NATIVE CROSS TESTDATA: vantu-collect built for the build
# machine (NATIVE) and a cross-built one (CROSS, run through $VANTU_EMULATOR)
# print the same bytes for the same fixture /proc tree: the whole report
# (apart from its time stamp, the clock's) and its port section alone.
#
# The tree is TESTDATA/proc (stat, loadavg, meminfo, net/tcp, net/tcp6) with
# processes holding the listening sockets, names that need escaping or are
# not UTF-8, and a mount table whose disks are a tmpfs of fixed size mounted
# in a mount namespace of the test's own, so that their figures cannot move
# between the two runs. Without mount namespaces (not root, no user
# namespaces) the disks are left out of the comparison, as the output says.
set -eu
native=$1
cross=$2
testdata=$3
for bin in "$native" "$cross"; do
  if [ ! -x "$bin" ]; then
    echo "FAILED: $bin is not built (the native tree first: make build)"
    exit 1
  fi
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
root=$dir/proc
cp -R "$testdata/proc" "$root"

# proc_process PID COMM|- CMDLINE|- SOCKET-INODE...: a process directory whose
# descriptors 3, 4, ... are the given sockets (and 0 is not a socket).
proc_process() {
  p=$root/$1
  mkdir -p "$p/fd"
  [ "$2" = - ] || printf '%s\n' "$2" >"$p/comm"
  [ "$3" = - ] || printf "$3" >"$p/cmdline"
  ln -s /dev/null "$p/fd/0"
  shift 3
  fd=3
  for inode in "$@"; do
    ln -s "socket:[$inode]" "$p/fd/$fd"
    fd=$((fd + 1))
  done
}
proc_process 1 systemd - 23001
proc_process 412 sshd - 21043
# No comm: the name comes from the command line.
proc_process 977 - '/usr/local/bin/日志收集\0--port\00022\0' 21045
proc_process 1203 '资源 监控' - 38211
# 2000 sorts after 1203 as text: the first holder of 38211 is 1203.
proc_process 2000 "$(printf 'we"ird\\na\tme\377')" - 38211 19876
mkdir -p "$root/self" "$root/net/dev_snmp6"

ns=
if unshare --mount true 2>/dev/null; then
  ns="unshare --mount --propagation private"
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  ns="unshare --user --map-root-user --mount --propagation private"
fi
disk=$dir/disk
mkdir -p "$disk"
if [ -n "$ns" ]; then
  # The same mount point twice is one disk; tmpfs and sysfs are no disks.
  printf '%s\n' "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0" \
    "/dev/vda1 $disk ext4 rw,relatime 0 0" \
    "/dev/磁盘二 $disk/my\\040disk xfs rw 0 0" \
    "tmpfs /run tmpfs rw,nosuid,nodev,size=1638400k,mode=755 0 0" \
    "/dev/vda1 $disk ext4 rw,relatime 0 0" >"$root/mounts"
else
  echo "no mount namespace here: the disks are not compared"
  echo "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0" >"$root/mounts"
fi

# Both programs in one shell, in the namespace when there is one: the disk is
# a 64 MiB tmpfs holding a 5 MB file and a directory.
# shellcheck disable=SC2016  # expanded by the inner shell
script='
  set -eu
  if [ -n "$NS" ]; then
    mount -t tmpfs -o size=64m vantu-test "$DISK"
    mkdir "$DISK/my disk"
    head -c 5000000 /dev/zero >"$DISK/my disk/data"
  fi
  for run in native cross; do
    if [ $run = native ]; then cmd=$NATIVE; else cmd="${VANTU_EMULATOR:-} $CROSS"; fi
    $cmd -proc "$ROOT" -window 0 >"$OUT/$run.report" 2>"$OUT/$run.report.err" || echo "$run: status $?" >>"$OUT/status"
    $cmd -proc "$ROOT" -section ports >"$OUT/$run.ports" 2>"$OUT/$run.ports.err" || echo "$run: status $?" >>"$OUT/status"
    # The live host too: where the emulator has no socket diagnostics, the
    # tables are read instead, without a word.
    $cmd -section ports >"$OUT/$run.live" 2>"$OUT/$run.live.err" || echo "$run live: status $?" >>"$OUT/status"
  done
'
NS=$ns DISK=$disk ROOT=$root OUT=$dir NATIVE=$native CROSS=$cross $ns sh -c "$script"

status=0
if [ -s "$dir/status" ]; then
  cat "$dir/status"
  echo "FAILED: vantu-collect did not exit with status 0"
  status=1
fi
for f in native.report.err cross.report.err native.ports.err cross.ports.err native.live.err cross.live.err; do
  if [ -s "$dir/$f" ]; then
    echo "FAILED: $f is not empty:"
    cat "$dir/$f"
    status=1
  fi
done
# The time stamp is the clock's, whole seconds: it alone may differ.
stamp='"timestamp":"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z"'
for run in native cross; do
  if ! grep -q "$stamp" "$dir/$run.report"; then
    printf 'FAILED: no time stamp in the %s report: %s\n' "$run" "$(cat "$dir/$run.report")"
    status=1
  fi
  sed "s/$stamp/\"timestamp\":\"-\"/" "$dir/$run.report" >"$dir/$run.masked"
done
for part in masked ports; do
  if ! cmp -s "$dir/native.$part" "$dir/cross.$part"; then
    echo "FAILED: the $part output differs"
    printf 'native: %s\ncross:  %s\n' "$(cat "$dir/native.$part")" "$(cat "$dir/cross.$part")"
    status=1
  fi
done
# The fixture is what was compared: every listening socket with its owner.
for want in '"port":8080,"protocol":"tcp","process":"资源 监控","pid":1203}' \
            '"port":53,"protocol":"tcp","process":"we\"ird\\na\tme\ufffd","pid":2000}' \
            '"port":22,"protocol":"tcp6","process":"日志收集","pid":977}' \
            '"port":631,"protocol":"tcp6","process":"systemd","pid":1}'; do
  if ! grep -qF "$want" "$dir/native.ports"; then
    printf 'FAILED: the port section lacks %s: %s\n' "$want" "$(cat "$dir/native.ports")"
    status=1
  fi
done
if [ -n "$ns" ] && ! grep -q '"mount":"[^"]*/my disk"' "$dir/native.report"; then
  printf "FAILED: the fixture's disks are not in the report: %s\n" "$(cat "$dir/native.report")"
  status=1
fi
[ "$status" -eq 0 ] || exit 1
echo "the same report from both builds:"
cat "$dir/native.report"
