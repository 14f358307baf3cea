// The one reader of the report channel (format: firmware/Include/Platform/HearthReport.h). Both worlds' reports,
// the host's emulated machine and QEMU's second isa-debugcon, go through it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

struct DxeReportMode {
  uint32_t number = 0;
  std::optional<std::pair<uint32_t, uint32_t>> resolution;  // absent: QueryMode failed
};

struct DxeReportDisplay {
  uint32_t device = 0;
  uint64_t videoMemoryBytes = 0, framebuffer = 0;
  uint32_t xres = 0, yres = 0, bpp = 0, enable = 0;
  std::string kind = "standard VGA";  // or bochs-display, virtio-vga
};

// The form as the browser core showed it; texts in UTF-16 as the firmware holds them.
struct DxeReportStatement {
  uint16_t questionId = 0;  // 0: a statement that is no question
  std::u16string prompt, help, value;
  std::vector<std::pair<uint64_t, std::u16string>> options;  // value, text
};

struct DxeReportForm {
  std::u16string title;
  std::vector<DxeReportStatement> statements;
};

struct DxeReportData {
  unsigned version = 0;
  // PlatformConfig: absent when not found; unreadStatus set when GetVariable failed otherwise.
  std::optional<std::vector<uint8_t>> platformConfig;
  uint32_t platformConfigAttributes = 0;
  std::optional<uint64_t> platformConfigUnreadStatus;
  uint64_t platformConfigUnreadSize = 0;
  std::vector<std::pair<uint32_t, std::optional<uint32_t>>> tokens;  // number, value (absent: no database)
  bool graphics = false;                                             // a graphics output is installed
  std::optional<uint64_t> graphicsUnreadStatus;  // the look-up of the graphics output failed with this status
  std::optional<uint32_t> currentMode;
  std::vector<DxeReportMode> modes;
  std::optional<DxeReportDisplay> display;
  std::optional<std::pair<uint8_t, uint8_t>> smram;  // the Q35's 0x9D and 0x9E; absent on another host bridge
  std::optional<DxeReportForm> form;                 // absent: no platform-setup form set, or one unread
  std::optional<uint64_t> formUnreadStatus;          // the form set could not be read or opened, with this status
};

// Everything the channel held: the PEI report, and the DXE report after it when the boot reached DXE.
struct ChannelReports {
  PeiReportData pei;
  std::optional<DxeReportData> dxe;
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
// The PEI report, then nothing or one DXE report, then nothing but blank lines.
ChannelReports readChannel(std::string_view text);
// A channel that holds only a DXE report.
DxeReportData readDxeReport(std::string_view text);

}  // namespace hearth::cli
