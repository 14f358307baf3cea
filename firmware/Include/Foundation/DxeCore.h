// The DXE foundation core: system table, boot and runtime services, pool and pages, task priority and events,
// handles, protocols and their notifications, image handles, variables and the DXE configuration database.
// Freestanding: it works only on the memory its binding hands it, so the same core runs as the firmware's DXE
// foundation and inside the host world; the binding adds what only its side has (the image loader, the store
// behind the non-volatile variables, reset and delay, fault injection, the journal, errors the host raises).
#pragma once

#include <Base.h>
#include <Guid/RtPropertiesTable.h>
#include <Pi/PiPeiCis.h>
#include <Protocol/DevicePathUtilities.h>
#include <Protocol/HiiFont.h>
#include <Protocol/HiiImage.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PcdAccess.h>
#include <Uefi/UefiSystemTable.h>

#define DXE_CORE_PAGE_SIZE 0x1000
// Map entries the instance holds before the map outgrows them into pages of its own.
#define DXE_CORE_INITIAL_MEMORY_ENTRIES 32
// Pool of a type grows by at least this many pages at a time.
#define DXE_CORE_POOL_CHUNK_PAGES 4
// GetMemoryMap's descriptors are spaced wider than EFI_MEMORY_DESCRIPTOR, so that a caller that steps by the
// structure's size instead of DescriptorSize goes wrong here and not only on some other firmware.
#define DXE_CORE_DESCRIPTOR_SIZE 48
#define DXE_CORE_MAX_CONFIGURATION_TABLES 16
#define DXE_CORE_APPEND_BUFFER_BYTES 0x10000
#define DXE_CORE_MAX_PCD_TOKENS 32
// GUID/interface pairs one InstallMultipleProtocolInterfaces call may carry.
#define DXE_CORE_MAX_PROTOCOL_PAIRS 16
// Guard bytes behind every pool block; an overrun changes them.
#define DXE_CORE_POOL_GUARD_BYTES 64
#define DXE_CORE_POOL_GUARD_VALUE 0xFD
// Fresh pool holds junk and freed pool another junk, so that nothing relies on either.
#define DXE_CORE_POOL_FRESH_VALUE 0xAF
#define DXE_CORE_POOL_FREED_VALUE 0xDF
#define DXE_CORE_NOTE_CHARS 160
#define DXE_CORE_IMAGE_NAME_CHARS 48

// The services a binding's fault hook is asked about before they do their work.
#define DXE_CORE_SERVICE_ALLOCATE_POOL 0
#define DXE_CORE_SERVICE_CREATE_EVENT 1
#define DXE_CORE_SERVICE_SIGNAL_EVENT 2
#define DXE_CORE_SERVICE_CLOSE_EVENT 3
#define DXE_CORE_SERVICE_REGISTER_PROTOCOL_NOTIFY 4
#define DXE_CORE_SERVICE_INSTALL_MULTIPLE 5
#define DXE_CORE_SERVICE_UNINSTALL_MULTIPLE 6
#define DXE_CORE_SERVICE_LOCATE_PROTOCOL 7
#define DXE_CORE_SERVICE_GET_VARIABLE 8
#define DXE_CORE_SERVICE_SET_VARIABLE 9
#define DXE_CORE_SERVICE_PCD_WRITE 10
#define DXE_CORE_SERVICE_ALLOCATE_PAGES 11
#define DXE_CORE_SERVICE_INSTALL_PROTOCOL 12
#define DXE_CORE_SERVICE_HANDLE_PROTOCOL 13
#define DXE_CORE_SERVICE_COUNT 14

// One variable of the non-volatile store, as its binding describes it. Name and data stay in the store (flash
// is read through the platform layer, not in place): the binding copies them on request, by the two locations it
// chose; After is the cursor that continues the enumeration past this variable.
typedef struct {
  UINT32 Attributes;
  EFI_GUID Vendor;
  UINTN NameSize;  // bytes, the NUL included
  UINTN DataSize;
  UINTN NameLocation;
  UINTN DataLocation;
  UINTN After;
} DXE_CORE_VARIABLE_INFO;

