// `hearth boot --trace`: the filter from the command line, the records as JSON, and the text a person reads.
#pragma once

#include <string>
#include <vector>

#include "hearth/format/Json.h"
#include "machine/AccessTrace.h"

namespace hearth::cli {

// modules and kinds: comma lists ("SmramGate,TpmScout", "pci,mmio"); range: "FIRST-LAST" or one address, each
// a number in C's notation (0x9E, 0xFED40000-0xFED40FFF). Throws std::invalid_argument naming the bad part.
TraceFilter parseTraceFilter(const std::string &modules, const std::string &kinds, const std::string &range,
                             uint64_t limit = TraceFilter::kDefaultLimit);

Json traceFilterJson(const TraceFilter &filter);
TraceFilter traceFilterFromJson(const Json &json);

// One object per record; phase is "pei" or "dxe".
Json traceJson(const std::vector<TraceRecord> &records, const std::string &phase);

// One line per record: virtual time, module, kind, where, name, read or write, width and value; then, when the limit
// left some out, how many and how to see them.
std::string formatTrace(const Json &trace, uint64_t dropped = 0);

}  // namespace hearth::cli
