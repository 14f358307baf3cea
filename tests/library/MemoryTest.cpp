// Block copy in both directions, zero fill, compare, GUID routines and unaligned access.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include <cstring>
#include <string>
#include <vector>

#include "AssertionCheck.h"
#include "MachineFixture.h"

namespace hearth::test {
namespace {

// The width of UINTN decides how the upper address limit is spelled in the assertion texts this
// file compares word for word.
constexpr bool kNative64 = sizeof(UINTN) == 8;
const std::string kMaxAddress = kNative64 ? "0xFFFFFFFFFFFFFFFFULL" : "0xFFFFFFFF";
// Only four bytes remain from here to the last address, so an 8-byte block runs past the end: 8 -
// 1 = 7 is more than the 3 left above this address.
VOID *const kNearTop = reinterpret_cast<VOID *>(MAX_UINTN - 3);

class MemoryTest : public MachineFixture {};

// Stepping by 7 keeps the values distinct modulo 256, so a byte moved to the wrong place shows.
// The first zero would come at index 73 (73 * 7 + 1 = 512), past the 64 bytes the tests use, so a
// cleared byte shows too.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

bool directionFlagSet() {
  uintptr_t flags;
  __asm__ __volatile__("pushf; pop %0" : "=r"(flags));
  // Bit 10 of the flags register is DF, which makes the x86 string instructions run downwards
  // while it is set.
  return (flags & (1u << 10)) != 0;
}

TEST_F(MemoryTest, CopyMovesEveryByteWhateverTheOverlap) {
  struct Case {
    size_t destination, source, length;
  };
  // Destinations inside the source range take the backward path; the rest copy forward. Lengths leave word
  // tails of every size.
  const Case cases[] = {
      {0, 40, 16}, {40, 0, 16}, {1, 0, 8}, {0, 1, 8},   {3, 0, 29}, {0, 5, 27},
      {8, 1, 31},  {9, 9, 12},  {2, 1, 1}, {17, 16, 7}, {0, 8, 9},  {4, 0, 33},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(std::to_string(test.destination) + " <- " + std::to_string(test.source) + " x" +
                 std::to_string(test.length));
    std::vector<uint8_t> buffer = pattern(64);
    std::vector<uint8_t> expected = buffer;
    // memmove is defined for overlapping ranges, so it serves as the reference for both
    // directions.
    std::memmove(expected.data() + test.destination, expected.data() + test.source, test.length);
    VOID *result = MemCopy(buffer.data() + test.destination, buffer.data() + test.source, test.length);
    EXPECT_EQ(result, buffer.data() + test.destination);
    // Comparing all 64 bytes also catches a write outside the destination block.
    EXPECT_EQ(buffer, expected);
    // The calling convention expects DF clear on return; left set by a backward copy, it would
    // turn later string instructions around.
    EXPECT_FALSE(directionFlagSet());
  }
  EXPECT_TRUE(machine.halts().empty());
}

// With a length of zero even null pointers are accepted: no assertion may fire, and the null
// destination comes back as the result.
TEST_F(MemoryTest, CopyAndZeroOfNothingReturnAtOnce) {
  std::vector<AssertionReport> halts = releasedHalts([] {
    EXPECT_EQ(MemCopy(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(MemZero(nullptr, 0), nullptr);
    EXPECT_EQ(MemCompare(nullptr, nullptr, 0), 0);
  });
  EXPECT_TRUE(halts.empty());
}

TEST_F(MemoryTest, RangeChecksNameTheEndOfTheAddressSpace) {
  uint8_t buffer[8] = {};
  const std::string copy = "Library/BaseMemoryLibRepStr/CopyMemWrapper.cpp";
  expectAssertion(expectHalt([&] { MemCopy(kNearTop, buffer, 8); }), copy,
                  "(Length - 1) <= (" + kMaxAddress + " - (UINTN)DestinationBuffer)");
  expectAssertion(expectHalt([&] { MemCopy(buffer, kNearTop, 8); }), copy,
                  "(Length - 1) <= (" + kMaxAddress + " - (UINTN)SourceBuffer)");
  const std::string zero = "Library/BaseMemoryLibRepStr/ZeroMemWrapper.cpp";
  // For a null buffer the limit in the range check below would wrap to 0 and fail as well, so the
  // expected text also pins which of the two checks is reported.
  expectAssertion(expectHalt([] { MemZero(nullptr, 8); }), zero, "Buffer != ((void *) 0)");
  expectAssertion(expectHalt([] { MemZero(kNearTop, 8); }), zero,
                  "Length <= (" + kMaxAddress + " - (UINTN)Buffer + 1)");
  const std::string compare = "Library/BaseMemoryLibRepStr/CompareMemWrapper.cpp";
  expectAssertion(expectHalt([&] { MemCompare(nullptr, buffer, 8); }), compare, "DestinationBuffer != ((void *) 0)");
  expectAssertion(expectHalt([&] { MemCompare(buffer, nullptr, 8); }), compare, "SourceBuffer != ((void *) 0)");
  expectAssertion(expectHalt([&] { MemCompare(buffer, kNearTop, 8); }), compare,
                  "(Length - 1) <= (" + kMaxAddress + " - (UINTN)SourceBuffer)");
}

// Short, odd and word-sized lengths at shifted starts cover the unaligned heads and the tails. The
// furthest block ends at 3 + 40 = 43, which leaves pattern bytes behind it to prove nothing more
// was cleared.
TEST_F(MemoryTest, ZeroClearsExactlyTheBlock) {
  for (size_t offset : {0, 1, 3}) {
    for (size_t length : {1, 3, 4, 7, 8, 9, 15, 16, 17, 40}) {
      SCOPED_TRACE(std::to_string(offset) + " x" + std::to_string(length));
      std::vector<uint8_t> buffer = pattern(64);
      std::vector<uint8_t> expected = buffer;
      std::memset(expected.data() + offset, 0, length);
      EXPECT_EQ(MemZero(buffer.data() + offset, length), buffer.data() + offset);
      EXPECT_EQ(buffer, expected);
    }
  }
}

TEST_F(MemoryTest, CompareAnswersTheFirstDifferenceOfUnsignedBytes) {
  struct Case {
    std::string first, second;
    size_t length;
    INTN expected;
  };
  const std::string longText(33, 'q');
  // The result is the difference of the first unequal bytes, not just a sign. 0x80 against 0x01
  // gives 0x7F only when bytes are unsigned; the 33-byte texts differ in their last byte alone,
  // and the last pair in its first.
  const Case cases[] = {
      {"ab", "ac", 2, -1},
      {"ab", "ac", 1, 0},
      {"\x80", "\x01", 1, 0x7F},
      {"abc", "abc", 3, 0},
      {longText, longText.substr(0, 32) + "a", 33, 'q' - 'a'},
      {"za" + longText, "aa" + longText, 35, 'z' - 'a'},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.first + " / " + test.second);
    EXPECT_EQ(MemCompare(test.first.data(), test.second.data(), test.length), test.expected);
  }
  const char same[] = "x";
  EXPECT_EQ(MemCompare(same, same, 1), 0);
  EXPECT_TRUE(machine.halts().empty());
}

const EFI_GUID kGuid = {0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};

TEST_F(MemoryTest, GuidsCompareAndCopyAtAnyAddress) {
  alignas(8) uint8_t storage[3 * sizeof(EFI_GUID)] = {};
  // The storage is aligned to 8, so one byte further on is certain to be misaligned for a GUID.
  EFI_GUID *odd = reinterpret_cast<EFI_GUID *>(storage + 1);
  EXPECT_EQ(GuidAssign(odd, &kGuid), odd);
  EXPECT_EQ(0, std::memcmp(storage + 1, &kGuid, sizeof kGuid));
  EXPECT_TRUE(GuidIsEqual(odd, &kGuid));
  // The first and last byte of each 8-byte half: a comparison that skipped either half would miss
  // one of these single-bit changes.
  for (size_t byte : {0, 7, 8, 15}) {
    EFI_GUID other = kGuid;
    reinterpret_cast<uint8_t *>(&other)[byte] ^= 1;
    EXPECT_FALSE(GuidIsEqual(odd, &other)) << "byte " << byte;
  }
}

TEST_F(MemoryTest, GuidScanFindsTheFirstEntryAndChecksItsBuffer) {
  EFI_GUID table[4] = {};
  table[2] = kGuid;
  table[3] = kGuid;
  EXPECT_EQ(GuidScan(table, sizeof table, &kGuid), &table[2]);
  // Two entries end just before the match at index 2, so the scan must stop at the length given.
  EXPECT_EQ(GuidScan(table, 2 * sizeof(EFI_GUID), &kGuid), nullptr);

  const std::string unit = "Library/BaseMemoryLibRepStr/MemLibGuid.cpp";
  expectAssertion(expectHalt([&] { GuidScan(reinterpret_cast<uint8_t *>(table) + 1, 16, &kGuid); }), unit,
                  "((UINTN)Buffer & (sizeof (Guid->Data1) - 1)) == 0");
  expectAssertion(expectHalt([&] { GuidScan(table, 2 * sizeof(EFI_GUID) + 8, &kGuid); }), unit,
                  "(Length & (sizeof (*GuidPtr) - 1)) == 0");
  // MAX_UINTN - 15 is a multiple of 16 and 32 is a whole number of entries, so only the range
  // check can fail: 16 bytes are left.
  expectAssertion(expectHalt([&] { GuidScan(reinterpret_cast<VOID *>(MAX_UINTN - 15), 32, &kGuid); }), unit,
                  "Length <= (" + kMaxAddress + " - (UINTN)Buffer + 1)");

  // Released, a ragged length is rounded down: the entry that only starts inside it is not read.
  VOID *found = &table[0];
  // 40 bytes round down to 32, two entries, while the match starts at offset 32. The result
  // variable starts out non-null, so the null seen below must come from the call.
  std::vector<AssertionReport> halts =
      releasedHalts([&] { found = GuidScan(table, 2 * sizeof(EFI_GUID) + 8, &kGuid); });
  EXPECT_EQ(halts.size(), 1u);
  EXPECT_EQ(found, nullptr);
}

TEST_F(MemoryTest, UnalignedValuesAreLittleEndianAtAnyAddress) {
  uint8_t bytes[16];
  // The bytes run 0x11, 0x22 and so on, so each value read names its offset: bytes 1 and 2 are
  // 0x22 and 0x33, which read as 0x3322.
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(0x11 * (i + 1));
  EXPECT_EQ(LoadUnaligned16(bytes + 1), 0x3322u);
  EXPECT_EQ(LoadUnaligned32(bytes + 3), 0x77665544u);
  EXPECT_EQ(LoadUnaligned64(bytes + 5), 0xDDCCBBAA99887766ull);
  EXPECT_EQ(StoreUnaligned64(bytes + 7, 0x0102030405060708ull), 0x0102030405060708ull);
  const uint8_t stored[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(bytes + 7, stored, sizeof stored));
  // The store covers bytes 7 to 14; the neighbour just below must keep its value.
  EXPECT_EQ(bytes[6], 0x77);

  const std::string unit = "Library/BaseLib/Unaligned.cpp";
  expectAssertion(expectHalt([] { LoadUnaligned16(nullptr); }), unit, "Buffer != ((void *) 0)");
  expectAssertion(expectHalt([] { LoadUnaligned32(nullptr); }), unit, "Buffer != ((void *) 0)");
  expectAssertion(expectHalt([] { LoadUnaligned64(nullptr); }), unit, "Buffer != ((void *) 0)");
}

}  // namespace
}  // namespace hearth::test
