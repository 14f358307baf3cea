// Hand-off block headers in their PI binary layout.
#pragma once

#include "../Base.h"

// Lays out the records by which PEI tells DXE what it found and allocated. The records lie back to
// back: each opens with the generic header, whose type selects the structure to read it as and
// whose length leads to the next record. The hand-off table comes first and the end marker stops
// the walk. The size and offset asserts matter because producer and consumer may be built
// separately, even for different word widths.
#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_FV2 0x0009
#define EFI_HOB_TYPE_UEFI_CAPSULE 0x000B
#define EFI_HOB_TYPE_FV3 0x000C
// Retires a record in place. Its length must stay intact, because a walk still has to step over
// it.
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef UINT32 EFI_BOOT_MODE;

// Boot modes are codes to compare for equality, not bits to test: full configuration is 0, and
// 0x03 is a mode of its own rather than 0x01 and 0x02 together.
#define BOOT_WITH_FULL_CONFIGURATION 0x00
#define BOOT_WITH_MINIMAL_CONFIGURATION 0x01
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES 0x02
#define BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS 0x03
#define BOOT_WITH_DEFAULT_SETTINGS 0x04
#define BOOT_ON_S4_RESUME 0x05
#define BOOT_ON_S5_RESUME 0x06
#define BOOT_WITH_MFG_MODE_SETTINGS 0x07
#define BOOT_ON_S2_RESUME 0x10
#define BOOT_ON_S3_RESUME 0x11
#define BOOT_ON_FLASH_UPDATE 0x12
#define BOOT_IN_RECOVERY_MODE 0x20

typedef struct {
  UINT16 HobType;
  // Counts this header as well as the data after it, and is kept a multiple of 8 so that the next
  // record starts aligned.
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "generic HOB header is 8 bytes");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  // The range still free runs from EfiFreeMemoryBottom up to here, inside the wider range given by
  // EfiMemoryBottom and EfiMemoryTop.
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "PHIT HOB is 56 bytes");
static_assert(OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16, "PHIT memory top at 16");

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

// The payload follows directly, at byte 24. HobLength minus 24 can exceed what was asked for,
// because of rounding: 20 bytes of data make 44, stored as 48.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID HOB header is 24 bytes");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
} EFI_HOB_MEMORY_POOL;

// A range of the physical address space and what it is: system memory, memory-mapped I/O, reserved.
typedef UINT32 EFI_RESOURCE_TYPE;
typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;

#define EFI_RESOURCE_SYSTEM_MEMORY 0x00000000
#define EFI_RESOURCE_MEMORY_MAPPED_IO 0x00000001
#define EFI_RESOURCE_IO 0x00000002
#define EFI_RESOURCE_FIRMWARE_DEVICE 0x00000003
#define EFI_RESOURCE_MEMORY_MAPPED_IO_PORT 0x00000004
#define EFI_RESOURCE_MEMORY_RESERVED 0x00000005
#define EFI_RESOURCE_IO_RESERVED 0x00000006

// The low three bits tell the state of the range; the bits from 0x400 up tell which cache settings
// it supports, not which one is active. Tested, write-back-capable memory would carry at least
// 0x2007.
#define EFI_RESOURCE_ATTRIBUTE_PRESENT 0x00000001
#define EFI_RESOURCE_ATTRIBUTE_INITIALIZED 0x00000002
#define EFI_RESOURCE_ATTRIBUTE_TESTED 0x00000004
#define EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE 0x00000400
#define EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE 0x00000800
#define EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE 0x00001000
#define EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE 0x00002000

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
} EFI_HOB_RESOURCE_DESCRIPTOR;
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48, "resource descriptor HOB is 48 bytes");
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 24, "ResourceType follows the owner GUID");
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32, "PhysicalStart at 32");
static_assert(OFFSET_OF(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength) == 40, "ResourceLength at 40");

// Memory handed out before DXE and what it holds: Name is EFI_HOB_MEMORY_ALLOC_STACK_GUID for the stack DXE starts
// on, EFI_HOB_MEMORY_ALLOC_MODULE_GUID for a loaded module (the longer module HOB below), or another GUID (or
// zero) for anything else. The DXE foundation keeps these ranges out of the memory it hands out.
typedef struct {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  UINT32 MemoryType;  // an EFI_MEMORY_TYPE
  // Explicit padding: without it the structure would shrink to 36 bytes where 64-bit integers
  // align to 4.
  UINT8 Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40, "memory allocation descriptor is 40 bytes");
static_assert(OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryBaseAddress) == 16, "base follows the name");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48, "memory allocation HOB is 48 bytes");

// Has the same layout as a plain allocation, so only the GUID in Name marks the stack.
typedef EFI_HOB_MEMORY_ALLOCATION EFI_HOB_MEMORY_ALLOCATION_STACK;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER MemoryAllocationHeader;
  EFI_GUID ModuleName;  // the name of the firmware file the module came from
  EFI_PHYSICAL_ADDRESS EntryPoint;
} EFI_HOB_MEMORY_ALLOCATION_MODULE;
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE) == 72, "memory allocation module HOB is 72 bytes");
static_assert(OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION_MODULE, EntryPoint) == 64, "entry point ends the module HOB");

// 4ED4BF27-4092-42E9-807D-527B1D00C9BD
#define EFI_HOB_MEMORY_ALLOC_STACK_GUID                                            \
  {                                                                                \
    0x4ED4BF27, 0x4092, 0x42E9, { 0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD } \
  }
// F8E21975-0899-4F58-A4BE-5525A9C6D77A
#define EFI_HOB_MEMORY_ALLOC_MODULE_GUID                                           \
  {                                                                                \
    0xF8E21975, 0x0899, 0x4F58, { 0xA4, 0xBE, 0x55, 0x25, 0xA9, 0xC6, 0xD7, 0x7A } \
  }
