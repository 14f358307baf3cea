// The HII core: the database, string and configuration-routing protocols over package lists kept in pool
// memory. Freestanding: it reaches the rest of the DXE foundation only through its binding (pool, the drivers'
// configuration access, fault injection and a journal), so the same core serves the host world and the firmware.
#pragma once

#include <Base.h>
#include <Platform/FoundationMemory.h>
#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

// The services a binding may make fail, asked before they change anything.
#define DXE_HII_SERVICE_NEW_PACKAGE_LIST 0
#define DXE_HII_SERVICE_UPDATE_PACKAGE_LIST 1
#define DXE_HII_SERVICE_EXPORT_PACKAGE_LISTS 2
#define DXE_HII_SERVICE_NEW_STRING 3
#define DXE_HII_SERVICE_SET_STRING 4
#define DXE_HII_SERVICE_GET_LANGUAGES 5
#define DXE_HII_SERVICE_BLOCK_TO_CONFIG 6
#define DXE_HII_SERVICE_CONFIG_TO_BLOCK 7
#define DXE_HII_SERVICE_COUNT 8

// A package's length field has 24 bits.
#define DXE_HII_LARGEST_PACKAGE 0xFFFFFFu

typedef struct {
  VOID *Context;
  // Boot-services-data pool. Caller is the code address of the module that the block is for and that frees it
  // (results and configuration strings), for the owner records; NULL for the core's own blocks (package lists,
  // working copies), which only the core sees and frees.
  EFI_STATUS (*AllocatePool)(VOID *Context, UINTN Size, VOID **Buffer, const VOID *Caller);
  VOID (*FreePool)(VOID *Context, VOID *Buffer, const VOID *Caller);
  // The configuration access protocol on the handle whose device path is exactly these bytes; NULL for none.
  EFI_HII_CONFIG_ACCESS_PROTOCOL *(*ConfigAccessByPath)(VOID *Context, const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                        UINTN PathSize);
  // Optional (NULL: nothing fails): TRUE when the call of the service is to fail with *Status.
  BOOLEAN (*ShouldFail)(VOID *Context, UINT32 Service, EFI_STATUS *Status);
  // Optional: the calls that shape a run, in order ("NewPackageList", "SetString", ...).
  VOID (*Note)(VOID *Context, const CHAR8 *Entry);
  // Optional: a member the core carries only for layout was called; the call then returns EFI_UNSUPPORTED.
  VOID (*Unsupported)(VOID *Context, const CHAR8 *Member);
} DXE_HII_BINDING;

// One package of a list: this record, then the package's bytes (Length of them, its header included).
typedef struct DXE_HII_PACKAGE DXE_HII_PACKAGE;
struct DXE_HII_PACKAGE {
  DXE_HII_PACKAGE *Next;
  UINT32 Length;
};

// A package list without its end package. Its address is its EFI_HII_HANDLE.
typedef struct DXE_HII_PACKAGE_LIST DXE_HII_PACKAGE_LIST;
struct DXE_HII_PACKAGE_LIST {
  DXE_HII_PACKAGE_LIST *Next;
  EFI_GUID Guid;
  EFI_HANDLE DriverHandle;
  DXE_HII_PACKAGE *Packages;
};

#define DXE_HII_SIGNATURE 0x45524F4349494844ull  // "DHIICORE"

typedef struct {
  UINT64 Signature;
  // Callers hand back these tables as This; every entry finds the instance from them, so the core needs no globals.
  EFI_HII_DATABASE_PROTOCOL Database;
  EFI_HII_STRING_PROTOCOL Strings;
  EFI_HII_CONFIG_ROUTING_PROTOCOL Routing;
  DXE_HII_BINDING Binding;
  DXE_HII_PACKAGE_LIST *Lists;  // in the order they were added
} DXE_HII_INSTANCE;

// Makes an instance in pool got through the binding (which is copied); the three tables are ready to install.
EFI_STATUS DxeHiiCreate(const DXE_HII_BINDING *Binding, DXE_HII_INSTANCE **Instance);
// Frees every package list and the instance; the tables must no longer be installed.
VOID DxeHiiDestroy(DXE_HII_INSTANCE *Instance);

// The list a handle names; NULL for a handle that names none (never dereferenced to find out).
DXE_HII_PACKAGE_LIST *DxeHiiFindList(const DXE_HII_INSTANCE *Instance, EFI_HII_HANDLE Handle);
static inline UINT8 *DxeHiiPackageBytes(const DXE_HII_PACKAGE *Package) { return (UINT8 *)(Package + 1); }
static inline UINT8 DxeHiiPackageType(const DXE_HII_PACKAGE *Package) { return DxeHiiPackageBytes(Package)[3]; }
// The list as ExportPackageLists writes it (header, packages, end package): its size, and its bytes into Buffer
// unless that is NULL.
UINTN DxeHiiExportList(const DXE_HII_PACKAGE_LIST *List, UINT8 *Buffer);

// String packages. A string as the package holds it: Length characters of Width bytes (1 for SCSU text in the
// single-byte range, 2 for UCS-2) at Offset into the package, unaligned.
typedef struct {
  UINT32 Offset;
  UINT32 Length;
  UINT16 Id;
  UINT8 Width;
} DXE_HII_STRING_ENTRY;

