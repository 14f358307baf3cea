// Block copy, zero fill, compare, and GUID comparison and scan.
#pragma once

#include "../Base.h"

VOID *MemCopy(VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);
VOID *MemZero(VOID *Buffer, UINTN Length);
INTN MemCompare(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);

BOOLEAN GuidIsEqual(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
EFI_GUID *GuidAssign(EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid);
VOID *GuidScan(const VOID *Buffer, UINTN Length, const EFI_GUID *Guid);
