// The UEFI system table, boot services and runtime services, with every member at its binary offset.
#pragma once

#include "../Base.h"

// Offsets below count from the table start: a 24-byte header, then one native pointer per member.
#define EFI_TABLE_SLOT(Slot) (24 + (Slot) * sizeof(VOID *))

// The signature sits in the table's header and differs per table, so a pointer to the wrong table
// can be recognised before a member is called through it.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL
// The major version is in the upper 16 bits and the minor, in tenths, in the lower: (2 << 16) | 70
// is 0x00020046, revision 2.7.
#define EFI_SYSTEM_TABLE_REVISION ((2 << 16) | 70)

// Task priority levels.
#define TPL_APPLICATION 4
// A higher number preempts a lower one. Code running at TPL_CALLBACK holds back notify functions
// of level 8 and below, while those at TPL_NOTIFY still interrupt it.
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
// Runs with interrupts off, so timer events make no progress until the level is lowered again.
#define TPL_HIGH_LEVEL 31

// Event types.
#define EVT_TIMER 0x80000000
// These values are bits to be combined: a timer that calls a function when it fires is EVT_TIMER |
// EVT_NOTIFY_SIGNAL, 0x80000200.
#define EVT_RUNTIME 0x40000000
#define EVT_NOTIFY_WAIT 0x00000100
#define EVT_NOTIFY_SIGNAL 0x00000200
// This and the next are complete types, not single flags. 0x201 already contains
// EVT_NOTIFY_SIGNAL, and 0x60000202 contains that and EVT_RUNTIME, so testing for them takes a
// comparison of the whole value, not a bit test.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002
// Runtime access is valid only together with boot service access. A variable that survives a reset
// and is visible to the OS therefore carries 0x7.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010
// With this attribute the data given to SetVariable begins with an authentication descriptor,
// which DataSize counts but which is not stored as part of the variable's contents.
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020
// Describes the write rather than the variable: new data goes after the existing data, and
// GetVariable does not report this bit back.
#define EFI_VARIABLE_APPEND_WRITE 0x00000040

