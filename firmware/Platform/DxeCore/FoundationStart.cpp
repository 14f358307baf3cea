// The DXE foundation (the DXE core with its HII core) on the machine: pool and pages over the free DXE memory,
// the non-volatile variables in flash unit 1 (VARS.fd) written with the CFI commands, the resolution tokens, and
// the drivers of the boot volume, which the core's dispatcher starts by their dependency expressions from their
// PE32+ images.
//
// Its log lines (HEARTH_FOUNDATION_LOG_PORT): "DxeCore: variable store <in flash|empty>, sequence 0x<n>" and
// "DxeCore: variable store: <what>" for what the reader found (FlashVariableDescribe); for a variable write the unit
// failed, "DxeCore: variable <name> not written: <status>" and why (FlashVariableDescribeFailure); for each
// driver "DxeCore: <name> at 0x<base> (0x<size> bytes), entry 0x<entry>" and "DxeCore: <name> returned <status>"
// (or "DxeCore: <name> does not load: <status>"), and "DxeCore: <what>: <status>" for a failure of its own; when
// asked, "DxeCore: time <yyyy-mm-dd hh:mm:ss>, <status>" from GetTime.
#include <Guid/HobList.h>
#include <Library/FirmwareVolumeLib.h>
#include <Library/DxeCoreFlashVariableLib.h>
#include <Library/FlashVariableLib.h>
#include <Library/PciLib.h>
#include <Library/PeImageLib.h>
#include <Library/PlatformLib.h>
#include <Library/TimerLib.h>
#include <Pi/PiFirmwareVolume.h>
#include <Platform/FoundationMemory.h>
#include <Platform/HearthDxeTokens.h>
#include <Platform/HearthMemoryMap.h>
#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include <Foundation/DxeCore.h>
#include <Foundation/HiiCore.h>
#include "DxeCoreFirmware.h"
#include "PlatformMemory.h"

#define RESET_CONTROL_PORT 0x0CF9
#define RESET_CONTROL_COLD 0x06
// PM1a control sits 4 bytes into the PM I/O block, whose timer is 8 bytes in, on both chipsets; QEMU's ACPI
// tables give S5 the sleep type 0.
#define PM1_CONTROL_FROM_TIMER 4
#define PM1_CONTROL_SLEEP_S5 0x0000
#define PM1_CONTROL_SLEEP_ENABLE 0x2000
#define RTC_INDEX_PORT 0x70
#define RTC_DATA_PORT 0x71
#define ACPI_TIMER_MASK 0xFFFFFF
#define TICKS_100NS_PER_SECOND 10000000ull
#define DRIVER_NAME_CHARS 32
#define PAGE_BYTES 0x1000
// The host bridge's device ID (bus 0, device 0, function 0, register 0x02) on the Q35.
#define HOST_BRIDGE_DEVICE_ID_ADDRESS 0x02
#define Q35_HOST_BRIDGE_DEVICE_ID 0x29C0

static const DXE_CORE_PCD_TOKEN mPlatformTokens[] = HEARTH_DXE_TOKENS;

static const EFI_GUID mHobListGuid = EFI_HOB_LIST_GUID;
static const EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
static const EFI_GUID mConfigAccessGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
static const EFI_GUID mHiiDatabaseGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
static const EFI_GUID mHiiStringGuid = EFI_HII_STRING_PROTOCOL_GUID;
static const EFI_GUID mHiiRoutingGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;

// The store outlives every caller: the foundation runs until power-off. So does the dispatcher's record.
static FLASH_VARIABLE_STORE mFlash;
static DXE_CORE_DISPATCHER mDispatcher;

// Filled at the start: the core's callbacks over mFlash.
static DXE_CORE_VARIABLE_STORE mFlashStore;

static VOID LogStoreLine(VOID *Context, const CHAR8 *Format, UINT32 First, UINT32 Second, UINT32 Third) {
  (VOID) Context;
  FoundationLog("DxeCore: ");
  FoundationLog(Format, First, Second, Third);
}

