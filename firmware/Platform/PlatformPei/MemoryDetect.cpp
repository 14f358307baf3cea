// RAM as QEMU reports it in the CMOS, published as system-memory resource descriptor HOBs.
#include <Library/HobLib.h>
#include <Library/IoLib.h>

#include "Platform.h"

#define CMOS_INDEX_PORT 0x70
#define CMOS_DATA_PORT 0x71
// RAM above 1 MiB in KiB, up to 0xFFFF (the POST copy at 0x30, 0x31).
#define CMOS_EXTENDED_MEMORY_LOW 0x30
#define CMOS_EXTENDED_MEMORY_HIGH 0x31
// RAM between 16 MiB and the top of RAM below 4 GiB, in 64 KiB units.
#define CMOS_MEMORY_ABOVE_16M_LOW 0x34
#define CMOS_MEMORY_ABOVE_16M_HIGH 0x35
// RAM above 4 GiB, in 64 KiB units, 24 bits.
#define CMOS_MEMORY_ABOVE_4G_LOW 0x5B
#define CMOS_MEMORY_ABOVE_4G_MIDDLE 0x5C
#define CMOS_MEMORY_ABOVE_4G_HIGH 0x5D

#define SIZE_640KB 0x000A0000ULL
#define SIZE_1MB 0x00100000ULL
#define SIZE_16MB 0x01000000ULL
#define SIZE_4GB 0x100000000ULL

#define SYSTEM_MEMORY_ATTRIBUTES                                                                         \
  (EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED | \
   EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |                       \
   EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE)

static UINT8 CmosRead(UINT8 Index) {
  PortWrite8(CMOS_INDEX_PORT, Index);
  return PortRead8(CMOS_DATA_PORT);
}

UINT64 CmosLowMemory(VOID) {
  UINT64 Above16M = ((UINT64)CmosRead(CMOS_MEMORY_ABOVE_16M_HIGH) << 8) | CmosRead(CMOS_MEMORY_ABOVE_16M_LOW);
  if (Above16M != 0) {
    return (Above16M << 16) + SIZE_16MB;
  }
  // A machine of 16 MiB or less has nothing above 16 MiB to count; the KiB above 1 MiB tell its size.
  UINT64 ExtendedKib = ((UINT64)CmosRead(CMOS_EXTENDED_MEMORY_HIGH) << 8) | CmosRead(CMOS_EXTENDED_MEMORY_LOW);
  return (ExtendedKib << 10) + SIZE_1MB;
}

UINT64 CmosHighMemory(VOID) {
  UINT64 Units = ((UINT64)CmosRead(CMOS_MEMORY_ABOVE_4G_HIGH) << 16) |
                 ((UINT64)CmosRead(CMOS_MEMORY_ABOVE_4G_MIDDLE) << 8) | CmosRead(CMOS_MEMORY_ABOVE_4G_LOW);
  return Units << 16;
}

// The 384 KiB below 1 MiB are the VGA window and the option and BIOS ROM shadows, not RAM to hand out.
VOID PublishMemory(UINT64 LowMemory, UINT64 HighMemory) {
  HobBuildResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY, SYSTEM_MEMORY_ATTRIBUTES, 0, SIZE_640KB);
  if (LowMemory > SIZE_1MB) {
    HobBuildResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY, SYSTEM_MEMORY_ATTRIBUTES, SIZE_1MB, LowMemory - SIZE_1MB);
  }
  if (HighMemory != 0) {
    HobBuildResourceDescriptor(EFI_RESOURCE_SYSTEM_MEMORY, SYSTEM_MEMORY_ATTRIBUTES, SIZE_4GB, HighMemory);
  }
}
