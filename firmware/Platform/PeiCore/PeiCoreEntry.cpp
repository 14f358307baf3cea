// The PEI core's firmware entry: the PEI foundation core (Foundation/PeiCore), run on the machine.
//
// Entered from SEC (Sec/SecStartup.cpp) on SEC's stack, with interrupts off and the address of the boot record
// (Platform/BootRecord.h), which names the PEI memory, the boot firmware volume, the stack and the image area.
//
// It lays the foundation out in the PEI memory (PeiCoreInitialize: instance, HOB list, IDT), loads the IDT
// register so that the modules find the services pointer in the word below the IDT, records the boot volume
// (its FV HOB), installs the read-only variable service over the store in flash unit 1, dispatches every PEIM of the
// volume in file order through the image binding, installs EFI_PEI_END_OF_PEI_PHASE_PPI (which runs the notifications
// waiting for it) and hands the HOB list in the PEI memory on to the DXE core, which the DXE loading step
// (DxeHandOff.cpp) loads and enters in long mode.
//
// Its log lines (HEARTH_FOUNDATION_LOG_PORT), which `hearth qemu` reads: "PeiCore: variable store in flash,
// sequence 0x<n>, 0x<n> bytes of records" (or "empty, ..."), then for each variable, as the service answers,
// "PeiCore: variable <guid> <name>, 0x<size> bytes (<status>)", and "PeiCore: variable store: <what>" for what the
// reader found damaged, interrupted or empty (FlashVariableDescribe); "PeiCore: PeiCore ready, deepest stack
// 0x<n> bytes", then for each PEIM "PeiCore: <name> at 0x<base> (0x<size> bytes), entry 0x<entry>" and
// "PeiCore: <name> returned <status>, deepest stack 0x<n> bytes" (or "PeiCore: <name> does not load: <status>"),
// "PeiCore: EndOfPei starts" and its "returned" line, "PeiCore: PEI complete", then the DXE loading step's "PeiCore:
// DXE core at 0x<base> (0x<size> bytes), entry 0x<entry>", "PeiCore: DXE stack 0x<base> (0x<size> bytes),
// processor tables 0x<base> (0x<size> bytes), identity map to 0x<top>, free 0x<base>-0x<end>" and "PeiCore: long
// mode, handing over the HOB list at 0x<list>" (or "PeiCore: <why>, power off after PEI" when there is no DXE to
// enter); a failure of the core's own is "PeiCore: <reason>: <status>" followed by the failure code on the
// power-off device.
#include <Library/FlashVariableLib.h>

#include "PeiCoreFirmware.h"

#pragma pack(push, 1)
typedef struct {
  UINT16 Limit;
  UINT32 Base;
} IDT_REGISTER;
#pragma pack(pop)

// The machine's non-volatile variables: the store in flash unit 1 (VARS.fd), mapped right below Hearth.fd when
// the machine has one. Without a unit nothing answers there and no bank is valid, so the store is empty, as for a
// fresh state in the host world. The flash is mapped memory in read-array mode, so the service hands out pointers
// into it. The store lives in the entry's frame, which outlives the foundation.
//
// The service asks for variables by index, in order as it searches: the walk goes on from the last one asked for,
// and the count is taken once (nothing writes the store during PEI).
typedef struct {
  const FLASH_VARIABLE_STORE *Store;
  UINTN Count;
  BOOLEAN Held;  // Info is the variable at index At, and Cursor the walk's place after it
  UINTN At;
  UINT32 Cursor;
  FLASH_VARIABLE_INFO Info;
} MACHINE_VARIABLES;

static BOOLEAN MachineVariableAt(MACHINE_VARIABLES *Variables, UINTN Index, FLASH_VARIABLE_INFO *Info) {
  if (!Variables->Held || Index < Variables->At) {
    Variables->Cursor = 0;
    if (FlashVariableNext(Variables->Store, &Variables->Cursor, &Variables->Info) != EFI_SUCCESS) {
      return FALSE;
    }
    Variables->Held = TRUE;
    Variables->At = 0;
  }
  while (Variables->At < Index) {
    if (FlashVariableNext(Variables->Store, &Variables->Cursor, &Variables->Info) != EFI_SUCCESS) {
      Variables->Held = FALSE;
      return FALSE;
    }
    Variables->At++;
  }
  *Info = Variables->Info;
  return TRUE;
}

static UINTN MachineVariableCount(VOID *Context) { return ((MACHINE_VARIABLES *)Context)->Count; }

static VOID MachineVariable(VOID *Context, UINTN Index, PEI_CORE_VARIABLE *Variable) {
  MACHINE_VARIABLES *Variables = (MACHINE_VARIABLES *)Context;
  const FLASH_VARIABLE_STORE *Store = Variables->Store;
  FLASH_VARIABLE_INFO Info;
  if (!MachineVariableAt(Variables, Index, &Info)) {
    return;
  }
  Variable->Name = (const CHAR16 *)(Store->Base + Info.NameOffset);
  Variable->Guid =
      (const EFI_GUID *)(Store->Base + Info.RecordOffset + __builtin_offsetof(FLASH_VARIABLE_RECORD, Vendor));
  Variable->Attributes = Info.Attributes;
  Variable->Data = (const VOID *)(Store->Base + Info.DataOffset);
  Variable->DataSize = Info.DataSize;
}

