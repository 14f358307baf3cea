// The DXE report writer (format in Platform/HearthReport.h): one call writes the whole DXE report to the channel.
#pragma once

#include <Library/ReportLineLib.h>
#include <Uefi/UefiSystemTable.h>

// Writes nothing when the channel's port does not answer.
VOID HearthDxeReportWrite(VOID);

// The form section: the platform-setup form set as the browser core opens it, or "form none".
VOID HearthDxeReportWriteForm(REPORT_LINE *Line);
