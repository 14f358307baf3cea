// The PCI functions as handles: every function on every bus the resource assignment numbered gets its device path
// and EFI_PCI_IO_PROTOCOL, for drivers to find through ConnectController.
#include <Library/BaseMemoryLib.h>
#include <Library/PciLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiMemoryAllocationLib.h>

#include "PciIo.h"

// Walks the PCI hierarchy depth first from bus 0 and gives the functions it finds handles of their
// own. One path record serves the whole recursion: a function's node is pushed, stays while the
// bus behind a bridge is walked, and is popped before the next function. Bridge bus numbers are
// read back from configuration space, so the resource assignment has to run first.
#define PCI_BRIDGE_SECONDARY_BUS 0x19
// QEMU nests root ports and bridges a few levels at most; deeper paths are cut off rather than overrun.
#define PCI_MAX_DEPTH 8

// Only the first Depth nodes count; those beyond are left over from functions already visited.
typedef struct {
  ACPI_HID_DEVICE_PATH Root;
  PCI_DEVICE_PATH Nodes[PCI_MAX_DEPTH];
  UINT32 Depth;
} PCI_PATH;

static EFI_GUID mPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
static EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

static VOID SetNodeLength(EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length) {
  Node->Length[0] = (UINT8)Length;
  Node->Length[1] = (UINT8)(Length >> 8);
}

// PciRoot(0x0), the nodes down to the function, and the end node, in one pool buffer.
static EFI_DEVICE_PATH_PROTOCOL *BuildPath(const PCI_PATH *Path) {
  // One node below the root takes 12 + 6 + 4 = 22 bytes.
  UINTN Size = sizeof(ACPI_HID_DEVICE_PATH) + Path->Depth * sizeof(PCI_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  UINT8 *Buffer = (UINT8 *)PoolAlloc(Size);
  if (Buffer == NULL) return NULL;
  MemCopy(Buffer, &Path->Root, sizeof(Path->Root));
  MemCopy(Buffer + sizeof(Path->Root), Path->Nodes, Path->Depth * sizeof(PCI_DEVICE_PATH));
  EFI_DEVICE_PATH_PROTOCOL *End = (EFI_DEVICE_PATH_PROTOCOL *)(Buffer + Size - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetNodeLength(End, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return (EFI_DEVICE_PATH_PROTOCOL *)Buffer;
}

// Once installed, the device record and the path belong to the handle and stay allocated; on
// failure both are freed here.
static EFI_STATUS InstallFunction(const PCI_RESOURCE_MAP *Map, const PCI_PATH *Path, UINT8 Bus, UINT8 Device,
                                  UINT8 Function) {
  PCI_IO_DEVICE *PciDevice = (PCI_IO_DEVICE *)PoolAlloc(sizeof(PCI_IO_DEVICE));
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = BuildPath(Path);
  if (PciDevice == NULL || DevicePath == NULL) {
    if (PciDevice != NULL) PoolFree(PciDevice);
    if (DevicePath != NULL) PoolFree(DevicePath);
    return EFI_OUT_OF_RESOURCES;
  }
  PciIoInitialize(PciDevice, Map, Bus, Device, Function);
  // PciIoInitialize has zeroed Handle, and a NULL handle makes the boot services create a new one.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&PciDevice->Handle, &mDevicePathGuid, DevicePath,
                                                             &mPciIoGuid, &PciDevice->PciIo, NULL);
  if (EFI_ERROR(Status)) {
    PoolFree(PciDevice);
    PoolFree(DevicePath);
  }
  return Status;
}

// A failure is remembered while the scan goes on, so one function that fails does not hide its
// siblings.
static EFI_STATUS InstallBus(const PCI_RESOURCE_MAP *Map, PCI_PATH *Path, UINT8 Bus) {
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINT8 Device = 0; Device < 32; Device++) {
    for (UINT8 Function = 0; Function < 8; Function++) {
      // Without function 0 there is no device, but higher functions may have gaps between them.
      if (PciConfigRead16(PciCfgAddress(Bus, Device, Function, PCI_VENDOR_ID)) == PCI_NO_DEVICE) {
        if (Function == 0) break;
        continue;
      }
      UINT8 Header = PciConfigRead8(PciCfgAddress(Bus, Device, Function, PCI_HEADER_TYPE));
      if (Path->Depth == PCI_MAX_DEPTH) return EFI_OUT_OF_RESOURCES;
      PCI_DEVICE_PATH *Node = &Path->Nodes[Path->Depth++];
      Node->Header.Type = HARDWARE_DEVICE_PATH;
      Node->Header.SubType = HW_PCI_DP;
      SetNodeLength(&Node->Header, sizeof(PCI_DEVICE_PATH));
      Node->Device = Device;
      Node->Function = Function;
      EFI_STATUS Status = InstallFunction(Map, Path, Bus, Device, Function);
      if (EFI_ERROR(Status)) Result = Status;
      // A bridge the assignment numbered leads to the bus behind it; an unnumbered one (secondary 0) to nothing.
      if ((Header & PCI_HEADER_TYPE_MASK) == PCI_HEADER_BRIDGE) {
        UINT8 Secondary = PciConfigRead8(PciCfgAddress(Bus, Device, Function, PCI_BRIDGE_SECONDARY_BUS));
        // Requiring a higher number than this bus ends the recursion even if a bridge points back
        // at its own bus or an earlier one.
        if (Secondary > Bus && Secondary < Map->Buses) {
          Status = InstallBus(Map, Path, Secondary);
          if (EFI_ERROR(Status)) Result = Status;
        }
      }
      Path->Depth--;
      // A single-function device may answer for all eight function numbers, so the rest are not
      // probed.
      if (Function == 0 && (Header & PCI_HEADER_MULTI_FUNCTION) == 0) break;
    }
  }
  return Result;
}

// The path can live on the stack because BuildPath copies it for each handle.
EFI_STATUS PciInstallDevices(const PCI_RESOURCE_MAP *Map) {
  PCI_PATH Path;
  MemZero(&Path, sizeof(Path));
  Path.Root.Header.Type = ACPI_DEVICE_PATH;
  Path.Root.Header.SubType = ACPI_DP;
  SetNodeLength(&Path.Root.Header, sizeof(ACPI_HID_DEVICE_PATH));
  Path.Root.HID = PCI_ROOT_ACPI_HID;
  Path.Root.UID = 0;
  return InstallBus(Map, &Path, 0);
}
