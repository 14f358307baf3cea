#!/usr/bin/env bash
# The libFuzzer targets (tests/fuzz) of the two fuzz builds, fuzz-ia32 and fuzz-x64.
#
#   scripts/fuzz.sh build                   configure (once) and build both fuzz builds, and write the starting inputs
#   scripts/fuzz.sh list                    the targets, as TARGET-WIDTH
#   scripts/fuzz.sh check [SECONDS]         every target for SECONDS (default 4) on its corpus, crash-* inputs
#                                           included; fails when any target finds a crash
#   scripts/fuzz.sh TARGET|all [SECONDS] [-- LIBFUZZER-OPTIONS]
#                                           fuzz for SECONDS (default: until stopped); TARGET is a name of the list
#                                           (tokenvault-ia32) or a target of both widths (tokenvault); several
#                                           targets run side by side, each logging to build/fuzz-corpus/TARGET.log
#   scripts/fuzz.sh inputs                  write the starting inputs again from what the tree makes
#
# The starting inputs are made from the tree (database images, volumes with the firmware build's images, stores, SetupPanel's
# strings) into build/fuzz-inputs/TARGET; tests/fuzz/corpus/TARGET keeps what cannot be made again: inputs taken
# from real runs, and every crash-* input a run found, which check replays. A run keeps its new inputs in
# build/fuzz-corpus/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${HEARTH_JOBS:-$(nproc)}
corpus=tests/fuzz/corpus
made=build/fuzz-inputs
# Targets left out of check until what they find is fixed (built and runnable by name all the same).
excluded=()

build() {
  for preset in fuzz-ia32 fuzz-x64; do
    if [ ! -f "build/$preset/build.ninja" ]; then
      cmake --preset "$preset" >"build-$preset.log" 2>&1 || { cat "build-$preset.log" >&2; rm -f "build-$preset.log"; exit 1; }
      rm -f "build-$preset.log"
    fi
    cmake --build "build/$preset" --target fuzzers --parallel "$jobs"
  done
  write_inputs
}

# The flash images are the image loader's inputs and go into the volumes; without a firmware build the
# volumes carry stand-ins.
write_inputs() {
  rm -rf "$made"
  build/fuzz-x64/fuzz/fuzz-inputs "$made" build/firmware/images/flash
}

list() {
  for width in ia32 x64; do
    [ -f "build/fuzz-$width/fuzz/targets.txt" ] || continue
    while read -r target; do [ -n "$target" ] && echo "$target-$width"; done <"build/fuzz-$width/fuzz/targets.txt"
  done
}

# run NAME SECONDS WORKDIR [OPTIONS...]: one target on its corpus; new inputs into WORKDIR, crashes into the corpus.
run() {
  local name=$1 seconds=$2 work=$3
  shift 3
  local target=${name%-*} width=${name##*-}
  mkdir -p "$work" "$corpus/$target" "$made/$target"
  local time=()
  [ "$seconds" -gt 0 ] && time=(-max_total_time="$seconds")
  "build/fuzz-$width/fuzz/fuzz-$target" "${time[@]}" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$corpus/$target/" "$@" "$work" "$corpus/$target" "$made/$target"
}

check() {
  local seconds=${1:-4}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  local names=()
  for name in $(list); do
    [[ " ${excluded[*]} " == *" ${name%-*} "* ]] && continue
    names+=("$name")
  done
  [ ${#names[@]} -gt 0 ] || { echo "hearth: no fuzz targets built (scripts/fuzz.sh build)" >&2; exit 1; }
  export -f run
  export corpus made
  # A crash in check goes to build/fuzz-check/, so the tree gains only what a long run finds.
  rm -rf build/fuzz-check
  mkdir -p build/fuzz-check
  printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c '
    if run {} '"$seconds"' '"$work"'/{} -artifact_prefix=build/fuzz-check/{}- >build/fuzz-check/{}.log 2>&1; then
      echo "fuzz {}: $(grep -o "stat::number_of_executed_units: [0-9]*" build/fuzz-check/{}.log | grep -o "[0-9]*$") runs, ok"
    else
      echo "fuzz {}: FAILED (build/fuzz-check/{}.log)"; grep -E "ERROR|runtime error|SUMMARY|Test unit written" build/fuzz-check/{}.log | head -20; exit 1
    fi'
}

case "${1:-}" in
  build) build ;;
  list) list ;;
  check) shift; check "$@" ;;
  inputs)
    cmake --build build/fuzz-x64 --target fuzz-inputs --parallel "$jobs"
    write_inputs ;;
  "" | -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' ;;
  *)
    wanted=$1
    shift
    seconds=0
    if [ $# -gt 0 ] && [ "$1" != "--" ]; then seconds=$1; shift; fi
    [ "${1:-}" = "--" ] && shift
    names=()
    for name in $(list); do
      if [ "$wanted" = all ] || [ "$name" = "$wanted" ] || [ "${name%-*}" = "$wanted" ]; then names+=("$name"); fi
    done
    [ ${#names[@]} -gt 0 ] || { echo "hearth: no fuzz target $wanted (scripts/fuzz.sh list)" >&2; exit 1; }
    if [ ${#names[@]} -eq 1 ]; then
      run "${names[0]}" "$seconds" "build/fuzz-corpus/${names[0]}" "$@"
      exit
    fi
    # Several at once, side by side, each logging to build/fuzz-corpus/TARGET.log.
    pids=()
    for name in "${names[@]}"; do
      mkdir -p build/fuzz-corpus
      echo "hearth: fuzzing $name (build/fuzz-corpus/$name.log)"
      run "$name" "$seconds" "build/fuzz-corpus/$name" "$@" >"build/fuzz-corpus/$name.log" 2>&1 &
      pids+=($!)
    done
    trap 'kill "${pids[@]}" 2>/dev/null' INT TERM
    status=0
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    exit $status ;;
esac
