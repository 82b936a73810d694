#!/usr/bin/env bash
# make test: installs what is missing, builds, and runs every test under Wine
# on a private virtual display. Arguments go to ctest (for example -R rtl).
# A test whose cases could not all run here counts as skipped; their reasons
# are listed at the end (and kept in build/skipped-tests.txt). With CI=true a
# skipped test fails the run: CI must test everything.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
source "$root/scripts/session.sh"
orq_session_start
cd "$ORQ_BUILD_DIR/cmake"
export ORQ_SKIP_LOG="$ORQ_BUILD_DIR/skipped-tests.txt"
results="$ORQ_BUILD_DIR/test-results.xml"
: >"$ORQ_SKIP_LOG"
rm -f "$results"
status=0
ctest --output-on-failure --output-junit "$results" -j "${ORQ_TEST_JOBS:-$(nproc)}" "$@" || status=$?
"$root/scripts/report-skips.sh" "$ORQ_SKIP_LOG" "$results" || { [ "$status" -ne 0 ] || status=1; }
exit "$status"
