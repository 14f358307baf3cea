#!/usr/bin/env bash
# Wall time from QEMU's start to the first line of a busybox initramfs's /init, median of N runs (default 11): Debian's
# cloud kernel through QEMU's -kernel/-initrd/-append under Hearth.fd and under QEMU's default BIOS (SeaBIOS), on q35
# with the same devices, kernel, initramfs and command line, with CRB through swtpm and without a TPM; and where the
# time goes on the way (the firmware's last line, the EFI stub's first, "Linux version").
#   tests/qemu/bench/kernel-times.sh [N] [LOGDIR]   (after scripts/build.sh; LOGDIR keeps every run's timed lines;
#   HEARTH_FD=IMAGE times another build of the flash image against the same references)
set -euo pipefail
cd "$(dirname "$0")/../../.."
runs=${1:-11}
keep=${2:-}
work=$PWD/build/bench/kernel-times
mkdir -p "$work"
rm -rf "${work:?}"/run
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "${work:?}"/run
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Debian's packages as tests/qemu/DebianGuest.h fetches them: the tests' unpacked directory when it is there.
debian=build/host-x64/tests/qemu/kernel-qemu/debian
if [[ ! -f $debian/vmlinuz || ! -f $debian/unpacked/bin/busybox ]]; then
  debian=$work/debian
  if [[ ! -f $debian/vmlinuz || ! -f $debian/unpacked/bin/busybox ]]; then
    mkdir -p "$debian"
    (cd "$debian" && apt-get download linux-image-cloud-amd64 busybox-static >/dev/null &&
      apt-get download "$(dpkg-deb -f linux-image-cloud-amd64_*.deb Depends | grep -o 'linux-image-[^ ,]*')" \
        >/dev/null && for p in linux-image-*.deb busybox-static_*.deb; do dpkg -x "$p" unpacked; done &&
      cp unpacked/boot/vmlinuz-* vmlinuz)
  fi
fi