// The binding's write (DxeCoreFlashVariableLib.h), with the reason in the log when the unit failed it.
static EFI_STATUS LoggedFlashSet(VOID *Context, const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes,
                                 const VOID *Data, UINTN DataSize) {
  if (DataSize > 0xFFFFFFFFu) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status =
      FlashVariableSet((FLASH_VARIABLE_STORE *)Context, Name, Vendor, Attributes, Data, (UINT32)DataSize);
  if (Status == EFI_DEVICE_ERROR) {
    FoundationLog("DxeCore: variable %s not written: %r\n", Name, Status);
    FlashVariableDescribeFailure(&mFlash, LogStoreLine, nullptr);
  }
  return Status;
}

// The DXE core's own image, which PEI loaded as runtime code at an address of its choosing: at
// SetVirtualAddressMap it is relocated to where the OS's map puts it.
static VOID *mCoreImage;
static PE_IMAGE_INFO mCoreImageInfo;

static VOID ConvertAddress(DXE_CORE_INSTANCE *Core, VOID *Pointer) {
  (VOID) DxeCoreConvertPointer(Core, 0, (VOID **)Pointer);
}

// What the runtime services reach through the binding moves with the map: the store's callbacks and the flash
// window, then this image, whose relocation is the last thing done at the physical addresses.
static VOID AddressChange(VOID *Context) {
  (VOID) Context;
  DXE_CORE_INSTANCE *Core = DxeCoreCurrent();
  ConvertAddress(Core, &mFlashStore.Context);
  ConvertAddress(Core, &mFlashStore.Next);
  ConvertAddress(Core, &mFlashStore.Find);
  ConvertAddress(Core, &mFlashStore.ReadName);
  ConvertAddress(Core, &mFlashStore.ReadData);
  ConvertAddress(Core, &mFlashStore.Set);
  ConvertAddress(Core, &mFlashStore.Space);
  static_assert(sizeof(mFlash.Base) == sizeof(VOID *), "the flash window is an address");
  ConvertAddress(Core, &mFlash.Base);
  VOID *Moved = mCoreImage;
  ConvertAddress(Core, &Moved);
  if (mCoreImage != nullptr && Moved != mCoreImage) {
    (VOID) PeImageRelocate(mCoreImage, &mCoreImageInfo, (UINT64)(UINTN)Moved - (UINT64)(UINTN)mCoreImage);
  }
}

// The module allocation HOB PEI left for this image: its headers are in memory with it.
static VOID FindCoreImage(const DXE_CORE_HAND_OFF *HandOff) {
  for (UINTN Index = 0; Index < HandOff->AllocationCount && Index < DXE_CORE_MAX_ALLOCATIONS; Index++) {
    const EFI_HOB_MEMORY_ALLOCATION_HEADER *Descriptor = &HandOff->Allocations[Index]->AllocDescriptor;
    if (Descriptor->MemoryType == EfiRuntimeServicesCode &&
        !EFI_ERROR(PeImageInspect((const VOID *)(UINTN)Descriptor->MemoryBaseAddress, (UINTN)Descriptor->MemoryLength,
                                  &mCoreImageInfo))) {
      mCoreImage = (VOID *)(UINTN)Descriptor->MemoryBaseAddress;
      return;
    }
  }
}

static VOID LogMisuse(VOID *Context, const CHAR8 *What) {
  (VOID) Context;
  FoundationLog("DxeCore: misuse: %a\n", What);
}

static VOID LogUnsupported(VOID *Context, const CHAR8 *What) {
  (VOID) Context;
  FoundationLog("DxeCore: unsupported: %a\n", What);
}

static VOID LogBadFree(VOID *Context, VOID *Buffer, const VOID *Caller) {
  (VOID) Context;
  FoundationLog("DxeCore: FreePool of 0x%lx, no pool block, from 0x%lx\n", (UINT64)(UINTN)Buffer,
                (UINT64)(UINTN)Caller);
}

static VOID LogOverrun(VOID *Context, const DXE_CORE_POOL_BLOCK *Block) {
  (VOID) Context;
  FoundationLog("DxeCore: pool block 0x%lx (0x%lx bytes) was written past its end\n", (UINT64)(UINTN)Block->Address,
                (UINT64)Block->Size);
}

static VOID Stall(VOID *Context, UINTN Microseconds) {
  (VOID) Context;
  DelayMicroseconds(Microseconds);
}

