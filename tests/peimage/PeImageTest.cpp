// The PE32 and PE32+ loader: an image moved to another base has its HIGHLOW (PE32) or DIR64 (PE32+) targets
// adjusted and its sections placed and zero-filled; malformed or foreign images are refused; and no file, however
// cut or damaged, makes it read outside the file or write outside the image (both end at a guard page here). The
// images the firmware build makes load as well, at two places that differ exactly where they relocate.
#include <Library/PeImageLib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "GuardedMemory.h"
#include "PeImageRecipe.h"
#include "common/ByteOrder.h"

namespace {

using namespace hearth::test;

uint16_t get16(const uint8_t *at) { return hearth::loadLe16(at); }
uint32_t get32(const uint8_t *at) { return hearth::loadLe32(at); }
uint64_t get64(const uint8_t *at) { return hearth::loadLe64(at); }

using Guarded = hearth::test::GuardedMemory;

// Four pages: the headers, then .text at 0x1000, .data at 0x2000 and .reloc at 0x3000 in the
// recipe's usual layout.
constexpr size_t kImageSize = 0x4000;

// Copies the file into guarded memory of exactly its size, so a read past its end faults instead
// of passing unnoticed. The copy lives only for this call, and the destination's true size is what
// the loader is told.
EFI_STATUS load(const std::vector<uint8_t> &file, Guarded &destination, UINTN *entry) {
  Guarded source(file);
  return PeImageLoad(source.data(), source.size(), destination.data(), destination.size(), entry);
}

// Both formats, for the tests that hold for either.
class PeImageFormat : public ::testing::TestWithParam<bool> {
 protected:
  // True selects PE32+ and false PE32, as the Values() list at the instantiation supplies them.
  bool plus() const { return GetParam(); }
};

// The recipe's .text starts with two address words: the first points just behind the pair, the
// second at .data. For PE32 the words are 4 bytes, so the first names base + 0x1008; for PE32+
// they are 8 bytes and it names base + 0x1010.
TEST_P(PeImageFormat, MovesTheImageAndAdjustsEveryAddressTarget) {
  Guarded image(kImageSize);
  UINTN entry = 0;
  ImageRecipe recipe(plus());
  uint32_t word = recipe.wordSize();
  ASSERT_EQ(load(recipe.build(), image, &entry), EFI_SUCCESS);
  uint64_t base = reinterpret_cast<uintptr_t>(image.data());
  // Widens both formats to 64 bits, so one set of expectations serves 4-byte and 8-byte words.
  auto read = [&](uint32_t at) { return plus() ? get64(image.data() + at) : get32(image.data() + at); };
  EXPECT_EQ(entry, base + 0x1000u);
  EXPECT_EQ(read(0x1000), base + 0x1000 + 2 * word) << "address inside .text";
  EXPECT_EQ(read(0x1000 + word), base + 0x2000) << "address of .data";
  EXPECT_EQ(image.data()[0x1000 + 2 * word], 0x90) << "bytes without a relocation stay as linked";
  // The last of the 16 bytes the file supplies for .data; the zero fill begins with the next one.
  EXPECT_EQ(image.data()[0x200F], 0xD7);
  EXPECT_EQ(image.data()[0x2010], 0) << ".data past what the file supplies is zero";
  EXPECT_EQ(image.data()[0x20FF], 0);
  // ImageBase is an 8-byte field at offset 24 of the PE32+ optional header. PE32 has another
  // 4-byte field there, and its 4-byte ImageBase follows at 28.
  EXPECT_EQ(plus() ? get64(image.data() + kOptional + 24) : get32(image.data() + kOptional + 28), base)
      << "the loaded headers name the new base";
}

TEST_P(PeImageFormat, AtItsLinkedBaseNothingIsAdjustedAndStrippedRelocationsDoNotMatter) {
  Guarded image(kImageSize);
  ImageRecipe recipe(plus());
  // Saved before the field is overwritten, since the words in .text were made for this base and
  // are compared with it below.
  uint64_t linked = recipe.imageBase;
  // Linking the image at the very address it will be loaded to makes the difference zero, so the
  // loader has nothing to adjust.
  recipe.imageBase = reinterpret_cast<uintptr_t>(image.data());
  // The same flag makes an image unsupported when it has to move, as the refusal tables check. It
  // may not matter here.
  recipe.characteristics |= 0x0001;  // relocations stripped
  UINTN entry = 0;
  ASSERT_EQ(load(recipe.build(), image, &entry), EFI_SUCCESS);
  uint64_t word = plus() ? get64(image.data() + 0x1000) : get32(image.data() + 0x1000);
  EXPECT_EQ(word, linked + 0x1000 + 2 * recipe.wordSize()) << "the recipe's words name its usual base, left alone";
}

TEST_P(PeImageFormat, InspectDescribesTheImage) {
  std::vector<uint8_t> file = ImageRecipe(plus()).build();
  PE_IMAGE_INFO info{};
  ASSERT_EQ(PeImageInspect(file.data(), file.size(), &info), EFI_SUCCESS);
  EXPECT_EQ(info.ImageBase, plus() ? kLinkedBasePlus : kLinkedBase);
  EXPECT_EQ(info.Machine, plus() ? PE_IMAGE_MACHINE_X64 : PE_IMAGE_MACHINE_IA32);
  EXPECT_EQ(info.SizeOfImage, kImageSize);
  EXPECT_EQ(info.EntryPoint, 0x1000u);
  EXPECT_EQ(info.RelocationRva, 0x3000u);
  // 14 bytes is a single block: an 8-byte header (page and length) and three 2-byte entries.
  EXPECT_EQ(info.RelocationSize, 14u);
  EXPECT_EQ(info.Subsystem, 11);
}

// Layouts the format allows besides the linker's usual one: below a page, the section alignment is the file's, and
// sections may sit at their file offsets or be packed closer than it (as systemd-boot's .sbat and .osrel are).
TEST_P(PeImageFormat, LoadsSectionAlignmentsBelowAPage) {
  // Moves the three sections and then brings everything that refers to them into line: the entry
  // point, the relocation directory and the relocation entries. Leaving one at its default would
  // have the image refused or the wrong bytes adjusted.
  struct Layout {
    const char *what;
    std::vector<uint32_t> addresses;  // .text, .data, .reloc
  };
  // In the second layout .data ends at 0x2100, so .reloc at 0x2140 is not a multiple of the 0x200
  // alignment. That is accepted only below page alignment; with page-sized sections an address
  // such as 0x2040 is refused.
  const Layout layouts[] = {
      {"512-byte sections at their file offsets", {0x200, 0x400, 0x600}},
      {"a small section 0x40 bytes after the one before it", {0x1000, 0x2000, 0x2140}},
  };
  for (const Layout &layout : layouts) {
    ImageRecipe recipe(plus());
    // Below a page the two alignments must be equal, so they are set together.
    recipe.sectionAlignment = recipe.fileAlignment = 0x200;
    for (size_t i = 0; i < 3; ++i) recipe.sections[i].address = layout.addresses[i];
    uint32_t text = layout.addresses[0], word = recipe.wordSize();
    uint16_t type = plus() ? kDir64 : kHighLow;
    recipe.entry = text;
    recipe.relocationRva = layout.addresses[2];
    // An entry carries its type in the top 4 bits and the offset within the page in the low 12.
    // With .text at 0x200 the block's page is 0 and the first entry's offset 0x200; with .text at
    // 0x1000 they are 0x1000 and 0.
    recipe.setRelocations(
        {{text & ~0xFFFu,
          {static_cast<uint16_t>(type | (text & 0xFFF)), static_cast<uint16_t>(type | ((text + word) & 0xFFF))}}});
    Guarded image(kImageSize);
    UINTN entry = 0;
    ASSERT_EQ(load(recipe.build(), image, &entry), EFI_SUCCESS) << layout.what;
    uint64_t base = reinterpret_cast<uintptr_t>(image.data());
    uint64_t moved = plus() ? get64(image.data() + text + word) : get32(image.data() + text + word);
    EXPECT_EQ(entry, base + text) << layout.what;
    // The expected value stays 0x2000 even where .data sits at 0x400: the word keeps the number
    // the recipe wrote, and relocation adds only the distance moved.
    EXPECT_EQ(moved, base + 0x2000) << layout.what << ": the relocation moved the address of .data";
    EXPECT_EQ(image.data()[layout.addresses[1] + 0xF], 0xD7) << layout.what << ": .data at its address";
  }
}

// One way to spoil a good image. Either hook may be left empty and both may be used: `recipe`
// edits the description, from which build() makes the file, while `bytes` patches fields in the
// finished file.
struct Refusal {
  const char *what;
  std::function<void(ImageRecipe &)> recipe;          // changes the image before it is built
  std::function<void(std::vector<uint8_t> &)> bytes;  // or the built file
  EFI_STATUS expected;
};

void setByte16(std::vector<uint8_t> &f, size_t at, uint16_t v) { put16(f, at, v); }

// Rows for the PE32 layout; the raw offsets fit that layout only. EFI_LOAD_ERROR marks a file that
// contradicts itself or its own length, EFI_UNSUPPORTED one that is well formed but of a kind this
// loader does not take, such as another machine or relocation type.
const std::vector<Refusal> &refusals() {
  static const std::vector<Refusal> cases = {
      {"not MZ", {}, [](auto &f) { f[0] = 'X'; }, EFI_LOAD_ERROR},
      {"new header past the file",
       {},
       [](auto &f) { put32(f, 0x3C, static_cast<uint32_t>(f.size())); },
       EFI_LOAD_ERROR},
      {"new header inside the DOS header", {}, [](auto &f) { put32(f, 0x3C, 8); }, EFI_LOAD_ERROR},
      {"new header offset wraps", {}, [](auto &f) { put32(f, 0x3C, 0xFFFFFFF0); }, EFI_LOAD_ERROR},
      {"no PE signature", {}, [](auto &f) { f[kLfanew + 1] = 'X'; }, EFI_LOAD_ERROR},
      {"x64 machine with a PE32 optional header", {}, [](auto &f) { setByte16(f, kCoff, 0x8664); }, EFI_UNSUPPORTED},
      {"PE32+ optional header on an IA32 machine",
       {},
       [](auto &f) { setByte16(f, kOptional, 0x020B); },
       EFI_UNSUPPORTED},
      {"ARM machine", {}, [](auto &f) { setByte16(f, kCoff, 0xAA64); }, EFI_UNSUPPORTED},
      {"not an executable", {}, [](auto &f) { setByte16(f, kCoff + 18, 0x0100); }, EFI_UNSUPPORTED},
      {"optional header past the file", {}, [](auto &f) { setByte16(f, kCoff + 16, 0xFFFF); }, EFI_LOAD_ERROR},
      {"optional header too short", {}, [](auto &f) { setByte16(f, kCoff + 16, 64); }, EFI_LOAD_ERROR},
      {"more directories than the header holds", {}, [](auto &f) { put32(f, kOptional + 92, 17); }, EFI_LOAD_ERROR},
      {"no sections", {}, [](auto &f) { setByte16(f, kCoff + 2, 0); }, EFI_LOAD_ERROR},
      {"section table past the headers", {}, [](auto &f) { setByte16(f, kCoff + 2, 60); }, EFI_LOAD_ERROR},
      {"headers longer than the file", {}, [](auto &f) { put32(f, kOptional + 60, 0x100000); }, EFI_LOAD_ERROR},
      {"section alignment not a power of two", {}, [](auto &f) { put32(f, kOptional + 32, 0x1800); }, EFI_LOAD_ERROR},
      {"section off its page alignment", [](auto &s) { s.sections[1].address = 0x2040; }, {}, EFI_LOAD_ERROR},
      {"section alignment below a page unlike the file's",
       [](auto &s) {
         // Both values are powers of two, so only the mismatch below page size is left to refuse.
         s.sectionAlignment = 0x200;
         s.fileAlignment = 0x100;
       },
       {},
       EFI_LOAD_ERROR},
      {"section alignment below the file's", [](auto &s) { s.fileAlignment = 0x2000; }, {}, EFI_LOAD_ERROR},
      {"entry point 0", [](auto &s) { s.entry = 0; }, {}, EFI_LOAD_ERROR},
      {"entry point outside the image", [](auto &s) { s.entry = 0x10000; }, {}, EFI_LOAD_ERROR},
      {"entry point in data", [](auto &s) { s.entry = 0x2000; }, {}, EFI_LOAD_ERROR},
      {"section past the image", [](auto &s) { s.sections[1].virtualSize = 0x10000; },
       [](auto &f) { put32(f, kOptional + 56, 0x4000); }, EFI_LOAD_ERROR},
      {"section address wraps", {}, [](auto &f) { put32(f, kSectionTable + 40 + 12, 0xFFFFF000); }, EFI_LOAD_ERROR},
      {"sections out of order", {}, [](auto &f) { put32(f, kSectionTable + 40 + 12, 0x1000); }, EFI_LOAD_ERROR},
      {"section over the headers", {}, [](auto &f) { put32(f, kSectionTable + 12, 0); }, EFI_LOAD_ERROR},
      {"raw data past the file",
       {},
       [](auto &f) { put32(f, kSectionTable + 40 + 20, static_cast<uint32_t>(f.size())); },
       EFI_LOAD_ERROR},
      {"raw offset wraps", {}, [](auto &f) { put32(f, kSectionTable + 40 + 20, 0xFFFFFFF8); }, EFI_LOAD_ERROR},
      {"relocation table past the image", [](auto &s) { s.relocationRva = 0x3FF8; }, {}, EFI_LOAD_ERROR},
      {"relocation block shorter than its header",
       [](auto &s) {
         // A block without entries is just its 8-byte header, and the table ends the file, so the
         // length field is the last 4 bytes. The patch sets it to 4, less than the header itself;
         // a loader stepping by such lengths would misread the table.
         s.setRelocations({{0x1000, {}}});
       },
       [](auto &f) { put32(f, f.size() - 4, 4); }, EFI_LOAD_ERROR},
      {"relocation block of odd length",
       [](auto &s) {
         // Two entries make the block 12 bytes long, with its length field 8 bytes before the end
         // of the file. The patched length 11 is still inside the table, so the odd size alone
         // must cause the refusal.
         s.setRelocations({{0x1000, {0x3000, 0x3004}}});
       },
       [](auto &f) { put32(f, f.size() - 8, 11); }, EFI_LOAD_ERROR},
      {"relocation block past the table",
       [](auto &s) {
         // One entry makes a 10-byte block, whose length field lies 6 bytes before the end. The
         // claimed 0x40 bytes run beyond the table.
         s.setRelocations({{0x1000, {0x3000}}});
       },
       [](auto &f) { put32(f, f.size() - 6, 0x40); }, EFI_LOAD_ERROR},
      {"relocation target past the image",
       [](auto &s) {
         // Type 3 at offset 0xFFE of page 0x3000 is a 4-byte target at 0x3FFE. It starts inside
         // the image but ends at 0x4002, two bytes past it, so checking the start alone would not
         // do.
         s.setRelocations({{0x3000, {0x3FFE}}});
       },
       {},
       EFI_LOAD_ERROR},
      {"relocation page far past the image",
       [](auto &s) {
         // The page lies close to the top of the 32-bit range, where sums of page, offset and
         // width come near to wrapping round to a small, plausible address.
         s.setRelocations({{0xFFFFF000, {0x3000}}});
       },
       {},
       EFI_LOAD_ERROR},
      {"DIR64 relocation",
       [](auto &s) {
         // The first entry is a valid HIGHLOW, the second has type 10 (DIR64). The loader has to
         // judge each entry by itself, not the block by its first.
         s.setRelocations({{0x1000, {0x3000, 0xA004}}});
       },
       {},
       EFI_UNSUPPORTED},
      {"HIGHADJ relocation",
       [](auto &s) {
         // Type 4 in the top bits, at offset 0 of the page.
         s.setRelocations({{0x1000, {0x4000}}});
       },
       {},
       EFI_UNSUPPORTED},
      {"stripped relocations and a new base", [](auto &s) { s.characteristics |= 0x0001; }, {}, EFI_UNSUPPORTED},
  };
  return cases;
}

// The same checks on the PE32+ layout, and what only that layout has: its longer fixed header, its directory
// count at another offset, and 8-byte relocation targets.
const std::vector<Refusal> &plusRefusals() {
  // The fixed part of the optional header is 112 bytes here against 96 in PE32. A header size of
  // 108 would therefore satisfy the PE32 minimum but not this one, and 112 + 15 * 8 leaves room
  // for one directory fewer than 16.
  static const std::vector<Refusal> cases = {
      {"PE32 optional header on an x64 machine", {}, [](auto &f) { setByte16(f, kOptional, 0x010B); }, EFI_UNSUPPORTED},
      {"IA32 machine with a PE32+ optional header", {}, [](auto &f) { setByte16(f, kCoff, 0x014C); }, EFI_UNSUPPORTED},
      {"optional header long enough only for PE32", {}, [](auto &f) { setByte16(f, kCoff + 16, 108); }, EFI_LOAD_ERROR},
      {"more directories than the header holds", {}, [](auto &f) { put32(f, kOptional + 108, 17); }, EFI_LOAD_ERROR},
      {"directories past the optional header",
       {},
       [](auto &f) { setByte16(f, kCoff + 16, 112 + 15 * 8); },
       EFI_LOAD_ERROR},
      {"section table past the headers", {}, [](auto &f) { setByte16(f, kCoff + 2, 60); }, EFI_LOAD_ERROR},
      {"entry point in data", [](auto &s) { s.entry = 0x2000; }, {}, EFI_LOAD_ERROR},
      {"relocation table past the image", [](auto &s) { s.relocationRva = 0x3FF8; }, {}, EFI_LOAD_ERROR},
      {"DIR64 target reaching 4 bytes past the image",
       [](auto &s) {
         // The target starts at 0x3FFC and its 8 bytes end at 0x4004. A 4-byte target would fit
         // exactly, so this row fails if the loader uses the PE32 width.
         s.setRelocations({{0x3000, {static_cast<uint16_t>(kDir64 | 0xFFC)}}});
       },
       {},
       EFI_LOAD_ERROR},
      {"HIGHLOW relocation",
       [](auto &s) {
         // A valid DIR64 entry comes first, then a HIGHLOW one for the second word at offset 8.
         // The 4-byte type is refused in a PE32+ image even though its target lies well inside.
         s.setRelocations({{0x1000, {kDir64, kHighLow | 0x008}}});
       },
       {},
       EFI_UNSUPPORTED},
      {"stripped relocations and a new base", [](auto &s) { s.characteristics |= 0x0001; }, {}, EFI_UNSUPPORTED},
  };
  return cases;
}

// Builds a fresh image for every row, so no change carries over to the next. `plus` must match the
// layout the table's offsets were written for. The checks are non-fatal, so one wrong row does not
// hide the others.
void expectRefused(const std::vector<Refusal> &cases, bool plus) {
  for (const Refusal &refusal : cases) {
    ImageRecipe recipe(plus);
    if (refusal.recipe) refusal.recipe(recipe);
    std::vector<uint8_t> file = recipe.build();
    if (refusal.bytes) refusal.bytes(file);
    // Larger than the recipe's usual 0x4000, so that lack of room is not what refuses the image.
    Guarded image(0x10000);
    // An arbitrary marker: if the loader stored an entry point before it had finished checking,
    // the value would change.
    UINTN entry = 0x1234;
    EXPECT_EQ(load(file, image, &entry), refusal.expected) << refusal.what;
    EXPECT_EQ(entry, 0x1234u) << refusal.what << ": no entry point for a refused image";
  }
}

TEST(PeImageLoad, RefusesMalformedAndForeignImages) { expectRefused(refusals(), false); }

TEST(PeImageLoad, RefusesMalformedAndForeignPe32PlusImages) { expectRefused(plusRefusals(), true); }

TEST(PeImageLoad, RefusesADestinationTooSmallOrMisaligned) {
  std::vector<uint8_t> file = ImageRecipe().build();
  // One page less than SizeOfImage asks for.
  Guarded small(kImageSize - 0x1000);
  UINTN entry = 0;
  EXPECT_EQ(load(file, small, &entry), EFI_BUFFER_TOO_SMALL);
  Guarded large(kImageSize + 0x1000);
  Guarded source(file);
  // The buffer has a spare page, so kImageSize bytes do fit after the 0x10 shift and only the
  // misaligned base is wrong.
  EXPECT_EQ(PeImageLoad(source.data(), source.size(), large.data() + 0x10, kImageSize, &entry), EFI_INVALID_PARAMETER);
  // An empty file counts as malformed, not as a bad argument, and its null pointer must not be
  // read.
  EXPECT_EQ(PeImageLoad(nullptr, 0, large.data(), large.size(), &entry), EFI_LOAD_ERROR);
}

// A PE32 image's words hold 32-bit addresses: one loaded above 4 GiB would have every relocated address cut.
TEST(PeImageLoad, APe32ImageGoesOnlyBelow4GiB) {
  if (sizeof(void *) == 4) GTEST_SKIP() << "a 32-bit process has no address above 4 GiB";
  // Asks for memory without the placement below 4 GiB that the other tests' PE32 images need. If
  // the system still puts it low, the test has nothing to show and is skipped.
  Guarded image(kImageSize, Guarded::kAnywhere);
  if (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(image.data())) >> 32 == 0)
    GTEST_SKIP() << "the system placed the memory low";
  UINTN entry = 0;
  EXPECT_EQ(load(ImageRecipe().build(), image, &entry), EFI_UNSUPPORTED);
  // Uses the same memory as the refused load, so the format is the only difference between the two
  // results.
  EXPECT_EQ(load(ImageRecipe(true).build(), image, &entry), EFI_SUCCESS) << "a PE32+ image may go anywhere";
}

