// The PEI foundation's firmware volume parser on any volume: added or refused, then every file walked, found by
// name and searched for each section type, and the dispatcher's walk over it. The first input byte says whether the
// harness seals the header checksums the bytes carry (so mutations reach the files), or leaves them as they are.
#include <Library/FirmwareVolumeLib.h>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "common/ByteOrder.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"

namespace {

constexpr size_t kChecksumAt = 50;
constexpr size_t kHeaderLengthAt = 48;
constexpr size_t kFileHeader = 24;

uint16_t load16(const std::vector<uint8_t> &bytes, size_t at) { return hearth::loadLe16(&bytes[at]); }

// Makes the 16-bit sum of the volume header zero, then the 8-bit sum of each file header in a plain walk.
void seal(std::vector<uint8_t> &volume) {
  if (volume.size() < 56) return;
  size_t headerLength = load16(volume, kHeaderLengthAt);
  if (headerLength % 2 != 0 || headerLength > volume.size() || headerLength < 56) return;
  volume[kChecksumAt] = volume[kChecksumAt + 1] = 0;
  uint16_t sum = 0;
  for (size_t at = 0; at < headerLength; at += 2) sum = static_cast<uint16_t>(sum + load16(volume, at));
  uint16_t checksum = static_cast<uint16_t>(0x10000 - sum);
  volume[kChecksumAt] = static_cast<uint8_t>(checksum);
  volume[kChecksumAt + 1] = static_cast<uint8_t>(checksum >> 8);
  for (size_t at = (headerLength + 7) & ~size_t{7}; at + kFileHeader <= volume.size();) {
    bool large = (volume[at + 19] & 0x01) != 0;
    size_t header = large ? kFileHeader + 8 : kFileHeader;
    if (at + header > volume.size()) break;
    uint64_t size = volume[at + 20] | volume[at + 21] << 8 | volume[at + 22] << 16;
    if (large) std::memcpy(&size, &volume[at + kFileHeader], 8);
    volume[at + 16] = 0;
    uint8_t fileSum = 0;
    for (size_t index = 0; index < header; ++index) fileSum = static_cast<uint8_t>(fileSum + volume[at + index]);
    fileSum = static_cast<uint8_t>(fileSum - volume[at + 23] - volume[at + 17]);
    volume[at + 16] = static_cast<uint8_t>(-fileSum);
    if (size < header || size > volume.size() - at) break;
    at = (at + size + 7) & ~size_t{7};
  }
}

UINTN countingStart(void *context, EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES **) {
  void *data = nullptr;
  UINTN size = 0;
  FvFindSection(file, EFI_SECTION_PE32, &data, &size);
  ++*static_cast<unsigned *>(context);
  return PEI_CORE_IMAGE_RETURNED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hearth::Machine machine;
  machine.setRecording(false);
  machine.makeCurrent();
  hearth::fuzz::FuzzInput input(data, size);
  bool sealed = (input.take<uint8_t>() & 1) != 0;
  std::vector<uint8_t> volume = input.rest();
  if (sealed) seal(volume);

  hearth::PeiFoundation foundation(machine, 64 * 1024);
  if (EFI_ERROR(foundation.addVolume(volume))) return 0;
  const EFI_PEI_SERVICES **services = foundation.services();
  EFI_PEI_FV_HANDLE handle = nullptr;
  if (EFI_ERROR(PeiCoreFindNextVolume(services, 0, &handle))) __builtin_trap();
  EFI_PEI_FILE_HANDLE file = nullptr;
  while (!EFI_ERROR(PeiCoreFindNextFile(services, EFI_FV_FILETYPE_ALL, handle, &file))) {
    EFI_PEI_FILE_HANDLE byName = nullptr;
    if (EFI_ERROR(FvFindFileByName(&static_cast<const EFI_FFS_FILE_HEADER *>(file)->Name, handle, &byName))) {
      __builtin_trap();  // a file the walk found is found by its name
    }
    for (EFI_SECTION_TYPE type : {EFI_SECTION_PE32, EFI_SECTION_USER_INTERFACE, EFI_SECTION_RAW}) {
      void *section = nullptr;
      UINTN sectionSize = 0;
      if (!EFI_ERROR(FvFindSection(file, type, &section, &sectionSize)) && sectionSize > 0) {
        volatile uint8_t last = static_cast<uint8_t *>(section)[sectionSize - 1];
        (void)last;
      }
    }
  }
  unsigned started = 0;
  PEI_CORE_IMAGE_SERVICES images = {&started, countingStart};
  PeiCoreDispatch(foundation.core(), &images);
  return 0;
}