// The monotonic clock counts on from the 24-bit PM timer, which wraps every 4.7 s: the core reads it whenever a
// timer is armed and it may look, and a gap longer than a wrap loses the wraps in it (timers then fire late,
// never early).
static UINT64 mClockTicks;
static UINT32 mClockLast;
static BOOLEAN mClockStarted;

static UINT64 Now(VOID *Context) {
  (VOID) Context;
  UINT32 Count = PlatformIoRead32((UINT16)AcpiTimerPort) & ACPI_TIMER_MASK;
  if (mClockStarted) {
    mClockTicks += (Count - mClockLast) & ACPI_TIMER_MASK;
  }
  mClockLast = Count;
  mClockStarted = TRUE;
  return mClockTicks / ACPI_TIMER_FREQUENCY * TICKS_100NS_PER_SECOND +
         mClockTicks % ACPI_TIMER_FREQUENCY * TICKS_100NS_PER_SECOND / ACPI_TIMER_FREQUENCY;
}

static VOID Idle(VOID *Context, UINT64 Until) {
  (VOID) Context;
  (VOID) Until;
  PlatformPause();
}

// Bit 7 of the index port masks NMI; it stays clear, as the machine starts.
static UINT8 RtcRead(VOID *Context, UINT8 Register) {
  (VOID) Context;
  PlatformIoWrite8(RTC_INDEX_PORT, Register);
  return PlatformIoRead8(RTC_DATA_PORT);
}

static VOID RtcWrite(VOID *Context, UINT8 Register, UINT8 Value) {
  (VOID) Context;
  PlatformIoWrite8(RTC_INDEX_PORT, Register);
  PlatformIoWrite8(RTC_DATA_PORT, Value);
}

// A shutdown enters S5 through the PM block; every other reset is a cold one through the reset control register:
// the machine starts again from the reset vector.
static VOID ResetSystem(VOID *Context, EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                        VOID *ResetData) {
  (VOID) Context;
  (VOID) DataSize;
  (VOID) ResetData;
  FoundationLog("DxeCore: reset (type %u, %r)\n", (UINT32)ResetType, ResetStatus);
  if (ResetType == EfiResetShutdown) {
    PlatformIoWrite16((UINT16)(AcpiTimerPort - PM1_CONTROL_FROM_TIMER),
                      PM1_CONTROL_SLEEP_S5 | PM1_CONTROL_SLEEP_ENABLE);
  }
  PlatformIoWrite8(RESET_CONTROL_PORT, RESET_CONTROL_COLD);
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

// Context is the core that InstallHii put in the binding. Caller is passed through, so the pool
// learns who asked HII for the memory and not this wrapper's address.
static EFI_STATUS HiiAllocate(VOID *Context, UINTN Size, VOID **Buffer, const VOID *Caller) {
  return DxeCoreAllocatePool((DXE_CORE_INSTANCE *)Context, EfiBootServicesData, Size, Buffer, Caller);
}

static VOID HiiFree(VOID *Context, VOID *Buffer, const VOID *Caller) {
  (VOID) DxeCoreFreePool((DXE_CORE_INSTANCE *)Context, Buffer, Caller);
}

// The configuration access on the handle whose device path is exactly these bytes.
static EFI_HII_CONFIG_ACCESS_PROTOCOL *HiiConfigAccessByPath(VOID *Context, const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                             UINTN PathSize) {
  DXE_CORE_INSTANCE *Core = (DXE_CORE_INSTANCE *)Context;
  VOID *Cursor = nullptr;
  EFI_HANDLE Handle;
  const EFI_GUID *Protocol;
  VOID *Interface;
  while (DxeCoreNextInterface(Core, &Cursor, &Handle, &Protocol, &Interface)) {
    if (!FoundationSame(Protocol, &mDevicePathGuid, sizeof(EFI_GUID))) {
      continue;
    }
    UINTN Size = 0;
    // The sizes are compared before the bytes, so the comparison stays within both paths and a
    // path that is only the beginning of another does not match.
    if (!DxeCoreDevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)Interface, &Size) || Size != PathSize ||
        !FoundationSame(Interface, Path, Size)) {
      continue;
    }
    VOID *Access = DxeCoreHandleProtocol(Core, Handle, &mConfigAccessGuid);
    // A handle with the right path but no configuration access does not end the search; another
    // handle may carry an equal path.
    if (Access != nullptr) {
      return (EFI_HII_CONFIG_ACCESS_PROTOCOL *)Access;
    }
  }
  return nullptr;
}

