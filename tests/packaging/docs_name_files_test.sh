#!/bin/sh
# docs_name_files_test.sh DIR DOC: the install lists of DOC
# (docs/operating.md) name every file the packages in DIR install, by its
# full path.
set -eu
dir=$1
doc=$2
missing=""
for deb in "$dir"/*.deb; do
  for path in $(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'); do
    grep -qF "\`$path\`" "$doc" || missing="$missing $path"
  done
done
if [ -n "$missing" ]; then
  echo "FAILED: $doc does not name these installed files (as \`PATH\`):$missing"
  exit 1
fi
echo "$doc names every file of $(ls "$dir"/*.deb | wc -l) packages"
