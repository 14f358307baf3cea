#!/usr/bin/env bash
# Wall time from QEMU's start to the first line of a busybox initramfs's /init, median of N runs (default 11): Debian's
# cloud kernel through QEMU's -kernel/-initrd/-append under Hearth.fd and under QEMU's default BIOS (SeaBIOS), on q35
# with the same devices, kernel, initramfs and command line, with CRB through swtpm and without a TPM; and where the
# time goes on the way (the firmware's last line, the EFI stub's first, "Linux version"). With Debian's boot loaders
# unpacked where disk_boot_qemu_test leaves them (or DISK_TIMES=1 to fetch them), also Hearth.fd booting the same
# kernel and initramfs from an EFI system partition on a virtio disk through GRUB and through systemd-boot, and the
# time to GRUB's menu.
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
end = os.environ.get("END_MARK", "init")
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that QEMU is ended below
fifos = {name: os.path.join(os.path.dirname(log), name) for name in ("serial", "debugcon")}
fds = {}
for name, path in fifos.items():
    os.mkfifo(path)
    fds[os.open(path, os.O_RDONLY | os.O_NONBLOCK)] = [name, b""]
marks = [("efi-stub", "serial", rb"EFI stub"),
         ("linux-version", "serial", rb"Linux version"), ("run-init", "serial", rb"Run /init"),
         ("init", "serial", rb"^KERNEL-TIMES-INIT"), ("grub-menu", "serial", rb"GNU GRUB")]
