// The FAT library on volumes mkfs.fat and mtools make (FAT12, 16 and 32): files read by long name through nested
// directories, listings, files and directories created, written, grown, cut and deleted and the result read back
// by mtools and checked by fsck.fat; and hostile volumes (boot sector fields, chains that loop or leave the
// volume, a directory without end) refused without a fault.
#include <algorithm>
#include <set>

#include "DiskImage.h"
#include "HandDisks.h"

namespace hearth::disk {
namespace {

// Neither this fixture nor the next needs mkfs.fat or mtools, so their tests run where
// FatVolumeTest skips.
class FatHostileVolume : public DiskTest {};
class FatNames : public DiskTest {};

// i * 31 alone repeats every 256 bytes, which would make all sectors alike. Adding i / 509 shifts
// the values as the file goes on: with salt 1, bytes 0, 512 and 1024 are 1, 2 and 3. A cluster
// read from the wrong place therefore shows, and the salt tells files apart.
Bytes pattern(size_t size, uint8_t salt) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 31 + i / 509 + salt);
  return bytes;
}

// A volume mkfs.fat formats and mtools fills: \EFI\BOOT\Long File Name.txt (three and a bit clusters),
// \EFI\BOOT\BOOTX64.EFI, \loader\entries\debian.conf, \delete me.txt.
class FatVolumeTest : public DiskTest, public testing::WithParamInterface<int> {
 protected:
  // Makes the volume with outside tools only, so the library is first tested on a layout it had no
  // part in. The last step, load(), reads the finished image into memory and mounts it.
  void SetUp() override {
    DiskTest::SetUp();
    if (tool("mkfs.fat").empty() || tool("mcopy").empty() || tool("fsck.fat").empty())
      GTEST_SKIP() << "dosfstools or mtools is not installed";
    // A directory for each FAT width, since ImageDirectory empties the one it is given.
    dir_ = std::make_unique<ImageDirectory>("fat" + std::to_string(GetParam()));
    image_ = dir_->file("volume.img");
    // The number of clusters decides the width, and each cluster is one sector here. 2048 KiB is
    // 4096 sectors, which after the FATs and root leaves fewer than FAT12's limit of 4085
    // clusters; 16384 KiB gives 32768 sectors, for FAT16; 40000 KiB gives 80000, beyond FAT16's
    // range.
    const int kilobytes = GetParam() == 12 ? 2048 : GetParam() == 16 ? 16384 : 40000;
    ASSERT_TRUE(run(tool("mkfs.fat") + " -C -F " + std::to_string(GetParam()) + " -s 1 -n HEARTHVOL " + image_ + " " +
                    std::to_string(kilobytes)));
    longFile_ = pattern(3 * 512 + 100, 1);
    writeFile(dir_->file("long"), longFile_);
    // 700 bytes take two clusters, the second partly filled.
    writeFile(dir_->file("boot"), pattern(700, 2));
    writeFile(dir_->file("conf"), Bytes{'t', 'i', 't', 'l', 'e', '\n'});
    ASSERT_TRUE(run(tool("mmd") + " -i " + image_ + " ::/EFI ::/EFI/BOOT ::/loader ::/loader/entries"));
    ASSERT_TRUE(run(tool("mcopy") + " -i " + image_ + " " + dir_->file("long") + " '::/EFI/BOOT/Long File Name.txt'"));
    ASSERT_TRUE(run(tool("mcopy") + " -i " + image_ + " " + dir_->file("boot") + " ::/EFI/BOOT/BOOTX64.EFI"));
    ASSERT_TRUE(run(tool("mcopy") + " -i " + image_ + " " + dir_->file("conf") + " ::/loader/entries/debian.conf"));
    ASSERT_TRUE(run(tool("mcopy") + " -i " + image_ + " " + dir_->file("conf") + " '::/delete me.txt'"));
    load();
  }
  // Replaces the bytes in memory with the image file and mounts again, so changes not written out
  // by save() are lost.
  void load() {
    memory_.bytes = readFile(image_);
    FAT_DISK disk = memory_.fatDisk();
    ASSERT_EQ(FatMount(&volume_, &disk), EFI_SUCCESS);
    // The width is worked out from the volume, so this shows that the library and mkfs.fat agree
    // on it.
    ASSERT_EQ(volume_.FatBits, GetParam());
  }
  void save() { writeFile(image_, memory_.bytes); }

