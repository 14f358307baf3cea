// An OS's use of the runtime services in miniature: ExitBootServices, page tables that map every runtime range of
// the memory map only at a new virtual address (the probe itself stays where it is), SetVirtualAddressMap with that
// map, then the runtime services through the converted tables, each result a line on COM1, and a shutdown.
//
// Its lines: "RuntimeProbe: <what> <status>[ <detail>]", the variables listed as "RuntimeProbe: variable <name>",
// and "RuntimeProbe: fault <vector>, cr2 0x<address>, rip 0x<address>" should anything fault at the new addresses.
#include <Base.h>
#include <Guid/RtPropertiesTable.h>
#include <Uefi/UefiSystemTable.h>

#define COM1 0x3F8
#define COM1_LINE_STATUS (COM1 + 5)
#define COM1_TRANSMIT_EMPTY 0x20
#define PAGE_BYTES 0x1000ull
// Where the runtime ranges appear to the probe after the change: their physical address in the upper half.
#define VIRTUAL_OFFSET 0xFFFFC00000000000ull
#define TABLE_PAGES 96
#define MAP_BYTES 0x4000
#define STACK_BYTES 0x8000
#define PTE_PRESENT 0x1ull
#define PTE_WRITABLE 0x2ull
#define PTE_WRITE_THROUGH 0x8ull
#define PTE_CACHE_DISABLE 0x10ull
#define PTE_ADDRESS 0x000FFFFFFFFFF000ull
#define FAULT_VECTORS 32

// 5D0E2B8C-4A1F-4C6E-9B3D-7E8F9A0B1C2D: the probe's own variables.
static const EFI_GUID mProbeGuid = {0x5D0E2B8C, 0x4A1F, 0x4C6E, {0x9B, 0x3D, 0x7E, 0x8F, 0x9A, 0x0B, 0x1C, 0x2D}};
// 7235C51C-0C80-4CAB-87AC-3B084A6304B1: the setup panel's PlatformConfig.
static const EFI_GUID mPanelGuid = {0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
static const EFI_GUID mRtPropertiesGuid = EFI_RT_PROPERTIES_TABLE_GUID;

extern "C" UINT8 __ImageBase[];

static UINT8 mMap[MAP_BYTES] __attribute__((aligned(16)));
static UINT8 mStack[STACK_BYTES] __attribute__((aligned(16)));
static UINT64 mGdt[16];
static UINT64 mIdt[FAULT_VECTORS * 2];
static UINT64 *mTables;
static UINTN mTablesUsed;
static UINTN mMapSize;
static UINTN mDescriptorSize;
static EFI_SYSTEM_TABLE *mSystem;

static VOID Out(UINT8 Value) {
  UINT8 Status;
  do {
    __asm__ __volatile__("inb %w1, %b0" : "=a"(Status) : "Nd"((UINT16)COM1_LINE_STATUS));
  } while ((Status & COM1_TRANSMIT_EMPTY) == 0);
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"((UINT16)COM1));
}

static VOID Text(const CHAR8 *Value) {
  while (*Value != 0) {
    Out((UINT8)*Value++);
  }
}

static VOID Hex(UINT64 Value) {
  Text("0x");
  BOOLEAN Started = FALSE;
  for (INTN Shift = 60; Shift >= 0; Shift -= 4) {
    UINT8 Digit = (UINT8)((Value >> Shift) & 0xF);
    if (Digit != 0 || Started || Shift == 0) {
      Out((UINT8)(Digit < 10 ? '0' + Digit : 'a' + Digit - 10));
      Started = TRUE;
    }
  }
}

static VOID Decimal(UINT64 Value) {
  CHAR8 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    Out((UINT8)Digits[--Count]);
  }
}

static VOID Status(EFI_STATUS Value) {
  switch (Value) {
    case EFI_SUCCESS:
      Text("Success");
      return;
    case EFI_NOT_FOUND:
      Text("Not Found");
      return;
    case EFI_UNSUPPORTED:
      Text("Unsupported");
      return;
    case EFI_INVALID_PARAMETER:
      Text("Invalid Parameter");
      return;
    case EFI_BUFFER_TOO_SMALL:
      Text("Buffer Too Small");
      return;
    case EFI_WRITE_PROTECTED:
      Text("Write Protected");
      return;
    default:
      Hex(Value);
  }
}

static VOID Line(const CHAR8 *What, EFI_STATUS Result) {
  Text("RuntimeProbe: ");
  Text(What);
  Text(" ");
  Status(Result);
}

static VOID End(VOID) { Text("\r\n"); }

