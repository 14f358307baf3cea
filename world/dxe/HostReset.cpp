// The host's ResetSystem: noted in the foundation's journal, then the run is ended by an exception.
#include "dxe/HostReset.h"

#include "dxe/DxeFoundation.h"

namespace hearth {

VOID EFIAPI hostResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, VOID *) {
  static const char *const kNames[] = {"Cold", "Warm", "Shutdown", "PlatformSpecific"};
  DxeFoundation::current().note(std::string("ResetSystem ") + (type <= EfiResetPlatformSpecific ? kNames[type] : "?"));
  throw SystemReset{type, status};
}

}  // namespace hearth
