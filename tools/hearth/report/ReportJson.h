// A decoded report as the fields of `hearth boot --json`'s PEI report: HOBs, PPIs, the database and its tokens,
// the chipset, the SMRAM map and the TPM tokens, with the names Hearth's modules give their GUIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ReportReader.h"
#include "hearth/format/Json.h"

namespace hearth::cli {

// The fields in report order. The image and its VPD region are the boot's own: the tokens are listed from the
// live database with them, and the image's defaults tell which tokens the boot changed.
Json peiStateJson(const PeiReportData &report, const std::vector<uint8_t> &image, const std::vector<uint8_t> &vpd);

// The DXE report's fields as `hearth boot --json` gives them in its dxe member: tokens, graphics (modes, current mode
// and the display device) and platformConfig ("WIDTHxHEIGHT", "present, N bytes" or null).
Json dxeStateJson(const DxeReportData &report);
// PlatformConfig's bytes as reports show them.
std::optional<std::string> platformConfigText(const std::vector<uint8_t> &data);

// A status as the firmware's formatter names it (%r). A PEI status is 32 bits wide; from32Bits moves its error bit
// to where this build's statuses have it.
std::string statusText(uint64_t status, bool from32Bits = false);

// Names of the GUIDs that Hearth's PEI modules publish, for reports ("" when unknown).
std::string guidName(const GuidBytes &guid);
std::string hobTypeName(uint16_t type);

}  // namespace hearth::cli
