#!/bin/sh
# build_package.sh CPACK_CONFIG DIR: makes the .debs of the build tree in DIR
# (replacing what was there), vantu-agent's and vantu-server's, and unpacks
# each into DIR/PACKAGE (DIR/vantu-agent, DIR/vantu-server).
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
if [ "$#" -ne 2 ]; then
  echo "build_package.sh: expected two .debs in $dir, found: $*" >&2
  exit 1
fi
for package in vantu-agent vantu-server; do
  set -- "$dir/${package}"_*.deb
  if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
    echo "build_package.sh: expected one $package .deb in $dir, found: $*" >&2
    exit 1
  fi
  dpkg-deb -x "$1" "$dir/$package"
  echo "built $1"
done