// 32 bits wide as a type of its own: the OEM's (0x70000000-0x7FFFFFFF) and the OS's (0x80000000 and up) types are
// values of it too.
typedef enum : UINT32 {
  // Values count up from 0 and appear as numbers in the memory map, so the order is fixed.
  // EfiConventionalMemory, for example, has to stay 7.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  // The two runtime types stay in use by the firmware after ExitBootServices, whereas the two boot
  // services types above become free memory for the OS.
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  // Reclaimable once the OS has finished with the ACPI tables in it. The NVS type below has to be
  // preserved, also across sleep states.
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // Equals 16, the number of types above it. OEM and OS types are far larger, so a type has to be
  // checked against this before it indexes an array.
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is a 32-bit enumeration");

// Decides how AllocatePages reads its Memory argument on input: ignored for AllocateAnyPages, the
// highest acceptable address for AllocateMaxAddress, the exact start for AllocateAddress.
// MaxAllocateType is just the upper bound.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;
typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
// Selects which arguments a handle search uses: neither key for AllHandles, SearchKey (a
// registration from RegisterProtocolNotify) for ByRegisterNotify, and Protocol for ByProtocol.
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;
// OpenProtocol attributes.
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002
// Asks only whether the handle carries the protocol; no interface pointer is handed back.
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008
// Can be combined with EFI_OPEN_PROTOCOL_EXCLUSIVE, giving 0x30. A driver that opens this way also
// has to close the protocol when it stops managing the controller.
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020

// EfiTimerPeriodic rearms itself after each expiry, EfiTimerRelative fires once, and
// EfiTimerCancel stops a pending timer.
typedef enum { EfiTimerCancel, EfiTimerPeriodic, EfiTimerRelative } EFI_TIMER_DELAY;
typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;

// 64 bits wide whatever the pointer size, so memory descriptors have the same layout on IA32 and
// on 64-bit processors.
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// UEFI aligns the 64-bit members to 8 bytes on IA32 too, which the host's 32-bit ABI does not do by itself.
typedef struct {
  // Holds an EFI_MEMORY_TYPE value. Four bytes of padding follow, forced by the alignas on the
  // next member.
  UINT32 Type;
  alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
  // Filled in by the OS before it passes the map to SetVirtualAddressMap.
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in 4 KiB pages whatever page size the processor uses: 16 pages cover 0x10000 bytes, so
  // the range ends at PhysicalStart + 0x10000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;
// 4 bytes of Type, 4 of padding and four 8-byte members make 40. Code that walks a memory map has
// to step by the DescriptorSize GetMemoryMap returned, not by this size, because firmware may use
// larger descriptors.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR is 40 bytes");
static_assert(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "PhysicalStart at 8");
static_assert(OFFSET_OF(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "NumberOfPages at 24");
#define EFI_MEMORY_DESCRIPTOR_VERSION 1
// Memory attributes: what the range can be cached as, its protections, and whether the runtime needs it mapped.
#define EFI_MEMORY_UC 0x0000000000000001ULL
// The cache bits state what the range supports, not how it is mapped now, so several can be set at
// once: UC, WC, WT and WB together are 0xF.
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_NV 0x0000000000008000ULL
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ULL
#define EFI_MEMORY_RO 0x0000000000020000ULL
#define EFI_MEMORY_SP 0x0000000000040000ULL
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ULL
// Marks ranges that the runtime services still use after boot; these are the ones that need a
// virtual address in SetVirtualAddressMap.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

// The pad bytes are explicit so that no hidden padding arises: the first seven members take 8
// bytes with Pad1, Nanosecond sits at 8, TimeZone at 12, and Pad2 completes the 16.
typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Minutes to add to local time to get UTC, from -1440 to 1440. One hour ahead of UTC is
  // therefore -60, and eight hours behind is 480.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");
// EFI_TIME.TimeZone when the time is local time of no stated zone; the Daylight bits.
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF
// Says that the zone observes daylight saving; the next bit says that the time has already been
// shifted for it. Neither changes the meaning of TimeZone.
#define EFI_TIME_ADJUST_DAYLIGHT 0x01
#define EFI_TIME_IN_DAYLIGHT 0x02

// Resolution is in counts per second, so 1 means a clock that ticks once a second. Accuracy is in
// millionths of a part per million: an error of 50 ppm is 50000000.
typedef struct {
  UINT32 Resolution;
  UINT32 Accuracy;
  // True when setting the time also clears the part of the clock below its resolution.
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

// One entry of the array the system table points to. A consumer finds its table by comparing
// VendorGuid, so the position in the array carries no meaning.
typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;

// Describes who holds a protocol open. Opens with the same agent, controller and attributes share
// one entry, and OpenCount tells how many there are.
typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

// Only pointers to these four types occur below, so incomplete declarations are enough and their
// full definitions need not be included here.
typedef struct EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH_PROTOCOL;
typedef struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef struct EFI_CAPSULE_HEADER EFI_CAPSULE_HEADER;

// Context is the NotifyContext given when the event was created, so what it points to has to live
// as long as the event.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// Boot services.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
// Takes the level that the matching RaiseTPL returned. Nested raises have to be undone in reverse
// order.
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Memory is both input and output, and holds the address as a 64-bit integer, not as a pointer. On
// IA32 a pointer variable passed here by cast would be too small.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Usually called twice: a too small MemoryMapSize yields EFI_BUFFER_TOO_SMALL and the size needed.
// Allocating the buffer can itself add descriptors, so leave room for a few more. MapKey
// identifies this state of the map for ExitBootServices.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
// TriggerTime counts units of 100 ns: one millisecond is 10000.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
// Blocks until one of the events is signaled and stores its zero-based position in Index. It may
// be called only at TPL_APPLICATION; CheckEvent below polls a single event without blocking.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// Handle is a pointer because a NULL handle value asks for a new handle, which is written back.
// The reinstall and uninstall calls take an existing handle by value.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                                             VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
// Registration receives the key to pass later as SearchKey to LocateHandle, or as Registration to
// LocateProtocol, to find newly installed instances.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
// BufferSize is in bytes, not handles, and the caller supplies the buffer. LocateHandleBuffer
// allocates one itself and returns a count of handles instead.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);
// Advances the DevicePath pointer to the part that the matching device does not cover, so pass a
// copy if the start of the path is still needed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
// A known Guid has its entry replaced; a NULL Table removes the entry.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID *Guid, VOID *Table);
// Loads from SourceBuffer when it is not NULL, otherwise from the file or device that DevicePath
// names. The image does not run until StartImage.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE *ImageHandle);
// Returns when the image returns or calls Exit. ExitData, if given back, is pool memory that the
// caller releases with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey has to match the current memory map. An allocation after GetMemoryMap makes it stale and
// the call fails; the caller then fetches the map again and retries. After success no boot service
// may be called.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
// Microseconds here, against 100 ns units in SetTimer and seconds in SetWatchdogTimer.
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// A Timeout of 0 turns the watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16 *WatchdogData);
// DriverImageHandle is a list ended by a NULL handle, unlike the single handle that
// DisconnectController takes under the same name.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
// AgentHandle and ControllerHandle identify the opener. CloseProtocol has to be given the same
// pair to end that open.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
// EntryBuffer is allocated by the service and released by the caller with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                          UINTN *EntryCount);
// Returns an allocated array of GUID pointers. The caller frees the array, but not the GUIDs,
// which belong to the firmware's protocol database.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
// Returns the first matching interface without its handle, which suits protocols that exist once
// in the system.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// GUID/interface pairs, ended by a NULL GUID pointer.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// Takes the same NULL-ended list of pairs, but the handle by value, since it has to exist already.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
// Copes with overlapping buffers, as memmove does.
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
// Size comes before Value, the reverse of the C library's memset.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
// Signaling one event of an EventGroup signals all events in that group. With a NULL EventGroup it
// acts like CreateEvent.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);

// Callers compiled elsewhere reach these services by offset, so order and count are a binary
// contract: a member inserted or moved would make them call the wrong function.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds its slot so that the members after it keep their offsets.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;

// EFI_TABLE_SLOT follows the pointer size: slot 2, AllocatePages, is at 24 + 2 * 8 = 40 on a
// 64-bit build and at 24 + 2 * 4 = 32 on IA32. A member out of place stops the build here.
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL) == EFI_TABLE_SLOT(0), "RaiseTPL");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RestoreTPL) == EFI_TABLE_SLOT(1), "RestoreTPL");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, AllocatePages) == EFI_TABLE_SLOT(2), "AllocatePages");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, FreePages) == EFI_TABLE_SLOT(3), "FreePages");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, GetMemoryMap) == EFI_TABLE_SLOT(4), "GetMemoryMap");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, AllocatePool) == EFI_TABLE_SLOT(5), "AllocatePool");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, FreePool) == EFI_TABLE_SLOT(6), "FreePool");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CreateEvent) == EFI_TABLE_SLOT(7), "CreateEvent");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, SetTimer) == EFI_TABLE_SLOT(8), "SetTimer");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, WaitForEvent) == EFI_TABLE_SLOT(9), "WaitForEvent");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, SignalEvent) == EFI_TABLE_SLOT(10), "SignalEvent");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CloseEvent) == EFI_TABLE_SLOT(11), "CloseEvent");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CheckEvent) == EFI_TABLE_SLOT(12), "CheckEvent");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == EFI_TABLE_SLOT(13), "InstallProtocolInterface");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == EFI_TABLE_SLOT(14),
              "ReinstallProtocolInterface");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, UninstallProtocolInterface) == EFI_TABLE_SLOT(15),
              "UninstallProtocolInterface");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, HandleProtocol) == EFI_TABLE_SLOT(16), "HandleProtocol");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, Reserved) == EFI_TABLE_SLOT(17), "Reserved");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, RegisterProtocolNotify) == EFI_TABLE_SLOT(18), "RegisterProtocolNotify");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LocateHandle) == EFI_TABLE_SLOT(19), "LocateHandle");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LocateDevicePath) == EFI_TABLE_SLOT(20), "LocateDevicePath");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, InstallConfigurationTable) == EFI_TABLE_SLOT(21),
              "InstallConfigurationTable");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LoadImage) == EFI_TABLE_SLOT(22), "LoadImage");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, StartImage) == EFI_TABLE_SLOT(23), "StartImage");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, Exit) == EFI_TABLE_SLOT(24), "Exit");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, UnloadImage) == EFI_TABLE_SLOT(25), "UnloadImage");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, ExitBootServices) == EFI_TABLE_SLOT(26), "ExitBootServices");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, GetNextMonotonicCount) == EFI_TABLE_SLOT(27), "GetNextMonotonicCount");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, Stall) == EFI_TABLE_SLOT(28), "Stall");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, SetWatchdogTimer) == EFI_TABLE_SLOT(29), "SetWatchdogTimer");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, ConnectController) == EFI_TABLE_SLOT(30), "ConnectController");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, DisconnectController) == EFI_TABLE_SLOT(31), "DisconnectController");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocol) == EFI_TABLE_SLOT(32), "OpenProtocol");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CloseProtocol) == EFI_TABLE_SLOT(33), "CloseProtocol");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, OpenProtocolInformation) == EFI_TABLE_SLOT(34), "OpenProtocolInformation");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, ProtocolsPerHandle) == EFI_TABLE_SLOT(35), "ProtocolsPerHandle");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LocateHandleBuffer) == EFI_TABLE_SLOT(36), "LocateHandleBuffer");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == EFI_TABLE_SLOT(37), "LocateProtocol");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == EFI_TABLE_SLOT(38),
              "InstallMultipleProtocolInterfaces");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == EFI_TABLE_SLOT(39),
              "UninstallMultipleProtocolInterfaces");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CalculateCrc32) == EFI_TABLE_SLOT(40), "CalculateCrc32");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CopyMem) == EFI_TABLE_SLOT(41), "CopyMem");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, SetMem) == EFI_TABLE_SLOT(42), "SetMem");
