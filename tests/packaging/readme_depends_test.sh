#!/bin/sh
# readme_depends_test.sh DIR README: the README's first screen (up to its
# first "## " heading), where the supported systems are, names each
# package's Depends as the package in DIR has it: the amd64 field word for
# word, and every entry of another architecture's (arm64's differ in a
# version or two, which the README gives beside them).
set -eu
dir=$1
readme=$2
screen=$(sed '/^## /q' "$readme")
failed=0
for deb in "$dir"/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  arch=$(dpkg-deb -f "$deb" Architecture)
  depends=$(dpkg-deb -f "$deb" Depends)
  if [ "$arch" = amd64 ] && ! printf '%s\n' "$screen" | tr '\n' ' ' |
    grep -qF "\`$package\` depends on \`$depends\`"; then
    echo "FAILED: the README's first screen does not say \`$package\` depends on \`$depends\`"
    failed=1
    continue
  fi
  for entry in $(printf '%s\n' "$depends" | sed 's/, /|/g; s/ /_/g' | tr '|' ' '); do
    entry=$(printf '%s' "$entry" | tr '_' ' ')
    printf '%s\n' "$screen" | grep -qF "$entry" || {
      echo "FAILED: the README's first screen does not name $package's ($arch) dependency $entry"
      failed=1
    }
  done
  [ "$failed" -ne 0 ] || echo "$package ($arch): the README names its Depends: $depends"
done
exit "$failed"
