// Firmware volume, FFS file and section parsing of the foundation core, on volumes from the writer.
#include <Library/FirmwareVolumeLib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "MachineFixture.h"
#include "imagetools/FirmwareVolume.h"
#include "pei/PeiFoundation.h"

namespace hearth {
namespace {

// Checks how the foundation core takes in firmware volumes and walks them down to files and
// sections. Volumes come from fv::buildVolume and go in through addVolume; the tests then pick one
// by instance with volume() and ask the PEI services for its contents. The refusal cases edit the
// built bytes at fixed offsets first. These rest on the writer's layout: 56 fixed header bytes,
// one 8-byte block map entry and an 8-byte terminator put the first file at 72, and its 24-byte
// header puts the first section at 96.
const GuidBytes kFileA = pcd::parseGuid("0A0A0A0A-1111-2222-3333-444455556666");
const GuidBytes kFileB = pcd::parseGuid("0B0B0B0B-1111-2222-3333-444455556666");

// The 16 bytes are copied as they stand, with no swapping of fields, so GuidBytes must already
// have the in-memory order of an EFI_GUID.
EFI_GUID guidOf(const GuidBytes &bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return guid;
}

class FirmwareVolumeTest : public test::MachineFixture {
 protected:
  // The base runs first because the foundation is built on its machine. The services pointer
  // belongs to this foundation and is of use only while it exists.
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<PeiFoundation>(machine, 64 * 1024);
    services = foundation->services();
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A missing
  // instance records a failure and the test runs on, so a test that wants a missing volume calls
  // the service itself.
  EFI_PEI_FV_HANDLE volume(UINTN instance = 0) {
    EFI_PEI_FV_HANDLE handle = nullptr;
    EXPECT_EQ((*services)->FfsFindNextVolume(services, instance, &handle), EFI_SUCCESS);
    return handle;
  }
  // Searches just the volume behind the handle and leaves the status to the caller, since several
  // tests want EFI_NOT_FOUND.
  EFI_STATUS find(const GuidBytes &name, EFI_PEI_FV_HANDLE handle, EFI_PEI_FILE_HANDLE *file) {
    EFI_GUID guid = guidOf(name);
    return (*services)->FfsFindFileByName(&guid, handle, file);
  }
  std::unique_ptr<PeiFoundation> foundation;
  const EFI_PEI_SERVICES **services = nullptr;
};

TEST_F(FirmwareVolumeTest, FilesAreFoundByNameAndSectionsByType) {
  // Five bytes make a 9-byte section, so the section or file that follows needs padding in front
  // of it.
  std::vector<uint8_t> odd = {1, 2, 3, 4, 5};
  std::vector<uint8_t> raw = {9, 8, 7};
  ASSERT_EQ(foundation->addVolume(
                fv::buildVolume({{kFileA, fv::kFileTypeRaw, {{fv::kSectionPe32, odd}}},
                                 {kFileB, fv::kFileTypePeim, {{fv::kSectionPe32, odd}, {fv::kSectionRaw, raw}}}})),
            EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ(find(kFileB, volume(), &file), EFI_SUCCESS);
  // File alignment is measured from the start of the volume, so the remainders are compared; the
  // volume itself need not sit on an 8-byte address.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(file) % 8, reinterpret_cast<uintptr_t>(volume()) % 8);
  VOID *data = nullptr;
  ASSERT_EQ((*services)->FfsFindSectionData(services, EFI_SECTION_RAW, file, &data), EFI_SUCCESS);
  // The second section starts 4-byte aligned after the 9-byte first one.
  EXPECT_EQ(static_cast<uint8_t *>(data) - static_cast<uint8_t *>(file), 24 + 12 + 4);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + 3), raw);
  EXPECT_EQ((*services)->FfsFindSectionData(services, EFI_SECTION_USER_INTERFACE, file, &data), EFI_NOT_FOUND);

  GuidBytes missing = pcd::parseGuid("DEADBEEF-1111-2222-3333-444455556666");
  EXPECT_EQ(find(missing, volume(), &file), EFI_NOT_FOUND);
  EFI_PEI_FV_HANDLE none = nullptr;
  EXPECT_EQ((*services)->FfsFindNextVolume(services, 1, &none), EFI_NOT_FOUND);

