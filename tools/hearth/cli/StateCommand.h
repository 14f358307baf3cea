// `hearth state show`: the variables of the state directory's store, VARS.fd, with their contents decoded where
// Hearth knows the variable (PlatformConfig, the boot manager's variables, the write counter) and in hex otherwise.
#pragma once

#include <string>

#include "hearth/format/Json.h"
#include "state/StateDirectory.h"

namespace hearth::cli {

std::string showState(const StateDirectory &state);
Json stateJson(const StateDirectory &state);

}  // namespace hearth::cli