  // Sizes the buffer from the node's own entry and reads everything in one call. After writes it
  // therefore depends on the node's FileSize having been kept up to date by FatWrite.
  Bytes readAll(FAT_NODE &node) {
    Bytes out(node.Entry.FileSize);
    UINTN size = out.size();
    EXPECT_EQ(FatRead(&volume_, &node, 0, &size, out.data()), EFI_SUCCESS);
    EXPECT_EQ(size, out.size());
    return out;
  }
  // Also checks failures: the caller names the status it expects. The entry returned means
  // something only when that status is success.
  FAT_LISTED_ENTRY open(const std::string &path, EFI_STATUS expected = EFI_SUCCESS) {
    FAT_LISTED_ENTRY found;
    // A named string, because c16() hands out a pointer into it that has to last through the call.
    std::u16string text = u16(path);
    EXPECT_EQ(FatOpenPath(&volume_, c16(text), &found), expected) << path;
    return found;
  }
  // Walks from the cursor's start until EFI_NOT_FOUND, the normal end; another status, such as a
  // corrupted chain, fails the test. A set is returned, so the order of the slots does not matter.
  std::set<std::string> list(const std::string &path) {
    FAT_LISTED_ENTRY directory = open(path);
    std::set<std::string> names;
    FAT_DIRECTORY_CURSOR cursor = {0, 0};
    FAT_LISTED_ENTRY entry;
    EFI_STATUS status;
    while ((status = FatDirectoryNext(&volume_, &directory.Node, &cursor, &entry)) == EFI_SUCCESS)
      names.insert(narrow(entry.Name));
    EXPECT_EQ(status, EFI_NOT_FOUND);
    return names;
  }

  std::unique_ptr<ImageDirectory> dir_;
  std::string image_;
  Bytes longFile_;
  // The disk given to FatMount points back at this object, so it must stay in place while volume_
  // is in use.
  MemoryDisk memory_;
  FAT_VOLUME volume_;
};

