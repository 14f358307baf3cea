// What every DXE driver's entry does before its own work: hand its unload routine to the foundation.
#pragma once

#include "../Uefi/UefiSystemTable.h"

EFI_STATUS DriverEntryRegisterUnload(EFI_HANDLE ImageHandle, EFI_IMAGE_UNLOAD UnloadRoutine);
