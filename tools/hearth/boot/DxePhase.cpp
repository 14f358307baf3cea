// Runs SetupPanel and the DXE drivers for the hearth command; the setup command reaches the form through the
// setup browser.
#include "DxePhase.h"

#include <Guid/HobList.h>
#include <Library/FirmwareVolumeLib.h>
#include <Platform/ChipsetRegisters.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "dxe/DxePcd.h"
#include "dxe/GraphicsOutput.h"
#include "hearth/format/HexText.h"
#include "hearth/report/ReportJson.h"
#include "imagetools/FirmwareVolume.h"
#include "imagetools/PlatformModules.h"
#include "pei/PeiBoot.h"

namespace hearth::cli {

namespace {
// The macro is only a brace initializer, so it needs a named object before its address can be
// taken.
constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;

// Splits at commas and keeps the order: "800x600,1024x768" gives two pairs. The loop also runs
// when start equals the length, so empty text or a trailing comma yields an empty piece, which is
// rejected as a bad mode.
std::vector<std::pair<uint32_t, uint32_t>> parseModes(const std::string &text) {
  std::vector<std::pair<uint32_t, uint32_t>> modes;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    std::string mode = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    unsigned width = 0, height = 0;
    char extra = 0;
    // The extra %c catches trailing text: "800x600" converts two fields, "800x600p" three and
    // "800x" one, and just the first is accepted.
    if (std::sscanf(mode.c_str(), "%ux%u%c", &width, &height, &extra) != 2) {
      throw std::invalid_argument("bad graphics mode '" + mode + "' in --gop (expected WIDTHxHEIGHT, e.g. 800x600)");
    }
    if (width == 0 || height == 0) {
      throw std::invalid_argument("graphics mode '" + mode +
                                  "' in --gop has a zero size; give a width and a height above 0, e.g. 800x600");
    }
    modes.emplace_back(width, height);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return modes;
}
}  // namespace

namespace {
// "NM" with N a power of two from 1 to 256 (QEMU takes 512 too, a BAR0 larger than the room the platform's PCI
// window leaves on every machine).
std::optional<uint64_t> videoMemorySize(const std::string &text) {
  unsigned megabytes = 0;
  char unit = 0, extra = 0;
  // Exactly two conversions are wanted: "32M" passes, "32" stops at one and "32MB" reaches three.
  if (std::sscanf(text.c_str(), "%u%c%c", &megabytes, &unit, &extra) != 2 || unit != 'M') return std::nullopt;
  // A power of two shares no bit with the number below it: 32 & 31 is 0, but 48 & 47 is 32. Zero
  // would pass that test, so it is refused separately.
  if (megabytes == 0 || megabytes > 256 || (megabytes & (megabytes - 1)) != 0) return std::nullopt;
  return uint64_t(megabytes) << 20;
}
}  // namespace

const char *const kGopAdapterHelp =
    "'std' (QEMU's standard VGA, 16 MiB; 'std:NM' with N a power of two from 1 to 256, e.g. std:1M, std:32M, "
    "std:256M), 'bochs' (bochs-display, 16 MiB; 'bochs:NM' likewise), 'virtio' (virtio-vga, 8 MiB), 'ramfb' (QEMU's "
    "framebuffer in RAM, set through fw_cfg's DMA interface), each driven by BochsDisplayDxe";

// Fixed names are tried first, then the prefixes, and whatever is left is read as a mode list. A
// misspelt adapter name therefore fails in parseModes as a bad graphics mode.
GopOption parseGopOption(const std::string &text) {
  GopOption gop;
  using bochs_vga::Adapter;
  if (text == "none") {
    gop.arrival = GopOption::Arrival::None;
  } else if (text == "ramfb") {
    gop.arrival = GopOption::Arrival::Driver;
    gop.ramfb = true;
  } else if (text == "std" || text == "late" || text == "bochs" || text == "virtio") {
    // Plain "late" behaves as "std" here; it takes "late:" with modes to install the graphics
    // output after SetupPanel.
    gop.arrival = GopOption::Arrival::Driver;
    gop.adapter = text == "bochs" ? Adapter::BochsDisplay : text == "virtio" ? Adapter::VirtioVga : Adapter::StdVga;
    // The other adapters keep the default size of GopOption unless the text gives one.
    if (gop.adapter == Adapter::VirtioVga) gop.videoMemoryBytes = 8ULL << 20;
  } else if (text.rfind("std:", 0) == 0 || text.rfind("bochs:", 0) == 0) {
    // The condition above admits two prefixes, so the first letter is enough to tell them apart.
    bool bochs = text[0] == 'b';
    std::optional<uint64_t> size = videoMemorySize(text.substr(text.find(':') + 1));
    if (!size) {
      throw std::invalid_argument("--gop " + text + ": " + (bochs ? "bochs-display" : "the standard VGA") +
                                  " takes a power of two from 1M to 256M of video memory, e.g. " +
                                  (bochs ? "bochs:32M" : "std:32M"));
    }
    gop.arrival = GopOption::Arrival::Driver;
    gop.adapter = bochs ? Adapter::BochsDisplay : Adapter::StdVga;
    gop.videoMemoryBytes = *size;
  } else if (text.rfind("late:", 0) == 0) {
    gop.arrival = GopOption::Arrival::AfterSetupPanel;
    gop.modes = parseModes(text.substr(5));
  } else {
    gop.arrival = GopOption::Arrival::BeforeSetupPanel;
    gop.modes = parseModes(text);
  }
  return gop;
}

namespace {
// Works on its own copy, so the caller's machine keeps its settings. A memory size of 0 means no
// such adapter, as for ramfb and for every arrival other than Driver.
MachineConfig withDisplay(MachineConfig machine, const GopOption &gop) {
  machine.stdVgaMemoryBytes = gop.arrival == GopOption::Arrival::Driver && !gop.ramfb ? gop.videoMemoryBytes : 0;
  machine.ramfb = gop.ramfb;
  machine.displayAdapter = gop.adapter;
  return machine;
}

Json haltJson(const AssertionReport &halt) {
  return {{"unit", halt.file}, {"line", halt.line}, {"expression", halt.expression}};
}
}  // namespace

// The board must be current, with its display settled, before the foundation is built on its
// machine. The HOB list is moved into a member because the configuration table keeps a pointer to
// its bytes, so the vector must not change while the foundation lives.
DxePhase::DxePhase(const MachineConfig &machine, FlashVariableStore &variables, const GopOption &gop,
                   std::vector<uint8_t> hobList)
    : board_(withDisplay(machine, gop)), gop_(gop), hobList_(std::move(hobList)) {
  board_.makeCurrent();
  board_.machine().setRecording(false);
  foundation_ = std::make_unique<DxeFoundation>(board_.machine(), variables);
  // An empty list skips all three steps: DXE then has no HOB table, no machine description from it
  // and no PEI tokens.
  if (!hobList_.empty()) {
    // InstallConfigurationTable takes a pointer to a non-const GUID, hence the local copy.
    EFI_GUID hobListGuid = kHobListGuid;
    EFI_STATUS status = foundation_->bootServices()->InstallConfigurationTable(&hobListGuid, hobList_.data());
    if (EFI_ERROR(status)) throw std::runtime_error("cannot publish the HOB list");
    foundation_->describeMachine(hobList_.data(), machine.type == MachineType::Q35);
    // PEI's plain tokens are readable in DXE too; a HOB list without TokenVault's database leaves only DXE's own.
    (void)DxeCoreAttachPeiDatabase(foundation_->core(), hobList_.data());
  }
}

// The order matters: the observer captures this object and uses trace_, so it goes first, and the
// browser was built on the foundation's system table, so it goes before the foundation.
DxePhase::~DxePhase() {
  board_.machine().setObserver(nullptr);
  browser_.reset();
  foundation_.reset();
}

void DxePhase::traceAccesses(const TraceFilter &filter, uint64_t startPicoseconds) {
  // The trace has to exist before the observer is set, since the next access may already call it.
  // The start time lets this trace continue from an earlier clock value.
  trace_ = std::make_unique<AccessTrace>(board_, filter, startPicoseconds);
  board_.machine().setObserver([this](const Access &access) { trace_->observe(access); });
}

// PEI ran in a machine of its own, so its host bridge registers are copied into this one before
// DXE relies on them. A machine without a Q35 bridge is left alone.
void DxePhase::continueHostBridge(const std::vector<std::pair<uint8_t, uint32_t>> &registers) {
  Q35HostBridge *q35 = board_.q35();
  if (q35 == nullptr) return;
  // The device ID is the device's own; the rest were written by PEI.
  for (const auto &[offset, value] : registers) {
    if (offset == HOST_BRIDGE_REG_DEVICE_ID) continue;
    // Each value is written at its register's own width; a 32-bit write to a byte or word register
    // would also change the bytes after it.
    if (offset == Q35_REG_SMRAM || offset == Q35_REG_ESMRAMC) {
      q35->poke8(offset, static_cast<uint8_t>(value));
    } else if (offset == Q35_REG_GGC || offset == Q35_REG_TOLUD) {
      q35->poke16(offset, static_cast<uint16_t>(value));
    } else {
      q35->poke32(offset, value);
    }
  }
}

namespace {
constexpr const char *kSetupPanel = "SetupPanel";
constexpr const char *kDisplayDriver = "BochsDisplayDxe";

// The name is stored as 16-bit characters, low byte first, so taking every second byte is enough
// for ASCII names: 50 00 45 00 00 00 in hex gives "PE". The loop ends at a zero low byte or before
// an incomplete character, and a file without the section gives an empty name.
std::string fileModuleName(EFI_PEI_FILE_HANDLE file) {
  VOID *data = nullptr;
  UINTN size = 0;
  std::string name;
  if (FvFindSection(file, EFI_SECTION_USER_INTERFACE, &data, &size) != EFI_SUCCESS) return name;
  const auto *text = static_cast<const uint8_t *>(data);
  for (UINTN at = 0; at + 1 < size && text[at] != 0; at += 2) name.push_back(static_cast<char>(text[at]));
  return name;
}
}  // namespace

// Packs the chosen drivers into a firmware volume and lets the DXE dispatcher decide their order
// from their dependency sections. The dispatcher calls back into startDriver for each one, and the
// boot manager follows.
void DxePhase::run() {
  board_.makeCurrent();
  // This arrival promises graphics before SetupPanel starts, so the output must be in place before
  // the dispatch.
  if (gop_.arrival == GopOption::Arrival::BeforeSetupPanel) foundation_->installGraphicsOutput(gop_.modes);
  // Without the standard VGA the host has no device for the display driver: the graphics output, if any, is the
  // foundation's model. The machine's own drivers stay out (the module table's machineOnly).
  std::vector<fv::File> files;
  // Each listed driver must have an entry in the module table, because the lookup result is used
  // directly.
  for (const std::string &name : platform::dxeDrivers()) {
    if (platform::findModule(name)->machineOnly ||
        (name == kDisplayDriver && gop_.arrival != GopOption::Arrival::Driver))
      continue;
    fv::File file{platform::fileName(name), fv::kFileTypeDriver, dependencySections(name, true)};
    // This section carries the name by which startDriver later recognises the file.
    file.sections.push_back(fv::userInterfaceSection(name));
    files.push_back(std::move(file));
  }
  // The volume is kept in a member, so the file handles the dispatcher takes from it stay valid
  // after this method returns.
  volume_ = fv::buildVolume(files);
  DXE_CORE_DISPATCHER dispatcher;
  DxeCoreDispatcherInitialize(&dispatcher, volume_.data());
  const DXE_CORE_DRIVER_SERVICES drivers = {this, &DxePhase::startDriver};
  (void)DxeCoreDispatch(foundation_->core(), &dispatcher, &drivers);
  // An exception caught in the callback is raised again here, once the dispatcher has returned.
  // The exchange clears it, so it is not thrown twice.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  // The boot manager after every driver, as on the machine; an assertion of its own leaves the boot standing, as a
  // driver's does.
  try {
    (void)DxeCoreEnterBds(foundation_->core());
  } catch (const ModuleHalted &) {
  }
}

// The dispatcher calls this as a plain function, with the DxePhase as its context. Exceptions must
// not pass through the dispatcher, so they are parked in failure_ for run() to rethrow. Handled
// module halts do not get this far; a failed image load, for example, does.
UINTN DxePhase::startDriver(void *context, EFI_PEI_FILE_HANDLE file) {
  auto *self = static_cast<DxePhase *>(context);
  try {
    return self->startDriver(fileModuleName(file));
  } catch (...) {
    self->failure_ = std::current_exception();
    return DXE_CORE_DRIVER_HALTED;
  }
}

// A halt in SetupPanel is reported to the dispatcher as halted. For the display driver and the
// others a halt is absorbed and they count as returned.
UINTN DxePhase::startDriver(const std::string &name) {
  if (name == kSetupPanel) {
    try {
      image_ = foundation_->loadImage(name);
      status_ = foundation_->startImage(image_);
      // Reached once SetupPanel has returned, even with an error status; a halt jumps past it, so
      // the late graphics output is then not installed.
      if (gop_.arrival == GopOption::Arrival::AfterSetupPanel) foundation_->installGraphicsOutput(gop_.modes);
    } catch (const ModuleHalted &halted) {
      halt_ = halted.report;
      return DXE_CORE_DRIVER_HALTED;
    }
  } else if (name == kDisplayDriver) {
    try {
      // Either the status or the halt report is set, and graphicsReport shows the halt when there
      // is one.
      displayStatus_ = foundation_->startImage(foundation_->loadImage(name));
    } catch (const ModuleHalted &halted) {
      displayHalt_ = halted.report;
    }
  } else {
    // The report module reports on the drivers, so a failure of its own leaves the rest of the boot standing.
    try {
      foundation_->startImage(foundation_->loadImage(name));
    } catch (const ModuleHalted &) {
    }
  }
  return DXE_CORE_DRIVER_RETURNED;
}

// No text on the report channel means that no report was made, and the caller gets nothing rather
// than a parse error.
std::optional<DxeReportData> DxePhase::dxeReport() const {
  std::optional<DxeReportData> report;
  std::string text = board_.reportText();
  if (text.empty()) return report;
  // Alone on this machine's channel: PEI ran in a machine of its own.
  report = readDxeReport(text);
  return report;
}

// What the report module saw of the graphics output and the display, with the display driver's result, which only
// the dispatcher knows.
Json DxePhase::graphicsReport(const std::optional<Json> &state) {
  // Without a state the fallback still has "modes", which report() reads unconditionally.
  Json graphics = state ? (*state)["graphics"] : Json{{"modes", Json::array()}, {"currentMode", nullptr}};
  // The driver's result is added when the machine has an emulated display and the report describes
  // its device; otherwise the graphics go out unchanged.
  if ((board_.stdVga() == nullptr && board_.ramfb() == nullptr) || !graphics.contains("device")) return graphics;
  Json driver = {{"name", "BochsDisplayDxe"}};
  if (displayHalt_) {
    driver["result"] = "halted";
    driver["assertion"] = haltJson(*displayHalt_);
  } else {
    driver["result"] = EFI_ERROR(displayStatus_) ? "failed" : "returned";
    driver["status"] = statusText(displayStatus_);
  }
  // The device is taken out and put back so that it is inserted after the driver entry.
  Json device = graphics["device"];
  graphics.erase("device");
  graphics["driver"] = driver;
  graphics["device"] = device;
  return graphics;
}

// Created on first use and then shared by later calls. It opens the first platform form set, so
// the drivers that publish one must have run before.
SetupBrowser &DxePhase::browser() {
  if (!browser_) {
    browser_ = std::make_unique<SetupBrowser>(foundation_->systemTable());
    std::vector<BrowserFormSet> sets = browser_->platformFormSets();
    if (sets.empty()) throw std::runtime_error("no platform-setup form set is published");
    EFI_STATUS status = browser_->open(sets.front().guid);
    if (EFI_ERROR(status)) throw std::runtime_error("the setup browser cannot open the form set");
  }
  return *browser_;
}

// Call this after run(), which fills in the results. The status is meaningful when SetupPanel did
// not halt, so the halt is tested first.
Json DxePhase::report() {
  Json module = {{"name", "SetupPanel"}};
  if (halt_) {
    module["result"] = "halted";
    module["assertion"] = haltJson(*halt_);
  } else {
    module["result"] = EFI_ERROR(status_) ? "failed" : "returned";
    // Named as SetupPanel itself would print it, by the firmware formatter's table.
    module["status"] = statusText(status_);
  }
  std::optional<DxeReportData> dxe = dxeReport();
  // If there is no DXE report, tokens become an empty object and form and smram become null, so
  // the keys are present either way.
  std::optional<Json> state;
  if (dxe) state = dxeStateJson(*dxe);
  Json tokens = state ? (*state)["tokens"] : Json::object();
  Json writes = Json::array();
  // The writes come from the foundation's own record, so they are listed even when the report
  // module left no text.
  for (const PcdWrite &write : foundation_->pcd().writes())
    writes.push_back({{"token", write.token}, {"value", hexString(write.value)}});
  // The form as the report module's browser core showed it, as on the machine.
  Json form = state ? (*state)["form"] : Json(nullptr);
  Json smram = state ? (*state)["smram"] : Json(nullptr);
  Json graphics = graphicsReport(state);
  // The modes appear both on their own and inside graphics. The arrival falls through to "early"
  // when it is none of the three tested, which leaves BeforeSetupPanel.
  return {{"console", console()},
          {"module", module},
          {"graphicsModes", graphics["modes"]},
          {"graphicsArrival", gop_.arrival == GopOption::Arrival::AfterSetupPanel ? "late"
                              : gop_.arrival == GopOption::Arrival::Driver        ? "driver"
                              : gop_.arrival == GopOption::Arrival::None          ? "none"
                                                                                  : "early"},
          {"graphics", graphics},
          {"tokens", tokens},
          {"tokenWrites", writes},
          {"form", form},
          {"smram", smram},
          {"virtualNanoseconds", virtualNanoseconds()}};
}

}  // namespace hearth::cli
