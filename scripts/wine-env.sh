# Sourced by the scripts that run Windows programs: the project's private
# 32-bit Wine prefix under build/, with Wine's own chatter silenced.
ORQ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ORQ_ROOT
# ORQ_BUILD names the build folder (default build/); a second work tree of
# builds can live beside it, e.g. ORQ_BUILD=build-rtl.
export ORQ_BUILD_DIR="$ORQ_ROOT/${ORQ_BUILD:-build}"
export ORQ_DEPLOY_DIR="${ORQ_DEPLOY_DIR:-$ORQ_BUILD_DIR/bin}"
export WINEPREFIX="${ORQ_WINEPREFIX:-$ORQ_BUILD_DIR/wineprefix}"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer dialogs: the program needs neither.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# Unix path -> the Windows path Wine gives it on drive Z:.
orq_winpath() { local p; p="$(cd "$1" && pwd)"; printf 'Z:%s' "${p//\//\\}"; }

# Makes the prefix once; later calls only look at the stamp (creating a
# prefix takes about 15 s, so it is never paid per test).
orq_ensure_prefix() {
  local stamp="$WINEPREFIX/.orq-ready"
  [ -f "$stamp" ] && { orq_link_fonts; orq_font_replacements; orq_no_crash_debugger; orq_unmanaged_stress_windows; return 0; }
  mkdir -p "$(dirname "$WINEPREFIX")"
  rm -rf "$WINEPREFIX"
  echo "wine: creating the prefix $WINEPREFIX" >&2
  DISPLAY= wineboot -i >/dev/null 2>&1 || true
  # No crash dialog: a test sees the exit code instead of a hanging winedbg window.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wineserver -w
  orq_link_fonts
  orq_font_replacements
  orq_no_crash_debugger
  orq_unmanaged_stress_windows
  touch "$stamp"
}

# The lock stress programs show the exception box in every cycle. The box is a
# captioned window, which Wine's display driver hands to a window manager and,
# when it is hidden, waits up to 2 s for the manager to withdraw; Xvfb has
# none, so every cycle would wait the 2 s. Their windows are unmanaged (an
# application default of the driver, read when a program starts; no other
# program is concerned). Done once per prefix.
orq_unmanaged_stress_windows() {
  local stamp="$WINEPREFIX/.orq-unmanaged"
  [ -f "$stamp" ] && return 0
  local exe
  for exe in crashreport_lock_stress.exe bench_lock_stress.exe; do
    wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$exe\\X11 Driver" /v Managed /t REG_SZ /d N /f \
      >/dev/null 2>&1 || return 0
  done
  timeout 30 wineserver -w || true
  touch "$stamp"
}

# No crash debugger: without a "Debugger" value Wine starts its own default,
# "winedbg --auto", for every unhandled exception; it attaches to the failing
# process, prints a backtrace and detaches, and what exit code the process
# ends with then depends on that debugger's timing (one that ends while
# attached leaves another code). A debugger command that cannot start makes
# an unhandled exception end the process at once with the exception's code.
# Done once per prefix.
orq_no_crash_debugger() {
  local stamp="$WINEPREFIX/.orq-nodebugger"
  [ -f "$stamp" ] && return 0
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ \
    /d 'orq-no-debugger.exe %ld %ld' /f >/dev/null 2>&1 || return 0
  # As for the fonts: a server this call started must end first. One that
  # already served the prefix (a session by hand) goes on: no endless wait.
  timeout 30 wineserver -w || true
  touch "$stamp"
}

# The prefix has no "Courier New": Wine would take a proportional font for it,
# and the report (in the exception box and on paper) would lose its columns.
# Liberation Mono (fonts-liberation) has the same metrics. Done once per prefix.
orq_font_replacements() {
  local stamp="$WINEPREFIX/.orq-fonts"
  [ -f "$stamp" ] && return 0
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Courier New' /t REG_SZ /d 'Liberation Mono' /f \
    >/dev/null 2>&1 || return 0
  # The call started a wineserver of its own: let it end, or the session's
  # persistent one (wineserver -p) cannot start.
  wineserver -w
  touch "$stamp"
}

# Debian keeps Wine's own fonts (Marlett for the caption buttons, MS Sans
# Serif, Tahoma) in /usr/share/wine/fonts, where this Wine does not look; the
# prefix's Fonts folder gets links to them.
orq_link_fonts() {
  local dir="$WINEPREFIX/drive_c/windows/Fonts" f
  [ -e "$dir/marlett.ttf" ] && return 0
  mkdir -p "$dir"
  for f in /usr/share/wine/fonts/*; do [ -e "$f" ] && ln -sf "$f" "$dir/"; done
}
