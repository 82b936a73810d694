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
  imagemagick x11-apps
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

echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
