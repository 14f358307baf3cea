// PartitionDxe and FatDxe as images on the DXE stand-in, bound by ConnectController to a disk in memory (an
// sfdisk GPT whose system partition mkfs.fat and mtools made): the partitions' handles and device paths, then
// files read, listed, created, written and deleted through Simple File System, and the result read back by mtools.
#include <Guid/FileInfo.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>

#include <memory>

#include "DiskImage.h"
#include "dxe/DxeFoundation.h"

namespace hearth::disk {
namespace {

// The tests look protocols up by these GUIDs. kSystemPartition is a partition type used the same
// way: its presence on a handle marks an EFI system partition.
const EFI_GUID kBlockIo = EFI_BLOCK_IO_PROTOCOL_GUID;
const EFI_GUID kDiskIo = EFI_DISK_IO_PROTOCOL_GUID;
const EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kFileSystem = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
const EFI_GUID kSystemPartition = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
const EFI_GUID kFileInfo = EFI_FILE_INFO_ID;
const EFI_GUID kFileSystemInfo = EFI_FILE_SYSTEM_INFO_ID;

// The boot services and file protocol take a non-const EFI_GUID pointer. The cast holds only while
// the callee leaves the value alone, since the GUIDs above are const objects.
EFI_GUID *guid(const EFI_GUID &value) { return const_cast<EFI_GUID *>(&value); }
// A u"" literal has 16-bit units whatever the width of wchar_t, so it can be passed on as CHAR16
// without conversion. The file protocol's Open takes a non-const pointer, hence the second cast.
CHAR16 *path(const char16_t *text) { return reinterpret_cast<CHAR16 *>(const_cast<char16_t *>(text)); }

// Block I/O over an image in memory, as a disk driver gives it.
struct MemoryBlockIo {
  // Must stay the first member: of() turns the protocol pointer a driver passes back into the
  // whole struct by a plain cast.
  EFI_BLOCK_IO_PROTOCOL protocol;
  EFI_BLOCK_IO_MEDIA media;
  Bytes *bytes;