static EFI_STATUS InstallHii(DXE_CORE_INSTANCE *Core) {
  DXE_HII_BINDING Binding = {};
  Binding.Context = Core;
  Binding.AllocatePool = HiiAllocate;
  Binding.FreePool = HiiFree;
  Binding.ConfigAccessByPath = HiiConfigAccessByPath;
  DXE_HII_INSTANCE *Hii = nullptr;
  EFI_STATUS Status = DxeHiiCreate(&Binding, &Hii);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The null handle makes the first installation create a new one; the next two add to it, so all
  // three protocols sit on one handle. They point into the HII instance, which must therefore live
  // as long as the core.
  EFI_HANDLE Handle = nullptr;
  Status = DxeCoreInstallProtocol(Core, &Handle, &mHiiDatabaseGuid, &Hii->Database);
  if (!EFI_ERROR(Status)) {
    Status = DxeCoreInstallProtocol(Core, &Handle, &mHiiStringGuid, &Hii->Strings);
  }
  if (!EFI_ERROR(Status)) {
    Status = DxeCoreInstallProtocol(Core, &Handle, &mHiiRoutingGuid, &Hii->Routing);
  }
  return Status;
}

// The file's user-interface name in ASCII (what is not ASCII becomes '?'), or "?" without one.
static VOID DriverName(EFI_PEI_FILE_HANDLE File, CHAR8 *Name) {
  VOID *Section = nullptr;
  UINTN Size = 0;
  UINTN Length = 0;
  if (!EFI_ERROR(FvFindSection(File, EFI_SECTION_USER_INTERFACE, &Section, &Size))) {
    const UINT8 *Text = (const UINT8 *)Section;
    for (UINTN At = 0; At + 1 < Size && Length + 1 < DRIVER_NAME_CHARS; At += 2) {
      UINT16 Character = (UINT16)(Text[At] | (Text[At + 1] << 8));
      if (Character == 0) {
        break;
      }
      Name[Length++] = Character < 0x80 ? (CHAR8)Character : '?';
    }
  }
  if (Length == 0) {
    Name[Length++] = '?';
  }
  Name[Length] = '\0';
}

// Loads one driver into pages of its own and starts it. A driver that does not load is passed over, as on any
// firmware; the boot goes on with the next. A driver that fails an assertion halts the processor and never
// returns here.
static UINTN StartDriver(VOID *Context, EFI_PEI_FILE_HANDLE File) {
  DXE_CORE_INSTANCE *Core = (DXE_CORE_INSTANCE *)Context;
  CHAR8 Name[DRIVER_NAME_CHARS];
  DriverName(File, Name);
  VOID *Image = nullptr;
  UINTN ImageSize = 0;
  PE_IMAGE_INFO Info;
  EFI_STATUS Status = FvFindSection(File, EFI_SECTION_PE32, &Image, &ImageSize);
  if (!EFI_ERROR(Status)) {
    Status = PeImageInspect(Image, ImageSize, &Info);
  }
  if (!EFI_ERROR(Status) && (Info.Machine != PE_IMAGE_MACHINE_X64 || Info.SectionAlignment > PAGE_BYTES)) {
    Status = EFI_UNSUPPORTED;
  }
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Pages = ((UINTN)Info.SizeOfImage + PAGE_BYTES - 1) / PAGE_BYTES;
  if (!EFI_ERROR(Status)) {
    Status = DxeCoreAllocatePages(Core, AllocateAnyPages, EfiBootServicesCode, Pages, &Base);
  }
  UINTN Entry = 0;
  if (!EFI_ERROR(Status)) {
    Status = PeImageLoad(Image, ImageSize, (VOID *)(UINTN)Base, Pages * PAGE_BYTES, &Entry);
  }
  EFI_HANDLE Handle = nullptr;
  if (!EFI_ERROR(Status)) {
    DXE_CORE_IMAGE_INFO Loaded = {Name,   (VOID *)(UINTN)Base, Info.SizeOfImage, (EFI_IMAGE_ENTRY_POINT)Entry, nullptr,
                                  nullptr};
    Status = DxeCoreInstallImage(Core, &Loaded, &Handle);
  }
  if (EFI_ERROR(Status)) {
    FoundationLog("DxeCore: %a does not load: %r\n", Name, Status);
    return DXE_CORE_DRIVER_RETURNED;
  }
  FoundationLog("DxeCore: %a at 0x%08lx (0x%x bytes), entry 0x%08lx\n", Name, Base, Info.SizeOfImage, (UINT64)Entry);
  Status = DxeCoreStartImage(Core, Handle);
  FoundationLog("DxeCore: %a returned %r\n", Name, Status);
  return DXE_CORE_DRIVER_RETURNED;
}

