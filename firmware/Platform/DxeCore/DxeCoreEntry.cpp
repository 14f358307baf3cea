// The DXE core's firmware entry: the first 64-bit code of the boot.
//
// Entered from the PEI core's DXE loading step (see DxeCoreFirmware.h for the state it leaves). It reads the HOB
// list, finds the DXE memory left to it, logs what it was handed on the foundation log (HEARTH_FOUNDATION_LOG_PORT)
// and starts the DXE foundation there; when that is over it powers the machine off with HEARTH_DEBUG_EXIT_DXE_DONE.
//
// Its log lines, which `hearth qemu` reads: "DxeCore: HOB list at 0x<list>, <n> HOBs, memory 0x<base>-0x<end>
// (0x<size> bytes)" (the free DXE memory, end exclusive), then for each memory allocation HOB "DxeCore: allocation
// 0x<base> (0x<size> bytes) <what>, type <n>" (<what> is "stack", "module <file GUID>", "processor tables" or the
// HOB's name GUID), and "DxeCore: DXE complete, power off"; a failure is "DxeCore: <reason>: <status>" followed by
// the failure code on the power-off device.
#include <Guid/HearthDxeHandOff.h>
#include <Library/FoundationLogLib.h>
#include <Library/FwCfgLib.h>
#include <Library/PrintLib.h>
#include <Platform/FoundationMemory.h>
#include <Platform/HearthMemoryMap.h>
#include <Platform/HearthSettings.h>
#include <Protocol/SimpleTextOut.h>

#include <Foundation/DxeCore.h>
#include "DxeCoreFirmware.h"
#include "Exceptions.h"

static const EFI_GUID mStackGuid = EFI_HOB_MEMORY_ALLOC_STACK_GUID;
static const EFI_GUID mModuleGuid = EFI_HOB_MEMORY_ALLOC_MODULE_GUID;
static const EFI_GUID mProcessorTablesGuid = HEARTH_PROCESSOR_TABLES_ALLOCATION_GUID;

static VOID LogAllocation(const EFI_HOB_MEMORY_ALLOCATION *Allocation) {
  const EFI_HOB_MEMORY_ALLOCATION_HEADER *Descriptor = &Allocation->AllocDescriptor;
  const EFI_GUID *Name = &Descriptor->Name;
  const CHAR8 *Kind = nullptr;
  const CHAR8 *Prefix = "";
  if (FoundationGuidEqual(Name, &mStackGuid)) {
    Kind = "stack";
  } else if (FoundationGuidEqual(Name, &mProcessorTablesGuid)) {
    Kind = "processor tables";
  } else if (FoundationGuidEqual(Name, &mModuleGuid) &&
             Allocation->Header.HobLength >= sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE)) {
    Prefix = "module ";
    Name = &((const EFI_HOB_MEMORY_ALLOCATION_MODULE *)Allocation)->ModuleName;
  }
  if (Kind != nullptr) {
    FoundationLog("DxeCore: allocation 0x%08lx (0x%lx bytes) %a, type %u\n", Descriptor->MemoryBaseAddress,
                  Descriptor->MemoryLength, Kind, Descriptor->MemoryType);
  } else {
    FoundationLog("DxeCore: allocation 0x%08lx (0x%lx bytes) %a%g, type %u\n", Descriptor->MemoryBaseAddress,
                  Descriptor->MemoryLength, Prefix, Name, Descriptor->MemoryType);
  }
}

// The setting's value as a decimal number (its text up to the first other character), or 0 when it is absent.
static UINT64 SettingNumber(const CHAR8 *Name) {
  FW_CFG_FILE File;
  if (!FwCfgPresent() || !FwCfgFindFile(Name, &File)) {
    return 0;
  }
  FwCfgSelect(File.Select);
  UINT64 Value = 0;
  for (UINT32 At = 0; At < File.Size && At < 20; At++) {
    CHAR8 Digit = 0;
    FwCfgRead(&Digit, 1);
    if (Digit < '0' || Digit > '9') {
      break;
    }
    Value = Value * 10 + (UINT64)(Digit - '0');
  }
  return Value;
}

extern "C" VOID EFIAPI DxeCoreFirmwareEntry(VOID *HobList) {
  DXE_CORE_HAND_OFF HandOff;
  EFI_STATUS Status = DxeCoreReadHandOff(HobList, HEARTH_DXE_MEMORY_BASE, HEARTH_DXE_MEMORY_SIZE, &HandOff);
  if (EFI_ERROR(Status)) {
    FoundationLog("DxeCore: the HOB list at 0x%lx leaves no DXE memory: %r\n", (UINT64)(UINTN)HobList, Status);
    FoundationPowerOff(HEARTH_DEBUG_EXIT_FOUNDATION_FAILED);
  }
  DXE_CORE_CODE_OWNER CoreImage = {"HearthDxeCore", 0};
  UINT64 CoreImageSize = 0;
  for (UINTN Index = 0; Index < HandOff.AllocationCount && Index < DXE_CORE_MAX_ALLOCATIONS; Index++) {
    const EFI_HOB_MEMORY_ALLOCATION_HEADER *Descriptor = &HandOff.Allocations[Index]->AllocDescriptor;
    if (FoundationGuidEqual(&Descriptor->Name, &mModuleGuid)) {
      CoreImage.Base = Descriptor->MemoryBaseAddress;
      CoreImageSize = Descriptor->MemoryLength;
    }
  }
  DxeCoreInstallExceptionHandlers(&CoreImage, CoreImageSize);
  FoundationLog("DxeCore: HOB list at 0x%08lx, %u HOBs, memory 0x%08lx-0x%08lx (0x%lx bytes)\n", (UINT64)(UINTN)HobList,
                (UINT32)HandOff.HobCount, HandOff.Free.Base, HandOff.Free.Base + HandOff.Free.Length,
                HandOff.Free.Length);
  for (UINTN Index = 0; Index < HandOff.AllocationCount && Index < DXE_CORE_MAX_ALLOCATIONS; Index++) {
    LogAllocation(HandOff.Allocations[Index]);
  }
  Status = DxeCoreStartFoundation(&HandOff, HobList);
  if (EFI_ERROR(Status)) {
    FoundationLog("DxeCore: the foundation does not start: %r\n", Status);
    FoundationPowerOff(HEARTH_DEBUG_EXIT_FOUNDATION_FAILED);
  }
  UINT64 Fault = SettingNumber(HEARTH_SETTING_DXE_FAULT);
  if (Fault != 0) {
    DxeCoreRaiseException(Fault);
  }
  UINT64 Writes = SettingNumber(HEARTH_SETTING_VARIABLE_WRITES);
  if (Writes != 0) {
    DxeCoreVariableWriteLoop(Writes);
  }
  if (FwCfgFlagSet(HEARTH_SETTING_LOG_TIME)) {
    DxeCoreLogTime();
  }
  if (FwCfgFlagSet(HEARTH_SETTING_HOLD)) {
    FoundationLog("DxeCore: hold\n");
    for (;;) {
      __asm__ __volatile__("cli; hlt");
    }
  }
  FoundationLog("DxeCore: DXE complete, power off\n");
  // The user at the console is told too; with no boot manager yet this is the end of every boot.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = DxeCoreCurrent()->SystemTable.ConOut;
  if (ConOut != nullptr) {
    ConOut->OutputString(ConOut, (CHAR16 *)u"Hearth: DXE complete, power off\r\n");
  }
  FoundationPowerOff(HEARTH_DEBUG_EXIT_DXE_DONE);
}