// The non-volatile variables: in either world the machine's flash, through DxeCoreFlashVariableLib.h. Enumeration is in
// store order
// (*Cursor 0 starts); Set with DataSize 0 deletes, and a replaced variable keeps its place.
typedef struct {
  VOID *Context;
  EFI_STATUS (*Next)(VOID *Context, UINTN *Cursor, DXE_CORE_VARIABLE_INFO *Info);
  EFI_STATUS (*Find)(VOID *Context, const CHAR16 *Name, const EFI_GUID *Vendor, DXE_CORE_VARIABLE_INFO *Info);
  VOID (*ReadName)(VOID *Context, const DXE_CORE_VARIABLE_INFO *Info, CHAR16 *Name);
  VOID (*ReadData)(VOID *Context, const DXE_CORE_VARIABLE_INFO *Info, VOID *Data);
  EFI_STATUS(*Set)
  (VOID *Context, const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes, const VOID *Data, UINTN DataSize);
  // The bytes the store holds for variables in all, the bytes still free of them, and the largest one variable's
  // name and data together may take now. NULL: QueryVariableInfo knows nothing of the store.
  VOID (*Space)(VOID *Context, UINT64 *Total, UINT64 *Remaining, UINT64 *Largest);
} DXE_CORE_VARIABLE_STORE;

// A live (or just freed) pool block as the binding sees it: Caller is the return address into the code that
// asked for it, so that a host can name the image that owns it.
typedef struct {
  VOID *Address;
  UINTN Size;
  EFI_MEMORY_TYPE Type;
  UINT64 Serial;
  const VOID *Caller;
  BOOLEAN GuardIntact;
} DXE_CORE_POOL_BLOCK;

// What the core asks of its side. Every member may be NULL: the core then does without (no fault, no journal,
// no delay) or treats the call as unsupported. Misuse and Unsupported may not return (the host raises an error
// from them); when they do, the service fails as safely as it can.
typedef struct {
  VOID *Context;
  // TRUE when the service (DXE_CORE_SERVICE_*) is to fail now, with *Status.
  BOOLEAN (*ShouldFail)(VOID *Context, UINTN Service, EFI_STATUS *Status);
  // One entry of the record of calls that shape a run ("CreateEvent", "SetVariable PlatformConfig", ...).
  VOID (*Note)(VOID *Context, const CHAR8 *Entry);
  // A caller broke a rule that the standard leaves undefined (for example raising the TPL downwards).
  VOID (*Misuse)(VOID *Context, const CHAR8 *What);
  // A service or protocol member this foundation carries only for the layout was called.
  VOID (*Unsupported)(VOID *Context, const CHAR8 *What);
  // FreePool of memory that is no live pool block (never allocated here, or already freed).
  VOID (*BadFree)(VOID *Context, VOID *Buffer, const VOID *Caller);
  // A block whose guard was written is being freed.
  VOID (*PoolOverrun)(VOID *Context, const DXE_CORE_POOL_BLOCK *Block);
  // A value was stored in the configuration database.
  VOID (*PcdWritten)(VOID *Context, UINTN Token, UINT64 Value, UINTN Size);
  VOID (*Stall)(VOID *Context, UINTN Microseconds);
  VOID (*ResetSystem)(VOID *Context, EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);
  // The non-volatile variables; NULL keeps every variable volatile. Must outlive the core.
  const DXE_CORE_VARIABLE_STORE *Variables;
  // The monotonic clock that timers and the watchdog run on, in 100 ns units. The core has no interrupts: it
  // reads the clock whenever a service lets it (CheckEvent, WaitForEvent, RestoreTPL downwards, Stall) and a
  // timer is armed. NULL: SetTimer and SetWatchdogTimer are unsupported.
  UINT64 (*Now)(VOID *Context);
  // WaitForEvent found nothing ready: let time pass, at most until the clock reads Until (when the next timer
  // or the watchdog is due; all ones when nothing is armed). NULL: the core reads the clock again at once.
  VOID (*Idle)(VOID *Context, UINT64 Until);
  // The CMOS real-time clock's registers (0x00-0x0D and the century at 0x32). NULL: GetTime and SetTime are
  // unsupported.
  UINT8 (*RtcRead)(VOID *Context, UINT8 Register);
  VOID (*RtcWrite)(VOID *Context, UINT8 Register, UINT8 Value);
  // TRUE when the memory handed to DxeCoreInitialize is the host's own, outside the machine: the core hands it out
  // but GetMemoryMap does not list it, so that the map shows the machine alone.
  BOOLEAN MemoryUnlisted;
  // LoadImage placed a PE32+ image in pages: the routine to enter it by, whose entry point is at Entry. NULL: the
  // entry point itself, as on the machine. A binding that cannot run the image's code answers NULL, and the image
  // is refused (EFI_UNSUPPORTED).
  EFI_IMAGE_ENTRY_POINT (*ImageEntry)(VOID *Context, const VOID *ImageBase, UINT64 ImageSize, UINTN Entry);
  // Runs Entry(ImageHandle, SystemTable) so that LeaveImage can end it from any depth of its calls: *Frame is set
  // to where to come back to before the entry runs; EnterImage then answers the entry's status, or the status
  // LeaveImage was given. LeaveImage does not return. Both NULL: Exit is unsupported.
  EFI_STATUS(*EnterImage)
  (VOID *Context, EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, VOID **Frame);
  VOID (*LeaveImage)(VOID *Context, VOID *Frame, EFI_STATUS Status);
  // SetVirtualAddressMap is applying the OS's map, still at the physical addresses: the core has converted its own
  // pointers and this binding's members; the hook converts what the binding's runtime members reach
  // (DxeCoreConvertPointer on DxeCoreCurrent(), which is still the physical instance) and may, last of all,
  // relocate the image that holds the runtime code. NULL: nothing of the binding moves.
  VOID (*AddressChange)(VOID *Context);
} DXE_CORE_BINDING;

