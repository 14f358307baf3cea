// A small test image: prints, asserts, checks a status or copies a block through the image's own memcpy on
// command, so tests can watch one image's globals and its copy of the compiler's block routines.
#include <Library/DebugLib.h>

extern "C" void *memcpy(void *Destination, const void *Source, size_t Length);

enum PROBE_COMMAND { PROBE_PRINT = 0, PROBE_ASSERT = 1, PROBE_STATUS = 2, PROBE_COPY = 3 };

struct PROBE_COPY_REQUEST {
  VOID *Destination;
  const VOID *Source;
  UINTN Length;
};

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
    case PROBE_COPY: {
      const PROBE_COPY_REQUEST *Request = (const PROBE_COPY_REQUEST *)Argument;
      memcpy(Request->Destination, Request->Source, Request->Length);
      break;
    }
  }
  return EFI_SUCCESS;
}
