// Bounded ASCII strings, the checked append, and the 64-by-32 arithmetic of the 32-bit modules.
#include <Library/BaseLib.h>

#include <cstring>
#include <string>
#include <vector>

#include "AssertionCheck.h"
#include "MachineFixture.h"

namespace hearth::test {
namespace {

// Runs the string and arithmetic routines over tables of inputs and checks what each call returns
// and which assertion it raises. A call that may assert goes through releasedHalts, which collects
// the halts and lets the call run on to its end, so a test can check the report first and then the
// value that came back after it. Rows with plain results are compared directly. The limit of
// 1000000 characters is shared by the length, compare and append tests, and each is probed with
// 1000001.
class StringMathTest : public MachineFixture {};

TEST_F(StringMathTest, BoundedLengthStopsAtTheMaximum) {
  struct Case {
    const CHAR8 *string;
    UINTN maximum;
    UINTN expected;
  };
  // The maximum bounds the search: "abc" with 2 gives 2, and with 10 the terminator ends it at 3.
  // A null string counts as length 0 and raises nothing.
  const Case cases[] = {{"abc", 2, 2}, {"abc", 0, 0}, {nullptr, 5, 0}, {"abc", 10, 3}, {"", 5, 0}};
  for (const Case &test : cases) EXPECT_EQ(AsciiStrnLenS(test.string, test.maximum), test.expected);
}

TEST_F(StringMathTest, LengthAcceptsTheLongestStringAndAssertsBeyondIt) {
  EXPECT_EQ(AsciiLength("abc"), 3u);
  // The size is the length plus the terminator, so even an empty string takes 1 byte.
  EXPECT_EQ(AsciiStrSize("abc"), 4u);
  EXPECT_EQ(AsciiStrSize(""), 1u);

  std::string longest(1000000, 'a');
  UINTN length = 0;
  EXPECT_TRUE(releasedHalts([&] { length = AsciiLength(longest.c_str()); }).empty());
  EXPECT_EQ(length, 1000000u);

  // The extra character is met when Length is already 1000000, so Length < 1000000 fails once. The
  // released call still counts it and returns 1000001.
  std::string tooLong(1000001, 'a');
  std::vector<AssertionReport> halts = releasedHalts([&] { length = AsciiLength(tooLong.c_str()); });
  ASSERT_EQ(halts.size(), 1u);
  expectAssertion(halts[0], "Library/BaseLib/String.cpp", "Length < _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength");
  EXPECT_EQ(length, 1000001u);
}

TEST_F(StringMathTest, CompareWithinALength) {
  struct Case {
    const CHAR8 *first, *second;
    UINTN length;
    bool equal;
  };
  const Case cases[] = {
      {"x-UEFI-foo", "x-UEFI", 6, true},
      {"x-UEF", "x-UEFI", 6, false},
      {"abc", "abd", 2, true},
      {"abc", "abd", 3, false},
      {"", "", 5, true},
      {"abc", "abc", 100, true},
      {"b", "a", 1, false},
      {nullptr, nullptr, 0, true},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(std::string(test.first ? test.first : "NULL") + " / " + (test.second ? test.second : "NULL"));
    EXPECT_EQ(AsciiCompareN(test.first, test.second, test.length) == 0, test.equal);
  }
  std::vector<AssertionReport> halts = releasedHalts([] { EXPECT_EQ(AsciiCompareN("a", "a", 1000001), 0); });
  ASSERT_EQ(halts.size(), 1u);
  expectAssertion(halts[0], "Library/BaseLib/String.cpp", "Length <= _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength");
}

TEST_F(StringMathTest, AppendChecksInOrderAndReportsBeforeItReturns) {
  enum class Target { kOwnBuffer, kNull, kSourceInsideDestination };
  struct Case {
    std::string initial;  // the destination's bytes, terminator included where it has one
    UINTN capacity;
    const CHAR8 *source;
    Target target;
    RETURN_STATUS status;
    std::string assertion;  // empty: none
    std::string result;     // the destination's bytes afterwards; the rest of the buffer stays untouched
  };
  // The explicit count keeps the terminator as a fourth byte; without it the string would stop at
  // "abc".
  const std::string abc("abc\0", 4);
  // CopyLen is the room left after the text already there, and it must exceed SourceLen to leave
  // space for the terminator. Adding "de" to "abc" with capacity 6 leaves 3 > 2 and succeeds; with
  // capacity 5 it leaves 2 > 2 and fails. With "abc" and capacity 3 no terminator lies within the
  // capacity, so nothing is left and CopyLen is 0.
  const Case cases[] = {
      {abc, 6, "de", Target::kOwnBuffer, RETURN_SUCCESS, "", std::string("abcde\0", 6)},
      {std::string("ab\0", 3), 4, "c", Target::kOwnBuffer, RETURN_SUCCESS, "", abc},
      {std::string("\0", 1), 1, "", Target::kOwnBuffer, RETURN_SUCCESS, "", std::string("\0", 1)},
      {abc, 5, "de", Target::kOwnBuffer, EFI_BUFFER_TOO_SMALL, "(CopyLen > SourceLen)", abc},
      {"abc", 3, "x", Target::kOwnBuffer, EFI_BAD_BUFFER_SIZE, "(CopyLen != 0)", "abc"},
      {abc, 0, "x", Target::kOwnBuffer, EFI_INVALID_PARAMETER, "(DestMax != 0)", abc},
      {abc, 1000001, "x", Target::kOwnBuffer, EFI_INVALID_PARAMETER,
       "(DestMax <= (_gPcd_FixedAtBuild_PcdMaximumAsciiStringLength))", abc},
      {"", 4, "x", Target::kNull, EFI_INVALID_PARAMETER, "(Destination != ((void *) 0))", ""},
      {abc, 8, nullptr, Target::kSourceInsideDestination, EFI_ACCESS_DENIED,
       "InternalSafeStringNoAsciiStrOverlap (Destination, DestMax, (CHAR8 *)Source, SourceLen + 1)", abc},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE("capacity " + std::to_string(test.capacity) + ", status " + std::to_string(test.status));
    // The filler marks the bytes the call must not touch, both past the result and in a refused
    // append.
    std::vector<CHAR8> buffer(16, 'Z');
    std::memcpy(buffer.data(), test.initial.data(), test.initial.size());
    CHAR8 *destination = test.target == Target::kNull ? nullptr : buffer.data();
    // One byte into the buffer the source is "bc", which lies inside the 8 bytes given as the
    // destination.
    const CHAR8 *source = test.target == Target::kSourceInsideDestination ? buffer.data() + 1 : test.source;
    RETURN_STATUS status = RETURN_SUCCESS;
    std::vector<AssertionReport> halts =
        releasedHalts([&] { status = AsciiAppendS(destination, test.capacity, source); });
    if (test.assertion.empty()) {
      EXPECT_TRUE(halts.empty());
    } else {
      // This must stop the test, since halts[0] is read next.
      ASSERT_EQ(halts.size(), 1u);
      expectAssertion(halts[0], "Library/BaseLib/SafeString.cpp", test.assertion);
    }
    EXPECT_EQ(status, test.status);
    // For "abcde" and its terminator this is 6 bytes and then ten 'Z's, so a write past the
    // terminator shows up.
    std::string expected = test.result + std::string(buffer.size() - test.result.size(), 'Z');
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);
  }
}

TEST_F(StringMathTest, DivisionInTwo32BitSteps) {
  const UINT64 kMax = ~UINT64{0};
  struct Case {
    UINT64 dividend;
    UINT32 divisor;
  };
  const Case cases[] = {
      {(UINT64{1} << 40) + 5, 10},
      {kMax, 1},
      {kMax, 0xFFFFFFFF},
      {0xFFFFFFFF00000000ull, 0xFFFFFFFF},
      {12345, 1000000},
      {0, 7},
      {0x123456789ABCDEF0ull, 16},
      {kMax, 10},
      {0x00000000FFFFFFFFull, 0xFFFFFFFE},
      {0x80000000FFFFFFFFull, 0x80000001},
      // Powers of two, which need no divider.
      {kMax, 0x80000000},
      {0x123456789ABCDEF1ull, 2},
      {0xFEDCBA9876543210ull, 0x10000},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(std::to_string(test.dividend) + " / " + std::to_string(test.divisor));
    UINT32 remainder = 0xDEADBEEF;
    EXPECT_EQ(Div64By32WithRemainder(test.dividend, test.divisor, &remainder), test.dividend / test.divisor);
    EXPECT_EQ(remainder, test.dividend % test.divisor);
    EXPECT_EQ(Div64By32WithRemainder(test.dividend, test.divisor, nullptr), test.dividend / test.divisor);
    EXPECT_EQ(Div64By32(test.dividend, test.divisor), test.dividend / test.divisor);
  }
  UINT32 remainder = 0;
  EXPECT_EQ(Div64By32WithRemainder((UINT64{1} << 40) + 5, 10, &remainder), ((UINT64{1} << 40) + 4) / 10);
  EXPECT_EQ(remainder, 1u);
}

TEST_F(StringMathTest, MultiplicationKeepsTheLow64Bits) {
  struct Case {
    UINT64 multiplicand;
    UINT32 multiplier;
    UINT64 expected;
  };
  // Overflow drops the high bits: (2^64 - 1) * 2 is 2^65 - 2, which keeps 2^64 - 2, and 2^63 * 2
  // keeps 0.
  const Case cases[] = {
      {(UINT64{1} << 32) + 1, 3, (UINT64{3} << 32) + 3},
      {~UINT64{0}, 2, ~UINT64{0} - 1},
      {0x123456789ull, 0xFFFFFFFF, 0x123456789ull * 0xFFFFFFFFull},
      {0xFFFFFFFFull, 0xFFFFFFFF, 0xFFFFFFFE00000001ull},
      {0x8000000000000000ull, 2, 0},
      {12345, 0, 0},
  };
  for (const Case &test : cases) EXPECT_EQ(Mul64By32(test.multiplicand, test.multiplier), test.expected);
}

}  // namespace
}  // namespace hearth::test
