// The PEI services pointer, found below the IDT, and the thin service wrappers the PEI modules share.
#pragma once

#include "../Base.h"
#include "../Pi/PiPeiCis.h"

// Fetched afresh on every call: the foundation owns the word below the IDT base.
const EFI_PEI_SERVICES **PeiServicesFromIdt(VOID);

EFI_STATUS PeiInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS PeiFindSectionData(EFI_SECTION_TYPE SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
