#!/bin/sh
# unit_verify_test.sh DIR PACKAGE: systemd-analyze verify accepts the unit of
# PACKAGE (unpacked in DIR/PACKAGE) without a single complaint. It runs on a
# root made of this host's units with the package unpacked over them, so
# ExecStart must name the packaged binary and Documentation= the packaged
# manual page.
set -eu
dir=$1
package=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is not installed"
  exit 77
fi
unit=usr/lib/systemd/system/$package.service
if [ ! -f "$dir/$package/$unit" ]; then
  echo "FAILED: the package has no /$unit"
  exit 1
fi
root=$dir/verify-root-$package
rm -rf "$root"
mkdir -p "$root/usr/lib/systemd"
# The targets the unit orders itself against come from the host.
for units in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -d "$units" ]; then
    cp -R "$units" "$root/usr/lib/systemd/"
    break
  fi
done
cp -R "$dir/$package/." "$root/"
# verify exits 0 even for keys and values it ignores: any output is a failure.
out=$(MANPATH="$root/usr/share/man" systemd-analyze --root="$root" verify "/$unit" 2>&1) &&
  status=0 || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  printf '%s\n' "$out"
  echo "FAILED: systemd-analyze verify (status $status) on /$unit"
  exit 1
fi
echo "systemd-analyze verify: /$unit is clean"
