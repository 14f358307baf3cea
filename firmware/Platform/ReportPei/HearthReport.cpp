// HearthReport: dispatched last, it waits for the end of PEI and then writes the report of what the boot left
// behind. Its notification was registered after TokenVault's, so the full-image HOB is already in the list.
#include <Library/DebugLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/EndOfPeiPhase.h>

#include "ReportWriter.h"

static EFI_STATUS EFIAPI ReportAtEndOfPei(const EFI_PEI_SERVICES **PeiServices,
                                          EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi) {
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  HearthReportWrite(PeiServices);
  return EFI_SUCCESS;
}

static const EFI_GUID mEndOfPeiPhasePpiGuid = EFI_PEI_END_OF_PEI_PHASE_PPI_GUID;
static const EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mEndOfPeiPhasePpiGuid,
    ReportAtEndOfPei};

extern "C" EFI_STATUS EFIAPI HearthReportEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                    const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  (VOID) PeiServices;
  const EFI_PEI_SERVICES **Services = PeiServicesFromIdt();
  // The report is a diagnostic: without it the boot goes on, and the status says why there is none.
  EFI_STATUS Status = (*Services)->NotifyPpi(Services, &mEndOfPeiNotify);
  if (EFI_ERROR(Status)) {
    DEBUG(
        (DEBUG_LEVEL_ERROR, "%a: cannot wait for the end of PEI (%r); no report\n", "HearthReportEntryPoint", Status));
  }
  return Status;
}
