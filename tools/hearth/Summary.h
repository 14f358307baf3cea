// The report of a hearth boot as a person reads it: console first, then a summary at a glance.
#pragma once

#include <string>

#include "Protocol.h"

namespace hearth::cli {

// report: the document that `hearth boot --json` prints.
std::string formatSummary(const Json &report);

}  // namespace hearth::cli