static EFI_MEMORY_DESCRIPTOR *Descriptor(UINTN Offset) { return (EFI_MEMORY_DESCRIPTOR *)(mMap + Offset); }

// The address the probe sees a physical address of a runtime range at, once its own tables are in use.
static UINT64 Virtual(UINT64 Physical) {
  for (UINTN At = 0; At + mDescriptorSize <= mMapSize; At += mDescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Range = Descriptor(At);
    if ((Range->Attribute & EFI_MEMORY_RUNTIME) != 0 && Physical >= Range->PhysicalStart &&
        Physical - Range->PhysicalStart < Range->NumberOfPages * PAGE_BYTES) {
      return Physical - Range->PhysicalStart + Range->VirtualStart;
    }
  }
  return Physical;
}

static UINT64 *NextTable(UINT64 *Entry) {
  if ((*Entry & PTE_PRESENT) == 0) {
    if (mTablesUsed == TABLE_PAGES) {
      return nullptr;
    }
    UINT64 *Table = mTables + mTablesUsed++ * 512;
    for (UINTN Index = 0; Index < 512; Index++) {
      Table[Index] = 0;
    }
    *Entry = (UINT64)(UINTN)Table | PTE_PRESENT | PTE_WRITABLE;
  }
  return (UINT64 *)(UINTN)(*Entry & PTE_ADDRESS);
}

static BOOLEAN MapPage(UINT64 *Root, UINT64 VirtualAddress, UINT64 Physical, UINT64 Flags) {
  UINT64 *Table = Root;
  for (UINTN Level = 3; Level > 0; Level--) {
    Table = NextTable(&Table[(VirtualAddress >> (12 + 9 * Level)) & 0x1FF]);
    if (Table == nullptr) {
      return FALSE;
    }
  }
  Table[(VirtualAddress >> 12) & 0x1FF] = Physical | Flags | PTE_PRESENT | PTE_WRITABLE;
  return TRUE;
}

static BOOLEAN MapRange(UINT64 *Root, UINT64 VirtualAddress, UINT64 Physical, UINT64 Pages, UINT64 Flags) {
  for (UINT64 Page = 0; Page < Pages; Page++) {
    if (!MapPage(Root, VirtualAddress + Page * PAGE_BYTES, Physical + Page * PAGE_BYTES, Flags)) {
      return FALSE;
    }
  }
  return TRUE;
}

extern "C" VOID EFIAPI RuntimeProbeFault(UINT64 *Frame, UINT64 Vector) {
  UINT64 Cr2;
  __asm__ __volatile__("movq %%cr2, %0" : "=r"(Cr2));
  // The vectors that push an error code have it below RIP.
  BOOLEAN Code = Vector == 8 || (Vector >= 10 && Vector <= 14) || Vector == 17;
  Text("RuntimeProbe: fault ");
  Decimal(Vector);
  Text(", cr2 ");
  Hex(Cr2);
  Text(", rip ");
  Hex(Frame[Code ? 1 : 0]);
  End();
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

// One entry per vector: each pushes its number and goes on to the report with the frame the processor left.
#define FAULT_STUB(N) "RuntimeProbeVector" #N ":\n pushq $" #N "\n jmp RuntimeProbeFaultCommon\n .balign 16\n"
__asm__(".text\n .balign 16\n .globl RuntimeProbeVectors\nRuntimeProbeVectors:\n" FAULT_STUB(0) FAULT_STUB(1) FAULT_STUB(2) FAULT_STUB(3) FAULT_STUB(4) FAULT_STUB(5) FAULT_STUB(6) FAULT_STUB(7) FAULT_STUB(8) FAULT_STUB(9) FAULT_STUB(10) FAULT_STUB(11) FAULT_STUB(12) FAULT_STUB(13) FAULT_STUB(14) FAULT_STUB(15) FAULT_STUB(16) FAULT_STUB(17) FAULT_STUB(18) FAULT_STUB(19) FAULT_STUB(20) FAULT_STUB(21) FAULT_STUB(22) FAULT_STUB(23) FAULT_STUB(24) FAULT_STUB(25) FAULT_STUB(26) FAULT_STUB(27) FAULT_STUB(28) FAULT_STUB(29) FAULT_STUB(30) FAULT_STUB(
    31) "RuntimeProbeFaultCommon:\n"
        " popq %rdx\n"
        " movq %rsp, %rcx\n"
        " andq $-16, %rsp\n"
        " subq $32, %rsp\n"
        " call RuntimeProbeFault\n");
extern "C" UINT8 RuntimeProbeVectors[];

// Its own GDT (a copy of the one in use, whose memory the probe no longer maps) and an IDT that reports faults.
static VOID TakeProcessorTables(VOID) {
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT64 Base;
  } Gdtr, Idtr;
  __asm__ __volatile__("sgdt %0" : "=m"(Gdtr));
  UINTN Bytes = (UINTN)Gdtr.Limit + 1 < sizeof(mGdt) ? (UINTN)Gdtr.Limit + 1 : sizeof(mGdt);
  for (UINTN Index = 0; Index < Bytes; Index++) {
    ((UINT8 *)mGdt)[Index] = ((const UINT8 *)(UINTN)Gdtr.Base)[Index];
  }
  Gdtr.Base = (UINT64)(UINTN)mGdt;
  Gdtr.Limit = (UINT16)(Bytes - 1);
  __asm__ __volatile__("lgdt %0" : : "m"(Gdtr));
  UINT16 CodeSelector;
  __asm__ __volatile__("movw %%cs, %0" : "=r"(CodeSelector));
  for (UINTN Vector = 0; Vector < FAULT_VECTORS; Vector++) {
    UINT64 Handler = (UINT64)(UINTN)(RuntimeProbeVectors + Vector * 16);
    mIdt[Vector * 2] =
        (Handler & 0xFFFF) | ((UINT64)CodeSelector << 16) | (0x8E00ull << 32) | ((Handler >> 16) & 0xFFFF) << 48;
    mIdt[Vector * 2 + 1] = Handler >> 32;
  }
  Idtr.Base = (UINT64)(UINTN)mIdt;
  Idtr.Limit = sizeof(mIdt) - 1;
  __asm__ __volatile__("lidt %0" : : "m"(Idtr));
}

