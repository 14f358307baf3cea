// The stack watch of SEC and the PEI core: SEC's reset vector paints the whole stack; between stages the core
// paints what lies below its own frame again, and after a stage the first word from the bottom that is not paint
// marks the deepest the stage went. Both walks are string instructions, which QEMU's emulation runs several times
// faster than the same loop of loads or stores.
#pragma once

#include <Base.h>
#include <Platform/BootRecord.h>

// Paints the stack below the caller's frame again, so that the next measurement sees only what runs after it.
VOID StackRepaint(const HEARTH_BOOT_RECORD *Record);
// Deepest use of the stack since it was last painted, in bytes below its top.
UINT32 StackDeepest(const HEARTH_BOOT_RECORD *Record);
