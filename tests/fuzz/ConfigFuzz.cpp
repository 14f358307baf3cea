// Configuration strings of any text into the HII routing protocol (RouteConfig, ExtractConfig, ConfigToBlock and
// BlockToConfig over SetupPanel's form state) and into SetupPanel's own RouteConfig and ExtractConfig. The first
// byte chooses the entry, whether the text is UTF-16 or one character per byte, and whether the driver's own
// GUID/NAME/PATH header goes in front of it.
#include <string>

#include "FuzzInput.h"
#include "SetupPanelRig.h"

namespace {

void freeResult(hearth::DxeFoundation &foundation, EFI_STRING text) {
  if (text != nullptr) foundation.bootServices()->FreePool(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hearth::fuzz::SetupPanelRig rig;
  hearth::fuzz::FuzzInput input(data, size);
  uint8_t mode = input.take<uint8_t>();
  std::vector<uint8_t> bytes = input.rest();
  rig.store.clear();
  try {
    if (EFI_ERROR(rig.boot({{640, 480}, {800, 600}, {1024, 768}}))) return 0;
    hearth::test::PanelBoot &panel = *rig.panel;
    std::u16string text = (mode & 0x08) != 0 ? panel.configHeader() : std::u16string();
    if ((mode & 0x10) != 0) {
      for (size_t at = 0; at + 1 < bytes.size(); at += 2)
        text.push_back(static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8));
    } else {
      for (uint8_t byte : bytes) text.push_back(byte);
    }
    CHAR16 *string = reinterpret_cast<CHAR16 *>(text.data());
    EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = panel.foundation.hii().routingProtocol();
    EFI_HII_CONFIG_ACCESS_PROTOCOL *access = panel.configAccess();
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    switch (mode & 0x07) {
      case 0:
        routing->RouteConfig(routing, string, &progress);
        break;
      case 1:
        if (!EFI_ERROR(routing->ExtractConfig(routing, string, &progress, &results)))
          freeResult(panel.foundation, results);
        break;
      case 2:
        if (access != nullptr) access->RouteConfig(access, string, &progress);
        break;
      case 3:
        if (access != nullptr && !EFI_ERROR(access->ExtractConfig(access, string, &progress, &results))) {
          freeResult(panel.foundation, results);
        }
        break;
      case 4: {
        uint8_t block[64] = {};
        UINTN blockSize = (mode >> 5) * 8;
        routing->ConfigToBlock(routing, string, block, &blockSize, &progress);
        break;
      }
      case 5: {
        uint8_t block[36] = {};
        EFI_STRING config = nullptr;
        if (!EFI_ERROR(routing->BlockToConfig(routing, string, block, sizeof block, &config, &progress))) {
          freeResult(panel.foundation, config);
        }
        break;
      }
      default:
        break;
    }
    if (!panel.foundation.overruns().empty() || !panel.foundation.badFrees().empty()) __builtin_trap();
  } catch (const hearth::ModuleHalted &) {
  }
  return 0;
}
