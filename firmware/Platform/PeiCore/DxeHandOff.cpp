// The DXE loading step, the PEI core's last: after the end of PEI it loads the DXE core (the boot volume's file of
// type DXE_CORE, an X64 PE32+ image) into the DXE memory and enters it in long mode with the HOB list.
//
// The DXE memory (HEARTH_DXE_MEMORY_BASE, HEARTH_DXE_MEMORY_SIZE) from its base up:
//   the DXE stack, DXE_STACK_SIZE bytes, whose lowest page is left unmapped so that an overflow faults;
//   the processor tables: one page with the GDT (and the block the switch reads), then the page tables that map
//     the first 4 GiB and all the resource HOBs describe above it to themselves in 2 MiB pages (one table of 4 KiB
//     pages for the first 2 MiB of the DXE memory, for the guard page): PML4, page-directory-pointer tables,
//     page directories;
//   the DXE core's image, at the next HEARTH_IMAGE_ALIGNMENT boundary;
//   and the rest, free for the DXE core.
// Each of the three is recorded in a memory allocation HOB (the image with a module HOB that names its file and
// entry point). They are made after the report module wrote its report at the end of PEI, so the report shows PEI
// as the modules left it.
//
// A processor without long mode (QEMU's 32-bit emulator, which a debugging session runs) or a boot volume without
// a DXE core ends the boot after PEI, as before there was a DXE phase: "PeiCore: <why>, power off after PEI" and
// HEARTH_DEBUG_EXIT_PEI_DONE.
#include <Library/FirmwareVolumeLib.h>
#include <Guid/HearthDxeHandOff.h>
#include <Library/PeImageLib.h>
#include <Library/PlatformLib.h>
#include <Uefi/UefiSystemTable.h>

#include "LongMode.h"
#include "PeiCoreFirmware.h"

#define DXE_STACK_SIZE 0x00020000
#define PAGE_BYTES 0x1000
#define LARGE_PAGE_BYTES 0x200000ULL
#define DIRECTORY_BYTES 0x40000000ULL  // what one page directory maps
#define DIRECTORIES_PER_POINTER_TABLE 512
#define FOUR_GIB 0x100000000ULL
// 4 MiB of tables map almost 1 TiB.
#define MAX_PROCESSOR_TABLE_PAGES 1024

#define PAGE_PRESENT 0x001ULL
#define PAGE_WRITABLE 0x002ULL
#define PAGE_LARGE 0x080ULL

#define CPUID_EXTENDED_MAX 0x80000000
#define CPUID_EXTENDED_FEATURES 0x80000001
#define CPUID_LONG_MODE (1U << 29)

static const EFI_GUID mStackGuid = EFI_HOB_MEMORY_ALLOC_STACK_GUID;
static const EFI_GUID mModuleGuid = EFI_HOB_MEMORY_ALLOC_MODULE_GUID;
static const EFI_GUID mProcessorTablesGuid = HEARTH_PROCESSOR_TABLES_ALLOCATION_GUID;

// Null, flat 32-bit code and data (the reset vector's), 64-bit code. Accessed bits set, so the processor never
// writes to them.
static const UINT64 mGdt[LONG_MODE_GDT_ENTRIES] = {0, 0x00CF9B000000FFFFULL, 0x00CF93000000FFFFULL,
                                                   0x00AF9B000000FFFFULL};

typedef struct {
  UINT32 StackBase;
  UINT32 TablesBase;
  UINT32 TablesPages;
  UINT32 PointerTables;  // page-directory-pointer tables
  UINT32 Directories;    // page directories, one per GiB mapped
  UINT32 ImageBase;
  UINT64 MapTop;  // the identity map covers [0, MapTop)
} DXE_LAYOUT;

[[noreturn]] static VOID EndAfterPei(const CHAR8 *Why) {
  FoundationLog("PeiCore: %a, power off after PEI\n", Why);
  FoundationPowerOff(HEARTH_DEBUG_EXIT_PEI_DONE);
}

