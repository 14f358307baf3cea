// SmramAccessDxe: EFI_MM_ACCESS_PROTOCOL for the Q35 host bridge, a DXE driver for X64. The boot manager locks
// SMRAM through it before anything from outside the flash runs.
//
// The SMRAM map is the one SmramGate set up in PEI: its reserved-page HOB gives the bottom of TSEG, which reaches
// up to the top of low RAM. The open, close and lock routines are SmramGate's own, which act on all of TSEG for
// every descriptor. Without a Q35 host bridge, or without the HOB (SmramGate did not run), it installs nothing.
#include <Guid/HobList.h>
#include <Guid/SmramReservedPageHob.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PciLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Pi/PiHob.h>
#include <Protocol/MmAccess.h>

#include "../../SmmAccess/SmramGate.h"

// TOLUD bits 15:4 are address bits 31:20 of the top of low RAM.
#define TOLUD_ADDRESS_SHIFT 4
#define MEGABYTE_SHIFT 20

static const EFI_GUID mHobListGuid = EFI_HOB_LIST_GUID;
static const EFI_GUID mReservedPageHobGuid = SMRAM_RESERVED_PAGE_HOB_GUID;
static const EFI_GUID mMmAccessGuid = EFI_MM_ACCESS_PROTOCOL_GUID;

static EFI_MM_ACCESS_PROTOCOL mMmAccess;

// The protocol's states are the PPI record's, which every routine refreshes from the device.
static VOID TakeStates(VOID) {
  mMmAccess.LockState = SmramAccessPpi.LockState;
  mMmAccess.OpenState = SmramAccessPpi.OpenState;
}

static EFI_STATUS EFIAPI MmOpen(EFI_MM_ACCESS_PROTOCOL *This) {
  (VOID) This;
  EFI_STATUS Status = SmramAccessPpi.Open(nullptr, &SmramAccessPpi, 0);
  TakeStates();
  return Status;
}

static EFI_STATUS EFIAPI MmClose(EFI_MM_ACCESS_PROTOCOL *This) {
  (VOID) This;
  EFI_STATUS Status = SmramAccessPpi.Close(nullptr, &SmramAccessPpi, 0);
  TakeStates();
  return Status;
}

static EFI_STATUS EFIAPI MmLock(EFI_MM_ACCESS_PROTOCOL *This) {
  (VOID) This;
  EFI_STATUS Status = SmramAccessPpi.Lock(nullptr, &SmramAccessPpi, 0);
  TakeStates();
  return Status;
}

static EFI_STATUS EFIAPI MmGetCapabilities(const EFI_MM_ACCESS_PROTOCOL *This, UINTN *MmramMapSize,
                                           EFI_SMRAM_DESCRIPTOR *MmramMap) {
  (VOID) This;
  if (MmramMapSize == nullptr || (*MmramMapSize != 0 && MmramMap == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return SmramAccessPpi.GetCapabilities(nullptr, &SmramAccessPpi, MmramMapSize, MmramMap);
}

// The data of the first reserved-page HOB in the hand-off list, or nullptr.
static const EFI_SMRAM_DESCRIPTOR *ReservedPage(VOID) {
  const UINT8 *Hob = nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (GuidIsEqual(&gST->ConfigurationTable[Index].VendorGuid, &mHobListGuid)) {
      Hob = (const UINT8 *)gST->ConfigurationTable[Index].VendorTable;
      break;
    }
  }
  while (Hob != nullptr) {
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_SMRAM_DESCRIPTOR) &&
        GuidIsEqual(&((const EFI_HOB_GUID_TYPE *)Hob)->Name, &mReservedPageHobGuid)) {
      return (const EFI_SMRAM_DESCRIPTOR *)(Hob + sizeof(EFI_HOB_GUID_TYPE));
    }
    Hob += Header->HobLength;
  }
  return nullptr;
}

extern "C" EFI_STATUS EFIAPI SmramAccessDxeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (PciConfigRead16(HB_REG_DEVICE_ID) != Q35_HOST_BRIDGE_DEVICE_ID) {
    return EFI_UNSUPPORTED;
  }
  const EFI_SMRAM_DESCRIPTOR *Page = ReservedPage();
  if (Page == nullptr) {
    return EFI_NOT_FOUND;
  }
  // TSEG runs from the reserved page to the top of low RAM; its size in MiB is what the extended size code means.
  UINT64 TopOfLowRam = (UINT64)(PciConfigRead16(HB_REG_LOW_USABLE_TOP) >> TOLUD_ADDRESS_SHIFT) << MEGABYTE_SHIFT;
  if (TopOfLowRam <= Page->PhysicalStart) {
    return EFI_NOT_FOUND;
  }
  SmramTsegMegabytes = (UINT16)((TopOfLowRam - Page->PhysicalStart) >> MEGABYTE_SHIFT);
  ReadSmramStates(&SmramAccessPpi.LockState, &SmramAccessPpi.OpenState);
  mMmAccess.Open = MmOpen;
  mMmAccess.Close = MmClose;
  mMmAccess.Lock = MmLock;
  mMmAccess.GetCapabilities = MmGetCapabilities;
  TakeStates();
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, (EFI_GUID *)&mMmAccessGuid, EFI_NATIVE_INTERFACE, &mMmAccess);
}
