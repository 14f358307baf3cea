#!/usr/bin/env bash
# ./run in a copy of the tree whose build script and hearth command are stand-ins: the build's progress and errors
# reach stderr, an up-to-date build says nothing, a broken build stops ./run with the compiler's errors, and
# stdout is only the command's own.
set -euo pipefail
source_run=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/scripts" "$tree/build/host-x64/tools/hearth"
cp "$source_run" "$tree/run"
printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/deps.sh"
# The stand-in build prints what ninja prints, on stdout as ninja does, for the case named in the file "case".
cat >"$tree/scripts/build.sh" <<'EOF'
#!/usr/bin/env bash
cd "$(dirname "$0")/.."
echo "[0/2] Re-checking globbed directories..."
case $(cat case) in
  up-to-date) echo "ninja: no work to do." ;;
  work) echo "[1/2] Building CXX object tools/hearth/Hearth.cpp.o"; echo "[2/2] Linking CXX executable hearth" ;;
  broken)
    echo "FAILED: tools/hearth/Hearth.cpp.o"
    echo "Hearth.cpp:12:3: error: expected ';' before '}' token"
    echo "ninja: build stopped: subcommand failed."
    exit 1 ;;
esac
EOF
printf '#!/usr/bin/env bash\necho "hearth $*"\n' >"$tree/build/host-x64/tools/hearth/hearth"
chmod +x "$tree/run" "$tree/scripts/deps.sh" "$tree/scripts/build.sh" "$tree/build/host-x64/tools/hearth/hearth"

failures=0
check() {  # case, arguments, expected status, expected stdout, pattern stderr must match ('' for empty)
  local name=$1 arguments=$2 status=$3 out=$4 err=$5 got=0
  echo "$name" >"$tree/case"
  "$tree/run" $arguments >"$tree/out" 2>"$tree/err" || got=$?
  if [ "$got" != "$status" ] || [ "$(cat "$tree/out")" != "$out" ] ||
     { [ -z "$err" ] && [ -s "$tree/err" ]; } || { [ -n "$err" ] && ! grep -q "$err" "$tree/err"; }; then
    echo "FAIL $name: status $got (want $status), stdout '$(cat "$tree/out")' (want '$out'), stderr:" >&2
    cat "$tree/err" >&2
    failures=$((failures + 1))
  fi
}

check up-to-date "--machine pc" 0 "hearth boot --machine pc" ""
check up-to-date "--version" 0 "hearth --version" ""
check work "qemu" 0 "hearth qemu" "^\[2/2\] Linking CXX executable hearth$"
check broken "" 1 "" "error: expected ';'"
check broken "" 1 "" "^hearth: the build failed"
[ "$failures" -eq 0 ] && echo "./run: progress and errors on stderr, quiet when up to date, stops on a broken build"
exit "$failures"
