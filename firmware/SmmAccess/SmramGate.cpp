// SmramGate start-up: TSEG carved from the top of low RAM, the host bridge programmed and closed, the
// reserved-page HOB published and the SMM access PPI installed.
#include <Guid/SmramReservedPageHob.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PciLib.h>
#include <Library/PeiServicesLib.h>

#include "SmramGate.h"

#define TOKEN_TSEG_MEGABYTES 11

#define CMOS_INDEX_PORT 0x70
#define CMOS_DATA_PORT 0x71
#define CMOS_MEMORY_ABOVE_16MB_LOW 0x34
#define CMOS_MEMORY_ABOVE_16MB_HIGH 0x35

#define BASE_16MB 0x01000000ULL
#define BASE_4GB 0x100000000ULL

static const EFI_GUID mSmramReservedPageHobGuid = SMRAM_RESERVED_PAGE_HOB_GUID;
static const EFI_GUID mMmAccessPpiGuid = EFI_PEI_MM_ACCESS_PPI_GUID;

static const EFI_PEI_PPI_DESCRIPTOR mSmramAccessPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mMmAccessPpiGuid, &SmramAccessPpi};

static UINT8 CmosRead8(UINT8 Index) {
  PortWrite8(CMOS_INDEX_PORT, Index);
  return PortRead8(CMOS_DATA_PORT);
}

static UINT8 TsegSizeCode(UINT16 Megabytes) {
  switch (Megabytes) {
    case 1:
      return EXT_SMRAM_TSEG_SIZE_1MB;
    case 2:
      return EXT_SMRAM_TSEG_SIZE_2MB;
    case 8:
      return EXT_SMRAM_TSEG_SIZE_8MB;
    default:
      return EXT_SMRAM_TSEG_SIZE_EXTENDED;
  }
}

static VOID PrintSmramMap(const EFI_SMRAM_DESCRIPTOR *SmramMap) {
  DEBUG((DEBUG_LEVEL_VERBOSE, "%a: SMRAM map follows, %d entries\n", "SmramGateEntryPoint", SMRAM_MAP_ENTRIES));
  DEBUG((DEBUG_LEVEL_VERBOSE, "% 20a % 20a % 20a % 20a\n", "PhysicalStart(0x)", "PhysicalSize(0x)", "CpuStart(0x)",
         "RegionState(0x)"));
  for (UINTN Index = 0; Index < SMRAM_MAP_ENTRIES; Index++) {
    DEBUG((DEBUG_LEVEL_VERBOSE, "% 20Lx % 20Lx % 20Lx % 20Lx\n", SmramMap[Index].PhysicalStart,
           SmramMap[Index].PhysicalSize, SmramMap[Index].CpuStart, SmramMap[Index].RegionState));
  }
}

// The stop for a chipset this module cannot serve: nothing has been written to it, and nothing will be.
static EFI_STATUS WrongPlatformStop(VOID) {
  ASSERT(((BOOLEAN)(0==1)));
  // Reached only if a debugger releases the halt.
  return EFI_UNSUPPORTED;
}

extern "C" EFI_STATUS EFIAPI SmramGateEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;

  UINT16 DeviceId = PciConfigRead16(HB_REG_DEVICE_ID);
  if (DeviceId != Q35_HOST_BRIDGE_DEVICE_ID) {
    DEBUG((DEBUG_LEVEL_ERROR, "%a: no SMRAM with host bridge DID=0x%04x; only DID=0x%04x (Q35) is supported\n",
           "SmramGateEntryPoint", DeviceId, Q35_HOST_BRIDGE_DEVICE_ID));
    return WrongPlatformStop();
  }
  UINT8 ExtSmramControl = PciConfigRead8(HB_REG_EXT_SMRAM_CONTROL);
  if ((ExtSmramControl & EXT_SMRAM_PRESENT_BITS) != EXT_SMRAM_PRESENT_BITS) {
    DEBUG((DEBUG_LEVEL_ERROR, "%a: this Q35 implementation lacks SMRAM\n", "SmramGateEntryPoint"));
    return WrongPlatformStop();
  }

  // The CMOS counts the RAM above 16 MiB in 64 KiB units; with 0xFF00 units or more the sum reaches 4 GiB and
  // would wrap in 32 bits, so it is formed wide and checked before anything is programmed from it.
  UINT32 Above16MUnits = CmosRead8(CMOS_MEMORY_ABOVE_16MB_LOW);
  Above16MUnits |= (UINT32)CmosRead8(CMOS_MEMORY_ABOVE_16MB_HIGH) << 8;
  UINT64 TopOfLowRam64 = ((UINT64)Above16MUnits << 16) + BASE_16MB;
  ASSERT(TopOfLowRam64 < BASE_4GB);
  UINT32 TopOfLowRam = (UINT32)TopOfLowRam64;
  ASSERT((TopOfLowRam & (0x00100000 - 1)) == 0);

  PciConfigWrite16(HB_REG_GRAPHICS_CONTROL, GRAPHICS_CONTROL_VGA_DISABLED);
  PciConfigWrite16(HB_REG_LOW_USABLE_TOP, (UINT16)((TopOfLowRam >> 20) << 4));
  // No graphics memory is stolen: both stolen ranges start, empty, at the top of low RAM.
  PciConfigWrite32(HB_REG_GFX_STOLEN_BASE, TopOfLowRam);
  PciConfigWrite32(HB_REG_GTT_STOLEN_BASE, TopOfLowRam);

  SmramTsegMegabytes = PcdReadUint16(TOKEN_TSEG_MEGABYTES);
  // Only a size past the top of low RAM would wrap the base below (TSEG may start at 0), and a size of 0 the
  // map's second descriptor.
  ASSERT(0 < SmramTsegMegabytes && SmramTsegMegabytes <= (TopOfLowRam >> 20));
  PciConfigWrite32(HB_REG_TSEG_BASE, ((TopOfLowRam >> 20) - SmramTsegMegabytes) << 20);

  // Size code and TSEG enable in one write from the value read above: TSEG is closed from the moment it has
  // a size.
  PciConfigWrite8(HB_REG_EXT_SMRAM_CONTROL, (UINT8)((ExtSmramControl & ~EXT_SMRAM_TSEG_SIZE_MASK) |
                                                    TsegSizeCode(SmramTsegMegabytes) | EXT_SMRAM_TSEG_ENABLE));
  PciConfigAndOr8(HB_REG_SMRAM_CONTROL, (UINT8)~SMRAM_CONTROL_LOCK, SMRAM_CONTROL_GLOBAL_ENABLE);

  ReadSmramStates(&SmramAccessPpi.LockState, &SmramAccessPpi.OpenState);
  EFI_SMRAM_DESCRIPTOR SmramMap[SMRAM_MAP_ENTRIES];
  FillSmramMap(SmramAccessPpi.LockState, SmramAccessPpi.OpenState, SmramMap);
  PrintSmramMap(SmramMap);

  if (HobBuildGuidData(&mSmramReservedPageHobGuid, &SmramMap[0], sizeof(SmramMap[0])) == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_PEI_SERVICES **Services = PeiServicesFromIdt();
  return (*Services)->InstallPpi(Services, &mSmramAccessPpiDescriptor);
}
