// The one reader of the report channel (format: firmware/Include/Platform/HearthReport.h). Both worlds' reports,
// the host's emulated machine and QEMU's second isa-debugcon, go through it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/VariableStore.h"

namespace hearth::cli {

struct ReportRegister {
  uint8_t offset = 0;
  unsigned width = 0;
  uint32_t value = 0;
};

struct ReportSmramDescriptor {
  uint64_t physicalStart = 0, cpuStart = 0, physicalSize = 0, regionState = 0;
};

struct ReportSmramMap {
  uint64_t status = 0;  // GetCapabilities' EFI_STATUS, at the PEI modules' native width
  bool lockState = false;
  bool openState = false;
  std::vector<ReportSmramDescriptor> descriptors;
};

struct ReportToken {
  uint32_t number = 0;
  std::optional<std::vector<uint8_t>> value;  // absent: the database holds no such token
};

struct PeiReportData {
  unsigned version = 0;
  std::vector<uint8_t> hobList;
  std::optional<std::vector<GuidBytes>> ppis;    // absent: the foundation offered no listing
  std::optional<std::vector<uint8_t>> database;  // absent: no database HOB
  uint16_t hostBridgeDeviceId = 0;
  std::vector<ReportRegister> hostBridge;
  std::optional<ReportSmramMap> smramMap;  // absent: no MM access PPI
  std::vector<ReportToken> tpmTokens;
};

// What is wrong and on which line (1-based) of the channel's text.
class ReportError : public std::runtime_error {
 public:
  ReportError(size_t line, const std::string &what);
  size_t line() const { return line_; }

 private:
  size_t line_;
};

// The channel must hold exactly one report: it starts at the first line and nothing but blank lines follows
// its end line. Throws ReportError for anything else.
PeiReportData readReport(std::string_view text);

}  // namespace hearth::cli
