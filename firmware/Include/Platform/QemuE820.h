// QEMU's memory table, the fw_cfg file etc/e820: 20-byte entries of base, length and type, as the BIOS E820 call
// types them. SEC counts its RAM from it and the DXE core adds it to the memory map.
#pragma once

#include <Base.h>

#define QEMU_E820_FILE "etc/e820"

#define E820_TYPE_RAM 1
#define E820_TYPE_RESERVED 2
#define E820_TYPE_ACPI 3
#define E820_TYPE_NVS 4
#define E820_TYPE_UNUSABLE 5

#pragma pack(push, 1)
typedef struct {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
} E820_ENTRY;
#pragma pack(pop)
static_assert(sizeof(E820_ENTRY) == 20, "an etc/e820 entry is 20 bytes");
