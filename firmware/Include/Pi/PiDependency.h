// Dependency expressions as PI lays them out in a PEIM's EFI_SECTION_PEI_DEPEX and a DXE driver's
// EFI_SECTION_DXE_DEPEX: a postfix program of one-byte opcodes, a GUID following each PUSH, BEFORE and AFTER.
#pragma once

#include "../Base.h"

// DXE only: the driver is scheduled right before the driver whose file name follows. Alone with END.
#define EFI_DEP_BEFORE 0x00
// DXE only: the driver is scheduled right after the driver whose file name follows. Alone with END.
#define EFI_DEP_AFTER 0x01
// Pushes TRUE when the PPI (PEI) or the protocol (DXE) whose GUID follows is installed.
#define EFI_DEP_PUSH 0x02
#define EFI_DEP_AND 0x03
#define EFI_DEP_OR 0x04
#define EFI_DEP_NOT 0x05
#define EFI_DEP_TRUE 0x06
#define EFI_DEP_FALSE 0x07
// Ends the expression: its value is the one value left on the stack.
#define EFI_DEP_END 0x08
// DXE only, and only as the first opcode: the driver waits for the Schedule() service before the rest counts.
#define EFI_DEP_SOR 0x09
