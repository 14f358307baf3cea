// The DXE core's non-volatile variables kept in a flash store: the DXE_CORE_VARIABLE_STORE callbacks over
// FlashVariableLib, which the machine's DXE core and the host's DXE world both hand to the core, so a SetVariable
// issues the same CFI commands to flash unit 1 in either.
#pragma once

#include <Foundation/DxeCore.h>
#include <Library/FlashVariableLib.h>

// Fills Variables with the callbacks over Flash (open, or empty: the first write makes it). A variable's
// locations are the flash offsets of its name and data; the cursor past it is the offset of the next record.
// Flash must outlive the core, and the unit must answer at Flash->Base whenever the core calls.
VOID DxeCoreFlashVariableStore(FLASH_VARIABLE_STORE *Flash, DXE_CORE_VARIABLE_STORE *Variables);
