#!/bin/sh
# lintian_test.sh DIR: lintian, at its default profile, reports no error and
# no warning on either package in DIR.
set -eu
dir=$1
if ! command -v lintian >/dev/null 2>&1; then
  echo "SKIPPED: lintian is not installed (scripts/setup.sh installs it)"
  exit 77
fi
failed=0
for deb in "$dir"/*.deb; do
  # Lintian's own remark about running as root goes to standard error.
  out=$(lintian --fail-on error,warning "$deb" 2>"$dir/lintian.stderr") && status=0 || status=$?
  printf '%s\n' "$out"
  if [ "$status" -ne 0 ] || printf '%s\n' "$out" | grep -q '^[EW]: '; then
    echo "FAILED: lintian reports errors or warnings (status $status) on $deb"
    cat "$dir/lintian.stderr"
    failed=1
  else
    echo "lintian: no error, no warning on $deb"
  fi
done
exit "$failed"
