// QEMU's table-loader script (fw_cfg `etc/table-loader`): 128-byte commands that allocate fw_cfg files in guest
// memory, patch pointers between them, fix checksums and write addresses back to QEMU. The interpreter reaches
// fw_cfg and memory only through TABLE_LOADER_IO, so it runs the same on the host as on the machine.
#pragma once

#include <Base.h>

#define TABLE_LOADER_FILE_NAME_SIZE 56
#define TABLE_LOADER_COMMAND_SIZE 128

#define TABLE_LOADER_ALLOCATE 1
#define TABLE_LOADER_ADD_POINTER 2
#define TABLE_LOADER_ADD_CHECKSUM 3
#define TABLE_LOADER_WRITE_POINTER 4

#define TABLE_LOADER_ZONE_HIGH 1
#define TABLE_LOADER_ZONE_FSEG 2

#pragma pack(push, 1)
typedef struct {
  CHAR8 File[TABLE_LOADER_FILE_NAME_SIZE];
  UINT32 Alignment;
  UINT8 Zone;
} TABLE_LOADER_ALLOCATE_ARGS;

typedef struct {
  CHAR8 DestinationFile[TABLE_LOADER_FILE_NAME_SIZE];
  CHAR8 SourceFile[TABLE_LOADER_FILE_NAME_SIZE];
  UINT32 Offset;
  UINT8 Size;
} TABLE_LOADER_ADD_POINTER_ARGS;

typedef struct {
  CHAR8 File[TABLE_LOADER_FILE_NAME_SIZE];
  UINT32 ResultOffset;
  UINT32 Start;
  UINT32 Length;
} TABLE_LOADER_ADD_CHECKSUM_ARGS;

typedef struct {
  CHAR8 DestinationFile[TABLE_LOADER_FILE_NAME_SIZE];
  CHAR8 SourceFile[TABLE_LOADER_FILE_NAME_SIZE];
  UINT32 DestinationOffset;
  UINT32 SourceOffset;
  UINT8 Size;
} TABLE_LOADER_WRITE_POINTER_ARGS;

typedef struct {
  UINT32 Command;
  union {
    TABLE_LOADER_ALLOCATE_ARGS Allocate;
    TABLE_LOADER_ADD_POINTER_ARGS AddPointer;
    TABLE_LOADER_ADD_CHECKSUM_ARGS AddChecksum;
    TABLE_LOADER_WRITE_POINTER_ARGS WritePointer;
    UINT8 Padding[TABLE_LOADER_COMMAND_SIZE - 4];
  };
} TABLE_LOADER_COMMAND;
#pragma pack(pop)
static_assert(sizeof(TABLE_LOADER_COMMAND) == TABLE_LOADER_COMMAND_SIZE, "a command is 128 bytes");
static_assert(OFFSET_OF(TABLE_LOADER_COMMAND, Allocate.Alignment) == 60, "ALLOCATE: alignment");
static_assert(OFFSET_OF(TABLE_LOADER_COMMAND, Allocate.Zone) == 64, "ALLOCATE: zone");
static_assert(OFFSET_OF(TABLE_LOADER_COMMAND, AddPointer.Offset) == 116, "ADD_POINTER: offset");
static_assert(OFFSET_OF(TABLE_LOADER_COMMAND, AddPointer.Size) == 120, "ADD_POINTER: size");
static_assert(OFFSET_OF(TABLE_LOADER_COMMAND, AddChecksum.ResultOffset) == 60, "ADD_CHECKSUM: result offset");
static_assert(OFFSET_OF(TABLE_LOADER_COMMAND, AddChecksum.Length) == 68, "ADD_CHECKSUM: length");
static_assert(OFFSET_OF(TABLE_LOADER_COMMAND, WritePointer.SourceOffset) == 120, "WRITE_POINTER: source offset");
static_assert(OFFSET_OF(TABLE_LOADER_COMMAND, WritePointer.Size) == 124, "WRITE_POINTER: size");

// What the script may reach. Every routine returns an error status to stop the script.
typedef struct {
  VOID *Context;
  // The size of the fw_cfg file, EFI_NOT_FOUND without one.
  EFI_STATUS (*FileSize)(VOID *Context, const CHAR8 *Name, UINT32 *Size);
  // Memory for Size bytes (Size > 0) aligned to Alignment (a power of two up to a page) in the zone's memory:
  // Buffer is where the interpreter writes, Address the physical address the tables name (the same on the machine).
  EFI_STATUS (*Allocate)(VOID *Context, UINT32 Size, UINT32 Alignment, UINT8 Zone, VOID **Buffer, UINT64 *Address);
  VOID (*Free)(VOID *Context, VOID *Buffer, UINT32 Size);
  // The whole file into Buffer, which holds Size bytes, its size.
  EFI_STATUS (*ReadFile)(VOID *Context, const CHAR8 *Name, VOID *Buffer, UINT32 Size);
  // Size bytes into the fw_cfg file at Offset (inside the file).
  EFI_STATUS (*WriteFile)(VOID *Context, const CHAR8 *Name, UINT32 Offset, const VOID *Data, UINT32 Size);
} TABLE_LOADER_IO;

// QEMU's scripts allocate a handful of files (tables, RSDP, and a few devices' blobs).
#define TABLE_LOADER_MAX_FILES 16

typedef struct {
  CHAR8 Name[TABLE_LOADER_FILE_NAME_SIZE];
  UINT8 *Buffer;
  UINT64 Address;
  UINT32 Size;
  UINT8 Zone;
} TABLE_LOADER_BLOB;

typedef struct {
  TABLE_LOADER_BLOB Blobs[TABLE_LOADER_MAX_FILES];
  UINT32 BlobCount;
  UINT32 FailedCommand;  // the index of the command that stopped the script
} TABLE_LOADER_RESULT;

// Runs the script (Size bytes; a trailing partial command is refused). On success Result lists the allocated
// files; on an error every allocation is freed again, nothing written back to QEMU is undone (QEMU only reads a
// written address after the guest uses it), and Result->FailedCommand names the command.
//   EFI_INVALID_PARAMETER  a malformed command: an unterminated name, an offset or length outside its file, a
//                          pointer size other than 1, 2, 4 or 8, an alignment that is no power of two or above a page,
//                          an unknown zone, or a pointer sum that does not fit its field
//   EFI_NOT_FOUND          a file the script names is not in fw_cfg or was not allocated
//   EFI_ALREADY_STARTED    a file allocated twice
//   EFI_OUT_OF_RESOURCES   more files than TABLE_LOADER_MAX_FILES, or the allocator's refusal
// Commands of kinds QEMU may add later are skipped, as QEMU asks of firmware.
EFI_STATUS TableLoaderRun(const TABLE_LOADER_IO *Io, const UINT8 *Script, UINTN Size, TABLE_LOADER_RESULT *Result);

// The allocated file of that name, or NULL.
const TABLE_LOADER_BLOB *TableLoaderFind(const TABLE_LOADER_RESULT *Result, const CHAR8 *Name);

// The 8-bit sum of Length bytes.
UINT8 TableChecksum(const VOID *Buffer, UINTN Length);
