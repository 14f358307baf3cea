// The DXE phase of a hearth boot: SetupPanel under the DXE foundation, with the graphics adapter and the HOB list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Protocol.h"
#include "browser/SetupBrowser.h"
#include "dxe/DxeFoundation.h"
#include "machine/EmulatedMachine.h"

namespace hearth::cli {

struct GopOption {
  enum class Arrival { None, BeforeSetupPanel, AfterSetupPanel };
  Arrival arrival = Arrival::BeforeSetupPanel;
  std::vector<std::pair<uint32_t, uint32_t>> modes;
};

// "800x600,1024x768", "none", "late" (the usual modes, installed after SetupPanel starts) or "late:800x600,...".
GopOption parseGopOption(const std::string &text);
std::vector<std::pair<uint32_t, uint32_t>> usualModes();

struct FormLine {
  std::string prompt, help, value;
  uint16_t questionId = 0;
  uint8_t opcode = 0;
  std::vector<std::pair<std::string, uint64_t>> options;
};

// A running DXE phase; it lives as long as the setup browser needs the driver.
class DxePhase {
 public:
  DxePhase(const MachineConfig &machine, VariableStore &variables, const GopOption &gop, std::vector<uint8_t> hobList);
  ~DxePhase();

  // Loads and starts SetupPanel, then (for a late adapter) installs the graphics output.
  void run();

  const std::optional<AssertionReport> &halt() const { return halt_; }
  EFI_STATUS status() const { return status_; }
  std::string console() const { return board_.consoleText(); }
  uint64_t virtualNanoseconds() { return board_.machine().clock().nowPicoseconds() / 1000; }
  DxeFoundation &foundation() { return *foundation_; }

  // The platform form as the browser shows it, opening it first.
  SetupBrowser &browser();
  std::string formSetTitle();
  std::vector<FormLine> formLines();

  Json report();

 private:
  EmulatedMachine board_;
  std::unique_ptr<DxeFoundation> foundation_;
  GopOption gop_;
  std::vector<uint8_t> hobList_;
  EFI_CONFIGURATION_TABLE hobTable_{};
  EFI_HANDLE image_ = nullptr;
  EFI_STATUS status_ = EFI_NOT_STARTED;
  std::optional<AssertionReport> halt_;
  std::unique_ptr<SetupBrowser> browser_;
};

}  // namespace hearth::cli