static BOOLEAN HasLongMode(VOID) {
  UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  PlatformCpuid(CPUID_EXTENDED_MAX, &Eax, &Ebx, &Ecx, &Edx);
  if (Eax < CPUID_EXTENDED_FEATURES) {
    return FALSE;
  }
  PlatformCpuid(CPUID_EXTENDED_FEATURES, &Eax, &Ebx, &Ecx, &Edx);
  return (Edx & CPUID_LONG_MODE) != 0;
}

static const EFI_FFS_FILE_HEADER *FindDxeCore(PEI_CORE_INSTANCE *Instance) {
  for (UINTN Index = 0;; Index++) {
    EFI_PEI_FV_HANDLE Volume = nullptr;
    if (EFI_ERROR(PeiCoreFindNextVolume(PeiCoreServices(Instance), Index, &Volume))) {
      return nullptr;
    }
    EFI_PEI_FILE_HANDLE File = nullptr;
    if (!EFI_ERROR(PeiCoreFindNextFile(PeiCoreServices(Instance), EFI_FV_FILETYPE_DXE_CORE, Volume, &File))) {
      return (const EFI_FFS_FILE_HEADER *)File;
    }
  }
}

// Whether a system-memory resource HOB holds the whole DXE memory, and the top of everything the resource HOBs
// describe (at least 4 GiB), rounded up to what a page directory maps.
static BOOLEAN ReadResources(PEI_CORE_INSTANCE *Instance, UINT64 *MapTop) {
  BOOLEAN DxeMemoryIsRam = FALSE;
  UINT64 Top = FOUR_GIB;
  const UINT8 *At = (const UINT8 *)Instance->HobList;
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Hob = (const EFI_HOB_GENERIC_HEADER *)At;
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      break;
    }
    if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && Hob->HobLength >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
      const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
      UINT64 Start = Resource->PhysicalStart;
      UINT64 End = Start + Resource->ResourceLength;
      if (End < Start) {
        End = ~(UINT64)0;
      }
      if (End > Top) {
        Top = End;
      }
      if (Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && Start <= HEARTH_DXE_MEMORY_BASE &&
          End >= (UINT64)HEARTH_DXE_MEMORY_BASE + HEARTH_DXE_MEMORY_SIZE) {
        DxeMemoryIsRam = TRUE;
      }
    }
    At += Hob->HobLength;
  }
  *MapTop = Top > ~(UINT64)0 - (DIRECTORY_BYTES - 1) ? Top : ALIGN_VALUE(Top, DIRECTORY_BYTES);
  return DxeMemoryIsRam;
}

// GDT and block in the first page; then PML4, pointer tables, directories, and the 4 KiB table of the first 2 MiB
// of the DXE memory, whose first entry (the stack's guard page) stays clear.
static VOID BuildProcessorTables(const DXE_LAYOUT *Layout) {
  UINT8 *Tables = (UINT8 *)(UINTN)Layout->TablesBase;
  FoundationFill(Tables, (UINTN)Layout->TablesPages * PAGE_BYTES, 0);
  FoundationCopy(Tables, mGdt, sizeof(mGdt));

  UINT64 *Pml4 = (UINT64 *)(Tables + PAGE_BYTES);
  UINT64 *PointerTables = Pml4 + PAGE_BYTES / sizeof(UINT64);
  UINT64 *Directories = PointerTables + (UINTN)Layout->PointerTables * (PAGE_BYTES / sizeof(UINT64));
  UINT64 *GuardTable = Directories + (UINTN)Layout->Directories * (PAGE_BYTES / sizeof(UINT64));
  for (UINT32 Index = 0; Index < Layout->PointerTables; Index++) {
    Pml4[Index] = (UINTN)(PointerTables + Index * (PAGE_BYTES / sizeof(UINT64))) | PAGE_PRESENT | PAGE_WRITABLE;
  }
  // The pointer tables lie one after the other, so their entries read as one array, one per directory.
  for (UINT32 Index = 0; Index < Layout->Directories; Index++) {
    PointerTables[Index] = (UINTN)(Directories + Index * (PAGE_BYTES / sizeof(UINT64))) | PAGE_PRESENT | PAGE_WRITABLE;
  }
  // Likewise the directories: entry n maps the n-th 2 MiB of the address space.
  UINTN LargePages = (UINTN)Layout->Directories * (PAGE_BYTES / sizeof(UINT64));
  for (UINTN Index = 0; Index < LargePages; Index++) {
    Directories[Index] = (UINT64)Index * LARGE_PAGE_BYTES | PAGE_PRESENT | PAGE_WRITABLE | PAGE_LARGE;
  }
  UINTN Guarded = (UINTN)(Layout->StackBase / LARGE_PAGE_BYTES);
  UINT64 GuardedBase = (UINT64)Guarded * LARGE_PAGE_BYTES;
  for (UINTN Index = 1; Index < PAGE_BYTES / sizeof(UINT64); Index++) {
    GuardTable[Index] = (GuardedBase + Index * PAGE_BYTES) | PAGE_PRESENT | PAGE_WRITABLE;
  }
  // The guard page is the stack's lowest page, and the stack starts at a 2 MiB boundary.
  static_assert(HEARTH_DXE_MEMORY_BASE % LARGE_PAGE_BYTES == 0, "the DXE stack starts a 2 MiB page");
  Directories[Guarded] = (UINTN)GuardTable | PAGE_PRESENT | PAGE_WRITABLE;
}

