// The PEI foundation core: services table, PPI database with notifications, HOB list and pool, and the firmware
// volumes it dispatches from (walked through FirmwareVolumeLib). Freestanding: it works only on the memory handed
// to it, so the same core runs as the real foundation of a flash image; the host adds the image loader, fault
// injection and the machine around it.
#pragma once

#include <Base.h>
#include <Pi/PiPeiCis.h>
#include <Platform/FoundationMemory.h>
#include <Ppi/ReadOnlyVariable2.h>

#define PEI_CORE_MAX_PPIS 64
#define PEI_CORE_MAX_NOTIFIES 32
#define PEI_CORE_MAX_VOLUMES 8
// PEIMs of one volume the dispatcher keeps track of; those past them are never dispatched.
#define PEI_CORE_MAX_PEIMS 64
// Vectors of the interrupt descriptor table the core lays out; the services pointer sits in the word below it.
#define PEI_CORE_IDT_ENTRIES 32

// The services a fault hook may be asked about before they do any work.
#define PEI_CORE_SERVICE_INSTALL_PPI 0
#define PEI_CORE_SERVICE_LOCATE_PPI 1
#define PEI_CORE_SERVICE_NOTIFY_PPI 2
#define PEI_CORE_SERVICE_CREATE_HOB 3
#define PEI_CORE_SERVICE_ALLOCATE_POOL 4
#define PEI_CORE_SERVICE_COUNT 5

// Returns EFI_SUCCESS to let the call proceed, or the error status the service is to fail with.
typedef EFI_STATUS (*PEI_CORE_FAULT_HOOK)(VOID *Context, UINTN Service);

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
} PEI_CORE_FV_HOB;
static_assert(sizeof(PEI_CORE_FV_HOB) == 24, "firmware volume HOB is 24 bytes");
static_assert(OFFSET_OF(PEI_CORE_FV_HOB, BaseAddress) == 8, "BaseAddress follows the header");

// One variable of a store, as its binding hands it over: the name NUL-terminated, the data in place.
typedef struct {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  const VOID *Data;
  UINTN DataSize;
} PEI_CORE_VARIABLE;

// The store behind the read-only variable service, in the store's own order: the host's variable store, or the
// machine's.
typedef struct {
  VOID *Context;
  UINTN (*Count)(VOID *Context);
  VOID (*Entry)(VOID *Context, UINTN Index, PEI_CORE_VARIABLE *Variable);
} PEI_CORE_VARIABLE_STORE;

typedef struct {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Ppi;  // first, so the interface pointer leads back to the service
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  const PEI_CORE_VARIABLE_STORE *Store;
} PEI_CORE_VARIABLE_SERVICE;

typedef struct {
  // Modules receive the address of this member as their services pointer; every service finds the instance
  // from it, so the core needs no globals.
  const EFI_PEI_SERVICES *ServicesPointer;
  // The table starts with a UINT64, which the firmware's IA32 ABI aligns to 8 and the host's to 4: aligned here,
  // the instance has one size in both worlds, and so has the memory it leaves free.
  alignas(8) EFI_PEI_SERVICES Services;
  EFI_HOB_HANDOFF_INFO_TABLE *HobList;
  const EFI_PEI_PPI_DESCRIPTOR *Ppis[PEI_CORE_MAX_PPIS];
  UINTN PpiCount;
  const EFI_PEI_NOTIFY_DESCRIPTOR *Notifies[PEI_CORE_MAX_NOTIFIES];
  UINTN NotifyCount;
  const EFI_FIRMWARE_VOLUME_HEADER *Volumes[PEI_CORE_MAX_VOLUMES];
  UINTN VolumeCount;
  PEI_CORE_FAULT_HOOK FaultHook;
  VOID *FaultContext;
  UINTN IdtBase;
  PEI_CORE_VARIABLE_SERVICE Variables;
} PEI_CORE_INSTANCE;

