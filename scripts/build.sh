#!/usr/bin/env bash
# Configures (once) and builds everything into build/: build/bin is the deploy
# folder, build/cmake the build tree with the tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${ORQ_BUILD:-build}"
"$root/scripts/setup.sh"
if [ ! -f "$build/cmake/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build/cmake" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build/cmake" -j "$(nproc)" "$@"
