// Starts the IA32 PEI runner as a child process and exchanges the request and the report with it.
#pragma once

#include <filesystem>

#include "BootRequest.h"

namespace hearth::cli {

// $HEARTH_PEI_RUNNER, else the runner of the host-ia32 build beside this one.
std::filesystem::path peiRunnerPath();

// Throws std::runtime_error when the runner cannot be started or says something that is not a report.
Json runPeiProcess(const BootRequest &request);

}  // namespace hearth::cli
