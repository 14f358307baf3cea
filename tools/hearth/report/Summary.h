// The report of a hearth boot as a person reads it: console first, then a summary at a glance.
#pragma once

#include <sstream>
#include <string>

#include "hearth/format/Json.h"

namespace hearth::cli {

// report: the document that `hearth boot --json` prints.
std::string formatSummary(const Json &report);

// The pieces both worlds' summaries share: a labelled line, a module's result, and the PEI phase's state from a
// report's "pei" object.
void line(std::ostringstream &out, const std::string &label, const std::string &text);
std::string hexNumber(uint64_t value, int digits = 0);
std::string moduleText(const Json &module);
// A module's fault as a line says it: "SIGSEGV writing 0x1000 (instruction at TokenVault+0x1A2B)".
std::string faultText(const Json &fault);
// asked: the SKU the boot's configuration asked for (a "0x.." string), or null when it asked for none.
void formatPeiState(std::ostringstream &out, const Json &pei, const Json &asked = nullptr);
// The EFI_SMRAM_DESCRIPTOR RegionState bits in words: "closed, cacheable, allocated".
std::string smramRegionStateText(uint64_t state);
// "PCD_ACCESS_PPI 06E81C58-4AD7-44BC-8390-F10265F72480", or the GUID alone when it has no name here.
std::string namedGuid(const std::string &guid, const std::string &name);
// The display adapter as a report's graphics "device" object gives it.
std::string displayText(const Json &device);
// What the DXE report told, from an object with its "form" and "tokens".
void formatDxeReportState(std::ostringstream &out, const Json &dxe);

}  // namespace hearth::cli
