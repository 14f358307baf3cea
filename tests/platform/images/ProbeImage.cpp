// A small test image: prints, asserts or checks a status on command, so tests can watch one image's globals.
#include <Library/DebugLib.h>

enum PROBE_COMMAND { PROBE_PRINT = 0, PROBE_ASSERT = 1, PROBE_STATUS = 2 };

extern "C" EFI_STATUS EFIAPI ProbeImageEntryPoint(VOID *Command, VOID *Argument) {
  UINTN Count = (UINTN)Argument;
  switch ((UINTN)Command) {
    case PROBE_PRINT:
      for (UINTN Index = 0; Index < Count; Index++) {
        DEBUG((DEBUG_LEVEL_INFO, "%a: message %d\n", PROBE_IMAGE_NAME, (INT32)Index));
      }
      break;
    case PROBE_ASSERT:
      DebugPortAssert("a", 7, "b");
      break;
    case PROBE_STATUS: {
      EFI_STATUS Status = (EFI_STATUS)Argument;
      ASSERT_EFI_ERROR(Status);
      break;
    }
  }
  return EFI_SUCCESS;
}
