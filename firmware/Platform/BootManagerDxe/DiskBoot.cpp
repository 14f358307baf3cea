// The disks as boot devices: controllers connected, file systems found and named, and the removable-media default
// loaded from each by its device path.
#include "DiskBoot.h"

#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>

static const EFI_GUID mSimpleFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
static const EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
static const CHAR16 mRemovableDefault[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

// A path's nodes are walked no further than this; a path the drivers built is far shorter.
#define PATH_MAX_NODES 64

VOID DiskBootConnectAll(VOID) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles)) || Handles == nullptr) {
    return;
  }
  // Recursive: a disk's driver makes its Block I/O, the partition driver children on it, the file system driver
  // volumes on those, all from this one pass over the handles that were there before.
  for (UINTN Index = 0; Index < Count; Index++) {
    (VOID) gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  (VOID) gBS->FreePool(Handles);
}

static UINTN NodeLength(const UINT8 *Node) { return Node[2] | ((UINTN)Node[3] << 8); }

// What names the disk in a volume's path: the bytes before its hard drive node (the whole path when there is none),
// the SATA port if a SATA node is among them, and the partition's number.
typedef struct {
  const UINT8 *Disk;
  UINTN DiskBytes;
  BOOLEAN Sata;
  UINT16 Port;
  UINT32 Partition;
} VOLUME_PLACE;

static BOOLEAN PlaceOf(const EFI_DEVICE_PATH_PROTOCOL *Path, VOLUME_PLACE *Place) {
  const UINT8 *Node = (const UINT8 *)Path;
  Place->Disk = Node;
  Place->DiskBytes = 0;
  Place->Sata = FALSE;
  Place->Port = 0;
  Place->Partition = 0;
  BOOLEAN InDisk = TRUE;
  for (UINTN Count = 0; Node[0] != END_DEVICE_PATH_TYPE; Count++) {
    UINTN Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Count == PATH_MAX_NODES) return FALSE;
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_HARDDRIVE_DP && Length >= sizeof(HARDDRIVE_DEVICE_PATH)) {
      Place->Partition = Node[4] | (UINT32)Node[5] << 8 | (UINT32)Node[6] << 16 | (UINT32)Node[7] << 24;
      InDisk = FALSE;
    } else if (InDisk && Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_SATA_DP &&
               Length >= sizeof(SATA_DEVICE_PATH)) {
      Place->Sata = TRUE;
      Place->Port = (UINT16)(Node[4] | Node[5] << 8);
    }
    if (InDisk) Place->DiskBytes += Length;
    Node += Length;
  }
  return TRUE;
}

static BOOLEAN SameDisk(const VOLUME_PLACE *A, const VOLUME_PLACE *B) {
  if (A->DiskBytes != B->DiskBytes) return FALSE;
  for (UINTN At = 0; At < A->DiskBytes; At++) {
    if (A->Disk[At] != B->Disk[At]) return FALSE;
  }
  return TRUE;
}

UINTN DiskBootVolumes(DISK_BOOT_VOLUME *Volumes, UINTN Capacity) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, (EFI_GUID *)&mSimpleFileSystemGuid, nullptr, &Count, &Handles)) ||
      Handles == nullptr) {
    return 0;
  }
  VOLUME_PLACE Places[DISK_BOOT_MAX_VOLUMES];
  UINTN Written = 0;
  for (UINTN Index = 0; Index < Count && Written < Capacity && Written < DISK_BOOT_MAX_VOLUMES; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], (EFI_GUID *)&mDevicePathGuid, (VOID **)&Path)) ||
        Path == nullptr || !PlaceOf(Path, &Places[Written])) {
      continue;
    }
    // A virtio disk is numbered among the virtio disks before it; a disk's second volume is told by its partition.
    const VOLUME_PLACE *Place = &Places[Written];
    UINTN Disk = 0;
    BOOLEAN Again = FALSE;
    for (UINTN Before = 0; Before < Written; Before++) {
      if (SameDisk(&Places[Before], Place)) {
        Again = TRUE;
        break;
      }
      BOOLEAN Counted = !Places[Before].Sata;
      for (UINTN Earlier = 0; Counted && Earlier < Before; Earlier++) {
        Counted = !SameDisk(&Places[Earlier], &Places[Before]);
      }
      if (Counted) Disk++;
    }
    DISK_BOOT_VOLUME *Volume = &Volumes[Written];
    Volume->Handle = Handles[Index];
    UINTN Length = Place->Sata
                       ? PrintUcs2(Volume->Name, sizeof(Volume->Name), "UEFI QEMU SATA port %u", (UINT32)Place->Port)
                       : PrintUcs2(Volume->Name, sizeof(Volume->Name), "UEFI QEMU virtio disk %u", (UINT32)Disk);
    if (Again) {
      PrintUcs2(Volume->Name + Length, sizeof(Volume->Name) - Length * sizeof(CHAR16), " partition %u",
                Place->Partition);
    }
    Written++;
  }
  (VOID) gBS->FreePool(Handles);
  return Written;
}

