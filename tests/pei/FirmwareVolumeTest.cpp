// Firmware volume, FFS file and section parsing of the foundation core, on volumes from the writer.
#include <gtest/gtest.h>

#include <cstring>

#include "MachineFixture.h"
#include "image/FirmwareVolume.h"
#include "pei/PeiFoundation.h"

namespace hearth {
namespace {

const GuidBytes kFileA = pcd::parseGuid("0A0A0A0A-1111-2222-3333-444455556666");
const GuidBytes kFileB = pcd::parseGuid("0B0B0B0B-1111-2222-3333-444455556666");

EFI_GUID guidOf(const GuidBytes &bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return guid;
}

class FirmwareVolumeTest : public test::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<PeiFoundation>(machine, 64 * 1024);
    services = foundation->services();
  }
  EFI_PEI_FV_HANDLE volume(UINTN instance = 0) {
    EFI_PEI_FV_HANDLE handle = nullptr;
    EXPECT_EQ((*services)->FfsFindNextVolume(services, instance, &handle), EFI_SUCCESS);
    return handle;
  }
  EFI_STATUS find(const GuidBytes &name, EFI_PEI_FV_HANDLE handle, EFI_PEI_FILE_HANDLE *file) {
    EFI_GUID guid = guidOf(name);
    return (*services)->FfsFindFileByName(&guid, handle, file);
  }
  std::unique_ptr<PeiFoundation> foundation;
  const EFI_PEI_SERVICES **services = nullptr;
};

TEST_F(FirmwareVolumeTest, FilesAreFoundByNameAndSectionsByType) {
  std::vector<uint8_t> odd = {1, 2, 3, 4, 5};
  std::vector<uint8_t> raw = {9, 8, 7};
  ASSERT_EQ(foundation->addVolume(fv::buildVolume({{kFileA, fv::kFileTypeRaw, {{fv::kSectionPe32, odd}}},
                                                   {kFileB, fv::kFileTypePeim, {{fv::kSectionPe32, odd}, {fv::kSectionRaw, raw}}}})),
            EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ(find(kFileB, volume(), &file), EFI_SUCCESS);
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
  for (file = nullptr; (*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_ALL, volume(), &file) == EFI_SUCCESS;) {
    types.push_back(static_cast<EFI_FFS_FILE_HEADER *>(file)->Type);
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{fv::kFileTypeRaw, fv::kFileTypePeim}));
}

TEST_F(FirmwareVolumeTest, LaterVolumesAreSearchedByInstance) {
  ASSERT_EQ(foundation->addVolume(fv::buildVolume({{kFileA, fv::kFileTypePeim, {}}})), EFI_SUCCESS);
  ASSERT_EQ(foundation->addVolume(fv::buildVolume({{kFileB, fv::kFileTypePeim, {}}})), EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  EXPECT_EQ(find(kFileB, volume(0), &file), EFI_NOT_FOUND);
  EXPECT_EQ(find(kFileB, volume(1), &file), EFI_SUCCESS);
  size_t volumeHobs = 0;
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
  const Damage damages[] = {{"signature", 40, 'X'}, {"checksum", 50, 0x55}, {"revision", 55, 1}, {"length", 36, 1}};
  for (const Damage &damage : damages) {
    std::vector<uint8_t> bad = good;
    bad[damage.offset] ^= damage.value;
    EXPECT_EQ(foundation->addVolume(bad), EFI_VOLUME_CORRUPTED) << damage.what;
  }
  good.resize(good.size() - 8);
  EXPECT_EQ(foundation->addVolume(good), EFI_VOLUME_CORRUPTED) << "FvLength beyond the bytes";
}

TEST_F(FirmwareVolumeTest, DamagedOrDeletedFilesAreNotFound) {
  std::vector<uint8_t> bytes = fv::buildVolume({{kFileA, fv::kFileTypePeim, {{fv::kSectionRaw, {1}}}},
                                                {kFileB, fv::kFileTypePeim, {{fv::kSectionRaw, {2}}}}});
  size_t fileA = 72;
  size_t fileB = fileA + 32;
  bytes[fileA + 18] ^= 0x01;            // type changed after sealing: the header checksum no longer holds
  bytes[fileB + 23] &= ~uint8_t{0x10};  // erase polarity 1: clearing the bit marks the file deleted
  ASSERT_EQ(foundation->addVolume(bytes), EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  EXPECT_EQ(find(kFileA, volume(), &file), EFI_NOT_FOUND);
  EXPECT_EQ(find(kFileB, volume(), &file), EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeTest, ASectionRunningPastItsFileIsNotReturned) {
  std::vector<uint8_t> bytes = fv::buildVolume({{kFileA, fv::kFileTypePeim, {{fv::kSectionPe32, {1, 2, 3, 4}}, {fv::kSectionRaw, {5}}}}});
  bytes[72 + 24] = 0x40;  // the first section now claims 64 bytes
  ASSERT_EQ(foundation->addVolume(bytes), EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ(find(kFileA, volume(), &file), EFI_SUCCESS);
  VOID *data = nullptr;
  EXPECT_EQ((*services)->FfsFindSectionData(services, EFI_SECTION_RAW, file, &data), EFI_NOT_FOUND);
}

// A volume that fills its flash range: its FV HOB names the whole range, and a section's length comes back with its
// data (what a loader needs to read a PE32 image in place).
TEST_F(FirmwareVolumeTest, AVolumeOfFixedLengthFillsItAndSectionsKeepTheirLengths) {
  std::vector<uint8_t> image(4097, 0x5A);
  std::vector<uint8_t> bytes =
      fv::buildVolume({{kFileA, fv::kFileTypePeiCore, {{fv::kSectionPe32, image}, {fv::kSectionRaw, {}}}}}, 0x100000);
  ASSERT_EQ(bytes.size(), 0x100000u);
  EXPECT_EQ(bytes.back(), 0xFF) << "what the files leave is erased";
  ASSERT_EQ(foundation->addVolume(bytes), EFI_SUCCESS);
  for (const HobEntry &hob : foundation->hobs()) {
    if (hob.type != EFI_HOB_TYPE_FV) continue;
    uint64_t length = 0;
    std::memcpy(&length, &hob.bytes.at(16), sizeof length);
    EXPECT_EQ(length, 0x100000u) << "the FV HOB names the whole range";
  }
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ((*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_PEI_CORE, volume(), &file), EFI_SUCCESS);
  VOID *data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(PeiCoreFindSection(file, EFI_SECTION_PE32, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, image.size());
  EXPECT_EQ(static_cast<uint8_t *>(data)[4096], 0x5A);
  ASSERT_EQ(PeiCoreFindSection(file, EFI_SECTION_RAW, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);

  EXPECT_THROW(fv::buildVolume({{kFileA, fv::kFileTypePeim, {{fv::kSectionRaw, image}}}}, 0x1000), std::length_error);
  EXPECT_THROW(fv::buildVolume({}, 0x1800), std::invalid_argument);
}

}  // namespace
}  // namespace hearth
