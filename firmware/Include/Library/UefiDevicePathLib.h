// The device-path utilities instance that a DXE driver binds at entry.
#pragma once

#include "../Protocol/DevicePathUtilities.h"
#include "../Uefi/UefiSystemTable.h"

extern EFI_DEVICE_PATH_UTILITIES_PROTOCOL *mDevicePathLibDevicePathUtilities;

EFI_STATUS UefiDevicePathLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
