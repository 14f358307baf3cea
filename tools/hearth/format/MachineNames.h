// Names the command line and the boot request use for the machine's choices: TPM models, SEV states, boot modes.
#pragma once

#include <cstdint>
#include <string>

#include "machine/MachineConfig.h"

namespace hearth::cli {

TpmModel tpmModelFromName(const std::string &name, TpmGrant *grant);
std::string tpmOptionName(TpmModel model, const TpmGrant &grant);
SevState sevStateFromName(const std::string &name);
uint32_t bootModeFromName(const std::string &name);
std::string bootModeName(uint32_t mode);

}  // namespace hearth::cli
