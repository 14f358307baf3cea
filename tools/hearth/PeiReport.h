// The PEI phase of a hearth boot as a JSON report: console, modules, HOBs, PPIs, database, chipset, time.
#pragma once

#include <string>

#include "Protocol.h"
#include "machine/EmulatedMachine.h"
#include "machine/MachineBoot.h"

namespace hearth::cli {

// Runs the PEI boot that the request describes. Throws std::runtime_error for unreadable inputs.
Json runPeiPhase(const BootRequest &request);

// Names of the GUIDs that Hearth's PEI modules publish, for reports ("" when unknown).
std::string guidName(const GuidBytes &guid);
std::string hobTypeName(uint16_t type);

}  // namespace hearth::cli