// An image whose bytes the binding has placed and relocated: the core makes its handle and loaded image.
typedef struct {
  const CHAR8 *Name;  // copied (up to DXE_CORE_IMAGE_NAME_CHARS - 1 characters)
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_IMAGE_ENTRY_POINT EntryPoint;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
} DXE_CORE_IMAGE_INFO;

typedef struct {
  UINTN Token;
  UINTN Size;  // 1, 2, 4 or 8
  UINT64 Value;
} DXE_CORE_PCD_TOKEN;

// What the core may do with a range of its memory map, besides what its type says.
#define DXE_CORE_MEMORY_MANAGED 0x1   // the core's to hand out (conventional) or handed out by it
#define DXE_CORE_MEMORY_UNLISTED 0x2  // the host's own memory: handed out, never listed by GetMemoryMap
#define DXE_CORE_MEMORY_PAGES 0x4     // one run as AllocatePages handed it out: FreePages takes it back whole

// One range of the memory map, in whole pages. The map keeps the entries in address order without overlap and
// merges neighbours that agree in everything (runs of pages excepted); GetMemoryMap also merges across flags.
typedef struct {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Pages;
  UINT32 Type;  // EFI_MEMORY_TYPE, or an OEM or OS type
  UINT32 Flags;
  UINT64 Attribute;
} DXE_CORE_MEMORY_ENTRY;

// The core's records; their layouts are private to the core's units.
typedef struct DXE_CORE_FREE_RANGE DXE_CORE_FREE_RANGE;
typedef struct DXE_CORE_POOL_HEADER DXE_CORE_POOL_HEADER;
typedef struct DXE_CORE_POOL_BUCKET DXE_CORE_POOL_BUCKET;
typedef struct DXE_CORE_EVENT DXE_CORE_EVENT;
typedef struct DXE_CORE_HANDLE DXE_CORE_HANDLE;
typedef struct DXE_CORE_INTERFACE DXE_CORE_INTERFACE;
typedef struct DXE_CORE_REGISTRATION DXE_CORE_REGISTRATION;
typedef struct DXE_CORE_IMAGE DXE_CORE_IMAGE;
typedef struct DXE_CORE_VARIABLE DXE_CORE_VARIABLE;

