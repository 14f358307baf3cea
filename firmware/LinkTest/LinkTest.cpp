// A minimal image: formats one line and writes it through the debug port, proving the libraries link freestanding.
#include <Library/DebugLib.h>

extern "C" EFI_STATUS EFIAPI LinkTestEntryPoint(VOID *ImageHandle, VOID *Context) {
  (VOID) Context;
  // A 64-bit value and a status name exercise the IA32 64-bit arithmetic and the status table.
  DEBUG((DEBUG_LEVEL_INFO, "%a: %a is a %d-bit image at %p, %Lx, %r\n", "LinkTestEntryPoint", LINK_TEST_NAME,
         (INT32)(sizeof(UINTN) * 8), ImageHandle, (UINT64)0x123456789ABCDEF0ULL, EFI_SUCCESS));
  return EFI_SUCCESS;
}