// What the variable service answers, through the service itself, for `hearth qemu` to read off the log.
// Out of line, so its name buffer is not part of the frame every module runs below.
__attribute__((noinline)) static VOID LogVariables(PEI_CORE_INSTANCE *Instance) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *Ppi = &Instance->Variables.Ppi;
  CHAR16 Name[64];
  EFI_GUID Guid;
  Name[0] = 0;
  for (;;) {
    UINTN NameSize = sizeof(Name);
    if (Ppi->NextVariableName(Ppi, &NameSize, Name, &Guid) != EFI_SUCCESS) {
      break;
    }
    UINTN DataSize = 0;
    EFI_STATUS Status = Ppi->GetVariable(Ppi, Name, &Guid, nullptr, &DataSize, nullptr);
    FoundationLog("PeiCore: variable %g %s, 0x%x bytes (%r)\n", &Guid, Name, DataSize, Status);
  }
}

static VOID LogStoreLine(VOID *Context, const CHAR8 *Format, UINT32 First, UINT32 Second, UINT32 Third) {
  (VOID) Context;
  FoundationLog("PeiCore: ");
  FoundationLog(Format, First, Second, Third);
}

static VOID LoadIdt(UINTN Base, UINTN Bytes) {
  IDT_REGISTER Idtr = {(UINT16)(Bytes - 1), (UINT32)Base};
  __asm__ __volatile__("lidt %0" : : "m"(Idtr));
}

VOID FoundationFail(const CHAR8 *Reason, EFI_STATUS Status) {
  FoundationLog("PeiCore: %a: %r\n", Reason, Status);
  FoundationPowerOff(HEARTH_DEBUG_EXIT_FOUNDATION_FAILED);
}

extern "C" VOID EFIAPI PeiCoreFirmwareEntry(HEARTH_BOOT_RECORD *Record) {
  if (Record == nullptr || Record->Signature != HEARTH_BOOT_RECORD_SIGNATURE) {
    FoundationFail("no boot record from SEC", EFI_INVALID_PARAMETER);
  }
  PEI_CORE_INSTANCE *Instance =
      PeiCoreInitialize((VOID *)(UINTN)Record->PeiMemoryBase, Record->PeiMemorySize, BOOT_WITH_FULL_CONFIGURATION);
  if (Instance == nullptr) {
    FoundationFail("the PEI memory is too small for the foundation", EFI_OUT_OF_RESOURCES);
  }
  LoadIdt(Instance->IdtBase, PEI_CORE_IDT_ENTRIES * 8);
  EFI_STATUS Status = PeiCoreAddVolume(Instance, (const VOID *)(UINTN)Record->BootVolumeBase, Record->BootVolumeSize);
  if (EFI_ERROR(Status)) {
    FoundationFail("the boot firmware volume is refused", Status);
  }
  // No unit, or no valid bank in it, is an empty store (FlashStore.Valid says which), not a failure; a unit of
  // another size is refused, and the store is empty too.
  FLASH_VARIABLE_STORE FlashStore;
  (VOID) FlashVariableOpen(&FlashStore, HEARTH_VARIABLE_STORE_BASE, HEARTH_VARIABLE_STORE_SIZE);
  (VOID) FlashVariableCheckUnit(&FlashStore);
  MACHINE_VARIABLES Served = {&FlashStore, 0, FALSE, 0, 0, {}};
  FLASH_VARIABLE_INFO Info;
  for (UINT32 Cursor = 0; FlashVariableNext(&FlashStore, &Cursor, &Info) == EFI_SUCCESS;) {
    Served.Count++;
  }
  const PEI_CORE_VARIABLE_STORE MachineVariables = {&Served, MachineVariableCount, MachineVariable};
  Status = PeiCoreInstallVariableService(Instance, &MachineVariables);
  if (EFI_ERROR(Status)) {
    FoundationFail("the variable service is refused", Status);
  }
  FoundationLog("PeiCore: variable store %a, sequence 0x%x, 0x%x bytes of records\n",
                FlashStore.Valid ? "in flash" : "empty", FlashStore.Sequence, FlashStore.DataLength);
  FlashVariableDescribe(&FlashStore, LogStoreLine, nullptr);
  LogVariables(Instance);

  // The core's own stage: everything from SEC's call up to the first module.
  UINT32 StackBytes = StackDeepest(Record);
  if (Record->StageCount > 0) {
    Record->Stages[Record->StageCount - 1].StackBytes = StackBytes;
  }
  FoundationLog("PeiCore: PeiCore ready, deepest stack 0x%x bytes\n", StackBytes);
  const PEI_CORE_IMAGE_SERVICES Images = {Record, PeiCoreStartImage};
  Status = PeiCoreDispatch(Instance, &Images);
  if (EFI_ERROR(Status)) {
    FoundationFail("the dispatch ended early", Status);
  }

  HEARTH_BOOT_STAGE *EndOfPei = PeiCoreAddStage(Record, "EndOfPei");
  FoundationLog("PeiCore: EndOfPei starts\n");
  StackRepaint(Record);
  Status = PeiCoreInstallEndOfPei(Instance);
  StackBytes = StackDeepest(Record);
  FoundationLog("PeiCore: EndOfPei returned %r, deepest stack 0x%x bytes\n", Status, StackBytes);
  if (EndOfPei != nullptr) {
    EndOfPei->StackBytes = StackBytes;
    EndOfPei->Status = (UINT32)Status;
  }
  FoundationLog("PeiCore: PEI complete\n");
  PeiCoreEnterDxe(Instance);
}