static VOID PrintName(const CHAR16 *Name) {
  Text("RuntimeProbe: variable ");
  for (; *Name != 0; Name++) {
    Out(*Name < 0x80 ? (UINT8)*Name : (UINT8)'?');
  }
  End();
}

static VOID Shutdown(EFI_RUNTIME_SERVICES *Runtime) {
  Text("RuntimeProbe: ResetSystem shutdown\r\n");
  Runtime->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  Text("RuntimeProbe: ResetSystem returned\r\n");
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

// "<what> <status>[ bytes 0x.. ...]" for one of the probe's variables.
static VOID ShowVariable(EFI_RUNTIME_SERVICES *Runtime, const char16_t *Name, const CHAR8 *What) {
  UINT8 Data[16];
  UINTN Size = sizeof(Data);
  EFI_STATUS Result = Runtime->GetVariable((CHAR16 *)Name, (EFI_GUID *)&mProbeGuid, nullptr, &Size, Data);
  Line(What, Result);
  if (!EFI_ERROR(Result)) {
    Text(" bytes");
    for (UINTN Index = 0; Index < Size; Index++) {
      Text(" ");
      Hex(Data[Index]);
    }
  }
  End();
}

// On the probe's own stack, with the firmware's tables still in use: the change, the switch, then the services.
extern "C" VOID EFIAPI RuntimeProbeAtRuntime(VOID) {
  for (UINTN At = 0; At + mDescriptorSize <= mMapSize; At += mDescriptorSize) {
    EFI_MEMORY_DESCRIPTOR *Range = Descriptor(At);
    Range->VirtualStart = (Range->Attribute & EFI_MEMORY_RUNTIME) != 0 ? Range->PhysicalStart + VIRTUAL_OFFSET : 0;
  }
  EFI_STATUS Result = mSystem->RuntimeServices->SetVirtualAddressMap(
      mMapSize, mDescriptorSize, EFI_MEMORY_DESCRIPTOR_VERSION, (EFI_MEMORY_DESCRIPTOR *)mMap);
  Line("SetVirtualAddressMap", Result);
  End();
  if (EFI_ERROR(Result)) {
    for (;;) {
      __asm__ __volatile__("cli; hlt");
    }
  }
  // The runtime ranges only at their new addresses; of the rest, the probe's own image (its code, data and stack).
  UINT64 Pml4 = 0;
  UINT64 *Root = NextTable(&Pml4);
  UINTN Pages = 0;
  for (UINTN At = 0; At + mDescriptorSize <= mMapSize; At += mDescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Range = Descriptor(At);
    if ((Range->Attribute & EFI_MEMORY_RUNTIME) == 0) {
      continue;
    }
    UINT64 Flags = Range->Type == EfiMemoryMappedIO ? PTE_CACHE_DISABLE | PTE_WRITE_THROUGH : 0;
    if (!MapRange(Root, Range->VirtualStart, Range->PhysicalStart, Range->NumberOfPages, Flags)) {
      Text("RuntimeProbe: out of page tables\r\n");
      for (;;) {
        __asm__ __volatile__("cli; hlt");
      }
    }
    Pages += Range->NumberOfPages;
  }
  const UINT8 *Image = __ImageBase;
  UINT32 Header = *(const UINT32 *)(Image + 0x3C);
  UINT32 ImageSize = *(const UINT32 *)(Image + Header + 24 + 56);
  (VOID) MapRange(Root, (UINT64)(UINTN)Image, (UINT64)(UINTN)Image, (ImageSize + PAGE_BYTES - 1) / PAGE_BYTES, 0);
  Text("RuntimeProbe: runtime pages ");
  Decimal(Pages);
  Text(" at ");
  Hex(VIRTUAL_OFFSET);
  Text(" and up, nothing else mapped but the probe");
  End();
  TakeProcessorTables();
  __asm__ __volatile__("movq %0, %%cr3" : : "r"((UINT64)(UINTN)Root) : "memory");

  EFI_SYSTEM_TABLE *System = (EFI_SYSTEM_TABLE *)(UINTN)Virtual((UINT64)(UINTN)mSystem);
  EFI_RUNTIME_SERVICES *Runtime = System->RuntimeServices;
  Text("RuntimeProbe: tables at system ");
  Hex((UINT64)(UINTN)System);
  Text(", runtime ");
  Hex((UINT64)(UINTN)Runtime);
  End();

  EFI_TIME Time = {};
  Result = Runtime->GetTime(&Time, nullptr);
  Line("GetTime", Result);
  Text(" year ");
  Decimal(Time.Year);
  End();
  // The clock set to what it just said changes nothing but proves the write path.
  Line("SetTime", Runtime->SetTime(&Time));
  End();

  UINT8 Data[64];
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Data);
  Result = Runtime->GetVariable((CHAR16 *)u"PlatformConfig", (EFI_GUID *)&mPanelGuid, &Attributes, &Size, Data);
  Line("GetVariable PlatformConfig", Result);
  if (!EFI_ERROR(Result)) {
    Text(" attributes ");
    Hex(Attributes);
    Text(" bytes");
    for (UINTN Index = 0; Index < Size; Index++) {
      Text(" ");
      Hex(Data[Index]);
    }
  }
  End();
  Size = sizeof(Data);
  Result = Runtime->GetVariable((CHAR16 *)u"ProbeRuntime", (EFI_GUID *)&mProbeGuid, &Attributes, &Size, Data);
  Line("GetVariable ProbeRuntime", Result);
  if (!EFI_ERROR(Result)) {
    Text(" size ");
    Decimal(Size);
    Text(" first ");
    Hex(Data[0]);
  }
  End();
  Size = sizeof(Data);
  Result = Runtime->GetVariable((CHAR16 *)u"ProbeBootOnly", (EFI_GUID *)&mProbeGuid, &Attributes, &Size, Data);
  Line("GetVariable ProbeBootOnly", Result);
  End();
  // One in the store too, if the machine's state holds it: the stored variables obey the same rule.
  Size = sizeof(Data);
  Result = Runtime->GetVariable((CHAR16 *)u"ProbeStoredBootOnly", (EFI_GUID *)&mProbeGuid, &Attributes, &Size, Data);
  Line("GetVariable ProbeStoredBootOnly", Result);
  End();

  CHAR16 Name[128] = {0};
  EFI_GUID Vendor = {};
  UINTN Count = 0;
  for (;;) {
    UINTN NameSize = sizeof(Name);
    Result = Runtime->GetNextVariableName(&NameSize, Name, &Vendor);
    if (EFI_ERROR(Result)) {
      break;
    }
    PrintName(Name);
    Count++;
  }
  Line("GetNextVariableName", Result);
  Text(" after ");
  Decimal(Count);
  End();

  // Writes through the flash writer, at the new addresses too: a value, an append, the room left, a deletion; one
  // variable stays for the next boot. The volatile one is read-only now.
  const UINT32 Kept = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  UINT8 Written[2] = {0x10, 0x20};
  Line("SetVariable ProbeWritten",
       Runtime->SetVariable((CHAR16 *)u"ProbeWritten", (EFI_GUID *)&mProbeGuid, Kept, sizeof(Written), Written));
  End();
  ShowVariable(Runtime, u"ProbeWritten", "GetVariable ProbeWritten");
  UINT8 Appended = 0x30;
  Line("SetVariable ProbeWritten append", Runtime->SetVariable((CHAR16 *)u"ProbeWritten", (EFI_GUID *)&mProbeGuid,
                                                               Kept | EFI_VARIABLE_APPEND_WRITE, 1, &Appended));
  End();
  ShowVariable(Runtime, u"ProbeWritten", "GetVariable ProbeWritten");
  UINT64 Total = 0, Remaining = 0, Largest = 0;
  Result = Runtime->QueryVariableInfo(Kept, &Total, &Remaining, &Largest);
  Line("QueryVariableInfo", Result);
  Text(Remaining > 0 && Remaining < Total && Largest < Remaining ? " room left" : " no room");
  End();
  Line("SetVariable ProbeWritten delete",
       Runtime->SetVariable((CHAR16 *)u"ProbeWritten", (EFI_GUID *)&mProbeGuid, Kept, 0, nullptr));
  End();
  ShowVariable(Runtime, u"ProbeWritten", "GetVariable ProbeWritten");
  UINT8 Value = 0x77;
  Line("SetVariable ProbeKept", Runtime->SetVariable((CHAR16 *)u"ProbeKept", (EFI_GUID *)&mProbeGuid, Kept, 1, &Value));
  End();
  Line("SetVariable ProbeRuntime",
       Runtime->SetVariable((CHAR16 *)u"ProbeRuntime", (EFI_GUID *)&mProbeGuid,
                            EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &Value));
  End();
  UINT32 High = 0;
  Result = Runtime->GetNextHighMonotonicCount(&High);
  Line("GetNextHighMonotonicCount", Result);
  End();
  Shutdown(Runtime);
}

