// TokenVault started on any database image that the inspector finds sound (the check `hearth boot` makes before a
// module runs), with the input's VPD region, then driven through its PPIs by the input's operations.
#include "TokenVaultRig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hearth::fuzz::TokenVaultRig rig;
  static const hearth::VariableStore variables;
  hearth::fuzz::FuzzInput input(data, size);
  std::vector<uint8_t> image = input.piece();
  std::vector<uint8_t> vpd = input.piece();
  hearth::pcd::InspectOptions options;
  options.vpd = rig.placeVpd(vpd);
  hearth::pcd::Listing listing = hearth::pcd::inspect(image, options);
  if (!listing.ok()) return 0;
  try {
    if (!rig.start(image, variables)) return 0;
    rig.drive(input, listing);
  } catch (const hearth::ModuleHalted &) {
  }
  return 0;
}
