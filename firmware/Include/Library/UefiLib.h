// UEFI helpers of a DXE driver: reading a variable of any size into a buffer of exactly that size.
#pragma once

#include "../Base.h"

// On success *Value is a pool buffer of *Size bytes that the caller frees.
EFI_STATUS ReadVariableAlloc(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size);
