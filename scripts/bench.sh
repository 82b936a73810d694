#!/usr/bin/env bash
# make bench: builds and runs every benchmark program of bench/ under Wine,
# then the host-side benchmarks (built here with the host compiler).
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

# The bare decoder built for the host beside Debian's Zydis (libzydis-dev,
# which scripts/setup.sh installs): the same bytes, the same host, one run.
echo "== host_zydis_bench (host)"
core="$root/packages/brx/dadAdoVuz/core"
hostbin="$ORQ_BUILD_DIR/host"
if ! command -v g++ >/dev/null || ! echo '#include <Zydis/Zydis.h>' | g++ -E -x c++ - >/dev/null 2>&1; then
  echo "libzydis-dev or the host g++ is missing (scripts/setup.sh installs them): the host decoder is not measured beside Zydis"
else
  mkdir -p "$hostbin"
  # The decoder's own compile options, as in packages/brx/dadAdoVuz/sources.cmake.
  if g++ -O2 -std=gnu++17 -Wall -Wextra -Werror -mstringop-strategy=unrolled_loop -I"$core" \
       -o "$hostbin/host_zydis_bench" "$root/bench/disasm/host_zydis_bench.cpp" \
       "$core/X86Decoder.cpp" "$core/X86Tables.cpp" -lZydis; then
    timeout 600 "$hostbin/host_zydis_bench" || status=1
  else
    echo "host_zydis_bench did not build"
    status=1
  fi
fi
exit $status