TEST_P(FatVolumeTest, ReadsFilesByLongNameThroughNestedDirectoriesAndListsThem) {
  // The same file by its exact name, in another case, and by its 8.3 name with a doubled backslash
  // and no leading one. Whichever is used, the entry must report the long name.
  for (const char *path :
       {"\\EFI\\BOOT\\Long File Name.txt", "\\efi\\boot\\LONG FILE NAME.TXT", "EFI\\\\BOOT\\LONGFI~1.TXT"}) {
    SCOPED_TRACE(path);
    FAT_LISTED_ENTRY file = open(path);
    EXPECT_EQ(readAll(file.Node), longFile_);
    EXPECT_EQ(narrow(file.Name), "Long File Name.txt");
  }
  FAT_LISTED_ENTRY boot = open("\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(readAll(boot.Node), pattern(700, 2));
  // A read in pieces, across cluster ends, and past the end.
  Bytes pieces;
  // The 700 bytes come as 333, 333, 34 and 0. The second read runs from 333 to 666 across the
  // cluster end at 512, the third is cut to what is left, and the fourth, right at the end,
  // succeeds with nothing.
  for (UINT64 at = 0;;) {
    uint8_t chunk[333];
    UINTN size = sizeof(chunk);
    ASSERT_EQ(FatRead(&volume_, &boot.Node, at, &size, chunk), EFI_SUCCESS);
    if (size == 0) break;
    pieces.insert(pieces.end(), chunk, chunk + size);
    at += size;
  }
  EXPECT_EQ(pieces, pattern(700, 2));
  open("\\EFI\\BOOT\\missing", EFI_NOT_FOUND);
  // A file used as a directory counts as not found, not as a corrupted volume.
  open("\\EFI\\BOOT\\BOOTX64.EFI\\below a file", EFI_NOT_FOUND);
  // The root also holds the volume label as an entry, which a listing must leave out.
  EXPECT_EQ(list("\\"), (std::set<std::string>{"EFI", "loader", "delete me.txt"}));
  EXPECT_EQ(list("\\EFI\\BOOT"), (std::set<std::string>{"Long File Name.txt", "BOOTX64.EFI"}));
  EXPECT_EQ(list("\\loader\\entries"), (std::set<std::string>{"debian.conf"}));
  // A label has at most 11 characters, and the twelfth place is for the terminator. The spaces
  // that pad it on disk are not part of the result.
  CHAR16 label[12];
  ASSERT_EQ(FatGetLabel(&volume_, label), EFI_SUCCESS);
  EXPECT_EQ(narrow(label), "HEARTHVOL");
}

TEST_P(FatVolumeTest, WritesWhatMtoolsAndFsckReadBack) {
  FAT_LISTED_ENTRY root = open("\\");
  FAT_LISTED_ENTRY directory, file;
  std::u16string dirName = u"New Directory", fileName = u"A file with quite a long name.bin";
  ASSERT_EQ(FatCreate(&volume_, &root.Node, c16(dirName), FAT_ATTR_DIRECTORY, &directory), EFI_SUCCESS);
  ASSERT_EQ(FatCreate(&volume_, &directory.Node, c16(fileName), FAT_ATTR_ARCHIVE, &file), EFI_SUCCESS);
  // Names that differ only in case are the same name, so this one is taken.
  EXPECT_EQ(FatCreate(&volume_, &root.Node, c16(u"new directory"), 0, &file), EFI_ACCESS_DENIED);
  // file was the output of the refused create, so it is looked up again before use.
  ASSERT_EQ(FatOpenPath(&volume_, c16(u"\\New Directory\\" + fileName), &file), EFI_SUCCESS);
  // Written in uneven pieces, then grown past a gap, which reads as zeros.
  Bytes content = pattern(5000, 9);
  // Seven writes, the last of 338 bytes. As 777 is no multiple of 512, writes start and end inside
  // clusters, and each one has to extend the file without harming what is already in the shared
  // cluster.
  for (size_t at = 0; at < content.size(); at += 777) {
    UINTN size = std::min<size_t>(777, content.size() - at);
    ASSERT_EQ(FatWrite(&volume_, &file.Node, at, &size, content.data() + at), EFI_SUCCESS);
  }
  Bytes tail = pattern(100, 3);
  UINTN size = tail.size();
  // The gap from 5000 to 6000 covers the rest of the cluster that ends at 5120 and what lies
  // before 6000 in newly taken ones. Both parts must be cleared, or old contents of the disk would
  // show through.
  ASSERT_EQ(FatWrite(&volume_, &file.Node, 6000, &size, tail.data()), EFI_SUCCESS);
  content.resize(6000, 0);
  content.insert(content.end(), tail.begin(), tail.end());
  EXPECT_EQ(readAll(file.Node), content);
  // Many names alike: their 8.3 names take ~N tails, and the directory grows past its first cluster.
  std::set<std::string> expected = {std::string(fileName.begin(), fileName.end())};
  // Each name needs two long-name slots of 13 characters and a short entry, so the 40 take 120
  // slots, where a cluster of 512 bytes holds 16.
  for (int i = 0; i < 40; i++) {
    std::string name = "Entry number " + std::to_string(i) + ".text";
    expected.insert(name);
    FAT_LISTED_ENTRY made;
    ASSERT_EQ(FatCreate(&volume_, &directory.Node, c16(u16(name)), 0, &made), EFI_SUCCESS) << name;
    UINTN one = name.size();
    // Each file holds its own name, so a file that got another one's cluster would be noticed when
    // read back.
    ASSERT_EQ(FatWrite(&volume_, &made.Node, 0, &one, name.data()), EFI_SUCCESS);
  }
  FAT_LISTED_ENTRY shortOne;
  ASSERT_EQ(FatCreate(&volume_, &root.Node, c16(u"README.TXT"), 0, &shortOne), EFI_SUCCESS);
  EXPECT_EQ(shortOne.Node.FirstSlotIndex, shortOne.Node.EntryIndex);  // no long name needed
  // Cut, deleted.
  FAT_LISTED_ENTRY cut = open("\\EFI\\BOOT\\Long File Name.txt");
  // From 1636 bytes to 600 the file goes from four clusters to two. fsck.fat below would report
  // the others if they were still marked as used.
  ASSERT_EQ(FatSetSize(&volume_, &cut.Node, 600), EFI_SUCCESS);
  FAT_LISTED_ENTRY doomed = open("\\delete me.txt");
  ASSERT_EQ(FatDelete(&volume_, &doomed.Node), EFI_SUCCESS);
  FAT_LISTED_ENTRY full = open("\\New Directory");
  // Refused because the directory has files in it. The next one holds nothing but its own "." and
  // "..", which do not count, and can go.
  EXPECT_EQ(FatDelete(&volume_, &full.Node), EFI_ACCESS_DENIED);
  FAT_LISTED_ENTRY empty;
  ASSERT_EQ(FatCreate(&volume_, &root.Node, c16(u"empty"), FAT_ATTR_DIRECTORY, &empty), EFI_SUCCESS);
  ASSERT_EQ(FatDelete(&volume_, &empty.Node), EFI_SUCCESS);
  ASSERT_EQ(FatSetLabel(&volume_, c16(u"NEWLABEL")), EFI_SUCCESS);
  // Renamed: a file to a long name, a directory to one that differs only in case; a taken name is refused.
  FAT_LISTED_ENTRY boot = open("\\EFI\\BOOT\\BOOTX64.EFI"), renamed;
  // The other file in this directory has this name in a different case, so the rename must fail
  // and leave BOOTX64.EFI as it was for the next one.
  EXPECT_EQ(FatRename(&volume_, &boot.Node, c16(u"long file name.TXT"), &renamed), EFI_ACCESS_DENIED);
  ASSERT_EQ(FatRename(&volume_, &boot.Node, c16(u"The boot loader, renamed.efi"), &renamed), EFI_SUCCESS);
  FAT_LISTED_ENTRY loader = open("\\loader");
  // Here the name found is the directory's own entry, which must not count as taken.
  ASSERT_EQ(FatRename(&volume_, &loader.Node, c16(u"LOADER"), &renamed), EFI_SUCCESS);
  open("\\EFI\\BOOT\\BOOTX64.EFI", EFI_NOT_FOUND);
  FAT_LISTED_ENTRY moved = open("\\EFI\\BOOT\\The boot loader, renamed.efi");
  EXPECT_EQ(readAll(moved.Node), pattern(700, 2));
  // The directory's contents must still be reachable under the new name.
  EXPECT_EQ(list("\\LOADER\\entries"), (std::set<std::string>{"debian.conf"}));
  // The tools read the image file, so everything up to here has to be written out first.
  save();

  std::string out;
  ASSERT_TRUE(run(tool("fsck.fat") + " -n " + image_, &out));
  // Looks at the text as well, since a remark that copies differ should fail the test whatever the
  // exit status.
  EXPECT_EQ(out.find("differ"), std::string::npos) << out;
  ASSERT_TRUE(
      run(tool("mtype") + " -i " + image_ + " '::/New Directory/" + std::string(fileName.begin(), fileName.end()) + "'",
          &out));
  EXPECT_EQ(Bytes(out.begin(), out.end()), content);
  ASSERT_TRUE(run(tool("mtype") + " -i " + image_ + " '::/EFI/BOOT/Long File Name.txt'", &out));
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(longFile_.begin(), longFile_.begin() + 600));
  ASSERT_TRUE(run(tool("mtype") + " -i " + image_ + " '::/New Directory/Entry number 39.text'", &out));
  EXPECT_EQ(out, "Entry number 39.text");
  ASSERT_TRUE(run(tool("mdir") + " -b -i " + image_ + " '::/New Directory'", &out));
  std::set<std::string> listed;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    // mdir -b prints full paths, so only what follows the last slash is kept: "::/New
    // Directory/Entry number 0.text" gives "Entry number 0.text". A line that is empty or ends in
    // a slash gives "", which is dropped after the loop.
    listed.insert(line.substr(line.rfind('/') + 1));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  listed.erase("");
  EXPECT_EQ(listed, expected);
  ASSERT_TRUE(run(tool("mdir") + " -i " + image_ + " ::/", &out));
  EXPECT_EQ(out.find("delete me"), std::string::npos) << out;
  EXPECT_EQ(out.find("empty"), std::string::npos) << out;
  EXPECT_NE(out.find("NEWLABEL"), std::string::npos) << out;
  // mdir shows the 8.3 name in columns: README padded to eight, a space, then the extension.
  EXPECT_NE(out.find("README   TXT"), std::string::npos) << out;
  EXPECT_NE(out.find("LOADER"), std::string::npos) << out;
  ASSERT_TRUE(run(tool("mtype") + " -i " + image_ + " '::/EFI/BOOT/The boot loader, renamed.efi'", &out));
  EXPECT_EQ(Bytes(out.begin(), out.end()), pattern(700, 2));
  ASSERT_TRUE(run(tool("mtype") + " -i " + image_ + " ::/LOADER/entries/debian.conf", &out));
  EXPECT_EQ(out, "title\n");

  // What was written reads back through a volume mounted afresh, the free count included.
  UINT32 freeBefore;
  // The count as kept through all the changes above, taken before load() replaces the volume.
  ASSERT_EQ(FatFreeClusters(&volume_, &freeBefore), EFI_SUCCESS);
  load();
  // FAT's mark for an unknown free count. It makes the library count the free entries in the FAT
  // itself, so the result can be held against the number it kept while writing.
  volume_.FreeCount = 0xFFFFFFFF;
  UINT32 counted;
  ASSERT_EQ(FatFreeClusters(&volume_, &counted), EFI_SUCCESS);
  EXPECT_EQ(counted, freeBefore);
  FAT_LISTED_ENTRY again = open("\\New Directory\\" + std::string(fileName.begin(), fileName.end()));
  EXPECT_EQ(readAll(again.Node), content);
}

