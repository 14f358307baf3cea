// The image inspector on any bytes, with and without a VPD region: it lists what it can and names what is
// malformed, never reading outside what it was given.
#include <cstdint>

#include "FuzzInput.h"
#include "imagetools/Inspector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  hearth::fuzz::FuzzInput input(data, size);
  std::vector<uint8_t> vpd = input.piece();
  std::vector<uint8_t> image = input.rest();
  hearth::pcd::InspectOptions options;
  options.vpd = vpd;
  hearth::pcd::formatListing(hearth::pcd::inspect(image, options));
  hearth::pcd::formatListing(hearth::pcd::inspect(image));
  return 0;
}
