// QEMU's -kernel, -initrd and -append as the boot option offered first: the kernel started as an EFI image.
#pragma once

#include <Library/BootOptionLib.h>

// What came of the kernel's step, for the console: Step is "load" or "start".
typedef VOID (*QEMU_KERNEL_REPORT)(const CHAR8 *Step, EFI_STATUS Status);

// TRUE when QEMU was given a kernel.
BOOLEAN QemuKernelPresent(VOID);

// FALSE when QEMU was given no kernel. Otherwise reads the kernel (its setup sectors and the rest joined again, the
// PE image the EFI stub is), loads it from that buffer, gives it the command line in UCS-2 as its LoadOptions and
// the initrd through EFI_LOAD_FILE2_PROTOCOL on the Linux initrd media device path, and starts it; TRUE then,
// whatever the image did.
BOOLEAN QemuKernelBoot(const BOOT_OPTIONS *Boot, QEMU_KERNEL_REPORT Report);
