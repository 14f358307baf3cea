// The SMM access PPI on the Q35: TSEG opened, closed and locked through the host bridge, and the SMRAM map.
#include <Library/PciLib.h>

#include "SmramGate.h"

UINT16 SmramTsegMegabytes;

VOID ReadSmramStates(BOOLEAN *LockState, BOOLEAN *OpenState) {
  *LockState = (PciConfigRead8(HB_REG_SMRAM_CONTROL) & SMRAM_CONTROL_LOCK) != 0;
  // TSEG enabled means closed to code outside SMM.
  *OpenState = (PciConfigRead8(HB_REG_EXT_SMRAM_CONTROL) & EXT_SMRAM_TSEG_ENABLE) == 0;
}

EFI_STATUS FillSmramMap(BOOLEAN LockState, BOOLEAN OpenState, EFI_SMRAM_DESCRIPTOR *SmramMap) {
  UINT32 TsegBase = PciConfigRead32(HB_REG_TSEG_BASE) & TSEG_BASE_ADDRESS_MASK;
  UINT32 TsegSize;
  switch (PciConfigRead8(HB_REG_EXT_SMRAM_CONTROL) & EXT_SMRAM_TSEG_SIZE_MASK) {
    case EXT_SMRAM_TSEG_SIZE_1MB:
      TsegSize = 0x100000;
      break;
    case EXT_SMRAM_TSEG_SIZE_2MB:
      TsegSize = 0x200000;
      break;
    case EXT_SMRAM_TSEG_SIZE_8MB:
      TsegSize = 0x800000;
      break;
    default:
      // The extended size is not readable from the device; it is what start-up programmed.
      TsegSize = (UINT32)SmramTsegMegabytes * 0x100000;
      break;
  }
  UINT64 State = (OpenState ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED) | (LockState ? EFI_SMRAM_LOCKED : 0);
  // The first page is kept back from the free SMRAM; it is the page the reserved-page HOB publishes.
  SmramMap[0].PhysicalStart = TsegBase;
  SmramMap[0].CpuStart = TsegBase;
  SmramMap[0].PhysicalSize = SMRAM_RESERVED_PAGE_SIZE;
  SmramMap[0].RegionState = State | EFI_CACHEABLE | EFI_ALLOCATED;
  SmramMap[1].PhysicalStart = (UINT64)TsegBase + SMRAM_RESERVED_PAGE_SIZE;
  SmramMap[1].CpuStart = (UINT64)TsegBase + SMRAM_RESERVED_PAGE_SIZE;
  SmramMap[1].PhysicalSize = TsegSize - SMRAM_RESERVED_PAGE_SIZE;
  SmramMap[1].RegionState = State | EFI_CACHEABLE;
  return EFI_SUCCESS;
}

// Both descriptors lie in the one TSEG window behind a single enable bit: every index acts on all of TSEG.
static EFI_STATUS EFIAPI SmramOpen(EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This, UINTN DescriptorIndex) {
  (VOID) PeiServices;
  if (DescriptorIndex >= SMRAM_MAP_ENTRIES) {
    return EFI_INVALID_PARAMETER;
  }
  PciConfigAnd8(HB_REG_EXT_SMRAM_CONTROL, (UINT8)~EXT_SMRAM_TSEG_ENABLE);
  // A locked device keeps TSEG enabled whatever is written: only the read-back tells.
  ReadSmramStates(&This->LockState, &This->OpenState);
  return This->OpenState ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

static EFI_STATUS EFIAPI SmramClose(EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This,
                                    UINTN DescriptorIndex) {
  (VOID) PeiServices;
  if (DescriptorIndex >= SMRAM_MAP_ENTRIES) {
    return EFI_INVALID_PARAMETER;
  }
  PciConfigOr8(HB_REG_EXT_SMRAM_CONTROL, EXT_SMRAM_TSEG_ENABLE);
  ReadSmramStates(&This->LockState, &This->OpenState);
  return This->OpenState ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SmramLock(EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This, UINTN DescriptorIndex) {
  (VOID) PeiServices;
  if (DescriptorIndex >= SMRAM_MAP_ENTRIES) {
    return EFI_INVALID_PARAMETER;
  }
  // Locking an open SMRAM would leave it open for good.
  if (This->OpenState) {
    return EFI_DEVICE_ERROR;
  }
  // Close before lock: the lock freezes the TSEG enable bit as it stands.
  PciConfigOr8(HB_REG_EXT_SMRAM_CONTROL, EXT_SMRAM_TSEG_ENABLE);
  PciConfigOr8(HB_REG_SMRAM_CONTROL, SMRAM_CONTROL_LOCK);
  ReadSmramStates(&This->LockState, &This->OpenState);
  if (This->OpenState || !This->LockState) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SmramGetCapabilities(EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This,
                                              UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap) {
  (VOID) PeiServices;
  // The states come from the record, not the device; base and size are read afresh.
  BOOLEAN LockState = This->LockState;
  BOOLEAN OpenState = This->OpenState;
  UINTN BufferSize = *SmramMapSize;
  *SmramMapSize = SMRAM_MAP_ENTRIES * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (BufferSize < SMRAM_MAP_ENTRIES * sizeof(EFI_SMRAM_DESCRIPTOR)) {
    return EFI_BUFFER_TOO_SMALL;
  }
  return FillSmramMap(LockState, OpenState, SmramMap);
}

EFI_PEI_MM_ACCESS_PPI SmramAccessPpi = {SmramOpen, SmramClose, SmramLock, SmramGetCapabilities, FALSE, FALSE};
