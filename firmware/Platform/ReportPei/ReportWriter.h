// The report writer (format in Platform/HearthReport.h): one call writes the whole report to the channel.
#pragma once

#include <Base.h>
#include <Pi/PiPeiCis.h>

// Writes nothing when the channel's port does not answer. Creates no HOB before the HOB list is written.
VOID HearthReportWrite(const EFI_PEI_SERVICES **PeiServices);
