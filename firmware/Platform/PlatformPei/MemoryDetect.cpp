// RAM as QEMU reports it in the CMOS (CmosMemoryLib), published as system-memory resource descriptor HOBs.
#include <Library/HobLib.h>

#include "Platform.h"

#define SIZE_640KB 0x000A0000ULL
#define SIZE_1MB 0x00100000ULL
#define SIZE_4GB 0x100000000ULL

#define SYSTEM_MEMORY_ATTRIBUTES                                                                         \
  (EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED | \
   EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |                       \
   EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE)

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
