// The DXE foundation core linked on its own into an x64 image, with nothing but the compiler intrinsics every
// image carries: the link fails if the core reaches for anything it does not bring itself.
#include <Foundation/DxeCore.h>

extern "C" EFI_STATUS EFIAPI DxeCoreLinkTestEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  DXE_CORE_BINDING Binding = {};
  // Never run: the arguments only keep the compiler from folding the call away.
  return DxeCoreInitialize(ImageHandle, (UINTN)SystemTable, &Binding) == nullptr ? EFI_UNSUPPORTED : EFI_SUCCESS;
}
