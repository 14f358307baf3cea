// A FAT volume on any bytes: the input is the start of a 256 KiB disk (the rest zeros), so the boot sector, FATs,
// root and first clusters are what the fuzzer shapes. Whatever they say, mounting, walking every directory, reading
// every file, and creating, writing, growing, renaming, cutting and deleting files neither reads nor writes outside the
// disk nor fails to end (the walk's own budget only bounds the fuzzer's time, not the library's).
#include <Library/FatLib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine/Machine.h"

namespace {

constexpr size_t kDiskBytes = 256 * 1024;

struct Disk {
  std::vector<uint8_t> bytes;
  static EFI_STATUS io(VOID *context, BOOLEAN write, UINT64 offset, UINTN size, VOID *buffer) {
    auto *self = static_cast<Disk *>(context);
    if (offset > self->bytes.size() || size > self->bytes.size() - offset) std::abort();
    if (write)
      std::memcpy(self->bytes.data() + offset, buffer, size);
    else
      std::memcpy(buffer, self->bytes.data() + offset, size);
    return EFI_SUCCESS;
  }
};

FAT_VOLUME gVolume;
FAT_LISTED_ENTRY gListed[8];
uint8_t gData[8192];

// Lists a directory and reads each file in it, going down a few levels; *Budget entries in all.
void walk(const FAT_NODE &directory, int depth, int *budget, FAT_NODE *someFile) {
  FAT_DIRECTORY_CURSOR cursor = {0, 0};
  FAT_LISTED_ENTRY &listed = gListed[depth];
  while (*budget > 0 && FatDirectoryNext(&gVolume, &directory, &cursor, &listed) == EFI_SUCCESS) {
    --*budget;
    FAT_NODE node = listed.Node;
    if (node.Entry.Attributes & FAT_ATTR_DIRECTORY) {
      if (depth + 1 < 8) walk(node, depth + 1, budget, someFile);
      continue;
    }
    *someFile = node;
    for (UINT64 at = 0; at < node.Entry.FileSize && at < kDiskBytes;) {
      UINTN size = sizeof(gData);
      if (FatRead(&gVolume, &node, at, &size, gData) != EFI_SUCCESS || size == 0) break;
      if (size > sizeof(gData)) std::abort();
      at += size;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hearth::Machine machine;
  machine.setRecording(false);
  machine.makeCurrent();
  Disk disk;
  disk.bytes.assign(data, data + std::min(size, kDiskBytes));
  disk.bytes.resize(kDiskBytes, 0);
  FAT_DISK fat = {&disk, &Disk::io, kDiskBytes, nullptr, FALSE};
  if (FatMount(&gVolume, &fat) != EFI_SUCCESS) return 0;
  FAT_NODE root, someFile;
  FatRootNode(&gVolume, &root);
  someFile.Root = TRUE;
  int budget = 512;
  walk(root, 0, &budget, &someFile);
  CHAR16 label[12];
  (void)FatGetLabel(&gVolume, label);
  UINT32 free;
  (void)FatFreeClusters(&gVolume, &free);
  static const CHAR16 path[] = u"\\a\\..\\Some Long Name.txt";
  FAT_LISTED_ENTRY found;
  (void)FatOpenPath(&gVolume, path, &found);

  // Changes: a file made and written past a cluster, a directory made, the last file listed renamed, cut and deleted.
  FAT_LISTED_ENTRY made;
  if (FatCreate(&gVolume, &root, u"Some Long Name.txt", 0, &made) == EFI_SUCCESS) {
    std::memset(gData, 0xA5, sizeof(gData));
    UINTN written = 5000;
    (void)FatWrite(&gVolume, &made.Node, 100, &written, gData);
    (void)FatSetSize(&gVolume, &made.Node, 7000);
  }
  (void)FatCreate(&gVolume, &root, u"dir", FAT_ATTR_DIRECTORY, &made);
  if (!someFile.Root) {
    FAT_LISTED_ENTRY renamed;
    if (FatRename(&gVolume, &someFile, u"A renamed file", &renamed) == EFI_SUCCESS) someFile = renamed.Node;
    (void)FatSetSize(&gVolume, &someFile, someFile.Entry.FileSize / 2);
    (void)FatDelete(&gVolume, &someFile);
  }
  (void)FatSetLabel(&gVolume, u"FUZZED");
  (void)FatFlush(&gVolume);
  budget = 512;
  walk(root, 0, &budget, &someFile);
  return 0;
}
