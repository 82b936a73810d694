#!/usr/bin/env bash
# make run: installs what is missing, builds, and starts Orq.exe under Wine from
# the deploy folder. With a display (DISPLAY set) the window opens there; with
# none, the program runs on a private virtual display and a screenshot of it is
# written to build/screens/ every few seconds. Ctrl+C stops everything.
# ORQ_NO_BUILD=1 runs what is built as it is (the test of this script does).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ "${ORQ_NO_BUILD:-}" = 1 ] || "$root/scripts/build.sh"
source "$root/scripts/wine-env.sh"
source "$root/scripts/xvfb.sh"
orq_ensure_prefix
shooter=
cleanup() {
  # The programs end before their display: a Wine program that loses its X
  # display first prints "X connection to :N broken" as it dies. wineserver -k
  # only sends the kill; -w waits until every program and the server are gone.
  wineserver -k 2>/dev/null || true
  timeout 30 wineserver -w 2>/dev/null || true
  if [ -n "$shooter" ]; then kill "$shooter" 2>/dev/null || true; wait "$shooter" 2>/dev/null || true; fi
  orq_stop_xvfb
  local report="$ORQ_DEPLOY_DIR/bugreport.txt"
  if [ -s "$report" ]; then
    echo "run: stopped; the bug reports are in $report" >&2
  else
    echo "run: stopped; no bug report was written (they go to $report)" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cd "$ORQ_DEPLOY_DIR"
if [ -n "${DISPLAY:-}" ]; then
  wine Orq.exe "$@"
else
  orq_start_xvfb
  export DISPLAY="$ORQ_TEST_DISPLAY"
  screens="$ORQ_BUILD_DIR/screens"; mkdir -p "$screens"
  echo "run: no display; Orq.exe runs on the virtual display $DISPLAY, screenshots go to $screens/screen.png every 3 s" >&2
  ( while sleep 3; do
      import -display "$DISPLAY" -window root "$screens/screen.tmp.png" 2>/dev/null &&
        mv "$screens/screen.tmp.png" "$screens/screen.png"
    done ) &
  shooter=$!
  # A virtual desktop draws window captions and frames, as a user would see them.
  wine explorer /desktop=Orquelia,1280x1024 Orq.exe "$@"
fi
