// The PEI phase of a hearth boot as a JSON report: the host's records of the dispatch (console, modules, time)
// and the machine's state as the report module wrote it to the report channel.
#pragma once

#include <string>

#include "BootRequest.h"

namespace hearth::cli {

// Runs the PEI boot that the request describes. Throws std::runtime_error for unreadable inputs and for a report
// channel that does not hold a readable report.
Json runPeiPhase(const BootRequest &request);

}  // namespace hearth::cli
