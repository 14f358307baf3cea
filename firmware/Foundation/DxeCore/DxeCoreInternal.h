// The DXE core's private records and the seams between its units.
#pragma once

#include <Platform/FoundationMemory.h>

#include <Foundation/DxeCore.h>
#include <Library/PeImageLib.h>

// Every record the core hands out as a handle, event or key starts with its signature, so that a stale or
// foreign value is told apart before anything else of it is used.
#define DXE_CORE_EVENT_SIGNATURE 0x54564545u         // "EEVT"
#define DXE_CORE_HANDLE_SIGNATURE 0x4C444E48u        // "HNDL"
#define DXE_CORE_REGISTRATION_SIGNATURE 0x59474552u  // "REGY"
#define DXE_CORE_POOL_SIGNATURE 0x4C4F4F50u          // "POOL": a caller's block
#define DXE_CORE_RECORD_SIGNATURE 0x44524345u        // "ECRD": one of the core's own records

// Every range and block is a whole number of granules and starts on one.
#define DXE_CORE_GRANULE 16

struct DXE_CORE_FREE_RANGE {
  UINTN Size;
  DXE_CORE_FREE_RANGE *Next;  // in address order
};

// The free pool of one memory type other than boot-services data (which is the instance's FreeList).
struct DXE_CORE_POOL_BUCKET {
  UINT32 Type;
  DXE_CORE_FREE_RANGE *FreeList;
  DXE_CORE_POOL_BUCKET *Next;
};

struct DXE_CORE_POOL_HEADER {
  UINT32 Signature;
  EFI_MEMORY_TYPE Type;
  UINTN Size;  // as asked for
  UINTN Span;  // header, data, guard and padding
  UINT64 Serial;
  const VOID *Caller;
  DXE_CORE_POOL_HEADER *Previous;
  DXE_CORE_POOL_HEADER *Next;
};
#define DXE_CORE_POOL_HEADER_BYTES ALIGN_VALUE(sizeof(DXE_CORE_POOL_HEADER), (UINTN)DXE_CORE_GRANULE)

struct DXE_CORE_EVENT {
  UINT32 Signature;
  DXE_CORE_EVENT *Next;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Function;
  VOID *Context;
  BOOLEAN Signaled;
  UINT64 PendingOrder;  // 0: no notification queued; else the order it was queued in
  // An armed timer is signalled once the clock reaches TriggerTime; a periodic one is then armed again.
  BOOLEAN TimerArmed;
  UINT64 TriggerTime;
  UINT64 Period;  // 0: relative
  BOOLEAN InGroup;
  EFI_GUID Group;
};

struct DXE_CORE_HANDLE {
  UINT32 Signature;
  DXE_CORE_HANDLE *Next;
  UINTN InterfaceCount;
};