  std::vector<uint8_t> types;
  // A null file starts the walk, and each file found is the position from which the next call goes
  // on. The erased space behind file B has to end it.
  for (file = nullptr; (*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_ALL, volume(), &file) == EFI_SUCCESS;) {
    types.push_back(static_cast<EFI_FFS_FILE_HEADER *>(file)->Type);
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{fv::kFileTypeRaw, fv::kFileTypePeim}));
}

TEST_F(FirmwareVolumeTest, LaterVolumesAreSearchedByInstance) {
  ASSERT_EQ(foundation->addVolume(fv::buildVolume({{kFileA, fv::kFileTypePeim, {}}})), EFI_SUCCESS);
  ASSERT_EQ(foundation->addVolume(fv::buildVolume({{kFileB, fv::kFileTypePeim, {}}})), EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  // A search stays in the volume it is given: file B is in the second one and must not turn up
  // through the first.
  EXPECT_EQ(find(kFileB, volume(0), &file), EFI_NOT_FOUND);
  EXPECT_EQ(find(kFileB, volume(1), &file), EFI_SUCCESS);
  size_t volumeHobs = 0;
  // The list also holds the handoff and end HOBs, so only the FV type is counted; the comparison
  // adds 1 or 0.
  for (const HobEntry &hob : foundation->hobs()) volumeHobs += hob.type == EFI_HOB_TYPE_FV;
  EXPECT_EQ(volumeHobs, 2u);
}

TEST_F(FirmwareVolumeTest, DamagedVolumeHeadersAreRefused) {
  std::vector<uint8_t> good = fv::buildVolume({{kFileA, fv::kFileTypePeim, {}}});
  struct Damage {
    const char *what;
    size_t offset;
    uint8_t value;
  };
  // Offsets count from the start of the volume header. The values are XORed in and none is zero,
  // so the byte is sure to change. Byte 36 is the fifth of the 64-bit FvLength at 32; flipping its
  // low bit puts 2^32 on top of a small volume's length.
  const Damage damages[] = {{"signature", 40, 'X'}, {"checksum", 50, 0x55}, {"revision", 55, 1}, {"length", 36, 1}};
  for (const Damage &damage : damages) {
    // Each round starts from the intact bytes, so the damages do not add up.
    std::vector<uint8_t> bad = good;
    bad[damage.offset] ^= damage.value;
    EXPECT_EQ(foundation->addVolume(bad), EFI_VOLUME_CORRUPTED) << damage.what;
  }
  // The header is intact here and its checksum holds; only the buffer is 8 bytes shorter than
  // FvLength says.
  good.resize(good.size() - 8);
  EXPECT_EQ(foundation->addVolume(good), EFI_VOLUME_CORRUPTED) << "FvLength beyond the bytes";
}

TEST_F(FirmwareVolumeTest, DamagedOrDeletedFilesAreNotFound) {
  std::vector<uint8_t> bytes = fv::buildVolume(
      {{kFileA, fv::kFileTypePeim, {{fv::kSectionRaw, {1}}}}, {kFileB, fv::kFileTypePeim, {{fv::kSectionRaw, {2}}}}});
  // File A is a 24-byte header and a 5-byte section, 29 bytes, rounded up to 32. File B therefore
  // starts at 104.
  size_t fileA = 72;
  size_t fileB = fileA + 32;
  bytes[fileA + 18] ^= 0x01;            // type changed after sealing: the header checksum no longer holds
  bytes[fileB + 23] &= ~uint8_t{0x10};  // erase polarity 1: clearing the bit marks the file deleted
  // The volume header is untouched, so the volume is accepted although neither file can be used.
  // Damage to a file shows only when the file is looked up.
  ASSERT_EQ(foundation->addVolume(bytes), EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  EXPECT_EQ(find(kFileA, volume(), &file), EFI_NOT_FOUND);
  EXPECT_EQ(find(kFileB, volume(), &file), EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeTest, ASectionRunningPastItsFileIsNotReturned) {
  std::vector<uint8_t> bytes =
      fv::buildVolume({{kFileA, fv::kFileTypePeim, {{fv::kSectionPe32, {1, 2, 3, 4}}, {fv::kSectionRaw, {5}}}}});
  // This is the low byte of the section's 3-byte size, which was 8. The file has only 24 + 8 + 5 =
  // 37 bytes, while the section would now end at 24 + 64 = 88. The file header is not touched, so
  // the file itself is still found.
  bytes[72 + 24] = 0x40;  // the first section now claims 64 bytes
  ASSERT_EQ(foundation->addVolume(bytes), EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ(find(kFileA, volume(), &file), EFI_SUCCESS);
  VOID *data = nullptr;
  // The raw section is intact, but the way to it leads over the size of the section before it, so
  // the search has to give up there.
  EXPECT_EQ((*services)->FfsFindSectionData(services, EFI_SECTION_RAW, file, &data), EFI_NOT_FOUND);
}

// Writes the low `width` bytes of the value, lowest first: 0x1000 in two bytes becomes 00 10. The
// vector must already reach at + width, as nothing is resized here.
void put(std::vector<uint8_t> &bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The header checksum over HeaderLength bytes, made to hold again after an edit.
void reseal(std::vector<uint8_t> &volume) {
  // Bytes 48 and 49 hold HeaderLength, which must be final before this runs. It must also be even,
  // since the loop reads 16-bit words.
  size_t length = volume[48] | (volume[49] << 8);
  // The old checksum must not count in the sum. With the negated sum stored, the words of the
  // header add up to 0 modulo 2^16: a sum of 0x1234 gives 0xEDCC.
  put(volume, 50, 0, 2);
  uint16_t sum = 0;
  for (size_t i = 0; i < length; i += 2) sum = static_cast<uint16_t>(sum + (volume[i] | (volume[i + 1] << 8)));
  put(volume, 50, static_cast<uint16_t>(-sum), 2);
}

// The writer's volume with another block map, an extended header offset and whatever the caller puts between
// the header and the files; the volume keeps its length.
std::vector<uint8_t> withHeader(const std::vector<uint8_t> &volume,
                                const std::vector<std::pair<uint32_t, uint32_t>> &map, uint16_t extOffset = 0,
                                const std::vector<uint8_t> &between = {}) {
  constexpr size_t kFixed = 56, kFiles = 72;
  std::vector<uint8_t> out(volume.begin(), volume.begin() + kFixed);
  for (auto [blocks, length] : map) {
    out.resize(out.size() + 8);
    put(out, out.size() - 8, blocks, 4);
    put(out, out.size() - 4, length, 4);
  }
  // A pair of zeros ends the block map and counts in HeaderLength: one entry gives 56 + 8 + 8 =
  // 72, three give 88.
  out.resize(out.size() + 8, 0);
  size_t headerLength = out.size();
  out.insert(out.end(), between.begin(), between.end());
  out.insert(out.end(), volume.begin() + kFiles, volume.end());
  // Whatever was added has pushed the files back, so the same number of bytes is cut off the end;
  // a shorter result is filled with erased bytes. FvLength is copied from the writer's header and
  // would not match another size. The cut may only hit free space, 24 bytes of it for extHeader().
  out.resize(volume.size(), 0xFF);
  put(out, 48, headerLength, 2);
  put(out, 52, extOffset, 2);
  // Comes last because the checksum covers the length and the offset just written.
  reseal(out);
  return out;
}

// An extended header (volume name, then its size) and padding to the next 8-byte boundary.
std::vector<uint8_t> extHeader(uint32_t size) {
  // The 16 name bytes and the 4-byte size make 20, and the last four stay 0xFF. The size is
  // written as given, so a caller can state a wrong one over the same 24 bytes.
  std::vector<uint8_t> bytes(kFileB.begin(), kFileB.end());
  bytes.resize(24, 0xFF);
  put(bytes, 16, size, 4);
  return bytes;
}

const std::vector<std::pair<uint32_t, uint32_t>> kOneBlock = {{1, fv::kBlockSize}};

TEST_F(FirmwareVolumeTest, FilesStartBehindTheExtendedHeader) {
  std::vector<uint8_t> plain = fv::buildVolume({{kFileA, fv::kFileTypePeim, {{fv::kSectionRaw, {7}}}}});
  ASSERT_EQ(foundation->addVolume(withHeader(plain, kOneBlock, 72, extHeader(20))), EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ(find(kFileA, volume(), &file), EFI_SUCCESS);
  // The extended header starts at 72 and ends at 72 + 20 = 92; the next 8-byte boundary is 96.
  EXPECT_EQ(static_cast<uint8_t *>(file) - static_cast<uint8_t *>(volume()), 96);
}

// One header to refuse, as the arguments withHeader() takes besides the plain volume. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct HostileVolume {
  const char *name;
  std::vector<std::pair<uint32_t, uint32_t>> map;
  uint16_t extOffset;
  std::vector<uint8_t> between;
};

class HostileVolumeTest : public FirmwareVolumeTest, public ::testing::WithParamInterface<HostileVolume> {};

// Each would place the first file inside the header or past the volume, or describe the volume only modulo 2^64.
TEST_P(HostileVolumeTest, IsRefused) {
  const HostileVolume &c = GetParam();
  std::vector<uint8_t> plain = fv::buildVolume({{kFileA, fv::kFileTypePeim, {{fv::kSectionRaw, {7}}}}});
  // withHeader() has resealed the checksum, so the refusal must come from the sizes and offsets
  // themselves.
  EXPECT_EQ(foundation->addVolume(withHeader(plain, c.map, c.extOffset, c.between)), EFI_VOLUME_CORRUPTED);
}

// Traced for a 4 KiB volume: 72 + 0xFFFFFFF0 is 56 in 32-bit arithmetic, back inside the header. A
// size of 4 is less than the 20 bytes an extended header needs, and 72 + 4096 ends behind the
// volume. Offset 16 lies within the 56 fixed bytes, and 0xFFF0 is far beyond 4096.
INSTANTIATE_TEST_SUITE_P(
    Volumes, HostileVolumeTest,
    ::testing::Values(HostileVolume{"ExtHeaderSizeWrapsPast4GiB", kOneBlock, 72, extHeader(0xFFFFFFF0)},
                      HostileVolume{"ExtHeaderShorterThanItself", kOneBlock, 72, extHeader(4)},
                      HostileVolume{"ExtHeaderPastTheVolume", kOneBlock, 72, extHeader(fv::kBlockSize)},
                      HostileVolume{"ExtHeaderInsideTheFixedHeader", kOneBlock, 16, {}},
                      HostileVolume{"ExtHeaderOffsetPastTheVolume", kOneBlock, 0xFFF0, {}},
                      // (2^32-1)^2 + 2 (2^32-1) + 0x1001 = 2^64 + 0x1000
                      HostileVolume{"BlockMapThatWrapsToTheLength",
                                    {{0xFFFFFFFF, 0xFFFFFFFF}, {2, 0xFFFFFFFF}, {1, fv::kBlockSize + 1}},
                                    0,
                                    {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A large file: the 32-byte header with its 64-bit size, then one raw section, in an otherwise empty volume.
std::vector<uint8_t> volumeWithLargeFile(uint64_t statedSize) {
  std::vector<uint8_t> volume = fv::buildVolume({});
  // The 3-byte size at 20 stays zero; the size that counts is the 64-bit one at 24.
  std::vector<uint8_t> file(32, 0);
  std::copy(kFileA.begin(), kFileA.end(), file.begin());
  file[18] = fv::kFileTypePeim;
  file[19] = FFS_ATTRIB_LARGE_FILE;
  put(file, 24, statedSize, 8);
  // The sum must be taken while bytes 17 and 23 are still zero, because the header checksum leaves
  // those two out. The negated sum in byte 16 then brings the total to 0 modulo 256.
  uint8_t sum = 0;
  for (uint8_t byte : file) sum = static_cast<uint8_t>(sum + byte);
  file[16] = static_cast<uint8_t>(-sum);
  file[17] = 0xAA;
  file[23] = static_cast<uint8_t>(~0x07);  // constructed, header valid, data valid; erase polarity 1
  // The size of 7 covers the 4-byte section header and three data bytes, so the file really has 32
  // + 7 = 39 bytes.
  const uint8_t section[] = {7, 0, 0, fv::kSectionRaw, 9, 8, 7};
  file.insert(file.end(), std::begin(section), std::end(section));
  std::copy(file.begin(), file.end(), volume.begin() + 72);
  return volume;
}

TEST_F(FirmwareVolumeTest, ALargeFileIsSizedByAllSixtyFourBitsOfItsExtendedSize) {
  ASSERT_EQ(foundation->addVolume(volumeWithLargeFile(32 + 7)), EFI_SUCCESS);
  // The low 32 bits of this size are 39 again, so a reader that cut the size to 32 bits would find
  // the file in this volume too.
  ASSERT_EQ(foundation->addVolume(volumeWithLargeFile((1ull << 32) + 32 + 7)), EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ(find(kFileA, volume(0), &file), EFI_SUCCESS);
  VOID *data = nullptr;
  ASSERT_EQ((*services)->FfsFindSectionData(services, EFI_SECTION_RAW, file, &data), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + 3),
            (std::vector<uint8_t>{9, 8, 7}));
  // 4 GiB and 39 bytes do not fit a 4 KiB volume, whatever the low 32 bits say.
  EXPECT_EQ(find(kFileA, volume(1), &file), EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeTest, AFileOfAnotherVolumeLeadsNowhereInThisOne) {
  ASSERT_EQ(foundation->addVolume(fv::buildVolume({{kFileA, fv::kFileTypePeim, {}}})), EFI_SUCCESS);
  // File A behind file B matters: a walk that merely followed the handle would come to it and
  // report success.
  ASSERT_EQ(foundation->addVolume(fv::buildVolume({{kFileB, fv::kFileTypePeim, {}}, {kFileA, fv::kFileTypePeim, {}}})),
            EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ(find(kFileB, volume(1), &file), EFI_SUCCESS);
  EXPECT_EQ((*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_ALL, volume(0), &file), EFI_NOT_FOUND);
  // Nor does a handle inside this volume's header.
  file = static_cast<uint8_t *>(volume(0)) + 8;
  EXPECT_EQ((*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_ALL, volume(0), &file), EFI_NOT_FOUND);
}

// The module name is read up to its NUL inside the file, never beyond.
TEST_F(FirmwareVolumeTest, AUserInterfaceNameWithoutItsNulNamesNoModule) {
  // The first section holds the UTF-16 text "To" and stops there. File A is 24 + 8 = 32 bytes and
  // needs no padding, so the very next bytes belong to the header of file B.
  ASSERT_EQ(foundation->addVolume(
                fv::buildVolume({{kFileA, fv::kFileTypePeim, {{fv::kSectionUserInterface, {'T', 0, 'o', 0}}}},
                                 {kFileB, fv::kFileTypePeim, {fv::userInterfaceSection("Tv")}}})),
            EFI_SUCCESS);
  EXPECT_EQ(foundation->findFileNamed("To"), nullptr);
  EXPECT_NE(foundation->findFileNamed("Tv"), nullptr);
}

// A volume that fills its flash range: its FV HOB names the whole range, and a section's length comes back with its
// data (what a loader needs to read a PE32 image in place).
TEST_F(FirmwareVolumeTest, AVolumeOfFixedLengthFillsItAndSectionsKeepTheirLengths) {
  // 4097 is odd and one more than a 4 KiB block, so a length that had been rounded would not
  // compare equal.
  std::vector<uint8_t> image(4097, 0x5A);
  std::vector<uint8_t> bytes =
      fv::buildVolume({{kFileA, fv::kFileTypePeiCore, {{fv::kSectionPe32, image}, {fv::kSectionRaw, {}}}}}, 0x100000);
  ASSERT_EQ(bytes.size(), 0x100000u);
  EXPECT_EQ(bytes.back(), 0xFF) << "what the files leave is erased";
  ASSERT_EQ(foundation->addVolume(bytes), EFI_SUCCESS);
  for (const HobEntry &hob : foundation->hobs()) {
    if (hob.type != EFI_HOB_TYPE_FV) continue;
    uint64_t length = 0;
    // Offset 16 skips the 8-byte HOB header and the 8-byte base address.
    std::memcpy(&length, &hob.bytes.at(16), sizeof length);
    EXPECT_EQ(length, 0x100000u) << "the FV HOB names the whole range";
  }
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ((*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_PEI_CORE, volume(), &file), EFI_SUCCESS);
  VOID *data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(FvFindSection(file, EFI_SECTION_PE32, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, image.size());
  EXPECT_EQ(static_cast<uint8_t *>(data)[4096], 0x5A);
  // An empty section counts as found, with length 0, and is not confused with a missing one.
  ASSERT_EQ(FvFindSection(file, EFI_SECTION_RAW, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);

  // The image alone is larger than the 4096 bytes asked for. 0x1800 is one and a half 4 KiB
  // blocks, which is refused even without files.
  EXPECT_THROW(fv::buildVolume({{kFileA, fv::kFileTypePeim, {{fv::kSectionRaw, image}}}}, 0x1000), std::length_error);
  EXPECT_THROW(fv::buildVolume({}, 0x1800), std::invalid_argument);
}

}  // namespace
}  // namespace hearth