static VOID RecordAllocation(PEI_CORE_INSTANCE *Instance, UINT32 Length, const EFI_GUID *Name, UINT64 Base,
                             UINT64 Bytes, UINT32 Type, EFI_HOB_MEMORY_ALLOCATION **Created) {
  VOID *Hob = nullptr;
  EFI_STATUS Status = PeiCoreAppendHob(Instance, EFI_HOB_TYPE_MEMORY_ALLOCATION, Length, &Hob);
  if (EFI_ERROR(Status)) {
    FoundationFail("no room in the HOB list for the DXE memory's allocations", Status);
  }
  EFI_HOB_MEMORY_ALLOCATION *Allocation = (EFI_HOB_MEMORY_ALLOCATION *)Hob;
  FoundationFill(&Allocation->AllocDescriptor, Length - sizeof(EFI_HOB_GENERIC_HEADER), 0);
  FoundationCopy(&Allocation->AllocDescriptor.Name, Name, sizeof(EFI_GUID));
  Allocation->AllocDescriptor.MemoryBaseAddress = Base;
  Allocation->AllocDescriptor.MemoryLength = Bytes;
  Allocation->AllocDescriptor.MemoryType = Type;
  if (Created != nullptr) {
    *Created = Allocation;
  }
}

VOID PeiCoreEnterDxe(PEI_CORE_INSTANCE *Instance) {
  if (!HasLongMode()) {
    EndAfterPei("the processor has no long mode");
  }
  const EFI_FFS_FILE_HEADER *File = FindDxeCore(Instance);
  if (File == nullptr) {
    EndAfterPei("no DXE core in the boot volume");
  }
  VOID *Pe32 = nullptr;
  UINTN Pe32Size = 0;
  PE_IMAGE_INFO Info = {};
  EFI_STATUS Status = FvFindSection((EFI_PEI_FILE_HANDLE)File, EFI_SECTION_PE32, &Pe32, &Pe32Size);
  if (!EFI_ERROR(Status)) {
    Status = PeImageInspect(Pe32, Pe32Size, &Info);
  }
  if (!EFI_ERROR(Status) && Info.Machine != PE_IMAGE_MACHINE_X64) {
    Status = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(Status)) {
    FoundationFail("the DXE core is no X64 PE32+ image", Status);
  }

  DXE_LAYOUT Layout = {};
  if (!ReadResources(Instance, &Layout.MapTop)) {
    FoundationFail("the resource HOBs describe no RAM at the DXE memory", EFI_OUT_OF_RESOURCES);
  }
  UINT64 Directories = Layout.MapTop / DIRECTORY_BYTES;
  UINT64 PointerTables = (Directories + DIRECTORIES_PER_POINTER_TABLE - 1) / DIRECTORIES_PER_POINTER_TABLE;
  if (Layout.MapTop % DIRECTORY_BYTES != 0 || 3 + PointerTables + Directories > MAX_PROCESSOR_TABLE_PAGES) {
    FoundationFail("the memory the resource HOBs describe is too much to map", EFI_OUT_OF_RESOURCES);
  }
  Layout.StackBase = HEARTH_DXE_MEMORY_BASE;
  Layout.TablesBase = Layout.StackBase + DXE_STACK_SIZE;
  Layout.PointerTables = (UINT32)PointerTables;
  Layout.Directories = (UINT32)Directories;
  Layout.TablesPages = 3 + Layout.PointerTables + Layout.Directories;
  UINT32 Alignment = Info.SectionAlignment > HEARTH_IMAGE_ALIGNMENT ? Info.SectionAlignment : HEARTH_IMAGE_ALIGNMENT;
  UINT64 TablesEnd = (UINT64)Layout.TablesBase + (UINT64)Layout.TablesPages * PAGE_BYTES;
  UINT64 ImageBase = ALIGN_VALUE(TablesEnd, (UINT64)Alignment);
  UINT64 DxeEnd = (UINT64)HEARTH_DXE_MEMORY_BASE + HEARTH_DXE_MEMORY_SIZE;
  UINTN Entry = 0;
  Status = ImageBase < DxeEnd ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
  if (!EFI_ERROR(Status)) {
    Layout.ImageBase = (UINT32)ImageBase;
    Status = PeImageLoad(Pe32, Pe32Size, (VOID *)(UINTN)Layout.ImageBase, (UINTN)(DxeEnd - ImageBase), &Entry);
  }
  if (EFI_ERROR(Status)) {
    FoundationFail("the DXE core does not load into the DXE memory", Status);
  }
  UINT32 ImageBytes = ALIGN_VALUE(Info.SizeOfImage, (UINT32)PAGE_BYTES);
  FoundationLog("PeiCore: DXE core at 0x%08x (0x%x bytes), entry 0x%08x\n", Layout.ImageBase, Info.SizeOfImage,
                (UINT32)Entry);

  BuildProcessorTables(&Layout);
  UINT32 TablesBytes = Layout.TablesPages * PAGE_BYTES;
  RecordAllocation(Instance, sizeof(EFI_HOB_MEMORY_ALLOCATION_STACK), &mStackGuid, Layout.StackBase, DXE_STACK_SIZE,
                   EfiBootServicesData, nullptr);
  RecordAllocation(Instance, sizeof(EFI_HOB_MEMORY_ALLOCATION), &mProcessorTablesGuid, Layout.TablesBase, TablesBytes,
                   EfiBootServicesData, nullptr);
  EFI_HOB_MEMORY_ALLOCATION *Image = nullptr;
  // The DXE core serves the runtime services: its image is runtime code.
  RecordAllocation(Instance, sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE), &mModuleGuid, Layout.ImageBase, ImageBytes,
                   EfiRuntimeServicesCode, &Image);
  EFI_HOB_MEMORY_ALLOCATION_MODULE *Module = (EFI_HOB_MEMORY_ALLOCATION_MODULE *)Image;
  FoundationCopy(&Module->ModuleName, &File->Name, sizeof(EFI_GUID));
  Module->EntryPoint = Entry;
  FoundationLog(
      "PeiCore: DXE stack 0x%08x (0x%x bytes), processor tables 0x%08x (0x%x bytes), identity map to "
      "0x%lx, free 0x%08x-0x%08lx\n",
      Layout.StackBase, DXE_STACK_SIZE, Layout.TablesBase, TablesBytes, Layout.MapTop, Layout.ImageBase + ImageBytes,
      DxeEnd);

  LONG_MODE_HAND_OFF *HandOff = (LONG_MODE_HAND_OFF *)(UINTN)(Layout.TablesBase + sizeof(mGdt));
  HandOff->GdtLimit = sizeof(mGdt) - 1;
  HandOff->GdtBase = Layout.TablesBase;
  HandOff->Reserved = 0;
  HandOff->Pml4 = Layout.TablesBase + PAGE_BYTES;
  HandOff->Reserved2 = 0;
  HandOff->StackTop = (UINT64)Layout.StackBase + DXE_STACK_SIZE;
  HandOff->Entry = Entry;
  HandOff->HobList = (UINTN)Instance->HobList;
  FoundationLog("PeiCore: long mode, handing over the HOB list at 0x%08x\n", (UINT32)(UINTN)Instance->HobList);
  PeiCoreEnterLongMode(HandOff);
}
