#!/bin/sh
# build_package.sh CPACK_CONFIG DIR: makes the .deb of the build tree in DIR
# (replacing what was there) and unpacks it into DIR/root.
set -eu
config=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
cpack --config "$config" -G DEB -B "$dir" >"$dir/cpack.log" 2>&1 || {
  cat "$dir/cpack.log"
  exit 1
}
set -- "$dir"/*.deb
if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
  echo "build_package.sh: expected one .deb in $dir, found: $*" >&2
  exit 1
fi
dpkg-deb -x "$1" "$dir/root"
echo "built $1"