typedef struct {
  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
  DXE_CORE_BINDING Binding;

  // Memory: the map of the machine's memory, pages handed out from its conventional memory (from the top), and pool
  // carved from pages of the pool's type (from the bottom of [HeapBase, HeapTop), the memory the binding gave,
  // upwards). FreeList is the free pool of boot-services data, which also holds the core's records; the other
  // types' pools are in OtherPools.
  UINTN HeapBase;
  UINTN HeapTop;
  DXE_CORE_FREE_RANGE *FreeList;
  DXE_CORE_POOL_BUCKET *OtherPools;
  DXE_CORE_MEMORY_ENTRY *MemoryMap;
  UINTN MemoryEntryCount;
  UINTN MemoryEntryCapacity;
  UINTN MemoryMapKey;  // changes whenever the map does
  DXE_CORE_MEMORY_ENTRY InitialMemoryMap[DXE_CORE_INITIAL_MEMORY_ENTRIES];
  DXE_CORE_POOL_HEADER *PoolFirst;  // live caller blocks, in allocation order
  DXE_CORE_POOL_HEADER *PoolLast;
  UINTN PoolCount;
  UINT64 PoolSerial;  // caller blocks ever allocated

  EFI_TPL Tpl;
  DXE_CORE_EVENT *Events;
  UINTN EventCount;
  UINT64 SignalOrder;

  DXE_CORE_HANDLE *FirstHandle;  // in creation order
  DXE_CORE_HANDLE *LastHandle;
  UINTN HandleCount;
  DXE_CORE_INTERFACE *FirstInterface;  // every installed interface, in installation order
  DXE_CORE_INTERFACE *LastInterface;
  UINT64 InstallSerial;
  DXE_CORE_REGISTRATION *Registrations;
  UINTN RegistrationCount;

  DXE_CORE_IMAGE *Images;
  DXE_CORE_VARIABLE *VolatileVariables;  // in creation order
  EFI_CONFIGURATION_TABLE ConfigurationTables[DXE_CORE_MAX_CONFIGURATION_TABLES];
  UINT64 MonotonicCount;

  DXE_CORE_PCD_TOKEN PcdTokens[DXE_CORE_MAX_PCD_TOKENS];
  UINTN PcdTokenCount;
  PCD_ACCESS_PROTOCOL Pcd;
  const UINT8 *PeiDatabase;  // TokenVault's live database, once attached
  UINTN PeiDatabaseSize;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL DevicePathUtilities;
  EFI_HII_FONT_PROTOCOL HiiFont;
  EFI_HII_IMAGE_PROTOCOL HiiImage;
  EFI_HANDLE PcdHandle;
  EFI_HANDLE SupportHandle;

  // Timers and the watchdog, on the binding's clock.
  UINTN ArmedTimers;
  UINT64 WatchdogDeadline;  // 0: disarmed
  UINT64 WatchdogCode;
  UINTN WatchdogDataSize;
  CHAR16 *WatchdogData;
  // What SetTime was told that the RTC does not keep.
  INT16 TimeZone;
  UINT8 Daylight;
  // Installed as a configuration table; a unit that adds or withdraws a runtime service updates its mask.
  EFI_RT_PROPERTIES_TABLE RuntimeProperties;

  DXE_CORE_IMAGE *RunningImage;  // the image whose entry runs now (the innermost StartImage)
  BOOLEAN BootServicesEnded;     // ExitBootServices succeeded
  BOOLEAN VirtualMode;           // SetVirtualAddressMap succeeded
  // The map SetVirtualAddressMap was given, while it runs (ConvertPointer works only then).
  const UINT8 *VirtualMap;
  UINTN VirtualMapSize;
  UINTN VirtualDescriptorSize;
  // An appended value is built here: at runtime there is no pool to take it from, and this memory is the core's
  // runtime data. It holds more than the store can take in one variable.
  UINT8 AppendBuffer[DXE_CORE_APPEND_BUFFER_BYTES];
} DXE_CORE_INSTANCE;