// Every cut of the file is refused; the reads stop at the cut, where the guard page begins.
TEST_P(PeImageFormat, EveryTruncationIsRefusedWithoutReadingPastIt) {
  std::vector<uint8_t> file = ImageRecipe(plus()).build();
  // Starts with the empty file and ends one byte short of the whole. Even that last cut must be
  // refused, since the relocation data runs to the end of the file.
  for (size_t length = 0; length < file.size(); ++length) {
    Guarded source(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length)));
    Guarded image(kImageSize);
    UINTN entry = 0;
    // Which error comes back depends on where the cut falls, so any status but success is
    // accepted.
    EXPECT_NE(PeImageLoad(source.data(), source.size(), image.data(), image.size(), &entry), EFI_SUCCESS) << length;
  }
}

// Any damaged header byte (every bit pattern is tried for the bytes that say where things are) leaves reads in
// the file and writes in the image, whatever the loader decides.
TEST_P(PeImageFormat, DamagedHeadersNeverReachOutsideTheFileOrTheImage) {
  ImageRecipe recipe(plus());
  std::vector<uint8_t> good = recipe.build();
  size_t loaded = 0;
  // Covers everything from the DOS header through the three 40-byte section headers;
  // sectionTable() accounts for the differing header lengths of the two formats.
  for (size_t at = 0; at < recipe.sectionTable() + 3 * 40; ++at) {
    // Each mask is XORed in, so the byte always differs from the good one: a low, a middle or the
    // top bit flipped, or all eight.
    for (int flip : {0x01, 0x10, 0x80, 0xFF}) {
      std::vector<uint8_t> file = good;
      file[at] = static_cast<uint8_t>(file[at] ^ flip);
      // Its size stays at the undamaged 0x4000. A damaged header that asks for more must be
      // refused, or the write past the end hits the guard page and ends the test process.
      Guarded image(kImageSize);
      UINTN entry = 0;
      // Either outcome is allowed, but if the load succeeds the entry point must lie within the
      // image.
      if (load(file, image, &entry) == EFI_SUCCESS) {
        ++loaded;
        EXPECT_GE(entry, reinterpret_cast<uintptr_t>(image.data())) << at;
        EXPECT_LT(entry, reinterpret_cast<uintptr_t>(image.data()) + kImageSize) << at;
      }
    }
  }
  EXPECT_GT(loaded, 0u) << "bytes the loader ignores (the DOS stub, time stamps) still load";
}

