#!/bin/sh
# readme_depends_test.sh DIR README: the README's first screen, where the
# supported systems are, names each package's Depends exactly as the
# package in DIR has it.
set -eu
dir=$1
readme=$2
failed=0
for deb in "$dir"/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  depends=$(dpkg-deb -f "$deb" Depends)
  if grep -qF "\`$package\` depends on \`$depends\`" "$readme"; then
    echo "$package: the README names its Depends: $depends"
  else
    echo "FAILED: $readme does not say \`$package\` depends on \`$depends\`"
    failed=1
  fi
done
exit "$failed"
