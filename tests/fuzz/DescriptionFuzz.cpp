// A platform description of any text: it is refused with a reason (DescriptionError), or it builds an image that
// the inspector finds sound.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "imagetools/Builder.h"
#include "imagetools/Description.h"
#include "imagetools/Inspector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  hearth::pcd::Description description;
  try {
    description = hearth::pcd::parseDescription(text, "fuzz.toml");
  } catch (const hearth::pcd::DescriptionError &) {
    return 0;
  }
  hearth::pcd::BuiltImage built;
  try {
    built = hearth::pcd::buildImage(description);
  } catch (const hearth::pcd::DescriptionError &) {
    return 0;
  } catch (const std::length_error &) {
    return 0;
  }
  hearth::pcd::InspectOptions options;
  options.vpd = built.vpd;
  hearth::pcd::Listing listing = hearth::pcd::inspect(built.image, options);
  if (!listing.ok()) {
    std::fprintf(stderr, "the builder made an unsound image: %s\n", listing.problems.front().c_str());
    std::abort();
  }
  return 0;
}
