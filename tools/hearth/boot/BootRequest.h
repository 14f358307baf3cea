// What the hearth command asks its PEI runner for: the boot request, and its JSON form on the runner's input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hearth/format/Json.h"
#include "machine/AccessTrace.h"
#include "machine/MachineConfig.h"

namespace hearth::cli {

// Everything the PEI phase needs to know; the x64 command builds it, the IA32 runner boots it.
struct BootRequest {
  MachineConfig machine;
  std::string platformFile;  // a platform description, or
  std::string pcdImageFile;  // a ready database image (raw section); neither: the shipped description
  std::optional<uint64_t> sku;
  std::optional<uint16_t> defaultStore;
  std::vector<uint8_t> variableImage;  // flash unit 1 as the state's VARS.fd holds it; empty: an erased unit
  std::optional<TraceFilter> trace;    // keep the accesses that pass it
};

Json toJson(const BootRequest &request);
BootRequest bootRequestFromJson(const Json &json);

}  // namespace hearth::cli
