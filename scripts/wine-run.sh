#!/usr/bin/env bash
# Runs one Windows program under Wine with the project's prefix, the test
# display and a time limit. ctest uses it as the cross-compiling emulator.
#   ORQ_TEST_TIMEOUT  seconds before the program is killed (default 120)
#   ORQ_TEST_DISPLAY  X display to use (set by the test driver)
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
[ -n "${ORQ_TEST_DISPLAY:-}" ] && export DISPLAY="$ORQ_TEST_DISPLAY"
# Packages beside the deploy folder are found by every test program.
export WINEPATH="$(orq_winpath "$ORQ_DEPLOY_DIR" 2>/dev/null)${WINEPATH:+;$WINEPATH}"
exec timeout -k 5 "${ORQ_TEST_TIMEOUT:-120}" wine "$@"
