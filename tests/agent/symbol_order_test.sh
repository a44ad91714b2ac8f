#!/bin/sh
# The agent's symbol ordering file against the agent built here: names the
# binary no longer has are skipped by the link, so a list that lost many of
# them has lost its saving too. Fails when more than a fifth are gone.
#
#   symbol_order_test.sh NM AGENT ORDER_FILE
set -eu
nm="$1" agent="$2" order="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$nm" --defined-only "$agent" | awk 'NF == 3 { print $3 }' | sort -u >"$tmp/defined"
sort -u "$order" >"$tmp/listed"
total=$(wc -l <"$tmp/listed")
comm -23 "$tmp/listed" "$tmp/defined" >"$tmp/gone"
gone=$(wc -l <"$tmp/gone")
echo "symbol_order: $gone of the $total names of $order are not in $agent"
if [ "$total" -eq 0 ] || [ $((gone * 5)) -gt "$total" ]; then
  head -n 20 "$tmp/gone"
  echo "symbol_order: more than a fifth of the list is gone: make it again with" \
       "scripts/gen_symbol_order.py (see its header) and commit it" >&2
  exit 1
fi