  static MemoryBlockIo *of(EFI_BLOCK_IO_PROTOCOL *p) { return reinterpret_cast<MemoryBlockIo *>(p); }
  static EFI_STATUS EFIAPI reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI flush(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }
  // Serves both directions, so reads and writes obey the same rules: the media ID is checked
  // first, then that the size is whole blocks, then the range. On the 32 MiB disk, block 65535
  // with 512 bytes ends exactly at 33554432 and passes, while 1024 bytes from there is refused.
  static EFI_STATUS transfer(EFI_BLOCK_IO_PROTOCOL *p, bool write, UINT32 mediaId, EFI_LBA lba, UINTN size,
                             VOID *buffer) {
    MemoryBlockIo *self = of(p);
    if (mediaId != self->media.MediaId) return EFI_MEDIA_CHANGED;
    if (size % 512 != 0) return EFI_BAD_BUFFER_SIZE;
    if (lba * 512 + size > self->bytes->size()) return EFI_INVALID_PARAMETER;
    uint8_t *at = self->bytes->data() + lba * 512;
    if (write)
      std::memcpy(at, buffer, size);
    else
      std::memcpy(buffer, at, size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI read(EFI_BLOCK_IO_PROTOCOL *p, UINT32 id, EFI_LBA lba, UINTN size, VOID *buffer) {
    return transfer(p, false, id, lba, size, buffer);
  }
  static EFI_STATUS EFIAPI write(EFI_BLOCK_IO_PROTOCOL *p, UINT32 id, EFI_LBA lba, UINTN size, VOID *buffer) {
    return transfer(p, true, id, lba, size, buffer);
  }
};

#pragma pack(push, 1)
// Device path nodes follow each other with no gaps, each found from the length of the one before.
// Packing puts the end node at byte 20, right behind the vendor node, where its header says it is.
struct DiskPath {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

// Each test starts from a freshly made disk with the drivers already connected, so a test may
// write to the volume or disconnect the controller without touching the next one.
class DiskDriverTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // A skip leaves SetUp here and the test body does not run, but TearDown still does, with
    // foundation_ empty.
    if (tool("sfdisk").empty() || tool("mkfs.fat").empty() || tool("mcopy").empty())
      GTEST_SKIP() << "fdisk, dosfstools or mtools is not installed";
    dir_ = std::make_unique<ImageDirectory>("drivers");
    // The system partition: 8 MiB of FAT16 at LBA 2048, made apart and laid into the disk.
    esp_ = dir_->file("esp.img");
    // 8192 counts KiB, which is 16384 sectors of 512 bytes, the very size the first partition gets
    // below. With one sector a cluster that many sectors falls in the FAT16 range.
    ASSERT_TRUE(run(tool("mkfs.fat") + " -C -F 16 -s 1 -n ESP " + esp_ + " 8192"));
    writeFile(dir_->file("boot"), Bytes(3000, 0x42));
    ASSERT_TRUE(run(tool("mmd") + " -i " + esp_ + " ::/EFI ::/EFI/BOOT ::/loader"));
    ASSERT_TRUE(run(tool("mcopy") + " -i " + esp_ + " " + dir_->file("boot") + " ::/EFI/BOOT/BOOTX64.EFI"));
    // The inner quotes keep the shell from splitting the name at its space. This file needs a long
    // name and is the one renamed later.
    ASSERT_TRUE(run(tool("mcopy") + " -i " + esp_ + " " + dir_->file("boot") + " '::/EFI/BOOT/grub config.cfg'"));
    std::string disk = dir_->file("disk.img");
    // 32 MiB is 65536 sectors. The first partition ends at 2048 + 16384 = 18432, where the second
    // starts, and the second ends at 26624, well inside the disk.
    writeFile(disk, Bytes(32 << 20, 0));
    ASSERT_TRUE(
        run("printf 'label: gpt\\nstart=2048, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
            "uuid=01020304-0506-0708-090A-0B0C0D0E0F10\\nstart=18432, size=8192, "
            "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | " +
            tool("sfdisk") + " -q " + disk));
    // Read only after sfdisk has written the table. From here on the disk lives in memory, and
    // what the drivers write never reaches disk.img.
    image_ = readFile(disk);
    Bytes esp = readFile(esp_);
    // LBA 2048 is byte 1048576. The volume fills the partition exactly, so the copy stays clear of
    // the second partition, which remains all zeros.
    std::copy(esp.begin(), esp.end(), image_.begin() + 2048 * 512);

    foundation_ = std::make_unique<DxeFoundation>(machine, store_);
    bs_ = foundation_->bootServices();
    blockIo_.bytes = &image_;
    blockIo_.media = {};
    // An arbitrary ID that transfer() insists on. The partitions answer to the same one, as the
    // first test shows by reading them with 7 and being refused with 8.
    blockIo_.media.MediaId = 7;
    blockIo_.media.MediaPresent = TRUE;
    blockIo_.media.BlockSize = 512;
    // The address of the last block, not the count: 65536 blocks give 65535.
    blockIo_.media.LastBlock = image_.size() / 512 - 1;
    blockIo_.protocol = {EFI_BLOCK_IO_PROTOCOL_REVISION3,
                         &blockIo_.media,
                         MemoryBlockIo::reset,
                         MemoryBlockIo::read,
                         MemoryBlockIo::write,
                         MemoryBlockIo::flush};
    // A node's length is two bytes, low byte first. The vendor node takes 20 bytes (a header of 4
    // and a GUID of 16), so the high byte is 0.
    diskPath_.vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
    diskPath_.vendor.Guid = {0xD15C, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    diskPath_.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    // disk_ is still null here, which asks for a new handle and stores it there. The closing
    // nullptr ends the list of GUID and interface pairs.
    ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&disk_, guid(kBlockIo), &blockIo_.protocol, guid(kDevicePath),
                                                     &diskPath_, nullptr),
              EFI_SUCCESS);
    // Both drivers must have started before ConnectController, which can only offer the disk to
    // drivers already registered.
    for (const char *driver : {"PartitionDxe", "FatDxe"})
      ASSERT_EQ(foundation_->startImage(foundation_->loadImage(driver)), EFI_SUCCESS) << driver;
    // TRUE makes the connection recursive: the partition handles made on the disk are connected in
    // turn, which is how the file system comes up on one of them.
    ASSERT_EQ(bs_->ConnectController(disk_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  }
  void TearDown() override {
    // The foundation was built on the fixture's machine, so it goes before the fixture is torn
    // down. After a skipped SetUp the reset does nothing.
    foundation_.reset();
    DiskTest::TearDown();
  }
  // The buffer comes from the boot services' pool and is freed here once copied. A failed call
  // counts as no handles, so a protocol that nobody carries gives an empty list, which the check
  // after disconnecting relies on.
  std::vector<EFI_HANDLE> handlesWith(const EFI_GUID &protocol) {
    EFI_HANDLE *buffer = nullptr;
    UINTN count = 0;
    if (bs_->LocateHandleBuffer(ByProtocol, guid(protocol), nullptr, &count, &buffer) != EFI_SUCCESS) return {};
    std::vector<EFI_HANDLE> handles(buffer, buffer + count);
    bs_->FreePool(buffer);
    return handles;
  }
  // Reads until a call succeeds with size 0, which is how the end of a file shows. A file of 3000
  // bytes takes four reads: three of 1000 and one of 0. It starts at the handle's current
  // position, so a file just written must be rewound first.
  Bytes readAll(EFI_FILE_PROTOCOL *file) {
    Bytes out;
    uint8_t chunk[1000];
    for (UINTN size = sizeof(chunk); size > 0;) {
      // Read overwrites size with the count it delivered, so the capacity has to be set again
      // before each call.
      size = sizeof(chunk);
      EXPECT_EQ(file->Read(file, &size, chunk), EFI_SUCCESS);
      out.insert(out.end(), chunk, chunk + size);
    }
    return out;
  }

  // Declared ahead of foundation_, which is built on it, so that it is destroyed later.
  FlashVariableStore store_;
  std::unique_ptr<ImageDirectory> dir_;
  std::string esp_;
  // The whole disk. The drivers read and write it through blockIo_, and the tests look into it
  // directly to compare.
  Bytes image_;
  std::unique_ptr<DxeFoundation> foundation_;
  EFI_BOOT_SERVICES *bs_ = nullptr;
  // This and diskPath_ are installed by address, so they must stay in place for as long as disk_
  // carries the protocols.
  MemoryBlockIo blockIo_;
  DiskPath diskPath_;
  EFI_HANDLE disk_ = nullptr;
};

TEST_F(DiskDriverTest, PartitionsBecomeHandlesWithTheirPathsAndTheSystemPartitionAFileSystem) {
  EXPECT_NE(foundation_->handleProtocol(disk_, kDiskIo), nullptr);
  std::vector<EFI_HANDLE> partitions;
  // The disk carries Block I/O as well, so it is left out. No order of the two partitions is
  // assumed; the partition number decides below what to expect.
  for (EFI_HANDLE handle : handlesWith(kBlockIo))
    if (handle != disk_) partitions.push_back(handle);
  ASSERT_EQ(partitions.size(), 2u);
  for (EFI_HANDLE handle : partitions) {
    auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(foundation_->handleProtocol(handle, kBlockIo));
    auto *path = static_cast<const uint8_t *>(foundation_->handleProtocol(handle, kDevicePath));
    ASSERT_NE(path, nullptr);
    // A child's path is its parent's path with a node added, so the disk's 20-byte vendor node
    // comes first.
    EXPECT_EQ(std::memcmp(path, &diskPath_.vendor, sizeof(diskPath_.vendor)), 0);
    HARDDRIVE_DEVICE_PATH node;
    std::memcpy(&node, path + sizeof(VENDOR_DEVICE_PATH), sizeof(node));
    EXPECT_EQ(node.Header.Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(node.Header.SubType, MEDIA_HARDDRIVE_DP);
    // A header of 4, the number 4, start and size 8 each, a signature of 16 and two type bytes
    // make 42. In the two checks below, 2 stands for a GPT disk and for a signature that is a
    // GUID.
    EXPECT_EQ(node.Header.Length[0], 42);
    EXPECT_EQ(node.MBRType, 2);
    EXPECT_EQ(node.SignatureType, 2);
    EXPECT_EQ(path[sizeof(VENDOR_DEVICE_PATH) + 42], END_DEVICE_PATH_TYPE);
    EXPECT_TRUE(blockIo->Media->LogicalPartition);
    // Counted from the partition's own start: 16384 blocks give a LastBlock of 16383.
    EXPECT_EQ(blockIo->Media->LastBlock + 1, node.PartitionSize);
    const bool esp = node.PartitionNumber == 1;
    EXPECT_EQ(node.PartitionStart, esp ? 2048u : 18432u);
    EXPECT_EQ(node.PartitionSize, esp ? 16384u : 8192u);
    if (esp) {
      // The first field of a GUID is stored low byte first, so the 01020304 given to sfdisk begins
      // with the byte 04.
      EXPECT_EQ(node.Signature[0], 0x04);
    }
    // Only presence is asked for, so no interface pointer or agent handle is needed. The partition
    // type GUID is on the handle of the system partition and not on the other.
    EXPECT_EQ(
        bs_->OpenProtocol(handle, guid(kSystemPartition), nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
        esp ? EFI_SUCCESS : EFI_UNSUPPORTED);
    // The partition's blocks are the disk's from its start; none past its end.
    Bytes block(512);
    ASSERT_EQ(blockIo->ReadBlocks(blockIo, 7, 0, 512, block.data()), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(block.data(), &image_[node.PartitionStart * 512], 512), 0);
    // Counted from 0, block PartitionSize is the first one past the end. On the disk it exists, so
    // the refusal has to come from the partition's own bounds.
    EXPECT_EQ(blockIo->ReadBlocks(blockIo, 7, node.PartitionSize, 512, block.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(blockIo->ReadBlocks(blockIo, 8, 0, 512, block.data()), EFI_MEDIA_CHANGED);
    // The second partition holds only zeros, so no FAT volume is found there.
    EXPECT_EQ(foundation_->handleProtocol(handle, kFileSystem) != nullptr, esp);
  }
  // Disconnected, the disk has neither children nor Disk I/O.
  ASSERT_EQ(bs_->DisconnectController(disk_, nullptr, nullptr), EFI_SUCCESS);
  // Only the handle the test installed itself is left, and it keeps its own Block I/O.
  EXPECT_EQ(handlesWith(kBlockIo), std::vector<EFI_HANDLE>{disk_});
  EXPECT_TRUE(handlesWith(kFileSystem).empty());
  EXPECT_EQ(foundation_->handleProtocol(disk_, kDiskIo), nullptr);
}

TEST_F(DiskDriverTest, FilesAreReadListedWrittenAndDeletedThroughSimpleFileSystem) {
  std::vector<EFI_HANDLE> volumes = handlesWith(kFileSystem);
  ASSERT_EQ(volumes.size(), 1u);
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(foundation_->handleProtocol(volumes[0], kFileSystem));
  EFI_FILE_PROTOCOL *root = nullptr;
  ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
  EXPECT_EQ(root->Revision, EFI_FILE_PROTOCOL_REVISION2);

  EFI_FILE_PROTOCOL *boot = nullptr;
  // The name on the volume is BOOTX64.EFI; lookup ignores case.
  ASSERT_EQ(root->Open(root, &boot, path(u"EFI\\BOOT\\bootx64.efi"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(readAll(boot), Bytes(3000, 0x42));
  // In the file protocol the highest position means the end of the file, so GetPosition then
  // reports the file's size.
  ASSERT_EQ(boot->SetPosition(boot, ~0ull), EFI_SUCCESS);
  UINT64 position = 0;
  ASSERT_EQ(boot->GetPosition(boot, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 3000u);
  // Info: too small a buffer is told the size it needs.
  UINTN size = 10;
  // EFI_FILE_INFO begins with 64-bit fields, so the raw bytes are aligned for the casts below.
  alignas(8) uint8_t info[512];
  ASSERT_EQ(boot->GetInfo(boot, guid(kFileInfo), &size, info), EFI_BUFFER_TOO_SMALL);
  // The fixed part is 80 bytes and the name takes 12 characters of 2 bytes with its terminator,
  // 104 in all. The next call passes that size back unchanged and succeeds.
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"BOOTX64.EFI"));
  ASSERT_EQ(boot->GetInfo(boot, guid(kFileInfo), &size, info), EFI_SUCCESS);
  auto *fileInfo = reinterpret_cast<EFI_FILE_INFO *>(info);
  EXPECT_EQ(fileInfo->FileSize, 3000u);
  EXPECT_EQ(fileInfo->Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(narrow(fileInfo->FileName), "BOOTX64.EFI");
  // A name relative to a file handle is relative to its directory.
  EFI_FILE_PROTOCOL *sibling = nullptr;
  // Starting in \EFI\BOOT, ".." leads to \EFI and BOOT back down again.
  ASSERT_EQ(boot->Open(boot, &sibling, path(u"..\\BOOT\\GRUB CONFIG.CFG"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EXPECT_EQ(sibling->Close(sibling), EFI_SUCCESS);
  // boot was opened for reading only.
  EXPECT_EQ(boot->Write(boot, &size, info), EFI_ACCESS_DENIED);
  EXPECT_EQ(boot->Close(boot), EFI_SUCCESS);
  // Renamed through SetInfo, the handle's name following; a new name with a path is not taken.
  ASSERT_EQ(
      root->Open(root, &sibling, path(u"\\EFI\\BOOT\\grub config.cfg"), EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
      EFI_SUCCESS);
  size = sizeof(info);
  ASSERT_EQ(sibling->GetInfo(sibling, guid(kFileInfo), &size, info), EFI_SUCCESS);
  const char16_t renamed[] = u"grub.cfg";
  // Only the name in the info just read is replaced, so the size and attributes go back as they
  // were. sizeof counts the terminator: 9 characters make 18 bytes, and Size becomes 98.
  std::memcpy(fileInfo->FileName, renamed, sizeof(renamed));
  fileInfo->Size = SIZE_OF_EFI_FILE_INFO + sizeof(renamed);
  EXPECT_EQ(sibling->SetInfo(sibling, guid(kFileInfo), fileInfo->Size, info), EFI_SUCCESS);
  const char16_t moved[] = u"..\\grub.cfg";
  std::memcpy(fileInfo->FileName, moved, sizeof(moved));
  fileInfo->Size = SIZE_OF_EFI_FILE_INFO + sizeof(moved);
  EXPECT_EQ(sibling->SetInfo(sibling, guid(kFileInfo), fileInfo->Size, info), EFI_UNSUPPORTED);
  // The buffer still holds the refused name and size an older value, so both are filled anew to
  // see what the handle now reports.
  size = sizeof(info);
  ASSERT_EQ(sibling->GetInfo(sibling, guid(kFileInfo), &size, info), EFI_SUCCESS);
  EXPECT_EQ(narrow(fileInfo->FileName), "grub.cfg");
  EXPECT_EQ(fileInfo->FileSize, 3000u);
  EXPECT_EQ(sibling->Close(sibling), EFI_SUCCESS);

  // A directory reads one entry a call, the buffer too small for one left where it was.
  EFI_FILE_PROTOCOL *directory = nullptr;
  ASSERT_EQ(root->Open(root, &directory, path(u"\\EFI\\BOOT"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  std::vector<std::string> names;
  for (;;) {
    // Eight bytes are too few for an entry, so each one takes two calls: the first reports the
    // size needed, the second delivers. Had the failed call moved on, entries would be missing
    // from names. The end is a success with size 0.
    size = 8;
    EFI_STATUS status = directory->Read(directory, &size, info);
    if (status == EFI_BUFFER_TOO_SMALL) status = directory->Read(directory, &size, info);
    ASSERT_EQ(status, EFI_SUCCESS);
    if (size == 0) break;
    names.push_back(narrow(reinterpret_cast<EFI_FILE_INFO *>(info)->FileName));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"BOOTX64.EFI", "grub.cfg"}));
  EXPECT_EQ(directory->Close(directory), EFI_SUCCESS);

  // Created, written, grown, read back; another created and deleted.
  EFI_FILE_PROTOCOL *pool = nullptr;
  const UINT64 create = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
  // Without the create mode a missing file is an error, and nothing is made.
  EXPECT_EQ(root->Open(root, &pool, path(u"\\loader\\random-pool"), EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  ASSERT_EQ(root->Open(root, &pool, path(u"\\loader\\random-pool"), create, 0), EFI_SUCCESS);
  Bytes content(5000);
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<uint8_t>(i * 13);
  size = content.size();
  ASSERT_EQ(pool->Write(pool, &size, content.data()), EFI_SUCCESS);
  EXPECT_EQ(size, content.size());
  // The write left the position at 5000, where a read would find only the end.
  ASSERT_EQ(pool->SetPosition(pool, 0), EFI_SUCCESS);
  EXPECT_EQ(readAll(pool), content);
  ASSERT_EQ(pool->Flush(pool), EFI_SUCCESS);
  ASSERT_EQ(pool->Close(pool), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *made = nullptr;
  ASSERT_EQ(root->Open(root, &made, path(u"\\loader\\entries"), create, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *doomed = nullptr;
  ASSERT_EQ(made->Open(made, &doomed, path(u"old entry.conf"), create, 0), EFI_SUCCESS);
  // Delete also closes the handle, even when it fails, so no Close follows for doomed.
  EXPECT_EQ(doomed->Delete(doomed), EFI_SUCCESS);
  EXPECT_EQ(made->Close(made), EFI_SUCCESS);

  size = sizeof(info);
  ASSERT_EQ(root->GetInfo(root, guid(kFileSystemInfo), &size, info), EFI_SUCCESS);
  auto *volume = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(info);
  EXPECT_EQ(narrow(volume->VolumeLabel), "ESP");
  EXPECT_FALSE(volume->ReadOnly);
  EXPECT_GT(volume->VolumeSize, volume->FreeSpace);
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);

  // mtools reads what the driver wrote in the partition.
  ASSERT_EQ(bs_->DisconnectController(disk_, nullptr, nullptr), EFI_SUCCESS);
  // Taken only after the disconnect, when the driver has let go of the volume. Bytes 1048576 up to
  // 9437184 are the partition's 8 MiB, and they replace the esp.img that SetUp made.
  writeFile(esp_, Bytes(image_.begin() + 2048 * 512, image_.begin() + (2048 + 16384) * 512));
  std::string out;
  ASSERT_TRUE(run(tool("mtype") + " -i " + esp_ + " ::/loader/random-pool", &out));
  // run() mixes error output into out, so equality also means that mtype printed nothing besides
  // the file.
  EXPECT_EQ(Bytes(out.begin(), out.end()), content);
  ASSERT_TRUE(run(tool("mdir") + " -b -i " + esp_ + " ::/loader", &out));
  EXPECT_NE(out.find("entries"), std::string::npos) << out;
  // With -n fsck.fat only reports and changes nothing; run() fails the test when it exits with
  // anything but 0.
  ASSERT_TRUE(run(tool("fsck.fat") + " -n " + esp_, &out));
}

}  // namespace
}  // namespace hearth::disk