static const CHAR8 *const mMemoryTypeNames[] = {
    "reserved",     "loader code",  "loader data", "boot services code", "boot services data", "runtime code",
    "runtime data", "conventional", "unusable",    "ACPI reclaim",       "ACPI NVS",           "MMIO",
    "MMIO ports",   "PAL code",     "persistent",  "unaccepted"};
static_assert(ARRAY_SIZE(mMemoryTypeNames) == EfiMaxMemoryType, "a name for every memory type");

// The map as GetMemoryMap gives it to a caller: "DxeCore: memory map, <n> descriptors" and a line for each,
// "DxeCore:   0x<start>-0x<end> <type>, attribute 0x<attribute>" (end exclusive).
static VOID LogMemoryMap(DXE_CORE_INSTANCE *Core) {
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status = DxeCoreGetMemoryMap(Core, &Size, nullptr, &Key, &DescriptorSize, &Version);
  VOID *Map = nullptr;
  // The pool block for the map may itself add a descriptor or two.
  Size += 4 * DescriptorSize;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = DxeCoreAllocatePool(Core, EfiBootServicesData, Size, &Map, nullptr);
  }
  if (!EFI_ERROR(Status)) {
    Status = DxeCoreGetMemoryMap(Core, &Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize, &Version);
  }
  if (EFI_ERROR(Status)) {
    FoundationLog("DxeCore: memory map: %r\n", Status);
    return;
  }
  FoundationLog("DxeCore: memory map, %u descriptors\n", (UINT32)(Size / DescriptorSize));
  for (UINTN At = 0; At < Size; At += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Descriptor = (const EFI_MEMORY_DESCRIPTOR *)((UINT8 *)Map + At);
    FoundationLog("DxeCore:   0x%010lx-0x%010lx %a, attribute 0x%lx\n", Descriptor->PhysicalStart,
                  Descriptor->PhysicalStart + Descriptor->NumberOfPages * PAGE_BYTES,
                  Descriptor->Type < EfiMaxMemoryType ? mMemoryTypeNames[Descriptor->Type] : "other",
                  Descriptor->Attribute);
  }
  (VOID) DxeCoreFreePool(Core, Map, nullptr);
}

// 4B3D0C8E-7F21-4E55-9A6B-1C2D3E4F5A6B: the vendor of the write counter the write loop keeps.
static const EFI_GUID mWriteCounterGuid = {
    0x4B3D0C8E, 0x7F21, 0x4E55, {0x9A, 0x6B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B}};
static CHAR16 mWriteCounterName[] = u"HearthWriteCount";

VOID DxeCoreVariableWriteLoop(UINT64 Count) {
  EFI_RUNTIME_SERVICES *Runtime = &DxeCoreCurrent()->RuntimeServices;
  UINT64 Value = 0;
  UINTN Size = sizeof(Value);
  if (EFI_ERROR(Runtime->GetVariable(mWriteCounterName, (EFI_GUID *)&mWriteCounterGuid, nullptr, &Size, &Value)) ||
      Size != sizeof(Value)) {
    Value = 0;
  }
  FoundationLog("DxeCore: variable writes from %lu\n", Value);
  for (UINT64 Index = 0; Index < Count; Index++) {
    Value++;
    EFI_STATUS Status =
        Runtime->SetVariable(mWriteCounterName, (EFI_GUID *)&mWriteCounterGuid,
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                             sizeof(Value), &Value);
    if (EFI_ERROR(Status)) {
      FoundationLog("DxeCore: variable write %lu: %r\n", Value, Status);
      return;
    }
  }
  FoundationLog("DxeCore: variable writes to %lu\n", Value);
}

