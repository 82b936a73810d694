#!/usr/bin/env bash
# Installs what building and testing Orquelia needs on a Debian 12 machine.
# Idempotent: when every package is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  # cross toolchain for the 32-bit Windows target
  g++-mingw-w64-i686 binutils-mingw-w64-i686 cmake ninja-build make
  # Wine (32-bit) and a virtual X display
  wine wine32:i386 xvfb xauth
  # fonts that make windows look as they do on Windows
  fonts-wine fonts-liberation
  # screenshots (import, convert) and window tools for looking at the screen
  # (xwininfo: the test of make run's stop sees the main window with it)
  imagemagick x11-apps x11-utils
  # GoogleTest sources, built for the Windows target
  googletest
  # printing tests: Ghostscript reads the PostScript printouts back as text
  ghostscript
  # host-side test helpers (SMTP and DNS servers on loopback) use Debian's python3
  python3
  # DNS servers with a resolver per role for the mail-exchanger lookup tests
  python3-dnslib
  # the SMTP server that mail tests deliver to (aiosmtpd's Controller, AUTH LOGIN)
  python3-aiosmtpd
  # a browser without a display, for the CGI error page
  chromium
  # Wine's SChannel (secur32) does TLS through GnuTLS, only recommended by libwine
  libgnutls30:i386
  # the test CA and server certificates of the SMTP-over-TLS tests
  openssl
  # an independent x86 decoder for the disassembler's random-bytes differential
  # test and its host benchmark, and the host compilers that build their
  # host-side programs
  libzydis-dev gcc g++
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# apt's own output goes to the log; what shows is one line per phase and per
# tenth of the download and of the installation, from apt's status lines.
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${ORQ_BUILD_DIR:-$root/${ORQ_BUILD:-build}}"
mkdir -p "$build_dir"
log="$build_dir/setup.log"
: >"$log"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
started=$SECONDS
echo "setup: installing ${#missing[@]} packages (with what they need): ${missing[*]}" >&2
echo "setup: apt's full output goes to $log" >&2

# Runs apt-get as root with the arguments; its status lines (APT::Status-Fd)
# come out on stdout, everything else goes to the log. sudo closes every
# descriptor above 2, so the status descriptor is made on root's side.
apt_status() {
  $SUDO env DEBIAN_FRONTEND=noninteractive sh -c 'log=$1; shift; exec "$@" 3>&1 >>"$log" 2>&1' \
    sh "$log" apt-get -o APT::Status-Fd=3 "$@"
}

# Reads apt's status lines ("dlstatus:item:percent:text",
# "pmstatus:package:percent:text", "pmerror:package:percent:text") and shows
# the progress; $1 names what the downloads are.
show_progress() {
  local kind item percent text label shown= step last=-1
  while IFS=: read -r kind item percent text; do
    case "$kind" in
      dlstatus) label=$1 ;;
      pmstatus) label=installing ;;
      pmerror) echo "setup: error: $item: $text" >&2; continue ;;
      *) continue ;;
    esac
    step=${percent%%.*}; step=$(( ${step:-0} / 10 * 10 ))
    if [ "$label" != "$shown" ]; then last=-1; shown=$label; fi
    if [ "$step" -gt "$last" ]; then
      last=$step
      printf 'setup: %-11s %3d%%  %s  (%d s)\n' "$label" "$step" "$text" $((SECONDS - started)) >&2
    fi
  done
}

# What went wrong, from the log: apt's errors and dpkg's, and how to retry.
failed() {
  echo "setup: $1 failed (exit code $2); from $log:" >&2
  grep -E '^(E|W): |^dpkg: error|^Errors were encountered|^ [a-z0-9.+-]+(:[a-z0-9]+)?$' "$log" | tail -n 15 | sed 's/^/  /' >&2 ||
    tail -n 15 "$log" | sed 's/^/  /' >&2
  echo "setup: to retry, run the same make command again (setup resumes where it stopped), or by hand:" >&2
  echo "  ${SUDO:+sudo }apt-get install --no-install-recommends ${missing[*]}" >&2
  exit "$2"
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture (32-bit Wine)" >&2
  $SUDO dpkg --add-architecture i386 >>"$log" 2>&1 || failed "dpkg --add-architecture i386" $?
fi
echo "setup: updating the package lists (apt-get update)" >&2
status=0
apt_status update | show_progress lists || status=$?
[ "$status" -eq 0 ] || failed "apt-get update" "$status"
apt_status install -y --no-install-recommends "${missing[@]}" | show_progress downloading || status=$?
[ "$status" -eq 0 ] || failed "apt-get install" "$status"
echo "setup: done in $((SECONDS - started)) s" >&2
