// The driver binding protocol through which ConnectController and DisconnectController drive a UEFI driver.
#pragma once

#include "../Uefi/UefiSystemTable.h"

// 18A031AB-B443-4D1A-A5C0-0C09261E9F71
#define EFI_DRIVER_BINDING_PROTOCOL_GUID                                           \
  {                                                                                \
    0x18A031AB, 0xB443, 0x4D1A, { 0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71 } \
  }

typedef struct EFI_DRIVER_BINDING_PROTOCOL EFI_DRIVER_BINDING_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Higher versions are tried first.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  // The handle the protocol is installed on: the agent of the driver's opens.
  EFI_HANDLE DriverBindingHandle;
};

#if defined(__x86_64__)
static_assert(OFFSET_OF(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24, "Version");
static_assert(OFFSET_OF(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32, "ImageHandle");
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48, "EFI_DRIVER_BINDING_PROTOCOL is 48 bytes on X64");
#endif
