// The DXE phase of a hearth boot: SetupPanel under the DXE foundation, with the graphics adapter and the HOB list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/SetupBrowser.h"
#include "dxe/DxeFoundation.h"
#include "hearth/format/Json.h"
#include "hearth/report/ReportReader.h"
#include "machine/AccessTrace.h"
#include "machine/EmulatedMachine.h"

namespace hearth::cli {

// Where the boot's graphics output comes from. The machine's own is QEMU's standard VGA, driven by
// BochsDisplayDxe, which the dispatcher starts after SetupPanel as it does on the machine; a mode list that
// adapter cannot give comes from the foundation's graphics output model instead.
struct GopOption {
  enum class Arrival { None, BeforeSetupPanel, AfterSetupPanel, Driver };
  Arrival arrival = Arrival::Driver;
  std::vector<std::pair<uint32_t, uint32_t>> modes;  // the model's list
  uint64_t videoMemoryBytes = 16ULL << 20;           // the adapter's
  bochs_vga::Adapter adapter = bochs_vga::Adapter::StdVga;
  bool ramfb = false;  // QEMU's ramfb instead of an adapter of the Bochs interface
};

// "std" or "late" (the standard VGA with its driver, 16 MiB; "std:NM" for N MiB of video memory, N a power of two
// from 1 to 256), "bochs" or "bochs:NM" (bochs-display, 16 MiB unless given), "virtio" (virtio-vga, 8 MiB), "ramfb",
// "none",
// or a model's list: "800x600,1024x768" (installed before SetupPanel starts) or "late:800x600,..." (after).
GopOption parseGopOption(const std::string &text);
// What `--gop` says of the adapters, for both commands' help.
extern const char *const kGopAdapterHelp;

// A running DXE phase; it lives as long as the setup browser needs the driver.
class DxePhase {
 public:
  DxePhase(const MachineConfig &machine, FlashVariableStore &variables, const GopOption &gop,
           std::vector<uint8_t> hobList);
  ~DxePhase();

  // Keeps the accesses of the phase that pass the filter, their times counted from startPicoseconds; before run().
  void traceAccesses(const TraceFilter &filter, uint64_t startPicoseconds);
  // The host bridge registers as PEI left them (the PEI report's, by offset): DXE continues on the chipset PEI
  // programmed, which its own machine holds from the start, as the device would after PEI.
  void continueHostBridge(const std::vector<std::pair<uint8_t, uint32_t>> &registers);
  const AccessTrace *trace() const { return trace_.get(); }

  // Dispatches the DXE drivers of a volume laid out as the flash image's (image/PlatformModules.h) through the DXE
  // core's dispatcher, in the order the machine runs them: SetupPanel, then the display driver (or, for a late
  // model, the graphics output installed right after SetupPanel), then the report module. The machine's own
  // setup browser over COM1 (HearthSetup) is left out: the host's setup command is the host's browser.
  void run();

  const std::optional<AssertionReport> &halt() const { return halt_; }
  EFI_STATUS status() const { return status_; }
  // The display driver's assertion, if it stopped on one; a driver that finds no device just returns an error.
  const std::optional<AssertionReport> &displayHalt() const { return displayHalt_; }
  std::string console() const { return board_.consoleText(); }
  uint64_t virtualNanoseconds() { return board_.machine().clock().nowPicoseconds() / 1000; }
  DxeFoundation &foundation() { return *foundation_; }

  // The setup browser on the platform form, opening it first.
  SetupBrowser &browser();

  Json report();

 private:
  // The graphics member from the DXE report's fields (dxeStateJson), with the display driver's result.
  Json graphicsReport(const std::optional<Json> &state);
  // What HearthDxeReport wrote, when it ran.
  std::optional<DxeReportData> dxeReport() const;
  // The dispatcher's binding: loads the file's driver by its name and starts it, with the test features around
  // SetupPanel.
  static UINTN startDriver(void *context, EFI_PEI_FILE_HANDLE file);
  UINTN startDriver(const std::string &name);

  EmulatedMachine board_;
  std::unique_ptr<DxeFoundation> foundation_;
  GopOption gop_;
  std::vector<uint8_t> hobList_;
  EFI_HANDLE image_ = nullptr;
  EFI_STATUS status_ = EFI_NOT_STARTED;
  std::optional<AssertionReport> halt_;
  EFI_STATUS displayStatus_ = EFI_NOT_STARTED;
  std::optional<AssertionReport> displayHalt_;
  std::unique_ptr<SetupBrowser> browser_;
  std::unique_ptr<AccessTrace> trace_;
  std::vector<uint8_t> volume_;
  std::exception_ptr failure_;  // what a driver's start threw, carried past the core's frames
};

}  // namespace hearth::cli
