// The variable store with any contents under the shipped platform's database: the input's variables (any names,
// sizes and data, under the vendors the platform's variable-backed tokens and PlatformConfig use, or any other)
// are served by the foundation's read-only variable service, which the input then calls with names and buffers of
// its own; then TokenVault starts over them and the input's operations read and write its tokens, the
// variable-backed ones among them.
#include <Ppi/ReadOnlyVariable2.h>

#include "TokenVaultRig.h"
#include "imagetools/Builder.h"
#include "pei/PeiBoot.h"

namespace {

using hearth::fuzz::FuzzInput;

const hearth::GuidBytes kVendors[] = {
    hearth::pcd::parseGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C"),  // the global variables (Timeout)
    hearth::pcd::parseGuid("7B9C2E41-6A3D-4F85-B1C7-D2E3F4A5B6C7"),  // BoardName
    hearth::pcd::parseGuid("7235C51C-0C80-4CAB-87AC-3B084A6304B1"),  // PlatformConfig
};
const char16_t *const kNames[] = {u"Timeout", u"BoardName", u"PlatformConfig"};

std::u16string nameOf(FuzzInput &input) {
  uint8_t pick = input.take<uint8_t>();
  if (pick < 0xC0) return kNames[pick % 3];
  std::u16string name;
  for (unsigned count = pick & 0x1F; count > 0; --count) name.push_back(input.take<char16_t>());
  return name;
}

hearth::GuidBytes vendorOf(FuzzInput &input) {
  uint8_t pick = input.take<uint8_t>();
  if (pick < 0xF0) return kVendors[pick % 3];
  hearth::GuidBytes vendor{};
  std::vector<uint8_t> bytes = input.bytes(16);
  std::copy(bytes.begin(), bytes.end(), vendor.begin());
  return vendor;
}

void callVariableService(hearth::PeiFoundation &foundation, FuzzInput &input) {
  const EFI_GUID ppiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
  auto *ppi = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(foundation.locatePpi(hearth::guidBytes(&ppiGuid)));
  if (ppi == nullptr) __builtin_trap();
  for (unsigned calls = input.take<uint8_t>() % 8; calls > 0; --calls) {
    std::u16string name = nameOf(input);
    hearth::GuidBytes vendor = vendorOf(input);
    UINTN size = input.take<uint8_t>();
    std::vector<uint8_t> buffer(size);
    UINT32 attributes = 0;
    EFI_STATUS status = ppi->GetVariable(ppi, reinterpret_cast<const CHAR16 *>(name.c_str()),
                                         reinterpret_cast<const EFI_GUID *>(vendor.data()), &attributes, &size,
                                         buffer.empty() ? nullptr : buffer.data());
    if (!EFI_ERROR(status) && size > buffer.size()) __builtin_trap();  // it claims to have written past the buffer
  }
  // Every name in order, with buffers of the input's size, as a caller that grows its buffer would.
  std::vector<CHAR16> name(1, 0);
  EFI_GUID vendor{};
  UINTN step = 1 + input.take<uint8_t>() % 64;
  for (unsigned steps = 0; steps < 4096; ++steps) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = ppi->NextVariableName(ppi, &size, name.data(), &vendor);
    if (status == EFI_BUFFER_TOO_SMALL) {
      if (size <= name.size() * sizeof(CHAR16)) __builtin_trap();
      std::vector<CHAR16> bigger(std::max<size_t>(size / sizeof(CHAR16), name.size() + step), 0);
      std::copy(name.begin(), name.end(), bigger.begin());
      name.swap(bigger);
      continue;
    }
    if (EFI_ERROR(status)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hearth::fuzz::TokenVaultRig rig;
  static const hearth::PeiBootConfig platform = hearth::platformBootConfig(hearth::hearthPlatformDescription());
  static const hearth::pcd::Listing listing = [] {
    hearth::pcd::InspectOptions options;
    options.vpd = rig.placeVpd(platform.vpdRegion);
    return hearth::pcd::inspect(platform.databaseImage, options);
  }();
  FuzzInput input(data, size);
  hearth::VariableStore variables;
  for (unsigned count = input.take<uint8_t>() % 16; count > 0; --count) {
    std::u16string name = nameOf(input);
    hearth::GuidBytes vendor = vendorOf(input);
    uint32_t attributes = input.take<uint8_t>();
    variables.set(name, vendor, attributes, input.piece());
  }
  try {
    rig.placeVpd(platform.vpdRegion);
    if (!rig.start(platform.databaseImage, variables)) return 0;
    callVariableService(rig.foundation(), input);
    rig.drive(input, listing);
  } catch (const hearth::ModuleHalted &) {
  }
  return 0;
}
