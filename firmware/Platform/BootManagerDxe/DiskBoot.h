// The disks as boot devices: every controller connected so that disks, partitions and file systems appear, and
// each file system's removable-media default, \EFI\BOOT\BOOTX64.EFI, tried in the order of their handles.
#pragma once

#include <Library/BootOptionLib.h>

// What came of one volume's default, for the console: Step is "load" or "start".
typedef VOID (*DISK_BOOT_REPORT)(const CHAR16 *Name, const CHAR8 *Step, EFI_STATUS Status);

// The most volumes the boot manager names and tries, and the room for one's name.
#define DISK_BOOT_MAX_VOLUMES 16
#define DISK_BOOT_NAME_CHARS 48

typedef struct {
  EFI_HANDLE Handle;
  CHAR16 Name[DISK_BOOT_NAME_CHARS];
} DISK_BOOT_VOLUME;

// ConnectController, recursive, on every handle there is.
VOID DiskBootConnectAll(VOID);

// The file systems, in the order of their handles, each named from its device path ("UEFI QEMU virtio disk 0",
// "UEFI QEMU SATA port 2"; a second partition of a disk adds its number). Returns how many were written.
UINTN DiskBootVolumes(DISK_BOOT_VOLUME *Volumes, UINTN Capacity);

// Loads the volume's \EFI\BOOT\BOOTX64.EFI by its device path and starts it; TRUE when it was started.
BOOLEAN DiskBootVolume(const BOOT_OPTIONS *Boot, const DISK_BOOT_VOLUME *Volume, DISK_BOOT_REPORT Report);

// Every volume's default in turn, until one is started: TRUE then.
BOOLEAN DiskBootDefaults(const BOOT_OPTIONS *Boot, DISK_BOOT_REPORT Report);
