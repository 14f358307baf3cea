// The PI SMRAM access PPI through which PEI modules open, close and lock SMRAM and read the SMRAM map.
#pragma once

#include "../Base.h"
#include "../Pi/PiPeiCis.h"

// 268F33A9-CCCD-48BE-8817-86053AC32ED6
#define EFI_PEI_MM_ACCESS_PPI_GUID                                                 \
  {                                                                                \
    0x268F33A9, 0xCCCD, 0x48BE, { 0x88, 0x17, 0x86, 0x05, 0x3A, 0xC3, 0x2E, 0xD6 } \
  }

// Region states of an SMRAM descriptor.
#define EFI_SMRAM_OPEN 0x00000001
#define EFI_SMRAM_CLOSED 0x00000002
#define EFI_SMRAM_LOCKED 0x00000004
#define EFI_CACHEABLE 0x00000008
#define EFI_ALLOCATED 0x00000010
#define EFI_NEEDS_TESTING 0x00000020
#define EFI_NEEDS_ECC_INITIALIZATION 0x00000040

typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "EFI_SMRAM_DESCRIPTOR is 32 bytes");
static_assert(OFFSET_OF(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8, "CpuStart at 8");
static_assert(OFFSET_OF(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16, "PhysicalSize at 16");
static_assert(OFFSET_OF(EFI_SMRAM_DESCRIPTOR, RegionState) == 24, "RegionState at 24");

typedef struct _EFI_PEI_MM_ACCESS_PPI EFI_PEI_MM_ACCESS_PPI;

typedef EFI_STATUS(EFIAPI *EFI_PEI_MM_OPEN)(EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This,
                                            UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI *EFI_PEI_MM_CLOSE)(EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This,
                                             UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI *EFI_PEI_MM_LOCK)(EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This,
                                            UINTN DescriptorIndex);
// SmramMapSize is in/out, in bytes: the size of SmramMap on entry, the size the whole map needs on return.
typedef EFI_STATUS(EFIAPI *EFI_PEI_MM_CAPABILITIES)(EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This,
                                                    UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap);

struct _EFI_PEI_MM_ACCESS_PPI {
  EFI_PEI_MM_OPEN Open;
  EFI_PEI_MM_CLOSE Close;
  EFI_PEI_MM_LOCK Lock;
  EFI_PEI_MM_CAPABILITIES GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(OFFSET_OF(EFI_PEI_MM_ACCESS_PPI, Open) == 0, "Open is slot 0");
static_assert(OFFSET_OF(EFI_PEI_MM_ACCESS_PPI, Close) == sizeof(VOID *), "Close is slot 1");
static_assert(OFFSET_OF(EFI_PEI_MM_ACCESS_PPI, Lock) == 2 * sizeof(VOID *), "Lock is slot 2");
static_assert(OFFSET_OF(EFI_PEI_MM_ACCESS_PPI, GetCapabilities) == 3 * sizeof(VOID *), "GetCapabilities is slot 3");
static_assert(OFFSET_OF(EFI_PEI_MM_ACCESS_PPI, LockState) == 4 * sizeof(VOID *), "LockState follows the slots");
static_assert(OFFSET_OF(EFI_PEI_MM_ACCESS_PPI, OpenState) == 4 * sizeof(VOID *) + 1, "OpenState follows LockState");
static_assert(sizeof(EFI_PEI_MM_ACCESS_PPI) == 5 * sizeof(VOID *), "EFI_PEI_MM_ACCESS_PPI is padded to a native word");
