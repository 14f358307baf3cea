#!/usr/bin/env bash
# Configures (once) and builds the given presets; with none, the three builds: host-ia32, host-x64 and firmware.
# (./test also builds the sanitized host builds, host-ia32-asan and host-x64-asan.)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${HEARTH_JOBS:-$(nproc)}
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(host-ia32 host-x64 firmware)
for preset in "${presets[@]}"; do
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >"build-$preset.log" 2>&1 || { cat "build-$preset.log" >&2; rm -f "build-$preset.log"; exit 1; }
    rm -f "build-$preset.log"
  fi
  cmake --build "build/$preset" --parallel "$jobs"
done
