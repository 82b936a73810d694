#!/usr/bin/env bash
# make bench: builds and runs every benchmark program of bench/ under Wine.
# Each prints its own figures: the measured thing, its baseline and the ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
source "$root/scripts/session.sh"
orq_session_start
status=0
for exe in "$ORQ_BUILD_DIR"/cmake/benchbin/*.exe; do
  [ -e "$exe" ] || continue
  echo "== $(basename "$exe")"
  ORQ_TEST_TIMEOUT=600 "$root/scripts/wine-run.sh" "$exe" || status=1
done
exit $status