// Lays the instance out at the start of Memory and hands the rest to pool and pages; builds the tables (headers
// and CRC32s) and installs PCD_ACCESS_PROTOCOL and the device-path utilities, HII font and HII image protocols.
// The binding is copied. NULL when the memory cannot hold the instance and a useful heap. The new instance
// becomes the current one.
DXE_CORE_INSTANCE *DxeCoreInitialize(VOID *Memory, UINTN MemorySize, const DXE_CORE_BINDING *Binding);
// The service tables carry no instance pointer, so their entries work for the current instance.
VOID DxeCoreMakeCurrent(DXE_CORE_INSTANCE *Instance);
DXE_CORE_INSTANCE *DxeCoreCurrent(VOID);

// Pool and pages. Caller is the return address into the code that asked.
EFI_STATUS DxeCoreAllocatePool(DXE_CORE_INSTANCE *Instance, EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer,
                               const VOID *Caller);
EFI_STATUS DxeCoreFreePool(DXE_CORE_INSTANCE *Instance, VOID *Buffer, const VOID *Caller);
// Walks the live blocks in allocation order: *Cursor NULL starts; FALSE past the last.
BOOLEAN DxeCoreNextPoolBlock(const DXE_CORE_INSTANCE *Instance, VOID **Cursor, DXE_CORE_POOL_BLOCK *Block);
EFI_STATUS DxeCoreAllocatePages(DXE_CORE_INSTANCE *Instance, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS DxeCoreFreePages(DXE_CORE_INSTANCE *Instance, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS DxeCoreGetMemoryMap(DXE_CORE_INSTANCE *Instance, UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                               UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);

// The memory map as the binding describes the machine. AddMemory fills the parts of [Base, Base + Length) that
// the map does not describe yet (what is there stays: describe the specific before the general); the range is
// widened to whole pages. Flags are DXE_CORE_MEMORY_MANAGED (conventional memory the core may hand out) and
// DXE_CORE_MEMORY_UNLISTED. EFI_INVALID_PARAMETER for an empty or wrapping range, EFI_OUT_OF_RESOURCES when the
// map cannot grow.
EFI_STATUS DxeCoreAddMemory(DXE_CORE_INSTANCE *Instance, EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT32 Type,
                            UINT64 Attribute, UINT32 Flags);
// Describes what a PI HOB list says of memory: the memory allocation HOBs with their types, the PEI memory of the
// hand-off HOB as boot-services data, then the resource descriptor HOBs (system memory as conventional, which the
// core manages when Managed; reserved memory; memory-mapped I/O and firmware devices as MMIO). The list is
// trusted: the binding has walked it.
EFI_STATUS DxeCoreAddHobMemory(DXE_CORE_INSTANCE *Instance, const VOID *HobList, BOOLEAN Managed);
// The map entry that holds Address, or NULL.
const DXE_CORE_MEMORY_ENTRY *DxeCoreFindMemory(const DXE_CORE_INSTANCE *Instance, EFI_PHYSICAL_ADDRESS Address);

// Task priority and events.
EFI_TPL DxeCoreRaiseTpl(DXE_CORE_INSTANCE *Instance, EFI_TPL NewTpl);
VOID DxeCoreRestoreTpl(DXE_CORE_INSTANCE *Instance, EFI_TPL OldTpl);
EFI_STATUS DxeCoreCreateEvent(DXE_CORE_INSTANCE *Instance, UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function,
                              VOID *Context, EFI_EVENT *Event);
EFI_STATUS DxeCoreSignalEvent(DXE_CORE_INSTANCE *Instance, EFI_EVENT Event);
EFI_STATUS DxeCoreCloseEvent(DXE_CORE_INSTANCE *Instance, EFI_EVENT Event);
BOOLEAN DxeCoreIsEvent(const DXE_CORE_INSTANCE *Instance, EFI_EVENT Event);
// CreateEvent with an event group (NULL: none); the exit-boot-services and address-change types join theirs.
EFI_STATUS DxeCoreCreateEventEx(DXE_CORE_INSTANCE *Instance, UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function,
                                const VOID *Context, const EFI_GUID *Group, EFI_EVENT *Event);
// Signals every event of the group (none is no error), as signalling one of them would.
VOID DxeCoreSignalEventGroup(DXE_CORE_INSTANCE *Instance, const EFI_GUID *Group);
EFI_STATUS DxeCoreSetTimer(DXE_CORE_INSTANCE *Instance, EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
EFI_STATUS DxeCoreCheckEvent(DXE_CORE_INSTANCE *Instance, EFI_EVENT Event);
EFI_STATUS DxeCoreWaitForEvent(DXE_CORE_INSTANCE *Instance, UINTN NumberOfEvents, EFI_EVENT *Events, UINTN *Index);
// Signals the timers that are due and resets the machine when the watchdog has run out; the services that let
// time be seen call it.
VOID DxeCoreCheckTimers(DXE_CORE_INSTANCE *Instance);

// Handles and protocols. Installing signals every notification registered for the protocol.
EFI_STATUS DxeCoreInstallProtocol(DXE_CORE_INSTANCE *Instance, EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                  VOID *Interface);
EFI_STATUS DxeCoreUninstallProtocol(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                    VOID *Interface);
// The interface of the protocol on the handle, or NULL (also for no such handle).
VOID *DxeCoreHandleProtocol(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle, const EFI_GUID *Protocol);
BOOLEAN DxeCoreIsHandle(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle);
// Walks every installed interface in installation order: *Cursor NULL starts; FALSE past the last.
BOOLEAN DxeCoreNextInterface(const DXE_CORE_INSTANCE *Instance, VOID **Cursor, EFI_HANDLE *Handle,
                             const EFI_GUID **Protocol, VOID **Interface);
EFI_STATUS DxeCoreRegisterProtocolNotify(DXE_CORE_INSTANCE *Instance, const EFI_GUID *Protocol, EFI_EVENT Event,
                                         VOID **Registration);
// With a registration key: the next instance not yet returned through it, earlier installations included.
EFI_STATUS DxeCoreLocateProtocol(DXE_CORE_INSTANCE *Instance, const EFI_GUID *Protocol, VOID *Registration,
                                 VOID **Interface);
EFI_STATUS DxeCoreInstallConfigurationTable(DXE_CORE_INSTANCE *Instance, const EFI_GUID *Guid, VOID *Table);
// The driver model over EFI_DRIVER_BINDING_PROTOCOL (DriverImages: a NULL-ended list tried first, or NULL).
EFI_STATUS DxeCoreConnectController(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
EFI_STATUS DxeCoreDisconnectController(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Controller, EFI_HANDLE Driver,
                                       EFI_HANDLE Child);

// Images: the binding has loaded the bytes; Install makes the image handle with its loaded-image protocol, Start
// calls the entry (a failing entry unloads the image without its Unload), Unload calls the image's Unload.
EFI_STATUS DxeCoreInstallImage(DXE_CORE_INSTANCE *Instance, const DXE_CORE_IMAGE_INFO *Info, EFI_HANDLE *ImageHandle);
EFI_STATUS DxeCoreStartImage(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle);
EFI_STATUS DxeCoreUnloadImage(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle);
// LoadImage: a PE32+ image from SourceBuffer, or from the file DevicePath names (through EFI_LOAD_FILE2 or
// EFI_LOAD_FILE on the handle the device path leads to), placed and relocated in pages of its code type.
EFI_STATUS DxeCoreLoadImage(DXE_CORE_INSTANCE *Instance, BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                            EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                            EFI_HANDLE *ImageHandle);
// StartImage with the exit data an Exit left (the caller frees it); an application is unloaded once it is done.
EFI_STATUS DxeCoreStartImageWithExit(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                     CHAR16 **ExitData);
EFI_STATUS DxeCoreExit(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                       CHAR16 *ExitData);
// The end of boot services and the switch to virtual addresses.
EFI_STATUS DxeCoreExitBootServices(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle, UINTN MapKey);
EFI_STATUS DxeCoreSetVirtualAddressMap(DXE_CORE_INSTANCE *Instance, UINTN MemoryMapSize, UINTN DescriptorSize,
                                       UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
EFI_STATUS DxeCoreConvertPointer(DXE_CORE_INSTANCE *Instance, UINTN DebugDisposition, VOID **Address);
// The loaded image of a handle whose image is not unloaded, or NULL.
EFI_LOADED_IMAGE_PROTOCOL *DxeCoreLoadedImage(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle);
// The name of the image whose bytes hold Address, with its base in *Base; NULL when no image does.
const CHAR8 *DxeCoreImageAt(const DXE_CORE_INSTANCE *Instance, UINT64 Address, UINT64 *Base);

// The dispatcher over one firmware volume's drivers (file type DRIVER), in passes in file order until one starts
// nothing. A driver runs once its EFI_SECTION_DXE_DEPEX expression holds on the protocol database; a driver
// without one depends, as PI has it, on the architectural protocols, which this core provides itself from the
// start, so it runs in the first pass. BEFORE and AFTER drivers run right before or right after the driver they
// name, when that one runs (and never when it does not); an expression that starts with SOR is held until
// DxeCoreSchedule names the driver; a malformed one never runs. The record lives with the binding, so Schedule and
// a later Dispatch see what ran.
#define DXE_CORE_MAX_DRIVERS 32
#define DXE_CORE_DRIVER_RETURNED 0
#define DXE_CORE_DRIVER_HALTED 1
typedef struct {
  VOID *Context;
  // Loads and starts the driver of the file. A driver that halted (only a host sees one come back) ends the
  // dispatch.
  UINTN (*StartDriver)(VOID *Context, EFI_PEI_FILE_HANDLE File);
} DXE_CORE_DRIVER_SERVICES;

typedef struct {
  EFI_PEI_FV_HANDLE Volume;
  UINTN Count;  // the volume's first DXE_CORE_MAX_DRIVERS drivers; any past them never run
  EFI_PEI_FILE_HANDLE Files[DXE_CORE_MAX_DRIVERS];
  BOOLEAN Dispatched[DXE_CORE_MAX_DRIVERS];
  BOOLEAN Scheduled[DXE_CORE_MAX_DRIVERS];
} DXE_CORE_DISPATCHER;

VOID DxeCoreDispatcherInitialize(DXE_CORE_DISPATCHER *Dispatcher, EFI_PEI_FV_HANDLE Volume);
// EFI_NOT_FOUND when it started nothing, EFI_ABORTED when a driver halted.
EFI_STATUS DxeCoreDispatch(DXE_CORE_INSTANCE *Instance, DXE_CORE_DISPATCHER *Dispatcher,
                           const DXE_CORE_DRIVER_SERVICES *Drivers);
// Lifts the SOR hold of the volume's driver of that file name: EFI_NOT_FOUND for no such driver, EFI_NOT_FOUND
// too for one that is not held (PI's answer for a driver whose expression has no SOR).
EFI_STATUS DxeCoreSchedule(DXE_CORE_DISPATCHER *Dispatcher, const EFI_GUID *FileName);
// After the dispatch, as PI's DXE core does: the entry of the BDS architectural protocol (the boot manager), which
// comes back only when nothing was booted; EFI_NOT_FOUND when no driver installed one.
EFI_STATUS DxeCoreEnterBds(DXE_CORE_INSTANCE *Instance);

// The configuration database: defines (or redefines) a token of 1, 2, 4 or 8 bytes with its value.
EFI_STATUS DxeCoreSetPcdToken(DXE_CORE_INSTANCE *Instance, UINTN Token, UINTN Size, UINT64 Value);
const DXE_CORE_PCD_TOKEN *DxeCoreFindPcdToken(const DXE_CORE_INSTANCE *Instance, UINTN Token);
// Attaches PEI's configuration database, the live database TokenVault left in its GUID HOB (the first one in the
// list): its plain fixed-width tokens that the core's own table does not define become readable through the same
// slots; they are not written. EFI_NOT_FOUND without the HOB, EFI_VOLUME_CORRUPTED when its header or token table
// does not fit it.
EFI_STATUS DxeCoreAttachPeiDatabase(DXE_CORE_INSTANCE *Instance, const VOID *HobList);

// CRC-32 (IEEE 802.3, reflected), as CalculateCrc32 and the table headers use it.
UINT32 DxeCoreCrc32(const VOID *Data, UINTN Size);
// Bytes of a device path up to and including its end node; FALSE when a node is shorter than its header.
BOOLEAN DxeCoreDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size);