// Checks the header and walks every block: EFI_INVALID_PARAMETER for a package that would later be rewritten from
// a header it does not have, walk its blocks for ever or off the end, or hand out IDs beyond 0xFFFF. Count is the
// number of strings defined, LastId the last ID a block defined or skipped over (0 for none).
EFI_STATUS DxeHiiCheckStringPackage(const UINT8 *Package, UINTN Size, UINTN *Count, UINT16 *LastId);
// Fills Entries (Count of them, as the check gave) with the strings by ascending ID, a DUPLICATE resolved to the
// text it repeats. The package must have passed the check.
VOID DxeHiiIndexStrings(const UINT8 *Package, UINTN Size, DXE_HII_STRING_ENTRY *Entries, UINTN Count);
// The entry of that ID among entries by ascending ID; NULL for none.
const DXE_HII_STRING_ENTRY *DxeHiiFindEntry(const DXE_HII_STRING_ENTRY *Entries, UINTN Count, UINT16 Id);
// The string of that ID as its block holds it; for a DUPLICATE (*Duplicate TRUE) the text is elsewhere, and only
// an index knows it. EFI_NOT_FOUND for an ID the package does not define.
EFI_STATUS DxeHiiLocateString(const UINT8 *Package, UINTN Size, UINT16 Id, DXE_HII_STRING_ENTRY *Entry,
                              BOOLEAN *Duplicate);
// The language tag in the header: its characters (not terminated) and their number.
const CHAR8 *DxeHiiPackageLanguage(const UINT8 *Package, UINTN Size, UINTN *Length);

// Writes a string package from a header and strings by ascending ID, as UCS-2 blocks with SKIP blocks for the
// gaps. With Out NULL it only counts, so that a caller can measure, allocate and then write.
typedef struct {
  UINT8 *Out;
  UINT64 Size;
  UINT32 NextId;
} DXE_HII_STRING_WRITER;

VOID DxeHiiWriterStart(DXE_HII_STRING_WRITER *Writer, UINT8 *Out, const UINT8 *Header, UINT32 HeaderSize);
VOID DxeHiiWriterAdd(DXE_HII_STRING_WRITER *Writer, UINT16 Id, const UINT8 *Text, UINTN Length, UINT8 Width);
// Ends the blocks and fills in the package header; EFI_OUT_OF_RESOURCES for a package beyond 24 bits of length.
EFI_STATUS DxeHiiWriterFinish(DXE_HII_STRING_WRITER *Writer, UINTN *Size);

// Internal seams between the core's units.
DXE_HII_INSTANCE *DxeHiiFromDatabase(const EFI_HII_DATABASE_PROTOCOL *This);
DXE_HII_INSTANCE *DxeHiiFromStrings(const EFI_HII_STRING_PROTOCOL *This);
DXE_HII_INSTANCE *DxeHiiFromRouting(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This);
VOID DxeHiiInitStrings(DXE_HII_INSTANCE *Instance);
VOID DxeHiiInitRouting(DXE_HII_INSTANCE *Instance);
EFI_STATUS DxeHiiAllocate(DXE_HII_INSTANCE *Instance, UINTN Size, VOID **Buffer);
VOID DxeHiiFree(DXE_HII_INSTANCE *Instance, VOID *Buffer);
// Frees a chain of packages linked by Next.
VOID DxeHiiFreePackages(DXE_HII_INSTANCE *Instance, DXE_HII_PACKAGE *Package);
BOOLEAN DxeHiiShouldFail(DXE_HII_INSTANCE *Instance, UINT32 Service, EFI_STATUS *Status);
VOID DxeHiiNote(DXE_HII_INSTANCE *Instance, const CHAR8 *Entry);
EFI_STATUS DxeHiiUnsupported(DXE_HII_INSTANCE *Instance, const CHAR8 *Member);
INTN DxeHiiHexDigit(CHAR16 Character);
UINT32 DxeHiiLoad32(const UINT8 *Bytes);
VOID DxeHiiStore32(UINT8 *Bytes, UINT32 Value);

// The configuration-string syntax shared by routing and dispatch.
// GUID=<32 hex>&NAME=<4n hex>&PATH=<2n hex, n >= 1>: the position after it, NULL when malformed.
const CHAR16 *DxeHiiParseConfigHeader(const CHAR16 *Text);
// The length of the run of hex digits at Text.
UINTN DxeHiiHexRun(const CHAR16 *Text);

// The protocol operations, for the entries and for bindings that call them with a caller of their own.
EFI_STATUS DxeHiiBlockToConfig(DXE_HII_INSTANCE *Instance, const CHAR16 *Request, const UINT8 *Block, UINTN BlockSize,
                               EFI_STRING *Config, EFI_STRING *Progress, const VOID *Caller);
EFI_STATUS DxeHiiConfigToBlock(DXE_HII_INSTANCE *Instance, const CHAR16 *Response, UINT8 *Block, UINTN *BlockSize,
                               EFI_STRING *Progress);
EFI_STATUS DxeHiiExtractConfig(DXE_HII_INSTANCE *Instance, const CHAR16 *Request, EFI_STRING *Progress,
                               EFI_STRING *Results, const VOID *Caller);
EFI_STATUS DxeHiiRouteConfig(DXE_HII_INSTANCE *Instance, const CHAR16 *Configuration, EFI_STRING *Progress);
