// `hearth diff`: compares two reports of `hearth boot --json` or `hearth qemu --json`.
#pragma once

#include <string>

#include "hearth/format/Json.h"

namespace hearth::cli {

// As diff(1) and cmp(1) have them.
constexpr int kDiffSame = 0;
constexpr int kDiffDifferent = 1;
constexpr int kDiffTrouble = 2;

// "no differences", or one line per difference ("/pei/tokens/11/value: 16 -> 8").
std::string reportDiffText(const Json &first, const Json &second, bool *same);

int runDiffCommand(const std::string &first, const std::string &second);

}  // namespace hearth::cli