# One timed run: QEMU's serial port and debug console (0x402) read through FIFOs, each line stamped with its time
# since QEMU's start; QEMU is ended by its pid at the init line (or after 60 s). Prints "MARK SECONDS" per mark, the
# firmware's end being its last debug console line before the EFI stub's (SeaBIOS's is "Booting from ROM...").
timer=$(
  cat <<'EOF'
import os, re, select, signal, subprocess, sys, time
log, qemu = sys.argv[1], sys.argv[2:]
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that QEMU is ended below
fifos = {name: os.path.join(os.path.dirname(log), name) for name in ("serial", "debugcon")}
fds = {}
for name, path in fifos.items():
    os.mkfifo(path)
    fds[os.open(path, os.O_RDONLY | os.O_NONBLOCK)] = [name, b""]
marks = [("efi-stub", "serial", rb"EFI stub"),
         ("linux-version", "serial", rb"Linux version"), ("run-init", "serial", rb"Run /init"),
         ("init", "serial", rb"^KERNEL-TIMES-INIT")]
found, lines = {}, []
start = time.monotonic()
proc = subprocess.Popen(qemu + ["-chardev", "file,id=serial,path=" + fifos["serial"], "-serial", "chardev:serial",
                                "-chardev", "file,id=debugcon,path=" + fifos["debugcon"],
                                "-device", "isa-debugcon,iobase=0x402,chardev=debugcon"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    while "init" not in found and time.monotonic() - start < 60 and proc.poll() is None:
        ready, _, _ = select.select(list(fds), [], [], 0.05)
        now = time.monotonic() - start
        for fd in ready:
            data = os.read(fd, 65536)
            name, rest = fds[fd]
            *done, fds[fd][1] = (rest + data).split(b"\n")
            for line in done:
                line = line.rstrip(b"\r")
                lines.append("%.6f %s %s" % (now, name, line.decode("utf-8", "replace")))
                for mark, source, pattern in marks:
                    if mark not in found and source == name and re.search(pattern, line):
                        found[mark] = now
                clock = re.match(rb"\[ *([0-9.]+)\] Run /init", line)
                if clock and "kernel-clock" not in found:
                    found["kernel-clock"] = float(clock.group(1))
                if name == "debugcon" and "efi-stub" not in found:
                    found["firmware-end"] = now
finally:
    proc.kill()
    proc.wait()
with open(log, "w") as out:
    out.write("\n".join(lines) + "\n")
for mark, seconds in found.items():
    print(mark, "%.6f" % seconds)
EOF
)

# The initramfs: busybox and an /init whose first line is the mark, in the newc format the kernel unpacks.
python3 - "$debian/unpacked/bin/busybox" "$work/initrd.cpio" <<'EOF'
import sys
init = b"#!/bin/busybox sh\n/bin/busybox echo KERNEL-TIMES-INIT\n/bin/busybox poweroff -f\n"
entries = [("bin", 0o40755, b""), ("dev", 0o40755, b""), ("proc", 0o40755, b""), ("sys", 0o40755, b""),
           ("bin/busybox", 0o100755, open(sys.argv[1], "rb").read()), ("init", 0o100755, init), ("TRAILER!!!", 0, b"")]
out = bytearray()
for inode, (name, mode, data) in enumerate(entries, 1):
    out += b"070701" + b"".join(b"%08X" % v for v in (inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0))
    out += name.encode() + b"\0"
    out += b"\0" * (-len(out) % 4) + data
    out += b"\0" * (-len(out) % 4)
open(sys.argv[2], "wb").write(out)
EOF

# The machine `hearth qemu` starts, for both firmwares.
common=(-machine q35 -m 2048M -nodefaults -no-user-config -display none -nic none -global apic-common.vapic=off
  -no-reboot -device VGA,romfile=,vgamem_mb=16 -kernel "$debian/vmlinuz" -initrd "$work/initrd.cpio"
  -append console=ttyS0)
hearth=(-drive if=pflash,format=raw,unit=0,file="${HEARTH_FD:-build/firmware/Hearth.fd}",readonly=on)

one_run() {  # label tpm(none|crb) qemu-options...: appends "label mark seconds" lines to $work/marks
  local label=$1 tpm=$2 tpmopts=()
  shift 2
  mkdir -p "$work/run"
  if [[ $tpm == crb ]]; then
    mkdir -p "$work/run/tpm"
    swtpm socket --tpm2 --tpmstate dir="$work/run/tpm" --ctrl type=unixio,path="$work/run/swtpm.sock" \
      >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 2500); do [[ -S $work/run/swtpm.sock ]] && break || sleep 0.002; done
    [[ -S $work/run/swtpm.sock ]] || { echo "swtpm opened no socket" >&2; exit 1; }
    tpmopts=(-chardev socket,id=tpmsocket,path="$work/run/swtpm.sock" -tpmdev emulator,id=tpm0,chardev=tpmsocket
      -device tpm-crb,tpmdev=tpm0)
  fi
  python3 -c "$timer" "$work/run/lines" qemu-system-x86_64 "${common[@]}" "${tpmopts[@]}" "$@" >"$work/run/marks" &
  pids+=($!)
  wait "${pids[-1]}" || true
  unset 'pids[-1]'
  sed "s/^/$label /" "$work/run/marks" >>"$work/marks"
  if [[ -n $keep ]]; then mkdir -p "$keep" && cp "$work/run/lines" "$keep/$label-$(date +%s%N).log"; fi
  if [[ $tpm == crb ]]; then
    kill "${pids[-1]}" 2>/dev/null || true
    wait "${pids[-1]}" 2>/dev/null || true
    unset 'pids[-1]'
  fi
  rm -rf "${work:?}"/run
}

: >"$work/marks"
for _ in $(seq "$runs"); do  # interleaved, so that a change in the machine's load touches every column alike
  one_run hearth-crb crb "${hearth[@]}"
  one_run hearth-none none "${hearth[@]}"
  one_run seabios-crb crb
  one_run seabios-none none
done

median() {  # label mark
  awk -v label="$1" -v mark="$2" '$1 == label && $2 == mark { print $3 }' "$work/marks" | sort -n |
    awk '{ a[NR] = $1 } END { if (NR) printf "%7.3f", a[int((NR + 1) / 2)]; else printf "%7s", "-" }'
}
echo "Seconds from QEMU's start, median of $runs runs (q35, 2 GiB, Debian's kernel, busybox initramfs):"
printf '%-22s %12s %9s %14s %10s %10s %14s\n' "" "firmware end" "EFI stub" "Linux version" "Run /init" "init line" \
  "kernel's clock"
for label in hearth-crb hearth-none seabios-crb seabios-none; do
  case $label in
    hearth-crb) name="Hearth.fd, CRB" ;;
    hearth-none) name="Hearth.fd, no TPM" ;;
    seabios-crb) name="SeaBIOS, CRB" ;;
    seabios-none) name="SeaBIOS, no TPM" ;;
  esac
  printf '%-22s      %s   %s        %s    %s    %s        %s\n' "$name" "$(median $label firmware-end)" \
    "$(median $label efi-stub)" "$(median $label linux-version)" "$(median $label run-init)" "$(median $label init)" \
    "$(median $label kernel-clock)"
done