static_assert(OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == EFI_TABLE_SLOT(43), "CreateEventEx");
// The offset checks would miss a member appended at the end; the size check catches it. 44 slots
// give 376 bytes with 8-byte pointers and 200 with 4-byte ones.
static_assert(sizeof(EFI_BOOT_SERVICES) == EFI_TABLE_SLOT(44), "EFI_BOOT_SERVICES has 44 members");

// Runtime services.
typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
// Called once, after ExitBootServices. VirtualMap is walked in steps of DescriptorSize, as with
// GetMemoryMap.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
// ConvertPointer: a NULL pointer is no error.
#define EFI_OPTIONAL_PTR 0x00000001
// Rewrites the pointer at Address in place, and works only while SetVirtualAddressMap is switching
// addresses, so it is called from a handler for EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize goes in as the buffer's size and comes out as the data's. If the buffer is too small,
// EFI_BUFFER_TOO_SMALL is returned with the size needed.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
// An enumeration starts with an empty name and then passes back the name and GUID of the previous
// result. VariableNameSize is in bytes, not characters.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
// Writing zero bytes of data deletes the variable, unless the append attribute is set.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID *Data);
// Returns the upper 32 bits of the 64-bit monotonic count; the lower half restarts at each reset.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
// Has no status to return, because it does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);
// ScatterGatherList is a physical address even after the switch to virtual addressing, while
// CapsuleHeaderArray is an ordinary pointer.
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                                           UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);

