#!/bin/sh
# install_purge_test.sh DIR: both packages installed with dpkg into an empty
# root of their own (dpkg --root, the maintainer scripts run with DPKG_ROOT
# pointing there, so nothing of this host is touched), upgraded, then
# purged: a purge leaves nothing of the package behind, the state the
# services made at run time included (the agent's nonces of signed tasks,
# the server's store), and an upgrade keeps that state and the server's token.
set -eu
dir=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing into a root of its own needs root (the files are owned by root)"
  exit 77
fi
fail() {
  echo "FAILED: $*"
  exit 1
}
root=$dir/dpkg-root
rm -rf "$root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The root holds none of the packages' dependencies; the scripts use this
# host's tools, through DPKG_ROOT. An arm64 package goes into it as well.
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --force-architecture --log=/dev/null "$@" \
    >"$dir/dpkg.log" 2>&1 || {
    cat "$dir/dpkg.log"
    fail "dpkg $*"
  }
}
# What of PACKAGE is left under the root: every path naming it, outside
# dpkg's own database.
leftovers() {
  (cd "$root" && find . -name "*$1*" ! -path './var/lib/dpkg/*' | sort)
}

for package in vantu-agent vantu-server; do
  set -- "$dir/${package}"_*.deb
  deb=$1
  dpkg_root -i "$deb"
  [ "$(dpkg-query --root="$root" -W -f='${Status}' "$package")" = "install ok installed" ] ||
    fail "$package is not installed"
  [ -n "$(leftovers "$package")" ] || fail "$package installed nothing named after it"
  case $package in
  vantu-agent)
    [ "$(stat -c %a "$root/etc/default/vantu-agent")" = 600 ] ||
      fail "/etc/default/vantu-agent is not 0600 after the install"
    # What the service makes at run time (StateDirectory=).
    state=$root/var/lib/vantu-agent
    mkdir -p "$state"
    echo "nonce 2030-01-01T00:00:00Z" >"$state/task-nonces"
    ;;
  vantu-server)
    token=$root/etc/credstore/vantu-server.token
    [ -f "$token" ] || fail "the install made no token in /etc/credstore/vantu-server.token"
    [ "$(stat -c %a "$token")" = 600 ] || fail "the token is not 0600: $(stat -c %a "$token")"
    grep -Eqx '[0-9a-f]{64}' "$token" || fail "the token is not 64 hex digits: $(cat "$token")"
    cp "$token" "$dir/token.before"
    state=$root/var/lib/vantu-server
    mkdir -p "$state"
    echo "a database" >"$state/vantu.db"
    ;;
  esac
  # An upgrade (the same version again: configure with the old version)
  # keeps the state, and the server's token.
  dpkg_root -i "$deb"
  [ -s "$state/$(ls "$state")" ] || fail "an upgrade of $package lost $state"
  if [ "$package" = vantu-server ]; then
    cmp -s "$token" "$dir/token.before" || fail "an upgrade of vantu-server made a new token"
  fi

  dpkg_root --purge "$package"
  [ -z "$(dpkg-query --root="$root" -W -f='${Status}' "$package" 2>/dev/null)" ] ||
    [ "$(dpkg-query --root="$root" -W -f='${Status}' "$package" 2>/dev/null)" = "unknown ok not-installed" ] ||
    fail "$package is still known to dpkg after the purge"
  left=$(leftovers "$package")
  [ -z "$left" ] || fail "the purge of $package left: $left"
  [ ! -e "$state" ] || fail "the purge of $package left $state: $(ls -A "$state")"
  echo "$package: installed, upgraded with its state kept, purged without a trace"
done