VOID DxeCoreLogTime(VOID) {
  EFI_TIME Time = {};
  EFI_STATUS Status = DxeCoreCurrent()->RuntimeServices.GetTime(&Time, nullptr);
  FoundationLog("DxeCore: time %04u-%02u-%02u %02u:%02u:%02u, %r\n", (UINT32)Time.Year, (UINT32)Time.Month,
                (UINT32)Time.Day, (UINT32)Time.Hour, (UINT32)Time.Minute, (UINT32)Time.Second, Status);
}

EFI_STATUS DxeCoreStartFoundation(const DXE_CORE_HAND_OFF *HandOff, VOID *HobList) {
  // No unit, or no valid bank in it, is an empty store that the first write makes (mFlash.Valid says which); a unit
  // of another size is refused, its store empty and unwritable.
  (VOID) FlashVariableOpen(&mFlash, HEARTH_VARIABLE_STORE_BASE, HEARTH_VARIABLE_STORE_SIZE);
  (VOID) FlashVariableCheckUnit(&mFlash);
  FoundationLog("DxeCore: variable store %a, sequence 0x%x\n", mFlash.Valid ? "in flash" : "empty", mFlash.Sequence);
  FlashVariableDescribe(&mFlash, LogStoreLine, nullptr);
  DxeCoreFlashVariableStore(&mFlash, &mFlashStore);
  mFlashStore.Set = LoggedFlashSet;
  AcpiTimerLibConstructor();

  DXE_CORE_BINDING Binding = {};
  Binding.Misuse = LogMisuse;
  Binding.Unsupported = LogUnsupported;
  Binding.BadFree = LogBadFree;
  Binding.PoolOverrun = LogOverrun;
  Binding.Stall = Stall;
  Binding.ResetSystem = ResetSystem;
  Binding.Variables = &mFlashStore;
  Binding.Now = Now;
  Binding.Idle = Idle;
  Binding.RtcRead = RtcRead;
  Binding.RtcWrite = RtcWrite;
  Binding.EnterImage = DxeCoreFirmwareEnterImage;
  Binding.LeaveImage = DxeCoreFirmwareLeaveImage;
  Binding.AddressChange = AddressChange;
  FindCoreImage(HandOff);
  DXE_CORE_INSTANCE *Core = DxeCoreInitialize((VOID *)(UINTN)HandOff->Free.Base, (UINTN)HandOff->Free.Length, &Binding);
  if (Core == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  BOOLEAN Q35 = PciConfigRead16(HOST_BRIDGE_DEVICE_ID_ADDRESS) == Q35_HOST_BRIDGE_DEVICE_ID;
  EFI_STATUS Status = DxeCoreDescribeMachine(Core, HobList, TRUE, Q35);
  if (!EFI_ERROR(Status)) {
    Status = DxeCoreAddE820Memory(Core);
    Status = Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = DxeCoreInstallConfigurationTable(Core, &mHobListGuid, HobList);
  if (!EFI_ERROR(Status)) {
    Status = InstallHii(Core);
  }
  for (UINTN Index = 0; Index < ARRAY_SIZE(mPlatformTokens) && !EFI_ERROR(Status); Index++) {
    Status = DxeCoreSetPcdToken(Core, mPlatformTokens[Index].Token, mPlatformTokens[Index].Size,
                                mPlatformTokens[Index].Value);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Without PEI's database only the DXE tokens are served; that is no reason to stop.
  (VOID) DxeCoreAttachPeiDatabase(Core, HobList);

  DxeCoreDispatcherInitialize(&mDispatcher, (EFI_PEI_FV_HANDLE)(UINTN)HEARTH_BOOT_VOLUME_BASE);
  const DXE_CORE_DRIVER_SERVICES Drivers = {Core, StartDriver};
  // A volume without a driver that can run is no failure of the foundation's.
  (VOID) DxeCoreDispatch(Core, &mDispatcher, &Drivers);
  // The boot manager comes back only when it booted nothing; without one DXE ends here too.
  (VOID) DxeCoreEnterBds(Core);
  LogMemoryMap(Core);
  return EFI_SUCCESS;
}
