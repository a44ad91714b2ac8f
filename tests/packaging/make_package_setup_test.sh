#!/bin/sh
# make_package_setup_test.sh SOURCE_DIR: `make package` and `make
# package-arm64` set up only Debian's packages (scripts/setup.sh run, with
# the arm64 group), never the test profile, whose npm tools need the npm
# registry: a machine that cannot reach it still builds the packages. Read
# from what make would run (make -n), without running it.
set -eu
src=$1
failed=0
for target in package package-arm64; do
  # The make that runs the tests passes its own flags (a jobserver, -k) in the
  # environment; this one reads the Makefile alone.
  out=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$src" -n "$target" 2>&1) || {
    printf '%s\n' "$out"
    echo "FAILED: make -n $target"
    exit 1
  }
  setups=$(printf '%s\n' "$out" | grep 'scripts/setup\.sh' || true)
  [ -n "$setups" ] || {
    echo "FAILED: make $target sets up nothing: $out"
    failed=1
  }
  bad=$(printf '%s\n' "$setups" | grep -Ev 'scripts/setup\.sh run( arm64)?$' || true)
  if [ -n "$bad" ] || printf '%s\n' "$out" | grep -q 'npm'; then
    echo "FAILED: make $target sets up more than Debian's packages:"
    printf '%s\n' "$bad"
    failed=1
  else
    echo "make $target: $(printf '%s\n' "$setups" | tr '\n' ';')"
  fi
done
exit "$failed"