// Runs each TEST_P above once per format, with the format's name as suffix in place of an index.
INSTANTIATE_TEST_SUITE_P(Formats, PeImageFormat, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Pe32Plus" : "Pe32"); });

// The images the firmware build makes (stripped, as the flash holds them), read here without the loader: where the
// relocation table says an address is, and how wide it is.
struct RealImage {
  std::vector<uint8_t> file;
  bool plus = false;
  uint32_t sizeOfImage = 0;
  uint32_t entry = 0;
  uint64_t linkedBase = 0;
  // Offset of the optional header. It is used on the file and on the loaded image alike, because
  // the headers sit at the same offsets in both.
  uint32_t optional = 0;
};

// Walks the relocation table independently of the loader, so the two can be checked against each
// other. It needs the loaded image, since the table is found by its address in memory and not by
// file offset, and it takes block lengths as they stand, so the image must already have been
// accepted by PeImageLoad.
std::map<uint32_t, uint32_t> relocationTargets(const RealImage &image, const uint8_t *loaded) {
  uint32_t directories = image.optional + (image.plus ? 112 : 96);
  // Directory 5 is the base relocation table; each directory is an address and a size of 4 bytes
  // each.
  uint32_t rva = get32(loaded + directories + 5 * 8), size = get32(loaded + directories + 5 * 8 + 4);
  std::map<uint32_t, uint32_t> targets;  // offset in the image -> width
  for (uint32_t block = 0; block + 8 <= size;) {
    uint32_t page = get32(loaded + rva + block), length = get32(loaded + rva + block + 4);
    for (uint32_t at = 8; at + 2 <= length; at += 2) {
      uint16_t entry = get16(loaded + rva + block + at);
      // Type 0 is padding and names no target. For example, entry 0xA010 in the block of page
      // 0x1000 is type 10 at offset 0x010, recorded as an 8-byte target at 0x1010; the other types
      // are recorded as 4 bytes wide.
      if (entry >> 12 != 0) targets[page + (entry & 0xFFF)] = entry >> 12 == 10 ? 8 : 4;
    }
    block += length;
  }
  return targets;
}

// Loads each built image twice from the same file and compares the copies byte by byte. Where the
// relocation table names a target the two must differ by exactly the distance between the bases,
// and everywhere else they must be equal, which shows up both missed and surplus adjustments.
TEST(PeImageLoad, TheFirmwareBuildsImagesLoadAtAnyPlaceTheirRelocationsSay) {
  size_t found = 0;
  for (const char *name : {"TokenVault", "HearthPeiCore", "SetupPanel", "BochsDisplayDxe", "HearthDxeCore"}) {
    std::ifstream in(std::filesystem::path(HEARTH_FIRMWARE_IMAGES) / (std::string(name) + ".efi"), std::ios::binary);
    // An image that was not built is passed over; the test is skipped only when none of them is
    // there.
    if (!in) continue;
    ++found;
    RealImage real;
    real.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    PE_IMAGE_INFO info{};
    ASSERT_EQ(PeImageInspect(real.file.data(), real.file.size(), &info), EFI_SUCCESS) << name;
    // The field at 0x3C gives the offset of the PE signature; its 4 bytes and the 20-byte COFF
    // header come before the optional header.
    real.optional = get32(real.file.data() + 0x3C) + 24;
    real.plus = get16(real.file.data() + real.optional) == 0x020B;
    EXPECT_EQ(info.Machine, real.plus ? PE_IMAGE_MACHINE_X64 : PE_IMAGE_MACHINE_IA32) << name;
    real.linkedBase =
        real.plus ? get64(real.file.data() + real.optional + 24) : get32(real.file.data() + real.optional + 28);
    EXPECT_EQ(info.ImageBase, real.linkedBase) << name;

    // Two places, both below 4 GiB as the firmware loads them.
    Guarded first(info.SizeOfImage), second(info.SizeOfImage);
    UINTN firstEntry = 0, secondEntry = 0;
    Guarded source(real.file);
    ASSERT_EQ(PeImageLoad(source.data(), source.size(), first.data(), first.size(), &firstEntry), EFI_SUCCESS) << name;
    ASSERT_EQ(PeImageLoad(source.data(), source.size(), second.data(), second.size(), &secondEntry), EFI_SUCCESS)
        << name;
    uint64_t firstBase = reinterpret_cast<uintptr_t>(first.data()),
             secondBase = reinterpret_cast<uintptr_t>(second.data());
    EXPECT_EQ(firstEntry, firstBase + info.EntryPoint) << name;
    std::map<uint32_t, uint32_t> targets = relocationTargets(real, first.data());
    // An empty map would reduce the comparison below to the header field alone.
    EXPECT_FALSE(targets.empty()) << name;
    // The loaded base in the headers is the one other place the two differ.
    targets[real.optional + (real.plus ? 24 : 28)] = real.plus ? 8 : 4;
    for (uint32_t at = 0; at < info.SizeOfImage;) {
      auto target = targets.find(at);
      if (target == targets.end()) {
        // Fatal, since one wrong adjustment could otherwise report thousands of differing bytes.
        ASSERT_EQ(first.data()[at], second.data()[at]) << name << " at 0x" << std::hex << at;
        ++at;
        continue;
      }
      uint32_t width = target->second;
      EXPECT_EQ(width, real.plus ? 8u : 4u) << name << ": each format has its one relocation type";
      uint64_t a = width == 8 ? get64(first.data() + at) : get32(first.data() + at);
      uint64_t b = width == 8 ? get64(second.data() + at) : get32(second.data() + at);
      // Unsigned arithmetic makes this hold whichever copy lies higher: if the second is below the
      // first, both differences wrap in the same way.
      EXPECT_EQ(b - a, secondBase - firstBase) << name << " at 0x" << std::hex << at;
      // An address below the base wraps to a huge number and fails as well. The extra 0x10000
      // leaves room for addresses that point a little past the image's end.
      EXPECT_LT(a - firstBase, info.SizeOfImage + 0x10000ull) << name << ": an address near the image, as linked";
      // Steps over the whole target, so its remaining bytes are not compared as plain ones.
      at += width;
    }
  }
  if (found == 0) GTEST_SKIP() << "no firmware build in " << HEARTH_FIRMWARE_IMAGES;
}

}  // namespace
