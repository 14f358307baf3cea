// `hearth state show`: what the state directory holds, in variables.bin and in VARS.fd.
#pragma once

#include <string>

#include "state/StateDirectory.h"

namespace hearth::cli {

std::string showState(const StateDirectory &state);

}  // namespace hearth::cli
