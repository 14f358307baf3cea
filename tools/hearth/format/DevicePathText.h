// A device path as UEFI's text form writes it, for showing boot options: the node types a boot option of this
// platform names (PCI, ACPI, disks and partitions, files, vendor and firmware-volume nodes) in their own words, any
// other node as Path(type,subtype,data).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hearth::cli {

// The first instance of the path in `bytes`; a node that runs past the bytes or is shorter than its header ends
// the text with "<malformed>".
std::string devicePathText(const std::vector<uint8_t> &bytes);

}  // namespace hearth::cli