// Lays out the instance, the IDT and the HOB list (hand-off HOB first, end HOB last) in Memory.
PEI_CORE_INSTANCE *PeiCoreInitialize(VOID *Memory, UINTN MemorySize, EFI_BOOT_MODE BootMode);
const EFI_PEI_SERVICES **PeiCoreServices(PEI_CORE_INSTANCE *Instance);
VOID PeiCoreSetFaultHook(PEI_CORE_INSTANCE *Instance, PEI_CORE_FAULT_HOOK Hook, VOID *Context);

// Checks the volume header (signature, revision, checksum, length) and records a firmware volume HOB for it.
EFI_STATUS PeiCoreAddVolume(PEI_CORE_INSTANCE *Instance, const VOID *Volume, UINTN Size);

// Calls the dispatch-type notifications for the PPIs installed from FirstPpi on, as after a module returned.
VOID PeiCoreProcessDispatchNotifies(PEI_CORE_INSTANCE *Instance, UINTN FirstPpi);

// What a binding does for the dispatcher: load the image of a PEIM file and run its entry point. A module that
// halted (only a host can see one come back) ends the dispatch, as a halted processor runs nothing after it.
#define PEI_CORE_IMAGE_RETURNED 0
#define PEI_CORE_IMAGE_HALTED 1
typedef struct {
  VOID *Context;
  UINTN (*StartImage)(VOID *Context, EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES **PeiServices);
} PEI_CORE_IMAGE_SERVICES;

// Dispatches every PEIM of every volume at most once, in passes in volume and file order: a PEIM runs in the
// first pass in which its dependency expression (EFI_SECTION_PEI_DEPEX) holds, a PEIM without one in the first
// pass; the passes end when one dispatches nothing. Each PEIM is followed by the dispatch notifications its PPIs
// call for. EFI_ABORTED when a module halted.
EFI_STATUS PeiCoreDispatch(PEI_CORE_INSTANCE *Instance, const PEI_CORE_IMAGE_SERVICES *Images);
// TRUE when the PEIM has no dependency expression or a sound one that holds on the PPIs installed now.
BOOLEAN PeiCoreDependencyHolds(PEI_CORE_INSTANCE *Instance, EFI_PEI_FILE_HANDLE File);
// Installs EFI_PEI_READ_ONLY_VARIABLE2_PPI over the store, which must outlive the foundation.
EFI_STATUS PeiCoreInstallVariableService(PEI_CORE_INSTANCE *Instance, const PEI_CORE_VARIABLE_STORE *Store);
// The last step of PEI: installs EFI_PEI_END_OF_PEI_PHASE_PPI, which runs the notifications waiting for it.
EFI_STATUS PeiCoreInstallEndOfPei(PEI_CORE_INSTANCE *Instance);

// Internal seams between the core's units.
PEI_CORE_INSTANCE *PeiCoreFromServices(const EFI_PEI_SERVICES **PeiServices);
EFI_STATUS PeiCoreCheckFault(PEI_CORE_INSTANCE *Instance, UINTN Service);
EFI_STATUS PeiCoreAppendHob(PEI_CORE_INSTANCE *Instance, UINT16 Type, UINT32 Length, VOID **Hob);

EFI_STATUS EFIAPI PeiCoreInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS EFIAPI PeiCoreReInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                      const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
EFI_STATUS EFIAPI PeiCoreLocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                                   EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
EFI_STATUS EFIAPI PeiCoreNotifyPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);

EFI_STATUS EFIAPI PeiCoreFindNextVolume(const EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                        EFI_PEI_FV_HANDLE *VolumeHandle);
EFI_STATUS EFIAPI PeiCoreFindNextFile(const EFI_PEI_SERVICES **PeiServices, EFI_FV_FILETYPE SearchType,
                                      EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle);
EFI_STATUS EFIAPI PeiCoreFindSectionData(const EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                         EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
