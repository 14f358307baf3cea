// The formatter from one table of cases, each run in ASCII and UCS-2 mode at every buffer size with guards.
#include <Library/PrintLib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AssertionCheck.h"
#include "MachineFixture.h"

namespace hearth::test {
namespace {

// Checks PrintAscii and PrintUcs2 against expected texts. format binds a format string and its
// arguments into a Printer, a FormatCase pairs that with the expected output, and checkAllSizes
// runs it at each buffer size between guard bytes. The two table-driven tests share this path. The
// other tests call the front ends directly to check entry assertions, the rounding of byte sizes
// and what is left in the buffer.
constexpr bool kNative64 = sizeof(UINTN) == 8;
constexpr size_t kGuardBytes = 16;
// Differs from zero and from every ASCII character, so a stray terminator or letter shows.
constexpr uint8_t kGuard = 0xA5;

using Printer = std::function<UINTN(VOID *buffer, UINTN sizeInCharacters, bool wide)>;

// Binds a format and its arguments so that one case can run through either front end at any size.
template <typename... Args>
Printer format(const char *text, Args... args) {
  // The closure copies the arguments, but a pointer stays a pointer, so what it refers to must
  // live until the case has run. Argument types count too: each passes through the variadic call
  // at its own width, and the conversion must read that width.
  return [=](VOID *buffer, UINTN size, bool wide) {
    // Sizes are in characters here, while PrintUcs2 takes bytes. The format itself is 8-bit text
    // for both front ends.
    return wide ? PrintUcs2(static_cast<CHAR16 *>(buffer), size * sizeof(CHAR16), text, args...)
                : PrintAscii(static_cast<CHAR8 *>(buffer), size, text, args...);
  };
}

struct FormatCase {
  std::string expected;
  Printer print;
  std::u16string wideExpected = {};  // only where UCS-2 output keeps more than the low byte
};

std::u16string widen(const std::string &text) {
  std::u16string wide;
  // unsigned char keeps a byte such as 0x80 from being sign-extended to 0xFF80.
  for (unsigned char c : text) wide.push_back(c);
  return wide;
}

// Runs one case at every size from 0 to one past its length in one mode. Whatever the size, the output is the
// expected text cut at size - 1 and terminated, and no other byte of the guarded buffer changes.
void checkAllSizes(const FormatCase &test, bool wide) {
  std::u16string expected =
      wide ? (test.wideExpected.empty() ? widen(test.expected) : test.wideExpected) : widen(test.expected);
  size_t charSize = wide ? 2 : 1;
  for (size_t size = 0; size <= expected.size() + 1; ++size) {
    SCOPED_TRACE("size " + std::to_string(size) + (wide ? " UCS-2" : " ASCII"));
    std::vector<uint8_t> storage(kGuardBytes + size * charSize + kGuardBytes, kGuard);
    uint8_t *buffer = storage.data() + kGuardBytes;
    UINTN written = test.print(buffer, size, wide);

    size_t fits = size == 0 ? 0 : std::min(size - 1, expected.size());
    ASSERT_EQ(written, fits);
    std::u16string got;
    for (size_t i = 0; i < fits; ++i) {
      got.push_back(wide ? static_cast<char16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8) : buffer[i]);
    }
    EXPECT_EQ(got, expected.substr(0, fits));
    size_t touched = size == 0 ? 0 : (fits + 1) * charSize;
    for (size_t i = 0; i < charSize && size != 0; ++i) EXPECT_EQ(buffer[fits * charSize + i], 0) << "terminator";
    for (size_t i = 0; i < storage.size(); ++i) {
      if (i >= kGuardBytes && i < kGuardBytes + touched) continue;
      ASSERT_EQ(storage[i], kGuard) << "byte " << static_cast<long>(i) - static_cast<long>(kGuardBytes)
                                    << " written outside the text";
    }
  }
}

class PrintFormatTest : public MachineFixture {};

// The layout that '%t' reads: year, month, day, hour, minute, second, ...
struct Time {
  UINT16 year;
  // With the year these fill the first 8 bytes, so nanosecond starts at byte 8 without hidden
  // padding. Order and widths must stay, since the formatter gets a plain pointer to the struct.
  UINT8 month, day, hour, minute, second, pad1;
  UINT32 nanosecond;
  INT16 timeZone;
  UINT8 daylight, pad2;
};

const EFI_GUID kPcdAccessGuid = {0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};
// The first three groups print as numbers, the last eight bytes in array order, split two and six.
const char kPcdAccessText[] = "06E81C58-4AD7-44BC-8390-F10265F72480";

TEST_F(PrintFormatTest, EveryCaseInBothModesAtEverySize) {
  alignas(4) static uint8_t guidStorage[1 + sizeof(EFI_GUID)];
  std::memcpy(guidStorage + 1, &kPcdAccessGuid, sizeof(EFI_GUID));
  const EFI_GUID *unaligned = reinterpret_cast<const EFI_GUID *>(guidStorage + 1);
  static const Time date = {2019, 5, 7, 3, 4, 59, 0, 0, 0, 0, 0};
  const std::vector<FormatCase> cases = {
      // Width, justification and zero padding.
      {"   42|42   |00042", format("%5d|%-5d|%05d", 42, 42, 42)},
      {"+5| 5|+5|+5", format("%+d|% d|%+ d|% +d", 5, 5, 5, 5)},
      {"-5|-5", format("%+d|% d", -5, -5)},
      {"4294967295| 7|FFFFFFFF", format("%u|% +u|%x", -1, 7, -1)},
      {"FFFFFFFFFFFFFFFF|123456789", format("%Lx|%lx", ~UINT64{0}, UINT64{0x123456789})},
      {"00FF|  FF|+1F", format("%4X|%4x|%+x", 255, 255, 31)},
      {"            89ABCDEF", format("% 20Lx", UINT64{0x89ABCDEF})},
      {"  007|0007| 00007", format("%5.3d|%.2.4d|%2.3 5d", 7, 7, 7)},
      {"+3   |+3   |3    |42   ", format("%-+5d|%+-5d|%5-d|%-05d", 3, 3, 3, 42)},
      {"-2147483648|-9223372036854775808|18446744073709551615", format("%d|%Ld|%Lu", INT32_MIN, INT64_MIN, ~UINT64{0})},
      {"|     |+", format("%.0d|%5.0d|%+.0d", 0, 0, 0)},
      {"ABC|00000ABC", format("%p|%8p", reinterpret_cast<VOID *>(0xABC), reinterpret_cast<VOID *>(0xABC))},
      // Digit grouping, which also turns zero padding off.
      {"1,000|   1,000|1,048,576|-1,024|100|0",
       format("%,d|%,08d|%,d|%,d|%,d|%,d", 1000, 1000, 1 << 20, -1024, 100, 0)},
      {"1,234,567,890,123|FFFF", format("%,Ld|%,x", INT64{1234567890123}, 0xFFFF)},
      // Arguments named by '*' come first, each a native slot.
      {"   1|2   |he|    he|",
       format("%*d|%-*d|%.*a|%*.*a|", UINTN{4}, 1, UINTN{4}, 2, UINTN{2}, "hello", UINTN{6}, UINTN{2}, "hello")},
      // A 64-bit conversion takes two 4-byte slots on the 32-bit builds and one 8-byte slot on the 64-bit build.
      {kNative64 ? "1|2" : "200000001|3", format("%Lx|%x", UINTN{1}, UINTN{2}, UINTN{3})},
      {"1024x768", format("%Ldx%Ld", UINT64{1024}, UINT64{768})},
      // Strings.
      {"hello|<null string>|h|   ab|ab    |   ab",
       format("%a|%a|%.a|%.5a|%-6a|%05a", "hello", nullptr, "hello", "ab", "ab", "ab")},
      {"   hi|hi|h|<null string>", format("%5s|%S|%.1s|%s", u"hi", u"hi", u"hi", nullptr)},
      {"Ax", format("%s", u"\u0141x"), u"\u0141x"},
      // Characters: a native slot's low 16 bits.
      {"A| |  x|A", format("%c|%c|%3c|%c", UINTN{'A'}, UINTN{0}, UINTN{'x'}, UINTN{0x10141}), u"A| |  x|\u0141"},
      // GUIDs, read unaligned, and times.
      {std::string(kPcdAccessText) + "|<null guid>|06E|    " + kPcdAccessText,
       format("%g|%g|%.3g|%40g", unaligned, nullptr, &kPcdAccessGuid, &kPcdAccessGuid)},
      {"05/07/2019  03:04|<null time>", format("%t|%t", &date, nullptr)},
      // Status names take width and precision like strings.
      {"Success|           Not Found|Unsupported |Not",
       format("%r|%20r|%-12r|%.3r", EFI_SUCCESS, EFI_NOT_FOUND, EFI_UNSUPPORTED, EFI_NOT_FOUND)},
      // Line endings.
      {"line\r\n", format("line\n")},
      {"a\rb|a\r\nb|a\r\nb|a\r\n\r\n|a\r\r\n", format("a\rb|a\r\nb|a\n\rb|a\n\n|a\r\r\n")},
      {"\r\n|\r\n|\r\n", format("%\n|%-5\r\n|%5\n\r|")},
      // Conversion characters outside the table print themselves; a '%' at the end prints its width only.
      {"%|i|k    |  %", format("%%|%i|%-5k|%3%")},
      {"ab", format("ab%")},
      {"ab     ", format("ab%5")},
      {"ab", format("ab%.5")},
      // A debug message as the modules write them.
      {"TpmScoutEntryPoint: TPM2 detected\r\n", format("%a: TPM2 detected\n", "TpmScoutEntryPoint")},
  };
  for (const FormatCase &test : cases) {
    SCOPED_TRACE("expected \"" + test.expected + "\"");
    checkAllSizes(test, false);
    checkAllSizes(test, true);
  }
  EXPECT_TRUE(machine.halts().empty());
}

TEST_F(PrintFormatTest, StatusNamesForEveryTableEntryAndHexadecimalOtherwise) {
  const char *const warnings[] = {"Success",
                                  "Warning Unknown Glyph",
                                  "Warning Delete Failure",
                                  "Warning Write Failure",
                                  "Warning Buffer Too Small",
                                  "Warning Stale Data"};
  const char *const errors[] = {"Load Error",           "Invalid Parameter",  "Unsupported",
                                "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
                                "Device Error",         "Write Protected",    "Out of Resources",
                                "Volume Corrupt",       "Volume Full",        "No Media",
                                "Media changed",        "Not Found",          "Access Denied",
                                "No Response",          "No mapping",         "Time out",
                                "Not started",          "Already started",    "Aborted",
                                "ICMP Error",           "TFTP Error",         "Protocol Error",
                                "Incompatible Version", "Security Violation", "CRC Error",
                                "End of Media",         "Reserved (29)",      "Reserved (30)",
                                "End of File",          "Invalid Language",   "Compromised Data"};
  std::vector<FormatCase> cases;
  for (UINTN code = 0; code < std::size(warnings); ++code) cases.push_back({warnings[code], format("%r", code)});
  for (UINTN code = 1; code <= std::size(errors); ++code) {
    cases.push_back({errors[code - 1], format("%r", ENCODE_ERROR(code))});
  }
  cases.push_back({kNative64 ? "8000000000000022" : "80000022", format("%r", ENCODE_ERROR(34))});
  cases.push_back({kNative64 ? "8000000000000000" : "80000000", format("%r", ENCODE_ERROR(0))});
  cases.push_back({"00000006|7FFFFFFF", format("%r|%r", ENCODE_WARNING(6), UINTN{0x7FFFFFFF})});
  cases.push_back({kNative64 ? "    8000000000000023|" : "            80000023|", format("%20r|", ENCODE_ERROR(35))});
  for (const FormatCase &test : cases) {
    SCOPED_TRACE("expected \"" + test.expected + "\"");
    checkAllSizes(test, false);
  }
}

TEST_F(PrintFormatTest, EntryChecksAssertAndWriteNothing) {
  CHAR8 buffer[8];
  std::memset(buffer, kGuard, sizeof buffer);

  // Size 0 is never an error, whatever the pointers.
  std::vector<AssertionReport> halts = releasedHalts([&] { EXPECT_EQ(PrintAscii(nullptr, 0, nullptr), 0u); });
  EXPECT_TRUE(halts.empty());

  expectAssertion(expectHalt([&] { PrintAscii(nullptr, 8, "x"); }), "Library/BasePrintLib/PrintLibInternal.cpp",
                  "(Buffer != ((void *) 0))");
  expectAssertion(expectHalt([&] { PrintAscii(buffer, 8, nullptr); }), "Library/BasePrintLib/PrintLibInternal.cpp",
                  "(Format != ((void *) 0))");

  std::string longest(1000000, 'a');
  std::string tooLong(1000001, 'a');
  UINTN written = 0;
  halts = releasedHalts([&] { written = PrintAscii(buffer, 8, longest.c_str()); });
  EXPECT_TRUE(halts.empty());
  EXPECT_EQ(written, 7u);
  EXPECT_STREQ(buffer, "aaaaaaa");

  std::memset(buffer, kGuard, sizeof buffer);
  halts = releasedHalts([&] { written = PrintAscii(buffer, 8, tooLong.c_str()); });
  ASSERT_EQ(halts.size(), 1u);
  expectAssertion(halts[0], "Library/BasePrintLib/PrintLibInternal.cpp",
                  "(AsciiStrnLenS (Format, (_gPcd_FixedAtBuild_PcdMaximumAsciiStringLength) + 1) <= "
                  "(_gPcd_FixedAtBuild_PcdMaximumAsciiStringLength))");
  EXPECT_EQ(written, 0u);
  for (CHAR8 c : buffer) EXPECT_EQ(static_cast<uint8_t>(c), kGuard) << "nothing, not even a terminator";
}

TEST_F(PrintFormatTest, Ucs2OutputAtAnOddAddressAssertsAndStillFormats) {
  // One lead byte, four UCS-2 characters and one tail byte: 123 and its terminator fill the middle
  // exactly.
  alignas(2) uint8_t storage[1 + 2 * 4 + 1];
  std::memset(storage, kGuard, sizeof storage);
  CHAR16 *odd = reinterpret_cast<CHAR16 *>(storage + 1);
  UINTN written = 0;
  std::vector<AssertionReport> halts = releasedHalts([&] { written = PrintUcs2(odd, 8, "%d", 123); });
  ASSERT_EQ(halts.size(), 1u);
  expectAssertion(halts[0], "Library/BasePrintLib/PrintLib.cpp", "(((UINTN) (StartOfBuffer)) & 0x01) == 0");
  EXPECT_EQ(written, 3u);
  const uint8_t expected[] = {kGuard, '1', 0, '2', 0, '3', 0, 0, 0, kGuard};
  EXPECT_EQ(0, std::memcmp(storage, expected, sizeof expected));
}

TEST_F(PrintFormatTest, Ucs2SizeInBytesRoundsDownToWholeCharacters) {
  alignas(2) uint8_t storage[8];
  std::memset(storage, kGuard, sizeof storage);
  // 7 bytes hold 3 whole characters, one of them the terminator, so 2 are written and bytes 6 and
  // 7 keep the guard. The return value counts characters, not bytes.
  EXPECT_EQ(PrintUcs2(reinterpret_cast<CHAR16 *>(storage), 7, "abcdef"), 2u);
  const uint8_t expected[] = {'a', 0, 'b', 0, 0, 0, kGuard, kGuard};
  EXPECT_EQ(0, std::memcmp(storage, expected, sizeof expected));
}

}  // namespace
}  // namespace hearth::test
