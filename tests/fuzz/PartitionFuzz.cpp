// The partition scan and byte transfers on any disk: the input's first byte picks the block size (512 or 4096), the
// rest is the disk. Whatever the tables say, nothing is read outside the disk, every partition reported lies on it
// and ends its name, and transfers inside the disk return its bytes.
#include <Library/PartitionLib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "machine/Machine.h"

namespace {

struct Disk {
  std::vector<uint8_t> bytes;
  uint32_t blockSize;

  static EFI_STATUS transfer(VOID *context, BOOLEAN write, UINT64 lba, UINTN count, VOID *buffer) {
    auto *self = static_cast<Disk *>(context);
    uint64_t blocks = self->bytes.size() / self->blockSize;
    if (lba >= blocks || count > blocks - lba) std::abort();
    uint8_t *at = self->bytes.data() + lba * self->blockSize;
    if (write)
      std::memcpy(at, buffer, count * self->blockSize);
    else
      std::memcpy(buffer, at, count * self->blockSize);
    return EFI_SUCCESS;
  }
};

VOID found(VOID *context, const PARTITION_ENTRY *entry) {
  const PARTITION_DISK *disk = static_cast<const PARTITION_DISK *>(context);
  if (entry->Blocks == 0 || entry->StartLba > disk->LastBlock ||
      entry->Blocks > disk->LastBlock + 1 - entry->StartLba || entry->Name[PARTITION_NAME_CHARS] != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hearth::Machine machine;
  machine.setRecording(false);
  machine.makeCurrent();
  hearth::fuzz::FuzzInput input(data, size);
  Disk disk;
  disk.blockSize = (input.take<uint8_t>() & 1) ? 4096 : 512;
  uint16_t transferAt = input.take<uint16_t>(), transferSize = input.take<uint16_t>();
  disk.bytes = input.rest();
  disk.bytes.resize((disk.bytes.size() / disk.blockSize + 1) * disk.blockSize, 0);
  std::vector<uint8_t> bounce(disk.blockSize);
  PARTITION_DISK partitions = {&disk,        &Disk::transfer, disk.blockSize, 0, disk.bytes.size() / disk.blockSize - 1,
                               bounce.data()};
  PARTITION_TABLE table;
  (void)PartitionScan(&partitions, &table, found, &partitions);

  // A read anywhere inside the disk returns its bytes; one past its end is refused.
  std::vector<uint8_t> buffer(transferSize);
  EFI_STATUS status = PartitionDiskTransfer(&partitions, FALSE, transferAt, transferSize, buffer.data());
  bool inside = transferSize == 0 || uint64_t(transferAt) + transferSize <= disk.bytes.size();
  if ((status == EFI_SUCCESS) != inside ||
      (inside && transferSize > 0 && std::memcmp(buffer.data(), disk.bytes.data() + transferAt, transferSize) != 0))
    std::abort();
  return 0;
}
