// Reading token values: typed reads, sizes, every kind of storage, and the refusals of the read path.
#include <gtest/gtest.h>

#include "TokenVaultFixture.h"

namespace hearth::test {
namespace {

using pcd::Datum;

// Reads tokens of each storage kind from two fixture images and compares values, sizes and the
// assertions that refuse a read. ReadTest uses the packed image with fixed widths, a pointer, VPD,
// a string and a zero-area token; VariableReadTest uses tokens backed by variables. A variable
// read first copies the variable's bytes over the token's default in the database and then returns
// from there, so earlier reads affect later ones. A VPD read depends on the base address token
// being written first.
constexpr const char *kService = "Universal/PCD/Pei/Service.cpp";
constexpr const char *kRange = "TokenNumber + 1 < (LocalTokenCount + 1)";

class ReadTest : public TokenVaultFixture {
 protected:
  void SetUp() override {
    TokenVaultFixture::SetUp();
    place(pcd::buildImage(withCore(everyKindDescription())));
  }
};

TEST_F(ReadTest, TypedReadsLoadUnalignedValues) {
  // Guards the test's purpose: at an even offset, the UINT32 read might pass without proving that
  // odd addresses work.
  ASSERT_EQ(built.token("T2").slot % 2, 1u) << "the packed fixture puts the UINT32 at an odd offset";
  EXPECT_EQ(pcd.ReadUint8(1), 0x5A);
  EXPECT_EQ(pcd.ReadUint32(2), 0x11223344u);
  EXPECT_EQ(pcd.ReadUint64(5), 0x0102030405060708ULL);
  EXPECT_EQ(pcd.ReadUint16(6), 0xBEEF);
  EXPECT_EQ(pcd.ReadBoolean(3), 1);
  const EFI_GUID space = efiGuid(kSpaceA);
  // Number 7 names two tokens: the UINT16 in space A and, without a GUID, the VPD pointer. The
  // result 0x7777 shows that the space was taken into account.
  EXPECT_EQ(pcd.ReadUint16InSpace(&space, 7), 0x7777);
  EXPECT_EQ(pi.Get16(&space, 7), 0x7777);
  EXPECT_EQ(pcd.ReadSizeInSpace(&space, 7), 2u);
}

TEST_F(ReadTest, AReadOfAnotherWidthHaltsButAPointerReadTakesAnyToken) {
  // T2 is four bytes wide, so asking for two fails both halves of the assertion. The pointer read
  // of the same token passes and returns its address in the database.
  AssertionReport report = expectHalt([&] { pcd.ReadUint16(2); });
  EXPECT_EQ(report.file, kService);
  EXPECT_EQ(report.expression, "(GetSize == PeiPcdGetSize(TokenNumber + 1)) || (GetSize == 0)");
  EXPECT_EQ(pcd.ReadPointer(2), slot("T2"));
}

TEST_F(ReadTest, SizesFollowTheDatumTheSizePairOrTheVpdCapacity) {
  // Token 4 reports its current 5 bytes, not its capacity of 16, and token 8 counts "hi" with its
  // terminator. Token 7 reports its capacity of 8 although its value has three bytes.
  EXPECT_EQ(pcd.ReadSize(3), 1u);
  EXPECT_EQ(pcd.ReadSize(4), 5u);
  EXPECT_EQ(pcd.ReadSize(7), 8u);
  EXPECT_EQ(pcd.ReadSize(8), 3u);
  EXPECT_EQ(pcd.ReadSize(2), 4u);
}

TEST_F(ReadTest, NumbersOutsideTheDatabaseFailOneRangeCheck) {
  const EFI_GUID space = efiGuid(kSpaceA);
  struct Case {
    const char *what;
    // The calls are stored, not made, so that each one runs inside expectHalt. A number missing
    // from a known space ends in the same range check as a bad local number.
    std::function<void()> call;
  } cases[] = {
      {"read of 0", [&] { pcd.ReadUint8(0); }},
      {"read past the end", [&] { pcd.ReadUint8(LocateTokenDatabase()->LocalTokenCount + 1); }},
      {"size of 0", [&] { pcd.ReadSize(0); }},
      {"pointer read of 0", [&] { pcd.ReadPointer(0); }},
      {"write of 0", [&] { pcd.WriteUint8(0, 1); }},
      {"space number the space lacks", [&] { pcd.ReadUint16InSpace(&space, 8); }},
      {"size of a space number the space lacks", [&] { pcd.ReadSizeInSpace(&space, 8); }},
  };
  for (const Case &c : cases) {
    AssertionReport report = expectHalt(c.call);
    EXPECT_EQ(report.expression, kRange) << c.what;
    EXPECT_EQ(report.file, kService) << c.what;
  }
  EXPECT_EQ(expectHalt([&] {
              pcd.RegisterSetCallback(nullptr, 0, [](const EFI_GUID *, UINTN, VOID *, UINTN) {});
            }).expression,
            "TokenNumber + 1 < (PeiNexTokenNumber + 1)");
}

TEST_F(ReadTest, StringVpdAndZeroAreaTokensReadWhereTheirValuesLive) {
  EXPECT_STREQ(static_cast<const char *>(pcd.ReadPointer(8)), "hi");
  EXPECT_EQ(pcd.ReadUint32(9), 0u);
  // The slot lies beyond the image's own bytes: the value takes no room in the image and starts
  // out as zero in the live database.
  EXPECT_GE(built.token("T9").slot, built.imageLength);
  ASSERT_EQ(pcd.WriteUint32(9, 0xCAFE), EFI_SUCCESS);
  EXPECT_EQ(pcd.ReadUint32(9), 0xCAFEu);

  EXPECT_EQ(expectHalt([&] { pcd.ReadPointer(7); }).expression, "VpdBaseAddress != 0");
  const EFI_GUID core = efiGuid(kCoreSpace);
  // The token stores only the address of this copy, so the vector must stay alive and keep its
  // size while token 7 is read.
  std::vector<uint8_t> region = built.vpd;
  ASSERT_EQ(pcd.WriteUint64InSpace(&core, 0x30006, reinterpret_cast<uintptr_t>(region.data())), EFI_SUCCESS);
  EXPECT_EQ(pcd.ReadPointer(7), region.data() + 0x10);
  // The value C0 FF EE starts at 0x10, so its third byte is at 0x12.
  EXPECT_EQ(region[0x12], 0xEE);
}

class VariableReadTest : public TokenVaultFixture {
 protected:
  // The offsets select the cases: "Six" has room for four bytes from offset 2 but not from 4,
  // "Twenty" has more than the pointer can hold, "Short" has less, and "Absent" is not created.
  // Byte i of "Twenty" is 0x40 + i, so a copied byte tells where it came from.
  void SetUp() override {
    TokenVaultFixture::SetUp();
    place(pcd::buildImage(withCore(description({
        variable(token(1, Datum::Uint32, 0xD0D0D0D0), u"Six", 4),
        variable(token(2, Datum::Uint32, 0xD0D0D0D0), u"Six", 2),
        variable(pointer(3, {9, 9}, 8), u"Twenty", 4),
        variable(pointer(4, {9, 9}, 8), u"Short", 0),
        variable(token(5, Datum::Uint16, 0x1234), u"Absent", 0),
    }))));
    variables.set(u"Six", kVendor, 7, {0, 1, 2, 3, 4, 5});
    std::vector<uint8_t> twenty(24);
    for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint8_t>(0x40 + i);
    variables.set(u"Twenty", kVendor, 7, twenty);
    variables.set(u"Short", kVendor, 7, {0xA, 0xB, 0xC});
  }
};

TEST_F(VariableReadTest, AVariableThatHoldsTheValueRefreshesTheDefault) {
  EXPECT_EQ(pcd.ReadUint32(1), 0xD0D0D0D0u) << "4 + 4 > 6: the default stands";
  // 2 + 4 = 6 just fits, so bytes 2 to 5 are read as a little-endian number.
  EXPECT_EQ(pcd.ReadUint32(2), 0x05040302u);
  EXPECT_EQ(std::memcmp(value("T2"), "\x02\x03\x04\x05", 4), 0) << "the copy lands in the database default";
  EXPECT_EQ(pcd.ReadUint16(5), 0x1234);
}

TEST_F(VariableReadTest, APointerTakesAtMostItsCapacity) {
  // From offset 4 there are 24 - 4 = 20 bytes, of which the capacity of 8 is copied: 0x44 to 0x4B.
  auto *bytes = static_cast<uint8_t *>(pcd.ReadPointer(3));
  EXPECT_EQ(bytes, value("T3"));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8),
            (std::vector<uint8_t>{0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B}));
  auto *shortBytes = static_cast<uint8_t *>(pcd.ReadPointer(4));
  EXPECT_EQ(std::vector<uint8_t>(shortBytes, shortBytes + 4), (std::vector<uint8_t>{0xA, 0xB, 0xC, 0}));
  EXPECT_EQ(pcd.ReadSize(4), 2u) << "the copy never changes CurrentSize";
}