// One OpenProtocol record of an interface: who opened it, for which controller, how, and how often.
typedef struct DXE_CORE_OPEN DXE_CORE_OPEN;
struct DXE_CORE_OPEN {
  DXE_CORE_OPEN *Next;  // in the order of the first open
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct DXE_CORE_INTERFACE {
  DXE_CORE_INTERFACE *Previous;
  DXE_CORE_INTERFACE *Next;
  DXE_CORE_HANDLE *Handle;
  EFI_GUID Protocol;
  VOID *Interface;
  UINT64 Serial;
  DXE_CORE_OPEN *Opens;
};

// A RegisterProtocolNotify key: the event to signal and the last installation handed out through it.
struct DXE_CORE_REGISTRATION {
  UINT32 Signature;
  DXE_CORE_REGISTRATION *Next;
  EFI_GUID Protocol;
  DXE_CORE_EVENT *Event;
  UINT64 LastReturned;
  UINT64 SignalMark;  // the installation whose signal to it is still due
};

struct DXE_CORE_IMAGE {
  DXE_CORE_IMAGE *Next;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage;
  EFI_HANDLE Handle;
  EFI_IMAGE_ENTRY_POINT EntryPoint;
  BOOLEAN Started;
  CHAR8 Name[DXE_CORE_IMAGE_NAME_CHARS];
  // What LoadImage placed: its pages (none for an image the binding placed), which go with the image, and its
  // headers, whose relocations move a runtime image to its virtual address.
  EFI_PHYSICAL_ADDRESS Pages;
  UINTN PageCount;
  PE_IMAGE_INFO Pe;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // the loaded-image device path (a record), or NULL
  EFI_DEVICE_PATH_PROTOCOL *FilePath;    // the part of it past the device (a record), or NULL
  // While its entry runs: where Exit goes back to, and what Exit left.
  VOID *Frame;
  BOOLEAN Exited;
  UINTN ExitDataSize;
  CHAR16 *ExitData;
};

// A volatile variable; the name (NameSize bytes) and then the data follow the record.
struct DXE_CORE_VARIABLE {
  DXE_CORE_VARIABLE *Next;
  UINT32 Attributes;
  EFI_GUID Vendor;
  UINTN NameSize;
  UINTN DataSize;
};

// A journal entry built up in place; text past the end is dropped.
typedef struct {
  CHAR8 Text[DXE_CORE_NOTE_CHARS];
  UINTN Length;
} DXE_CORE_NOTE;

VOID DxeCoreNoteText(DXE_CORE_NOTE *Note, const CHAR8 *Text);
VOID DxeCoreNoteName(DXE_CORE_NOTE *Note, const CHAR16 *Name);  // each character narrowed to its low byte
VOID DxeCoreNoteNumber(DXE_CORE_NOTE *Note, UINT64 Value);
VOID DxeCoreNoteSend(DXE_CORE_INSTANCE *Instance, DXE_CORE_NOTE *Note);
VOID DxeCoreNote(DXE_CORE_INSTANCE *Instance, const CHAR8 *Entry);

// Binding hooks. Fault: TRUE when the service is to fail now with *Status.
BOOLEAN DxeCoreFault(DXE_CORE_INSTANCE *Instance, UINTN Service, EFI_STATUS *Status);
VOID DxeCoreMisuse(DXE_CORE_INSTANCE *Instance, const CHAR8 *What);
EFI_STATUS DxeCoreUnsupported(DXE_CORE_INSTANCE *Instance, const CHAR8 *What);

// The memory map (MemoryMap.cpp). InitializeMemoryMap describes [HeapBase, HeapTop) with the instance below it;
// TakePoolPages takes pages of the type for pool, lowest first from HeapBase up (0 when none are left).
VOID DxeCoreInitializeMemoryMap(DXE_CORE_INSTANCE *Instance, UINTN Bottom, UINTN Top);
UINTN DxeCoreTakePoolPages(DXE_CORE_INSTANCE *Instance, UINT32 Type, UINTN Pages);

// The core's own records: zeroed, never counted as a caller's pool, never freed through FreePool.
VOID *DxeCoreAllocateRecord(DXE_CORE_INSTANCE *Instance, UINTN Size);
// A record in the pool of another type: runtime data for what the runtime services still read after
// ExitBootServices. DxeCoreFreeRecord gives it back to that pool.
VOID *DxeCoreAllocateRecordOf(DXE_CORE_INSTANCE *Instance, EFI_MEMORY_TYPE Type, UINTN Size);
VOID DxeCoreFreeRecord(DXE_CORE_INSTANCE *Instance, VOID *Record);

// The volatile variables across the end of boot services (ServicesVariables.cpp): at ExitBootServices those
// without runtime access leave the list (their records are in the boot services' memory); at
// SetVirtualAddressMap the list's links are converted.
VOID DxeCoreKeepRuntimeVariables(DXE_CORE_INSTANCE *Instance);
VOID DxeCoreConvertVariables(DXE_CORE_INSTANCE *Instance);

// Memory and GUID helpers.
UINTN DxeCoreNameSize(const CHAR16 *Name);  // bytes, the NUL included
BOOLEAN DxeCoreNameEqual(const CHAR16 *First, const CHAR16 *Second);
// Recomputes the header CRC32 of a table of HeaderSize bytes.
VOID DxeCoreSealTable(EFI_TABLE_HEADER *Header);

DXE_CORE_EVENT *DxeCoreFindEvent(const DXE_CORE_INSTANCE *Instance, EFI_EVENT Event);
DXE_CORE_HANDLE *DxeCoreFindHandle(const DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle);
// The handle of the next installation a registration key has not handed out (Take: which it then has); NULL
// when none is left or the key is no key.
EFI_HANDLE DxeCoreRegisteredHandle(DXE_CORE_INSTANCE *Instance, VOID *RegistrationKey, BOOLEAN Take);
// Drops every protocol notification that signals the event (the event is being closed).
VOID DxeCoreEndRegistrations(DXE_CORE_INSTANCE *Instance, DXE_CORE_EVENT *Event);
DXE_CORE_INTERFACE *DxeCoreFindInterface(const DXE_CORE_INSTANCE *Instance, const DXE_CORE_HANDLE *Handle,
                                         const EFI_GUID *Protocol);
// Signals the notifications registered for the entry's protocol, as an installation of it does.
VOID DxeCoreNotifyInstalled(DXE_CORE_INSTANCE *Instance, const DXE_CORE_INTERFACE *Entry);

// Events: marks one signalled (with its whole group) without running any notification; DispatchNotifications
// then runs what the current TPL lets through.
VOID DxeCoreMarkSignaled(DXE_CORE_INSTANCE *Instance, DXE_CORE_EVENT *Event);
VOID DxeCoreDispatchNotifications(DXE_CORE_INSTANCE *Instance);

// Open records. Before an interface goes (uninstall) or is replaced (reinstall), the drivers that opened it
// BY_DRIVER are disconnected; EFI_ACCESS_DENIED (with them connected again) when opens other than GET and
// BY_HANDLE remain, EFI_NOT_FOUND when a driver's Stop took the interface away. The caller looks the interface
// up again afterwards. FreeOpens drops every record of an interface that is going.
EFI_STATUS DxeCoreReleaseOpens(DXE_CORE_INSTANCE *Instance, EFI_HANDLE Handle, const EFI_GUID *Protocol);
VOID DxeCoreFreeOpens(DXE_CORE_INSTANCE *Instance, DXE_CORE_INTERFACE *Entry);

// The units' parts of the tables.
VOID DxeCoreFillMemoryServices(EFI_BOOT_SERVICES *BootServices);
VOID DxeCoreFillEventServices(EFI_BOOT_SERVICES *BootServices);
VOID DxeCoreFillProtocolServices(EFI_BOOT_SERVICES *BootServices);
VOID DxeCoreFillHandleServices(EFI_BOOT_SERVICES *BootServices);
VOID DxeCoreFillImageServices(EFI_BOOT_SERVICES *BootServices);
VOID DxeCoreFillTimerServices(EFI_BOOT_SERVICES *BootServices);
VOID DxeCoreFillDriverModelServices(EFI_BOOT_SERVICES *BootServices);
VOID DxeCoreFillRuntimeServices(EFI_RUNTIME_SERVICES *RuntimeServices);
// GetTime, SetTime, the wake-up pair and GetNextHighMonotonicCount; the runtime properties table says which
// runtime services there are.
VOID DxeCoreFillTimeServices(EFI_RUNTIME_SERVICES *RuntimeServices);
EFI_STATUS DxeCoreInstallRuntimeProperties(DXE_CORE_INSTANCE *Instance);
// ExitBootServices, SetVirtualAddressMap and ConvertPointer.
VOID DxeCoreFillRuntimeSwitchServices(EFI_BOOT_SERVICES *BootServices, EFI_RUNTIME_SERVICES *RuntimeServices);
EFI_STATUS DxeCoreInstallPcdProtocol(DXE_CORE_INSTANCE *Instance);
EFI_STATUS DxeCoreInstallSupportProtocols(DXE_CORE_INSTANCE *Instance);

// Fills a table member with a routine whose type the member does not share (a stub for an unprovided slot).
#define DXE_CORE_SLOT(Member, Routine)                \
  do {                                                \
    VOID *Stub_ = (VOID *)(Routine);                  \
    FoundationCopy(&(Member), &Stub_, sizeof(Stub_)); \
  } while (0)