// The values reach SetUp through GetParam(), and the lambda ends the test names with Fat12, Fat16
// or Fat32 instead of an index.
INSTANTIATE_TEST_SUITE_P(Fat, FatVolumeTest, testing::Values(12, 16, 32),
                         [](const testing::TestParamInfo<int> &info) { return "Fat" + std::to_string(info.param); });

// A new image on each call, so the damage done for one case does not carry over to the next.
Bytes handVolume() { return handFat12Volume(); }

// Two FAT12 entries share three bytes, so an entry starts at cluster * 3 / 2 and one half-byte of
// the word there belongs to its neighbour and is kept. Cluster 2 is the low 12 bits of the word at
// offset 3, cluster 3 the high 12 bits of the word at offset 4. Both FAT copies, at bytes 512 and
// 1024, are changed alike. value must fit in 12 bits.
void setFat12(Bytes &image, uint32_t cluster, uint32_t value) {
  for (size_t copy : {512u, 1024u}) {
    uint8_t *at = &image[copy + cluster + cluster / 2];
    uint16_t raw = static_cast<uint16_t>(at[0] | at[1] << 8);
    raw = cluster & 1 ? static_cast<uint16_t>((raw & 0x000F) | value << 4)
                      : static_cast<uint16_t>((raw & 0xF000) | value);
    at[0] = static_cast<uint8_t>(raw), at[1] = static_cast<uint8_t>(raw >> 8);
  }
}

