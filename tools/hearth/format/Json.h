// The JSON document type of the hearth command's reports and of the boot request its PEI runner reads.
#pragma once

#include <nlohmann/json.hpp>

namespace hearth::cli {

using Json = nlohmann::ordered_json;

}  // namespace hearth::cli
