// The PE32 and PE32+ loader of SEC, the PEI core and the DXE core on any file: described, then, when its headers
// hold, loaded below 4 GiB (where a PE32 image must end) into a buffer of exactly SizeOfImage bytes, twice at
// two addresses so that relocations are applied for a move.
#include <Library/PeImageLib.h>
#include <sys/mman.h>

#include "FuzzInput.h"

namespace {

constexpr size_t kLargestImage = 16u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PE_IMAGE_INFO info{};
  if (EFI_ERROR(PeImageInspect(data, size, &info))) return 0;
  if (info.SizeOfImage == 0 || info.SizeOfImage > kLargestImage || info.SectionAlignment > 0x10000) return 0;
  // Mappings are page-aligned; a larger section alignment than a page is met by mapping more and moving up.
  size_t alignment = info.SectionAlignment > 0x1000 ? info.SectionAlignment : 0x1000;
  size_t mapped = info.SizeOfImage + alignment;
  int low = sizeof(void *) == 8 ? MAP_32BIT : 0;
  void *region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | low, -1, 0);
  if (region == MAP_FAILED) return 0;
  uintptr_t base = (reinterpret_cast<uintptr_t>(region) + alignment - 1) / alignment * alignment;
  for (uintptr_t at : {base, base + alignment}) {
    UINTN entry = 0;
    if (at + info.SizeOfImage > reinterpret_cast<uintptr_t>(region) + mapped) break;
    EFI_STATUS status = PeImageLoad(data, size, reinterpret_cast<void *>(at), info.SizeOfImage, &entry);
    if (!EFI_ERROR(status) && (entry < at || entry >= at + info.SizeOfImage))
      __builtin_trap();  // an entry outside the image
  }
  munmap(region, mapped);
  return 0;
}
