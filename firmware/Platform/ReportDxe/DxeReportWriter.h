// The DXE report writer (format in Platform/HearthReport.h): one call writes the whole DXE report to the channel.
#pragma once

#include <Uefi/UefiSystemTable.h>

// Writes nothing when the channel's port does not answer.
VOID HearthDxeReportWrite(VOID);
