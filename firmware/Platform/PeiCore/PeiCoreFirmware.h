// The units of the PEI core's firmware entry: the entry (PeiCoreEntry.cpp), the image binding that loads and
// starts each PEIM (ImageBinding.cpp), the stack watch (StackWatch.cpp), the foundation log (FoundationLogLib) and
// the DXE loading step (DxeHandOff.cpp, with the switch to long mode in LongMode.S).
#pragma once

#include <Base.h>
#include <Library/FoundationLogLib.h>
#include <Platform/BootRecord.h>

#include <Foundation/PeiCore.h>
#include "StackWatch.h"

extern "C" VOID EFIAPI PeiCoreFirmwareEntry(HEARTH_BOOT_RECORD *Record);

// The dispatcher's binding: loads a PEIM's PE32 section at the record's image cursor and runs its entry point.
// Context is the boot record, in which each PEIM gets a stage.
UINTN PeiCoreStartImage(VOID *Context, EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES **PeiServices);

// A new stage in the record, named; NULL once the record is full (the boot goes on unrecorded).
HEARTH_BOOT_STAGE *PeiCoreAddStage(HEARTH_BOOT_RECORD *Record, const CHAR8 *Name);

// Logs the reason, ends the machine through the power-off device with the failure code, and stops.
[[noreturn]] VOID FoundationFail(const CHAR8 *Reason, EFI_STATUS Status);

// The DXE loading step, once PEI is over: loads the DXE core into the DXE memory, records what it placed there in
// memory allocation HOBs and enters the core in long mode with the HOB list. Never returns.
[[noreturn]] VOID PeiCoreEnterDxe(PEI_CORE_INSTANCE *Instance);