// Each case spoils one field of a good volume. Without the jump or the signature the sector is not
// taken for FAT at all and the answer is EFI_UNSUPPORTED; once those hold, a field that makes no
// sense means EFI_VOLUME_CORRUPTED.
TEST_F(FatHostileVolume, RefusesBootSectorsWhoseFieldsDoNotHold) {
  struct Case {
    const char *what;
    // Where bytes are laid over the image; an empty list leaves it intact. Two-byte fields are low
    // byte first, so {1, 2} at offset 11 is 513, and {3, 0} at 19 is a volume of three sectors,
    // used up by the boot sector and two FATs.
    size_t offset;
    std::vector<uint8_t> bytes;
    EFI_STATUS status;
  } cases[] = {
      {"intact", 0, {}, EFI_SUCCESS},
      {"no jump", 0, {0x00}, EFI_UNSUPPORTED},
      {"no signature", 510, {0x00}, EFI_UNSUPPORTED},
      {"sector of 0 bytes", 11, {0, 0}, EFI_VOLUME_CORRUPTED},
      {"sector of 513 bytes", 11, {1, 2}, EFI_VOLUME_CORRUPTED},
      {"3 sectors a cluster", 13, {3}, EFI_VOLUME_CORRUPTED},
      {"no reserved sectors", 14, {0, 0}, EFI_VOLUME_CORRUPTED},
      {"no FAT", 16, {0}, EFI_VOLUME_CORRUPTED},
      {"no root entries", 17, {0, 0}, EFI_VOLUME_CORRUPTED},
      {"larger than the disk", 19, {0xFF, 0x00}, EFI_VOLUME_CORRUPTED},
      {"ends in its FATs", 19, {3, 0}, EFI_VOLUME_CORRUPTED},
      {"FAT of 0 sectors, FAT32 with a root", 22, {0, 0}, EFI_VOLUME_CORRUPTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk memory{handVolume()};
    std::copy(c.bytes.begin(), c.bytes.end(), memory.bytes.begin() + static_cast<long>(c.offset));
    FAT_DISK disk = memory.fatDisk();
    FAT_VOLUME volume;
    EXPECT_EQ(FatMount(&volume, &disk), c.status);
  }
  // A truncated image: the volume says 100 sectors, the disk holds 60.
  MemoryDisk memory{handVolume()};
  memory.bytes.resize(60 * 512);
  // fatDisk() takes the size from the bytes, so it has to come after the cut.
  FAT_DISK disk = memory.fatDisk();
  FAT_VOLUME volume;
  EXPECT_EQ(FatMount(&volume, &disk), EFI_VOLUME_CORRUPTED);
}

TEST_F(FatHostileVolume, RefusesChainsThatLoopOrLeaveTheVolumeAndDirectoriesWithoutEnd) {
  struct Case {
    const char *what;
    // Pairs of a cluster and the value its FAT entry is given. FILE.BIN begins at cluster 2 and
    // DIR at 4. Of the 100 sectors four come before the data, so clusters run from 2 to 97 and
    // 0xF00 lies outside; 0xFF7 is FAT12's mark for a bad cluster, and 0xFFF ends a chain.
    std::vector<std::pair<uint32_t, uint32_t>> fat;
    const char *path;
    EFI_STATUS open;
  } cases[] = {
      {"intact", {}, "\\FILE.BIN", EFI_SUCCESS},
      {"a long name", {}, "\\dir\\LONG NAME.TXT", EFI_SUCCESS},
      {"its short name", {}, "\\DIR\\longna~1.txt", EFI_SUCCESS},
      {"a loop", {{3, 2}}, "\\FILE.BIN", EFI_VOLUME_CORRUPTED},
      {"a loop on itself", {{2, 2}}, "\\FILE.BIN", EFI_VOLUME_CORRUPTED},
      {"into a free cluster", {{2, 0}}, "\\FILE.BIN", EFI_VOLUME_CORRUPTED},
      {"past the volume", {{2, 0xF00}}, "\\FILE.BIN", EFI_VOLUME_CORRUPTED},
      {"into a bad cluster", {{2, 0xFF7}}, "\\FILE.BIN", EFI_VOLUME_CORRUPTED},
      {"shorter than the size", {{2, 0xFFF}}, "\\FILE.BIN", EFI_VOLUME_CORRUPTED},
      {"a directory's loop", {{4, 4}}, "\\DIR", EFI_VOLUME_CORRUPTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk memory{handVolume()};
    for (auto [cluster, value] : c.fat) setFat12(memory.bytes, cluster, value);
    FAT_DISK disk = memory.fatDisk();
    FAT_VOLUME volume;
    // Mounting succeeds even with a damaged chain, since the damage concerns one file or directory
    // and comes to light when that is opened.
    ASSERT_EQ(FatMount(&volume, &disk), EFI_SUCCESS);
    FAT_LISTED_ENTRY found;
    std::u16string path = u16(c.path);
    EXPECT_EQ(FatOpenPath(&volume, c16(path), &found), c.open);
  }
  // A long-name slot whose checksum is not its short entry's: the entry keeps only its short name.
  {
    MemoryDisk memory{handVolume()};
    // DIR is cluster 4, two clusters after the start of the data at 2048. Its first 64 bytes are
    // "." and "..", and byte 13 of the slot behind them is the checksum that ties a long name to
    // its short entry.
    memory.bytes[2048 + 2 * 512 + 64 + 13] ^= 1;
    FAT_DISK disk = memory.fatDisk();
    FAT_VOLUME volume;
    ASSERT_EQ(FatMount(&volume, &disk), EFI_SUCCESS);
    FAT_LISTED_ENTRY found;
    EXPECT_EQ(FatOpenPath(&volume, c16(u"\\DIR\\Long name.txt"), &found), EFI_NOT_FOUND);
    // The file itself is not lost: it opens by its 8.3 name, reports that as its name, and its
    // contents still read.
    ASSERT_EQ(FatOpenPath(&volume, c16(u"\\DIR\\LONGNA~1.TXT"), &found), EFI_SUCCESS);
    EXPECT_EQ(narrow(found.Name), "LONGNA~1.TXT");
    Bytes text(13);
    UINTN size = text.size();
    ASSERT_EQ(FatRead(&volume, &found.Node, 0, &size, text.data()), EFI_SUCCESS);
    EXPECT_EQ(std::string(text.begin(), text.end()), "hello, disks\n");
  }
  // A directory whose one cluster leads back to itself, every slot a deleted entry: the walk stops at the most
  // entries a directory may hold.
  MemoryDisk memory{handVolume()};
  setFat12(memory.bytes, 4, 4);
  const size_t dir = 2048 + 2 * 512;
  // 0xE5 in the first byte marks a deleted entry. With every slot after "." and ".." marked so,
  // there is neither an entry to return nor a zero byte that would end the directory.
  for (size_t at = dir + 64; at < dir + 512; at += 32) memory.bytes[at] = 0xE5;
  FAT_DISK disk = memory.fatDisk();
  FAT_VOLUME volume;
  ASSERT_EQ(FatMount(&volume, &disk), EFI_SUCCESS);
  FAT_NODE root, directory;
  FatRootNode(&volume, &root);
  // Put together by hand, because FatOpenPath already refuses a directory whose chain loops, as
  // the table above shows. The root's node serves as the pattern, and clearing Root makes the walk
  // follow the chain from cluster 4.
  directory = root;
  directory.Root = FALSE;
  directory.FirstCluster = 4;
  FAT_DIRECTORY_CURSOR cursor = {0, 0};
  FAT_LISTED_ENTRY listed;
  // A single call makes the whole walk, as no slot gives it a reason to return earlier.
  EXPECT_EQ(FatDirectoryNext(&volume, &directory, &cursor, &listed), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(cursor.Index, static_cast<UINT32>(FAT_DIRECTORY_MAX_ENTRIES));
}

// Checks the name helpers on their own; no volume is mounted.
TEST_F(FatNames, ShortNamesChecksumsAndPaths) {
  struct Short {
    const char *name;
    // The number to put behind "~", or 0 for none. The base is cut to make room within eight
    // characters: ~1 leaves six of LONGFILENAME, ~123456 leaves just the X.
    uint32_t tail;
    const char *shortName;
    // Whether the 8.3 form lost something of the name. Dropped spaces, a replaced "+" and a
    // shortened extension count; a change of case does not, nor does the tail itself, as the last
    // row shows.
    bool lossy;
  } shorts[] = {
      {"README.TXT", 0, "README  TXT", false},
      {"readme.txt", 0, "README  TXT", false},
      {"Long File Name.txt", 1, "LONGFI~1TXT", true},
      {"archive.tar.gz", 2, "ARCHIV~2GZ ", true},
      {".bashrc", 1, "BASHRC~1   ", true},
      {"a+b.c", 0, "A_B     C  ", true},
      {"file.html", 0, "FILE    HTM", true},
      {"x", 123456, "X~123456   ", false},
  };
  for (const Short &s : shorts) {
    SCOPED_TRACE(s.name);
    std::u16string name = u16(s.name);
    UINT8 out[11];
    BOOLEAN lossy;
    FatShortName(c16(name), s.tail, out, &lossy);
    // The result is 11 characters padded with spaces, with no dot and no terminator, so its length
    // is given explicitly.
    EXPECT_EQ(std::string(out, out + 11), s.shortName);
    EXPECT_EQ(bool(lossy), s.lossy);
  }
  // The checksum Windows and mtools put in the slots of "LONGFI~1TXT".
  const UINT8 name[11] = {'L', 'O', 'N', 'G', 'F', 'I', '~', '1', 'T', 'X', 'T'};
  UINT8 sum = 0;
  // Rotates the sum right by one bit and adds the next character, keeping eight bits. 'L' gives
  // 0x4C, 'O' makes it 0x26 + 0x4F = 0x75, and 'N' makes it 0x80 + 0x3A + 0x4E, which wraps to
  // 0x08.
  for (UINT8 c : name) sum = static_cast<UINT8>(((sum & 1) << 7) + (sum >> 1) + c);
  EXPECT_EQ(FatShortNameChecksum(name), sum);
  struct Join {
    // A leading backslash in path drops base; otherwise the parts are added to it one by one. "."
    // is skipped, ".." takes the last part away and fails at the root, and repeated or trailing
    // backslashes vanish. An empty path gives base back.
    const char *base, *path, *out;
    EFI_STATUS status;
  } joins[] = {
      {"\\", "EFI\\BOOT", "\\EFI\\BOOT", EFI_SUCCESS},
      {"\\EFI", "BOOT\\..\\.\\x", "\\EFI\\x", EFI_SUCCESS},
      {"\\EFI\\BOOT", "\\loader", "\\loader", EFI_SUCCESS},
      {"\\EFI", "..", "\\", EFI_SUCCESS},
      {"\\", "..", "", EFI_INVALID_PARAMETER},
      {"\\a", "\\\\b\\\\", "\\b", EFI_SUCCESS},
      {"\\a\\b", "", "\\a\\b", EFI_SUCCESS},
  };
  for (const Join &j : joins) {
    SCOPED_TRACE(std::string(j.base) + " + " + j.path);
    std::u16string base = u16(j.base), path = u16(j.path);
    CHAR16 out[FAT_PATH_CHARS];
    ASSERT_EQ(FatPathJoin(c16(base), c16(path), out, FAT_PATH_CHARS), j.status);
    // After a failure the contents of out are not looked at.
    if (j.status == EFI_SUCCESS) {
      EXPECT_EQ(narrow(out), j.out);
    }
  }
  // "\abcd" needs five characters and a terminator. The last argument counts characters, not
  // bytes, and a result that does not fit is refused instead of being cut short.
  CHAR16 small[4];
  std::u16string base = u16("\\"), path = u16("abcd");
  EXPECT_EQ(FatPathJoin(c16(base), c16(path), small, 4), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace hearth::disk
