#!/usr/bin/env bash
# make test: installs what is missing, builds, and runs every test under Wine
# on a private virtual display. Arguments go to ctest (for example -R rtl).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
source "$root/scripts/session.sh"
orq_session_start
cd "$ORQ_BUILD_DIR/cmake"
ctest --output-on-failure -j "${ORQ_TEST_JOBS:-$(nproc)}" "$@"