// Same contract on order as for the boot services, but this table stays usable after
// ExitBootServices, so the OS depends on these offsets too.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, GetTime) == EFI_TABLE_SLOT(0), "GetTime");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, SetTime) == EFI_TABLE_SLOT(1), "SetTime");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, GetWakeupTime) == EFI_TABLE_SLOT(2), "GetWakeupTime");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, SetWakeupTime) == EFI_TABLE_SLOT(3), "SetWakeupTime");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == EFI_TABLE_SLOT(4), "SetVirtualAddressMap");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, ConvertPointer) == EFI_TABLE_SLOT(5), "ConvertPointer");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, GetVariable) == EFI_TABLE_SLOT(6), "GetVariable");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, GetNextVariableName) == EFI_TABLE_SLOT(7), "GetNextVariableName");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, SetVariable) == EFI_TABLE_SLOT(8), "SetVariable");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == EFI_TABLE_SLOT(9),
              "GetNextHighMonotonicCount");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, ResetSystem) == EFI_TABLE_SLOT(10), "ResetSystem");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, UpdateCapsule) == EFI_TABLE_SLOT(11), "UpdateCapsule");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == EFI_TABLE_SLOT(12),
              "QueryCapsuleCapabilities");
static_assert(OFFSET_OF(EFI_RUNTIME_SERVICES, QueryVariableInfo) == EFI_TABLE_SLOT(13), "QueryVariableInfo");
// 14 slots give 136 bytes with 8-byte pointers and 80 with 4-byte ones.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == EFI_TABLE_SLOT(14), "EFI_RUNTIME_SERVICES has 14 members");

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // A 32-bit member in a pointer-sized slot: on a 64-bit build it ends at byte 36 and padding
  // moves ConsoleInHandle to 40, which is slot 2.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // No longer to be used once ExitBootServices has succeeded; the same goes for the console
  // handles and protocols above.
  EFI_BOOT_SERVICES *BootServices;
  // The number of entries in the ConfigurationTable array, which has no end marker, so a search
  // has to be bounded by it.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareVendor) == EFI_TABLE_SLOT(0), "FirmwareVendor");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, FirmwareRevision) == EFI_TABLE_SLOT(1), "FirmwareRevision");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleInHandle) == EFI_TABLE_SLOT(2), "ConsoleInHandle");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConIn) == EFI_TABLE_SLOT(3), "ConIn");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConsoleOutHandle) == EFI_TABLE_SLOT(4), "ConsoleOutHandle");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConOut) == EFI_TABLE_SLOT(5), "ConOut");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, StandardErrorHandle) == EFI_TABLE_SLOT(6), "StandardErrorHandle");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, StdErr) == EFI_TABLE_SLOT(7), "StdErr");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == EFI_TABLE_SLOT(8), "RuntimeServices");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == EFI_TABLE_SLOT(9), "BootServices");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, NumberOfTableEntries) == EFI_TABLE_SLOT(10), "NumberOfTableEntries");
static_assert(OFFSET_OF(EFI_SYSTEM_TABLE, ConfigurationTable) == EFI_TABLE_SLOT(11), "ConfigurationTable");
// 12 slots give 120 bytes with 8-byte pointers and 72 with 4-byte ones.
static_assert(sizeof(EFI_SYSTEM_TABLE) == EFI_TABLE_SLOT(12), "EFI_SYSTEM_TABLE has 12 members");

// A DXE driver's entry point.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
