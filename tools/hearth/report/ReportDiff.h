// What differs between two boot reports (`--json`), path by path: the comparison of the two worlds and of two
// runs reads through this one walk.
#pragma once

#include <string>
#include <vector>

#include "hearth/format/Json.h"

namespace hearth::cli {

struct ReportDifference {
  std::string path;           // /pei/hobs/3/data, /console
  std::string first, second;  // the values as JSON text; "(absent)" where a side has none
};

// Paths ("/pei/virtualNanoseconds") or path prefixes ending in "/" that a comparison leaves out.
std::vector<ReportDifference> reportDifferences(const Json &first, const Json &second,
                                                const std::vector<std::string> &ignored = {});

// What a module can observe of the PEI phase, from the `pei` member of either world's report: the console, the
// modules' results, HOBs, PPIs, the database and its tokens, the chipset's registers, the SMRAM map and the TPM
// tokens. The set-callback table holds the address of a TokenVault routine, which each world's own build of the
// image puts elsewhere, so its data is left out.
Json observablePei(const Json &pei);
// The same of a whole report of `hearth boot --json` or `hearth qemu --json`, for `hearth diff`: the PEI phase's
// part above (tokens keyed by number and name), the DXE tokens, PlatformConfig and the form. The console is compared
// as text, by consoleDifferences.
Json observableReport(const Json &report);

// The lines only one of two consoles has, in order, as "- line" (the first's) and "+ line" (the second's); a line
// both have in the same order is left out. Empty when they are the same.
std::string consoleDifferences(const std::string &first, const std::string &second);

// One line per difference: "path: first -> second"; long values are cut, with the offset of their first
// difference for strings.
std::string formatDifferences(const std::vector<ReportDifference> &differences);

}  // namespace hearth::cli
