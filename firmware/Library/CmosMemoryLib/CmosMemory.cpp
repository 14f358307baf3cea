// The CMOS memory-size registers: an index write to 0x70, then the byte from 0x71.
#include <Library/CmosMemoryLib.h>
#include <Library/PlatformLib.h>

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

#define SIZE_1MB 0x00100000ULL
#define SIZE_16MB 0x01000000ULL

static UINT8 CmosRead(UINT8 Index) {
  PlatformIoWrite8(CMOS_INDEX_PORT, Index);
  return PlatformIoRead8(CMOS_DATA_PORT);
}

UINT64 CmosMemoryAbove16M(VOID) {
  UINT64 Units = ((UINT64)CmosRead(CMOS_MEMORY_ABOVE_16M_HIGH) << 8) | CmosRead(CMOS_MEMORY_ABOVE_16M_LOW);
  return Units == 0 ? 0 : (Units << 16) + SIZE_16MB;
}

UINT64 CmosLowMemory(VOID) {
  UINT64 Top = CmosMemoryAbove16M();
  if (Top != 0) {
    return Top;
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
