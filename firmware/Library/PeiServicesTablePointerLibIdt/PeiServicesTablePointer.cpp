// The PEI services pointer as the foundation keeps it: in the native word just below the IDT base.
#include <Library/DebugLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PlatformLib.h>

const EFI_PEI_SERVICES **PeiServicesFromIdt(VOID) {
  IA32_DESCRIPTOR Idtr;
  PlatformReadIdtr(&Idtr);
  // On IA32 the word is 32 bits at base - 4; the foundation places it before any PEIM runs.
  const EFI_PEI_SERVICES **PeiServices = (const EFI_PEI_SERVICES **)*(const UINTN *)(Idtr.Base - sizeof(UINTN));
  ASSERT(PeiServices != ((void *) 0));
  return PeiServices;
}