found, lines = {}, []
start = time.monotonic()
proc = subprocess.Popen(qemu + ["-chardev", "file,id=serial,path=" + fifos["serial"], "-serial", "chardev:serial",
                                "-chardev", "file,id=debugcon,path=" + fifos["debugcon"],
                                "-device", "isa-debugcon,iobase=0x402,chardev=debugcon"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    while end not in found and time.monotonic() - start < 60 and proc.poll() is None:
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
                if name == "debugcon" and "efi-stub" not in found and "linux-version" not in found:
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

# The boot loaders as tests/qemu/EspImage.h fetches them, and an EFI system partition for each: a GPT disk whose FAT32
# partition holds the loader as \EFI\BOOT\BOOTX64.EFI, the kernel and the initramfs.
loaders=build/host-x64/tests/qemu/disk-boot-qemu/loaders
if [[ ! -d $loaders/unpacked && ${DISK_TIMES:-} == 1 ]]; then
  loaders=$work/loaders
  if [[ ! -d $loaders/unpacked ]]; then
    mkdir -p "$loaders"
    (cd "$loaders" && apt-get download systemd-boot-efi grub-efi-amd64-bin grub-common libefivar1 libefiboot1 \
      >/dev/null && for p in *.deb; do dpkg -x "$p" unpacked; done)
  fi
fi
disks=()
esp() {  # image file...: the files (staged under $work/esp) on a fresh ESP disk image
  local image=$1 fat=$work/esp.fat
  rm -f "$image" "$fat"
  truncate -s 130M "$image"
  printf 'label: gpt\nstart=2048, size=262144, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' | sfdisk -q "$image"
  mkfs.fat -F 32 -C "$fat" 131072 >/dev/null
  (cd "$work/esp" && mcopy -s -i "$fat" ./* ::/)
  dd if="$fat" of="$image" bs=512 seek=2048 conv=notrunc status=none
  rm -f "$fat"
}
if [[ -d $loaders/unpacked ]] && command -v sfdisk >/dev/null && command -v mkfs.fat >/dev/null &&
  command -v mcopy >/dev/null; then
  unpacked=$loaders/unpacked
  for loader in grub-menu grub systemd-boot; do
    rm -rf "$work/esp"
    mkdir -p "$work/esp/EFI/BOOT"
    cp "$debian/vmlinuz" "$work/esp/vmlinuz"
    cp "$work/initrd.cpio" "$work/esp/initrd.cpio"
    if [[ $loader == systemd-boot ]]; then
      cp "$unpacked/usr/lib/systemd/boot/efi/systemd-bootx64.efi" "$work/esp/EFI/BOOT/BOOTX64.EFI"
      mkdir -p "$work/esp/loader/entries"
      printf 'timeout 0\ndefault debian.conf\n' >"$work/esp/loader/loader.conf"
      printf 'title Debian\nlinux /vmlinuz\ninitrd /initrd.cpio\noptions console=ttyS0\n' \
        >"$work/esp/loader/entries/debian.conf"
    else
      # GRUB's menu on COM1, shown for a while (grub-menu) or not at all.
      printf '%s\n' "serial --unit=0 --speed=115200" "terminal_input serial" "terminal_output serial" \
        "set timeout=$([[ $loader == grub-menu ]] && echo 30 || echo 0)" "insmod part_gpt" "insmod fat" "insmod efi_gop" \
        "search --no-floppy --file --set=root /vmlinuz" "menuentry 'Debian' {" "  linux /vmlinuz console=ttyS0" \
        "  initrd /initrd.cpio" "}" >"$work/grub.cfg"
      LD_LIBRARY_PATH=$unpacked/usr/lib/x86_64-linux-gnu "$unpacked/usr/bin/grub-mkstandalone" -O x86_64-efi \
        -d "$unpacked/usr/lib/grub/x86_64-efi" --locales= --fonts= --themes= -o "$work/esp/EFI/BOOT/BOOTX64.EFI" \
        "boot/grub/grub.cfg=$work/grub.cfg" >/dev/null 2>&1
    fi
    esp "$work/$loader.img"
    disks+=("$loader")
  done
  rm -rf "$work/esp" "$work/grub.cfg"
fi
disk() {  # loader: QEMU's options for its disk, without -kernel
  echo "-drive if=pflash,format=raw,unit=0,file=${HEARTH_FD:-build/firmware/Hearth.fd},readonly=on"
  echo "-drive file=$work/$1.img,if=none,id=esp,format=raw -device virtio-blk-pci,drive=esp"
}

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
  local machine=("${common[@]}")
  [[ $label == disk-* ]] && machine=("${common[@]:0:${#common[@]}-6}")  # the same machine without -kernel/-initrd
  END_MARK=${END_MARK:-init} python3 -c "$timer" "$work/run/lines" qemu-system-x86_64 "${machine[@]}" "${tpmopts[@]}" "$@" \
    >"$work/run/marks" &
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
  for loader in "${disks[@]}"; do
    # shellcheck disable=SC2046
    if [[ $loader == grub-menu ]]; then
      END_MARK=grub-menu one_run disk-$loader crb $(disk "$loader")
    else
      one_run disk-$loader crb $(disk "$loader")
    fi
  done
done

median() {  # label mark
  awk -v label="$1" -v mark="$2" '$1 == label && $2 == mark { print $3 }' "$work/marks" | sort -n |
    awk '{ a[NR] = $1 } END { if (NR) printf "%7.3f", a[int((NR + 1) / 2)]; else printf "%7s", "-" }'
}
echo "Seconds from QEMU's start, median of $runs runs (q35, 2 GiB, Debian's kernel, busybox initramfs):"
printf '%-22s %12s %9s %14s %10s %10s %14s\n' "" "firmware end" "EFI stub" "Linux version" "Run /init" "init line" \
  "kernel's clock"
for label in hearth-crb hearth-none seabios-crb seabios-none "${disks[@]/#/disk-}"; do
  [[ $label == disk-grub-menu ]] && continue
  case $label in
    hearth-crb) name="Hearth.fd, CRB" ;;
    hearth-none) name="Hearth.fd, no TPM" ;;
    seabios-crb) name="SeaBIOS, CRB" ;;
    seabios-none) name="SeaBIOS, no TPM" ;;
    disk-grub) name="Hearth.fd, GRUB, CRB" ;;
    disk-systemd-boot) name="Hearth.fd, sd-boot, CRB" ;;
  esac
  printf '%-22s      %s   %s        %s    %s    %s        %s\n' "$name" "$(median $label firmware-end)" \
    "$(median $label efi-stub)" "$(median $label linux-version)" "$(median $label run-init)" "$(median $label init)" \
    "$(median $label kernel-clock)"
done
if [[ " ${disks[*]} " == *" grub-menu "* ]]; then
  echo "GRUB's menu on COM1 (Hearth.fd, ESP on virtio, CRB): $(median disk-grub-menu grub-menu | tr -d ' ') s"
fi
