// QEMU's table-loader script on any bytes, against fw_cfg files from the input: whatever it says, the interpreter
// touches no byte outside the files it allocated (the sanitizers watch), and an error gives every allocation back.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "TableLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The names QEMU's scripts use; the input's pieces are their contents.
const char *const kFileNames[] = {"etc/acpi/tables", "etc/acpi/rsdp", "etc/vmgenid_addr", "etc/tpm/log"};

struct Loader {
  std::map<std::string, Bytes> files;
  std::map<VOID *, UINT32> live;
  uint64_t nextAddress = 0;

  static Loader &of(VOID *context) { return *static_cast<Loader *>(context); }
  static EFI_STATUS fileSize(VOID *context, const CHAR8 *name, UINT32 *size) {
    auto it = of(context).files.find(name);
    if (it == of(context).files.end()) return EFI_NOT_FOUND;
    *size = static_cast<UINT32>(it->second.size());
    return EFI_SUCCESS;
  }
  static EFI_STATUS allocate(VOID *context, UINT32 size, UINT32, UINT8, VOID **buffer, UINT64 *address) {
    Loader &self = of(context);
    *buffer = std::malloc(size);
    if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    self.live[*buffer] = size;
    *address = self.nextAddress;
    self.nextAddress += (size + 0xFFF) & ~0xFFFull;
    return EFI_SUCCESS;
  }
  static VOID release(VOID *context, VOID *buffer, UINT32 size) {
    auto it = of(context).live.find(buffer);
    if (it == of(context).live.end() || it->second != size) __builtin_trap();  // freed twice, or not as allocated
    of(context).live.erase(it);
    std::free(buffer);
  }
  static EFI_STATUS readFile(VOID *context, const CHAR8 *name, VOID *buffer, UINT32 size) {
    const Bytes &file = of(context).files.at(name);
    if (file.size() != size) __builtin_trap();
    std::memcpy(buffer, file.data(), size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS writeFile(VOID *context, const CHAR8 *name, UINT32 offset, const VOID *, UINT32 size) {
    const Bytes &file = of(context).files.at(name);
    if (offset > file.size() || size > file.size() - offset) __builtin_trap();  // a write past the fw_cfg file
    return EFI_SUCCESS;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  hearth::fuzz::FuzzInput input(data, size);
  Loader loader;
  // Files low in memory, near 4 GiB, or above it: the pointer fields' limits all come into play.
  const uint64_t kBases[] = {0x1000, 0xFFFF0000, 0x100000000ull, 0x7FF00000};
  loader.nextAddress = kBases[input.take<uint8_t>() % 4];
  for (const char *name : kFileNames) {
    Bytes contents = input.piece();
    if (!contents.empty() || input.take<uint8_t>() % 2 == 0) loader.files[name] = contents;
  }
  Bytes script = input.rest();
  TABLE_LOADER_IO io = {&loader,         Loader::fileSize, Loader::allocate,
                        Loader::release, Loader::readFile, Loader::writeFile};
  TABLE_LOADER_RESULT result;
  EFI_STATUS status = TableLoaderRun(&io, script.data(), script.size(), &result);
  if (EFI_ERROR(status) && !loader.live.empty()) __builtin_trap();  // an allocation kept after an error
  if (!EFI_ERROR(status) && loader.live.size() != result.BlobCount) __builtin_trap();
  for (auto &[buffer, bytes] : loader.live) std::free(buffer);
  return 0;
}
