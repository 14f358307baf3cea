// PlatformConfig with any contents, size and attributes, and a graphics output of any modes: SetupPanel starts over
// them (and applies the stored choice to its tokens), the browser's reading of the form state and a commit of a
// mode index of the input's follow, and the next boot starts over what the commit left.
#include "FuzzInput.h"
#include "SetupPanelRig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hearth::fuzz::SetupPanelRig rig;
  hearth::fuzz::FuzzInput input(data, size);
  rig.store.clear();
  uint32_t attributes = input.take<uint8_t>();
  std::vector<uint8_t> config = input.piece();
  rig.store.set(u"PlatformConfig", hearth::guidBytes(&hearth::test::kPanelFormSetGuid), attributes, config);
  hearth::test::Modes modes;
  for (unsigned count = input.take<uint8_t>() % 12; count > 0; --count) {
    uint32_t width = input.take<uint16_t>();
    uint32_t height = input.take<uint16_t>();
    modes.emplace_back(width, height);
  }
  uint32_t index = input.take<uint32_t>();
  try {
    for (int boot = 0; boot < 2; ++boot) {
      if (EFI_ERROR(rig.boot(modes))) return 0;
      hearth::test::PanelBoot &panel = *rig.panel;
      if (panel.configAccess() == nullptr) return 0;
      panel.extract();
      panel.routeIndex(index);
      panel.extract();
      if (!panel.foundation.overruns().empty() || !panel.foundation.badFrees().empty()) __builtin_trap();
      panel.unload();
    }
  } catch (const hearth::ModuleHalted &) {
  }
  return 0;
}
