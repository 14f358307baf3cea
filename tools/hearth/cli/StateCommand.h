// `hearth state show`: the variables of the state directory's store, VARS.fd.
#pragma once

#include <string>

#include "state/StateDirectory.h"

namespace hearth::cli {

std::string showState(const StateDirectory &state);

}  // namespace hearth::cli
