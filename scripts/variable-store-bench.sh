#!/bin/sh
# A variable write on QEMU against the store it lands in: the firmware's write loop (`hearth qemu --variable-writes`)
# on stores of 1, 100 and 1000 variables that the store library wrote (flash_variable_bench --images); a write's
# cost is the difference between a run of WRITES writes and a run of none, divided by WRITES.
# Usage: scripts/variable-store-bench.sh [build dir, default build/host-x64] [writes, default 200]
set -eu
build=${1:-build/host-x64}
writes=${2:-200}
dir=$(mktemp -d "${TMPDIR:-/tmp}/variable-store-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$build/tests/flashvariable/flash_variable_bench" --images "$dir" >/dev/null
seconds() {
  cp "$dir/vars-$1.fd" "$dir/run.fd"
  TMPDIR="$dir" "$build/tools/hearth/hearth" qemu --vars "$dir/run.fd" --variable-writes "$2" --json >"$dir/report.json"
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["qemu"]["wallSeconds"])' "$dir/report.json"
}
for count in 1 100 1000; do
  none=$(seconds "$count" 0)
  some=$(seconds "$count" "$writes")
  python3 -c 'import sys; n, a, b, w = sys.argv[1:]; print("%s variables: %.2f ms a write (%s writes in %.3f s, none in %.3f s)" % (n, (float(b) - float(a)) * 1000 / int(w), w, float(b), float(a)))' \
    "$count" "$none" "$some" "$writes"
done
