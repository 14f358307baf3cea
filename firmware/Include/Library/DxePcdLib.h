// The DXE configuration database, bound on first use through PCD_ACCESS_PROTOCOL.
#pragma once

#include "../Protocol/PcdAccess.h"

extern PCD_ACCESS_PROTOCOL *mPcd;

EFI_STATUS WriteConfigToken32(UINTN TokenNumber, UINT32 Value);