// The volume's path with the default's file node after it, in pool the caller frees.
static EFI_DEVICE_PATH_PROTOCOL *DefaultPath(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, (EFI_GUID *)&mDevicePathGuid, (VOID **)&Path)) || Path == nullptr) {
    return nullptr;
  }
  UINTN Head = 0;
  const UINT8 *Node = (const UINT8 *)Path;
  for (UINTN Count = 0; Node[0] != END_DEVICE_PATH_TYPE; Count++) {
    UINTN Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Count == PATH_MAX_NODES) return nullptr;
    Head += Length;
    Node += Length;
  }
  UINTN FileNode = SIZE_OF_FILEPATH_DEVICE_PATH + sizeof(mRemovableDefault);
  UINT8 *Full = nullptr;
  if (EFI_ERROR(
          gBS->AllocatePool(EfiBootServicesData, Head + FileNode + sizeof(EFI_DEVICE_PATH_PROTOCOL), (VOID **)&Full))) {
    return nullptr;
  }
  gBS->CopyMem(Full, Path, Head);
  UINT8 *File = Full + Head;
  File[0] = MEDIA_DEVICE_PATH;
  File[1] = MEDIA_FILEPATH_DP;
  File[2] = (UINT8)FileNode;
  File[3] = (UINT8)(FileNode >> 8);
  gBS->CopyMem(File + SIZE_OF_FILEPATH_DEVICE_PATH, (VOID *)mRemovableDefault, sizeof(mRemovableDefault));
  UINT8 *End = File + FileNode;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End[3] = 0;
  return (EFI_DEVICE_PATH_PROTOCOL *)Full;
}

// The number BootCurrent holds while a volume's default runs: it is no Boot#### variable.
#define DISK_DEFAULT_OPTION_NUMBER 0xFFFF

BOOLEAN DiskBootVolume(const BOOT_OPTIONS *Boot, const DISK_BOOT_VOLUME *Volume, DISK_BOOT_REPORT Report) {
  EFI_DEVICE_PATH_PROTOCOL *Path = DefaultPath(Volume->Handle);
  if (Path == nullptr) return FALSE;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = gBS->LoadImage(TRUE, Boot->ParentImage, Path, nullptr, 0, &Image);
  (VOID) gBS->FreePool(Path);
  // A volume without the file is no boot device and says nothing.
  if (Status == EFI_NOT_FOUND) return FALSE;
  if (EFI_ERROR(Status)) {
    Report(Volume->Name, "load", Status);
    return FALSE;
  }
  Status = BootOptionStart(Boot, Image, DISK_DEFAULT_OPTION_NUMBER, nullptr, 0);
  Report(Volume->Name, "start", Status);
  return TRUE;
}

BOOLEAN DiskBootDefaults(const BOOT_OPTIONS *Boot, DISK_BOOT_REPORT Report) {
  DISK_BOOT_VOLUME Volumes[DISK_BOOT_MAX_VOLUMES];
  UINTN Count = DiskBootVolumes(Volumes, DISK_BOOT_MAX_VOLUMES);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (DiskBootVolume(Boot, &Volumes[Index], Report)) return TRUE;
  }
  return FALSE;
}
