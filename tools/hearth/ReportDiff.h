// What differs between two boot reports (`--json`), path by path: the comparison of the two worlds and of two
// runs reads through this one walk.
#pragma once

#include <string>
#include <vector>

#include "Protocol.h"

namespace hearth::cli {

struct ReportDifference {
  std::string path;  // /pei/hobs/3/data, /console
  std::string first, second;  // the values as JSON text; "(absent)" where a side has none
};

// Paths ("/pei/virtualNanoseconds") or path prefixes ending in "/" that a comparison leaves out.
std::vector<ReportDifference> reportDifferences(const Json &first, const Json &second,
                                                const std::vector<std::string> &ignored = {});

// One line per difference: "path: first -> second"; long values are cut, with the offset of their first
// difference for strings.
std::string formatDifferences(const std::vector<ReportDifference> &differences);

}  // namespace hearth::cli
