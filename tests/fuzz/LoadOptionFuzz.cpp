// EFI_LOAD_OPTION decoding on any bytes, as a Boot#### variable may hold them: the input is the variable, in a
// buffer of its own size so a read past it is reported; what decodes must lie inside it.
#include <Library/BootOptionLib.h>

#include <cstdlib>
#include <memory>

#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  std::copy(data, data + size, bytes.get());
  LOAD_OPTION option;
  if (LoadOptionParse(size == 0 ? nullptr : bytes.get(), size, &option) != EFI_SUCCESS) return 0;
  const uint8_t *begin = bytes.get(), *end = begin + size;
  const auto *description = reinterpret_cast<const uint8_t *>(option.Description);
  const auto *path = reinterpret_cast<const uint8_t *>(option.FilePath);
  if (description + 2 * (option.DescriptionLength + 1) > path || path < begin ||
      path + option.FilePathListLength != option.OptionalData || option.OptionalData + option.OptionalDataSize != end)
    std::abort();
  return 0;
}
