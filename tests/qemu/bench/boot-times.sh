#!/usr/bin/env bash
# Wall time of QEMU boots on this machine, median of N runs each (default 11): Hearth.fd on the default machine
# (q35, 2 GiB, CRB through swtpm) and without a TPM, as `hearth qemu` measures them (QEMU's start to its exit),
# against two references on the same QEMU: a 64 KiB flash whose reset vector writes the power-off port at once,
# and the distribution's SeaBIOS reaching "No bootable device" on its debug console.
#   tests/qemu/bench/boot-times.sh [N]       (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/../../.."
runs=${1:-11}
hearth=build/host-x64/tools/hearth/hearth
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ a[NR] = $1 } END { printf "%.3f s", a[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }

hearth_boot() {  # options...: QEMU's start to its exit, from the run's own report
  for _ in $(seq "$runs"); do
    "$hearth" qemu --json "$@" | grep -o '"wallSeconds": [0-9.e-]*' | awk '{ print $2 }'
  done | median
}

# The reset vector at 0xFFFFFFF0: mov al, 0x10; out 0xF4, al; hlt.
head -c 65536 /dev/zero | tr '\0' '\377' >"$work/exit.fd"
printf '\xb0\x10\xe6\xf4\xf4' | dd of="$work/exit.fd" bs=1 seek=65520 conv=notrunc status=none
common=(-machine q35 -m 2048M -nodefaults -no-user-config -display none -nic none -no-reboot)
reference_exit() {
  for _ in $(seq "$runs"); do
    start=$(now)
    qemu-system-x86_64 "${common[@]}" -drive if=pflash,format=raw,unit=0,file="$work/exit.fd",readonly=on \
      -device isa-debug-exit,iobase=0xf4,iosize=0x04 || true
    awk -v end="$(now)" -v start="$start" 'BEGIN { print end - start }'
  done | median
}

seabios() {  # until its debug console says there is nothing to boot
  for _ in $(seq "$runs"); do
    : >"$work/seabios.log"
    start=$(now)
    qemu-system-x86_64 "${common[@]}" -chardev file,id=console,path="$work/seabios.log" \
      -device isa-debugcon,iobase=0x402,chardev=console 2>/dev/null &
    pid=$!
    until grep -q "No bootable device" "$work/seabios.log"; do sleep 0.001; done
    awk -v end="$(now)" -v start="$start" 'BEGIN { print end - start }'
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done | median
}

echo "Hearth.fd, q35 2 GiB, CRB (swtpm): $(hearth_boot)"
echo "Hearth.fd, q35 2 GiB, no TPM:      $(hearth_boot --tpm none)"
echo "reset vector straight to power-off: $(reference_exit)"
echo "SeaBIOS to 'No bootable device':    $(seabios)"
