// The partition scan on tables sfdisk writes (GPT and MBR), on GPTs damaged in their primary or both copies, and on
// hostile tables built by hand; and byte transfers over blocks, aligned or not.
#include <Library/FlashVariableLib.h>

#include <map>

#include "DiskImage.h"
#include "HandDisks.h"

namespace hearth::disk {
namespace {

// Runs the partition scan and the byte transfer against disks held in memory and compares the
// results with what the bytes were made to say. Images come from sfdisk where it is installed,
// from handGptDisk or from the mbr helper; a MemoryDisk wraps the image and lends the library a
// PARTITION_DISK. A GPT test that edits checksummed bytes and means to reach a later check must
// renew the CRCs, the entry array's first and the header's last, because the header stores the
// array's.
class PartitionTables : public DiskTest {};
class DiskBytes : public DiskTest {};

// The callback only appends to the entries, so a second scan into the same Found would mix two
// results; the tests take a new one per scan.
struct Found {
  PARTITION_TABLE table = PartitionTableNone;
  std::vector<PARTITION_ENTRY> entries;
};

// The lambda captures nothing, so it converts to a plain function pointer; the Found reaches it
// through the context argument. Entries are copied, so they can be read after the scan has
// returned.
EFI_STATUS scan(MemoryDisk &memory, Found *found) {
  PARTITION_DISK disk = memory.partitionDisk();
  return PartitionScan(
      &disk, &found->table,
      [](VOID *context, const PARTITION_ENTRY *entry) { static_cast<Found *>(context)->entries.push_back(*entry); },
      found);
}

// An image of `megabytes` with the table an sfdisk script describes; empty without sfdisk.
Bytes sfdiskImage(const std::string &script, int megabytes = 8) {
  std::string sfdisk = tool("sfdisk");
  if (sfdisk.empty()) return {};
  ImageDirectory dir("partition");
  std::string image = dir.file("disk.img");
  // sfdisk edits the image in place, so it needs its full size beforehand: 8 << 20 bytes are 16384
  // sectors of 512.
  writeFile(image, Bytes(size_t(megabytes) << 20, 0));
  // The script is printf's format inside single quotes: printf turns its \n into line ends, and a
  // quote or a percent sign in it would break the command.
  if (!run("printf '" + script + "' | " + sfdisk + " -q " + image)) return {};
  return readFile(image);
}

// Starts and sizes count 512-byte sectors: 2048 + 4096 = 6144, where the second partition begins,
// and it ends before sector 14336 of the 16384. The first unique GUID counts upward so that a
// swapped byte shows.
const char *kGptScript =
    "label: gpt\\n"
    "start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
    "uuid=01020304-0506-0708-090A-0B0C0D0E0F10, name=\"EFI system\"\\n"
    "start=6144, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=A1A2A3A4-B1B2-C1C2-D1D2-E1E2E3E4E5E6, name=\"root\"\\n";

// The header's CRC is taken with its own field as zero, over the length stored at offset 12. That
// length is read from the image, so it must be sound before this is called.
void putCrc(Bytes &image, size_t header) {
  uint32_t size;
  std::memcpy(&size, &image[header + 12], 4);
  std::memset(&image[header + 16], 0, 4);
  uint32_t crc = FlashVariableCrc32(0, &image[header], size);
  std::memcpy(&image[header + 16], &crc, 4);
}

TEST_F(PartitionTables, ReadsTheGptSfdiskWritesAndFallsBackToItsBackup) {
  Bytes good = sfdiskImage(kGptScript);
  if (good.empty()) GTEST_SKIP() << "sfdisk is not installed";
  const size_t last = good.size() - 512;
  // Block 1 at byte 512 holds the primary header, block 2 at 1024 the entries, the last block the
  // backup header. Byte 1024 + 130 lies in the second entry, so the header's own CRC still holds
  // and the entry array's CRC has to catch it.
  struct Case {
    const char *what;
    std::vector<size_t> damaged;  // bytes flipped
    EFI_STATUS status;
    PARTITION_TABLE table;
  } cases[] = {
      {"intact", {}, EFI_SUCCESS, PartitionTableGpt},
      {"primary header", {512 + 40}, EFI_SUCCESS, PartitionTableGptBackup},
      {"primary signature", {512}, EFI_SUCCESS, PartitionTableGptBackup},
      {"primary entries", {1024 + 130}, EFI_SUCCESS, PartitionTableGptBackup},
      {"both headers", {512 + 40, last + 40}, EFI_VOLUME_CORRUPTED, PartitionTableGptBackup},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk memory{good};
    for (size_t at : c.damaged) memory.bytes[at] ^= 0x5A;
    Found found;
    // Text left from the case before could satisfy the search for the message below.
    console->clear();
    ASSERT_EQ(scan(memory, &found), c.status);
    EXPECT_EQ(found.table, c.table);
    if (c.table == PartitionTableGptBackup) {
      EXPECT_NE(console->text().find(c.status == EFI_SUCCESS ? "using the backup" : "both GPT headers are damaged"),
                std::string::npos)
          << console->text();
    }
    if (c.status != EFI_SUCCESS) {
      EXPECT_TRUE(found.entries.empty());
      continue;
    }
    ASSERT_EQ(found.entries.size(), 2u);
    const PARTITION_ENTRY &esp = found.entries[0], &root = found.entries[1];
    EXPECT_EQ(esp.Number, 1u);
    EXPECT_EQ(esp.StartLba, 2048u);
    // GPT stores an inclusive end: 6143 - 2048 + 1 = 4096 blocks.
    EXPECT_EQ(esp.Blocks, 4096u);
    EXPECT_TRUE(esp.SystemPartition);
    EXPECT_EQ(esp.Scheme, PARTITION_SCHEME_GPT);
    EXPECT_EQ(esp.SignatureType, PARTITION_SIGNATURE_GUID);
    // A GUID's first three fields are stored little-endian, the last eight bytes in order:
    // 01020304-0506-0708 becomes 4 3 2 1, 6 5, 8 7.
    const uint8_t unique[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(std::memcmp(esp.Signature, unique, 16), 0);
    EXPECT_EQ(narrow(esp.Name), "EFI system");
    EXPECT_EQ(root.Number, 2u);
    EXPECT_EQ(root.StartLba, 6144u);
    EXPECT_EQ(root.Blocks, 8192u);
    EXPECT_FALSE(root.SystemPartition);
    EXPECT_EQ(root.TypeGuid.Data1, 0x0FC63DAFu);
    EXPECT_EQ(narrow(root.Name), "root");
  }
}

TEST_F(PartitionTables, RefusesGptHeadersWhoseFieldsLeaveTheirBounds) {
  Bytes good = sfdiskImage(kGptScript);
  if (good.empty()) GTEST_SKIP() << "sfdisk is not installed";
  const size_t last = good.size() - 512;
  // Each field set in both headers, their CRCs made good again: only the range checks stand in the way.
  struct Case {
    const char *what;
    size_t offset;
    uint64_t value;
    int width;
  } cases[] = {
      {"entries beyond the bound", 80, 0x100000, 4},   {"entry size below 128", 84, 64, 4},
      {"entry size not a power of two", 84, 384, 4},   {"last usable past the disk", 48, ~0ull, 8},
      {"entry array past the disk", 72, ~0ull - 1, 8}, {"header size past the block", 12, 4096, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk memory{good};
    for (size_t header : {size_t(512), last}) {
      // Copies the low `width` bytes of the value, which come first on a little-endian host.
      std::memcpy(&memory.bytes[header + c.offset], &c.value, c.width);
      // A header size of 4096 would send putCrc past the end of the image for the backup header,
      // which has 512 bytes left.
      if (c.offset != 12) putCrc(memory.bytes, header);
    }
    Found found;
    EXPECT_EQ(scan(memory, &found), EFI_VOLUME_CORRUPTED);
    EXPECT_TRUE(found.entries.empty());
  }
  // An entry outside the usable blocks is skipped, the rest kept.
  MemoryDisk memory{good};
  // 128 entries of 128 bytes fill 32 blocks, and the backup's array lies right before its header.
  // Offset 128 + 40 is the second entry's last block, set in both copies alike.
  for (size_t entries : {size_t(1024), last - 32 * 512}) {
    uint64_t end = 1ull << 40;
    std::memcpy(&memory.bytes[entries + 128 + 40], &end, 8);
  }
  for (size_t header : {size_t(512), last}) {
    // One CRC serves both headers because the two arrays hold the same bytes; it goes in before
    // putCrc, which covers it.
    uint32_t crc = FlashVariableCrc32(0, &memory.bytes[1024], 128 * 128);
    std::memcpy(&memory.bytes[header + 88], &crc, 4);
    putCrc(memory.bytes, header);
  }
  Found found;
  ASSERT_EQ(scan(memory, &found), EFI_SUCCESS);
  EXPECT_EQ(found.table, PartitionTableGpt);
  ASSERT_EQ(found.entries.size(), 1u);
  EXPECT_EQ(found.entries[0].Number, 1u);
}

// Disks of 4 KiB blocks, and tables of a few entries, which sfdisk does not write.
TEST_F(PartitionTables, ReadsGptsOfAnyBlockSizeAndEntryCount) {
  struct Case {
    uint32_t blockSize, entries;
    uint64_t blocks;
  } cases[] = {{512, 128, 200}, {4096, 128, 64}, {4096, 4, 16}, {512, 1, 12}, {1024, 200, 300}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.blockSize << "-byte blocks, " << c.entries << " entries");
    MemoryDisk memory{handGptDisk(c.blockSize, c.blocks, c.entries), c.blockSize};
    Found found;
    ASSERT_EQ(scan(memory, &found), EFI_SUCCESS);
    EXPECT_EQ(found.table, PartitionTableGpt);
    ASSERT_EQ(found.entries.size(), c.entries > 1 ? 2u : 1u);
    EXPECT_TRUE(found.entries[0].SystemPartition);
    EXPECT_EQ(found.entries[0].Signature[0], 0x11);
    // The last usable block is the one before the backup's entries.
    const uint64_t arrayBlocks = (c.entries * 128 + c.blockSize - 1) / c.blockSize;
    if (c.entries > 1) {
      // Start plus length is one past the last usable block: with 200 blocks of 512 and 32 for the
      // array, partition 2 covers 100 to 166, and 100 + 67 = 200 - 1 - 32.
      EXPECT_EQ(found.entries[1].StartLba + found.entries[1].Blocks, c.blocks - 1 - arrayBlocks);
    }
    EXPECT_EQ(found.entries[0].StartLba, 2 + arrayBlocks);
    // The primary header's CRC broken: the same partitions from the backup.
    memory.bytes[c.blockSize + 16] ^= 1;
    Found backup;
    ASSERT_EQ(scan(memory, &backup), EFI_SUCCESS);
    EXPECT_EQ(backup.table, PartitionTableGptBackup);
    EXPECT_EQ(backup.entries.size(), found.entries.size());
  }
}

TEST_F(PartitionTables, ReadsTheMbrSfdiskWrites) {
  Bytes image = sfdiskImage(
      "label: dos\\nlabel-id: 0x12345678\\nstart=2048, size=4096, type=ef\\nstart=6144, size=8192, type=83\\n");
  if (image.empty()) GTEST_SKIP() << "sfdisk is not installed";
  MemoryDisk memory{image};
  Found found;
  ASSERT_EQ(scan(memory, &found), EFI_SUCCESS);
  EXPECT_EQ(found.table, PartitionTableMbr);
  ASSERT_EQ(found.entries.size(), 2u);
  EXPECT_EQ(found.entries[0].Number, 1u);
  EXPECT_EQ(found.entries[0].StartLba, 2048u);
  EXPECT_EQ(found.entries[0].Blocks, 4096u);
  EXPECT_TRUE(found.entries[0].SystemPartition);
  EXPECT_EQ(found.entries[0].Scheme, PARTITION_SCHEME_MBR);
  EXPECT_EQ(found.entries[0].SignatureType, PARTITION_SIGNATURE_MBR);
  const uint8_t signature[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(std::memcmp(found.entries[0].Signature, signature, 4), 0);
  EXPECT_EQ(found.entries[1].OsType, 0x83);
  EXPECT_FALSE(found.entries[1].SystemPartition);
}

// An MBR built by hand: the records given, the signature unless left out.
Bytes mbr(std::vector<std::array<uint32_t, 3>> records, bool signature = true, size_t blocks = 1000) {
  Bytes image(blocks * 512, 0);
  for (size_t i = 0; i < records.size(); i++) {
    // Records of 16 bytes start at 446, so four fit; a fifth would begin at 510, on the signature.
    uint8_t *record = &image[446 + 16 * i];
    record[4] = static_cast<uint8_t>(records[i][0]);
    std::memcpy(record + 8, &records[i][1], 4);
    std::memcpy(record + 12, &records[i][2], 4);
  }
  if (signature) image[510] = 0x55, image[511] = 0xAA;
  return image;
}

// The bounds are tight: on 1000 blocks, 1 + 1000 ends one block too far, and 0xFFFFFFF0 + 0x20 is
// 0x10 in 32 bits, which would pass a check made after the sum wrapped. Blocks 1 to 100 and 50 to
// 149 overlap.
TEST_F(PartitionTables, RefusesHostileMbrs) {
  struct Case {
    const char *what;
    Bytes image;
    EFI_STATUS status;
    size_t entries;
  } cases[] = {
      {"two apart", mbr({{0x0C, 1, 100}, {0x83, 101, 800}}), EFI_SUCCESS, 2},
      {"extended container left out", mbr({{0x0C, 1, 100}, {0x05, 200, 100}}), EFI_SUCCESS, 1},
      {"no signature", mbr({{0x0C, 1, 100}}, false), EFI_NOT_FOUND, 0},
      {"no records", mbr({}), EFI_NOT_FOUND, 0},
      {"past the disk", mbr({{0x0C, 1, 1000}}), EFI_VOLUME_CORRUPTED, 0},
      {"wrapping", mbr({{0x0C, 0xFFFFFFF0, 0x20}}), EFI_VOLUME_CORRUPTED, 0},
      {"overlapping", mbr({{0x0C, 1, 100}, {0x83, 50, 100}}), EFI_VOLUME_CORRUPTED, 0},
      {"at block 0", mbr({{0x0C, 0, 100}}), EFI_VOLUME_CORRUPTED, 0},
      {"protective, no GPT behind it", mbr({{0xEE, 1, 999}}), EFI_VOLUME_CORRUPTED, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk memory{c.image};
    Found found;
    EXPECT_EQ(scan(memory, &found), c.status);
    // A refused table reports no entry at all, even where its first record is good by itself, as
    // in the overlapping pair.
    EXPECT_EQ(found.entries.size(), c.entries);
  }
}

// The ranges mix partial and whole blocks: 1000 bytes from 500 take 12 from block 0, all 512 of
// block 1 and 476 of block 2. The skewed cases pass a buffer that does not meet ioAlign.
TEST_F(DiskBytes, ReadsAndWritesAnyByteRangeThroughWholeBlocks) {
  struct Case {
    uint32_t blockSize, ioAlign;
    uint64_t offset;
    size_t size, bufferSkew;
  } cases[] = {
      {512, 0, 0, 512, 0},    {512, 0, 100, 10, 0},     {512, 0, 500, 1000, 0},    {512, 0, 512, 4096, 0},
      {512, 8, 512, 4096, 1}, {4096, 0, 4000, 9000, 0}, {4096, 16, 8192, 8192, 4}, {512, 0, 1023 * 512, 512, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.blockSize << " " << c.offset << "+" << c.size << " skew " << c.bufferSkew);
    MemoryDisk memory;
    memory.blockSize = c.blockSize;
    memory.ioAlign = c.ioAlign;
    memory.bytes.resize(1024 * 512);
    // i * 7 repeats after 256 bytes, so without i / 512 neighbouring blocks would look the same
    // and a read of the wrong one could pass.
    for (size_t i = 0; i < memory.bytes.size(); i++) memory.bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
    Bytes reference = memory.bytes;
    PARTITION_DISK disk = memory.partitionDisk();
    Bytes storage(c.size + 64);
    // Rounds up to a multiple of 32, then adds the skew: an address 8 past a multiple moves by 24.
    // At most 31 + 4 of the 64 spare bytes are used.
    uint8_t *buffer = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 32) % 32 + c.bufferSkew;
    ASSERT_EQ(PartitionDiskTransfer(&disk, FALSE, c.offset, c.size, buffer), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(buffer, reference.data() + c.offset, c.size), 0);
    for (size_t i = 0; i < c.size; i++) buffer[i] = static_cast<uint8_t>(~i);
    ASSERT_EQ(PartitionDiskTransfer(&disk, TRUE, c.offset, c.size, buffer), EFI_SUCCESS);
    std::copy(buffer, buffer + c.size, reference.begin() + static_cast<long>(c.offset));
    // The whole disk is compared, so a partial write that spoils its neighbours in the block fails
    // too.
    EXPECT_EQ(memory.bytes, reference);
  }
  MemoryDisk memory;
  memory.bytes.resize(4 * 512);
  PARTITION_DISK disk = memory.partitionDisk();
  uint8_t byte;
  EXPECT_EQ(PartitionDiskTransfer(&disk, FALSE, 4 * 512, 1, &byte), EFI_INVALID_PARAMETER);
  // The end of this range wraps to 1, which would look inside the disk.
  EXPECT_EQ(PartitionDiskTransfer(&disk, FALSE, ~0ull, 2, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PartitionDiskTransfer(&disk, FALSE, 4 * 512, 0, &byte), EFI_SUCCESS);
}

}  // namespace
}  // namespace hearth::disk
