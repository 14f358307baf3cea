#!/usr/bin/env bash
# Configures (once) and builds the three builds: host-ia32, host-x64 and firmware.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${HEARTH_JOBS:-$(nproc)}
for preset in host-ia32 host-x64 firmware; do
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >"build-$preset.log" 2>&1 || { cat "build-$preset.log" >&2; rm -f "build-$preset.log"; exit 1; }
    rm -f "build-$preset.log"
  fi
  cmake --build "build/$preset" --parallel "$jobs"
done
