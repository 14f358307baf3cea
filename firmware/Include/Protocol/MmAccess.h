// The PI MM access protocol: DXE's view of the SMRAM controls, through which SMRAM is opened, closed and locked and
// its map read. The descriptors are those of the PEI MM access PPI.
#pragma once

#include "../Base.h"
#include "../Ppi/MmAccess.h"

// C2702B74-800C-4131-8746-8FB5B89CE4AC
#define EFI_MM_ACCESS_PROTOCOL_GUID                                                \
  {                                                                                \
    0xC2702B74, 0x800C, 0x4131, { 0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC } \
  }

typedef struct _EFI_MM_ACCESS_PROTOCOL EFI_MM_ACCESS_PROTOCOL;

// Open answers EFI_DEVICE_ERROR when the lock keeps SMRAM closed; Close when it stays open; Lock when it cannot be
// locked closed.
typedef EFI_STATUS(EFIAPI *EFI_MM_OPEN)(EFI_MM_ACCESS_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_MM_CLOSE)(EFI_MM_ACCESS_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_MM_LOCK)(EFI_MM_ACCESS_PROTOCOL *This);
// MmramMapSize is in/out, in bytes: the size of MmramMap on entry, the size the whole map needs on return.
typedef EFI_STATUS(EFIAPI *EFI_MM_CAPABILITIES)(const EFI_MM_ACCESS_PROTOCOL *This, UINTN *MmramMapSize,
                                                EFI_SMRAM_DESCRIPTOR *MmramMap);

struct _EFI_MM_ACCESS_PROTOCOL {
  EFI_MM_OPEN Open;
  EFI_MM_CLOSE Close;
  EFI_MM_LOCK Lock;
  EFI_MM_CAPABILITIES GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(OFFSET_OF(EFI_MM_ACCESS_PROTOCOL, GetCapabilities) == 3 * sizeof(VOID *), "GetCapabilities is slot 3");
static_assert(OFFSET_OF(EFI_MM_ACCESS_PROTOCOL, LockState) == 4 * sizeof(VOID *), "LockState follows the slots");
static_assert(OFFSET_OF(EFI_MM_ACCESS_PROTOCOL, OpenState) == 4 * sizeof(VOID *) + 1, "OpenState follows LockState");