static EFI_STATUS ReadMap(EFI_BOOT_SERVICES *Boot, UINTN *Key) {
  mMapSize = sizeof(mMap);
  UINT32 Version = 0;
  return Boot->GetMemoryMap(&mMapSize, (EFI_MEMORY_DESCRIPTOR *)mMap, Key, &mDescriptorSize, &Version);
}

extern "C" EFI_STATUS EFIAPI RuntimeProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSystem = SystemTable;
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  Text("RuntimeProbe: start\r\n");
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[Index];
    const UINT8 *Guid = (const UINT8 *)&Entry->VendorGuid;
    BOOLEAN Same = TRUE;
    for (UINTN Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
      Same = Same && Guid[Byte] == ((const UINT8 *)&mRtPropertiesGuid)[Byte];
    }
    if (Same) {
      Text("RuntimeProbe: runtime services supported ");
      Hex(((const EFI_RT_PROPERTIES_TABLE *)Entry->VendorTable)->RuntimeServicesSupported);
      End();
    }
  }
  UINT8 Value = 0x42;
  Line("SetVariable ProbeRuntime", SystemTable->RuntimeServices->SetVariable(
                                       (CHAR16 *)u"ProbeRuntime", (EFI_GUID *)&mProbeGuid,
                                       EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &Value));
  End();
  Line("SetVariable ProbeBootOnly",
       SystemTable->RuntimeServices->SetVariable((CHAR16 *)u"ProbeBootOnly", (EFI_GUID *)&mProbeGuid,
                                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Value));
  End();
  EFI_PHYSICAL_ADDRESS Tables = 0;
  EFI_STATUS Result = Boot->AllocatePages(AllocateAnyPages, EfiLoaderData, TABLE_PAGES, &Tables);
  if (EFI_ERROR(Result)) {
    Line("AllocatePages", Result);
    End();
    return Result;
  }
  mTables = (UINT64 *)(UINTN)Tables;
  UINTN Key = 0;
  Result = ReadMap(Boot, &Key);
  if (!EFI_ERROR(Result)) {
    Result = Boot->ExitBootServices(ImageHandle, Key);
  }
  // A notification of the exit may have changed the map: once more with the map as it is now.
  if (Result == EFI_INVALID_PARAMETER) {
    Result = ReadMap(Boot, &Key);
    if (!EFI_ERROR(Result)) {
      Result = Boot->ExitBootServices(ImageHandle, Key);
    }
  }
  Line("ExitBootServices", Result);
  End();
  if (EFI_ERROR(Result)) {
    return Result;
  }
  __asm__ __volatile__(
      "movq %0, %%rsp\n"
      "subq $32, %%rsp\n"
      "call *%1\n"
      :
      : "r"((UINT64)(UINTN)(mStack + STACK_BYTES)), "r"(RuntimeProbeAtRuntime)
      : "memory");
  return EFI_SUCCESS;
}
