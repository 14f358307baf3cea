// The boot record at HEARTH_BOOT_RECORD_BASE: what SEC learned about the machine and what the PEI core loaded,
// with the deepest stack use of every stage. SEC lays it out; the PEI core adds a stage for itself, one per PEIM
// and one for the end of PEI. A module that reports on the boot (the report module) reads it; nothing depends on
// it to boot. Every field is 32 bits wide, so the layout is the same under every compiler that touches it.
#pragma once

#include "../Base.h"
#include "HearthMemoryMap.h"

#define HEARTH_BOOT_RECORD_SIGNATURE 0x31524248  // "HBR1"
#define HEARTH_BOOT_RECORD_MAX_STAGES 16
#define HEARTH_BOOT_STAGE_NAME_CHARS 24

// Where SEC learned the size of RAM.
#define HEARTH_MEMORY_FROM_E820 1  // fw_cfg file etc/e820
#define HEARTH_MEMORY_FROM_CMOS 2  // CMOS 0x34/0x35 and 0x5B-0x5D

typedef struct {
  CHAR8 Name[HEARTH_BOOT_STAGE_NAME_CHARS];  // "SEC", "PeiCore", a PEIM's user-interface name, "EndOfPei"
  UINT32 ImageBase;                          // where the stage's image runs from (0 for the end of PEI)
  UINT32 ImageSize;
  UINT32 EntryPoint;
  // Deepest stack use while the stage ran, in bytes below the stack top (the frames of its callers included).
  UINT32 StackBytes;
  UINT32 Status;  // what its entry point returned; a load failure is recorded as the loader's status
} HEARTH_BOOT_STAGE;
static_assert(sizeof(HEARTH_BOOT_STAGE) == 44, "a boot stage record is 44 bytes");

typedef struct {
  UINT32 Signature;
  UINT32 Length;  // of the whole record
  UINT32 MemorySource;
  UINT32 LowMemoryBytes;     // RAM below 4 GiB
  UINT32 HighMemoryBytesLo;  // RAM above 4 GiB
  UINT32 HighMemoryBytesHi;
  UINT32 PeiMemoryBase;
  UINT32 PeiMemorySize;
  UINT32 BootVolumeBase;
  UINT32 BootVolumeSize;
  UINT32 StackBase;
  UINT32 StackSize;
  UINT32 StackPaint;
  UINT32 ImageCursor;  // the next free address in the image area
  UINT32 ImageLimit;
  UINT32 StageCount;
  HEARTH_BOOT_STAGE Stages[HEARTH_BOOT_RECORD_MAX_STAGES];
} HEARTH_BOOT_RECORD;
static_assert(OFFSET_OF(HEARTH_BOOT_RECORD, Stages) == 64, "stages follow the 16 words of the record header");
static_assert(sizeof(HEARTH_BOOT_RECORD) <= HEARTH_BOOT_RECORD_SIZE, "the boot record fits its page");

// SEC hands the PEI core the record it filled in; the core's entry point has this type.
typedef VOID(EFIAPI *HEARTH_PEI_CORE_ENTRY)(HEARTH_BOOT_RECORD *Record);