TEST_F(VariableReadTest, APointerReadOfAFixedWidthTokenTakesTheTokensOwnWidth) {
  // Saved before the read so that a copy wider than the UINT32 would show up as a change in the
  // bytes behind it.
  std::vector<uint8_t> after(value("T2") + 4, value("T2") + 8);
  auto *bytes = static_cast<uint8_t *>(pcd.ReadPointer(2));
  EXPECT_EQ(std::memcmp(bytes, "\x02\x03\x04\x05", 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes + 4, bytes + 8), after) << "nothing beyond the token's four bytes is written";
}

TEST_F(VariableReadTest, EveryReadAsksTheVariableServiceAgainAndTakesFreshPool) {
  size_t before = hobCount(EFI_HOB_TYPE_MEMORY_POOL);
  pcd.ReadUint32(2);
  // The repeated read is deliberate: a cached value would add one pool HOB instead of two.
  pcd.ReadUint32(2);
  EXPECT_EQ(hobCount(EFI_HOB_TYPE_MEMORY_POOL), before + 2);
  variables.set(u"Six", kVendor, 7, {0, 0, 9, 9, 9, 9});
  EXPECT_EQ(pcd.ReadUint32(2), 0x09090909u);
  // The earlier read has overwritten the default in the database, so the original 0xD0D0D0D0 does
  // not come back.
  variables.erase(u"Six", kVendor);
  EXPECT_EQ(pcd.ReadUint32(2), 0x09090909u) << "without the variable, the value copied last";
}

}  // namespace
}  // namespace hearth::test
