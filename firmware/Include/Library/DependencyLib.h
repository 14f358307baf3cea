// Evaluating a PI dependency expression (Pi/PiDependency.h): the PEI core asks it about a PEIM's PPIs, the DXE
// core about a driver's protocols and its place in the schedule. Nothing here needs a foundation.
#pragma once

#include <Base.h>

// Which opcodes an expression may hold: PEI's (PUSH, AND, OR, NOT, TRUE, FALSE, END), or DXE's, which add BEFORE,
// AFTER and SOR.
#define DEPEX_PHASE_PEI 0
#define DEPEX_PHASE_DXE 1

// Values a PUSH may leave on the stack at once; a deeper expression is refused as malformed.
#define DEPEX_STACK_DEPTH 32

// What an expression says.
#define DEPEX_FALSE 0
#define DEPEX_TRUE 1
// Broken (no END, an unknown or misplaced opcode, stack underflow or overflow, a GUID cut short, not exactly one
// value at END): never dispatched.
#define DEPEX_MALFORMED 2
// BEFORE or AFTER: the module runs right before or after the one named in *Target, and only then.
#define DEPEX_BEFORE 3
#define DEPEX_AFTER 4
// A sound expression that starts with SOR, of a module not yet scheduled: held.
#define DEPEX_HELD 5

// TRUE when the PPI or protocol is installed; asked once per PUSH, and never past the first malformation.
typedef BOOLEAN (*DEPEX_INSTALLED)(VOID *Context, const EFI_GUID *Guid);

// Evaluates the Size bytes of an expression; bytes after END are not read. Scheduled says whether Schedule() was
// called for the module, which lifts a leading SOR. Target (may be NULL) receives the GUID of BEFORE or AFTER.
UINTN DepexEvaluate(const VOID *Expression, UINTN Size, UINTN Phase, BOOLEAN Scheduled, DEPEX_INSTALLED Installed,
                    VOID *Context, EFI_GUID *Target);
