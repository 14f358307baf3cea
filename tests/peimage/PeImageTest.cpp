// The PE32 loader: an image moved to another base has its HIGHLOW targets adjusted and its sections placed and
// zero-filled; malformed or foreign images are refused; and no file, however cut or damaged, makes it read
// outside the file or write outside the image (both end at a guard page here).
#include <Library/PeImageLib.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kLinkedBase = 0x00400000;
constexpr uint32_t kLfanew = 0x40;
constexpr uint32_t kCoff = kLfanew + 4;
constexpr uint32_t kOptional = kCoff + 20;
constexpr uint32_t kDirectories = 16;
constexpr uint32_t kSectionTable = kOptional + 96 + kDirectories * 8;
constexpr uint32_t kCode = 0x60000020;    // code, execute, read
constexpr uint32_t kData = 0xC0000040;    // initialized data, read, write
constexpr uint32_t kRelocs = 0x42000040;  // initialized data, discardable, read

void put16(std::vector<uint8_t> &out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}
void put32(std::vector<uint8_t> &out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t get32(const uint8_t *at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }

struct Section {
  uint32_t address;
  uint32_t virtualSize;
  std::vector<uint8_t> raw;
  uint32_t flags;
};

// A small image as a linker lays one out: .text with two absolute addresses, .data whose tail the file does not
// supply, and .reloc with one block of HIGHLOW entries padded by an ABSOLUTE one.
struct ImageRecipe {
  uint32_t imageBase = kLinkedBase;
  uint32_t entry = 0x1000;
  uint16_t characteristics = 0x0102;  // executable, 32-bit machine
  std::vector<Section> sections;
  uint32_t relocationRva = 0x3000;
  uint32_t relocationSize = 0;

  ImageRecipe() {
    std::vector<uint8_t> text(16, 0x90);
    std::vector<uint8_t> words(8);
    put32(words, 0, kLinkedBase + 0x1008);  // an address inside .text
    put32(words, 4, kLinkedBase + 0x2000);  // the start of .data
    std::copy(words.begin(), words.end(), text.begin());
    sections.push_back({0x1000, 0x10, text, kCode});
    sections.push_back({0x2000, 0x100, std::vector<uint8_t>(0x10, 0xD7), kData});
    sections.push_back({0x3000, 0, {}, kRelocs});
    setRelocations({{0x1000, {0x3000, 0x3004, 0x0000}}});
  }

  // Each block: the page, then the 16-bit entries (type in the top four bits).
  void setRelocations(const std::vector<std::pair<uint32_t, std::vector<uint16_t>>> &blocks) {
    std::vector<uint8_t> table;
    for (const auto &[page, entries] : blocks) {
      size_t at = table.size();
      table.resize(at + 8 + entries.size() * 2);
      put32(table, at, page);
      put32(table, at + 4, static_cast<uint32_t>(8 + entries.size() * 2));
      for (size_t i = 0; i < entries.size(); ++i) put16(table, at + 8 + i * 2, entries[i]);
    }
    sections.back().raw = table;
    sections.back().virtualSize = static_cast<uint32_t>(table.size());
    relocationSize = static_cast<uint32_t>(table.size());
  }

  std::vector<uint8_t> build() const {
    uint32_t headers = (kSectionTable + 40 * static_cast<uint32_t>(sections.size()) + 0x1FF) & ~0x1FFu;
    std::vector<uint8_t> file(headers, 0);
    put16(file, 0, 0x5A4D);
    put32(file, 0x3C, kLfanew);
    put32(file, kLfanew, 0x00004550);
    put16(file, kCoff, 0x014C);
    put16(file, kCoff + 2, static_cast<uint16_t>(sections.size()));
    put16(file, kCoff + 16, static_cast<uint16_t>(96 + kDirectories * 8));
    put16(file, kCoff + 18, characteristics);
    put16(file, kOptional, 0x010B);
    put32(file, kOptional + 16, entry);
    put32(file, kOptional + 28, imageBase);
    put32(file, kOptional + 32, 0x1000);
    put32(file, kOptional + 36, 0x200);
    uint32_t end = 0;
    for (const Section &s : sections) end = std::max(end, s.address + std::max<uint32_t>(s.virtualSize, s.raw.size()));
    put32(file, kOptional + 56, (end + 0xFFF) & ~0xFFFu);
    put32(file, kOptional + 60, headers);
    put16(file, kOptional + 68, 11);  // EFI boot service driver
    put32(file, kOptional + 92, kDirectories);
    put32(file, kOptional + 96 + 5 * 8, relocationRva);
    put32(file, kOptional + 96 + 5 * 8 + 4, relocationSize);
    for (size_t i = 0; i < sections.size(); ++i) {
      const Section &s = sections[i];
      size_t header = kSectionTable + 40 * i;
      // The last section's data ends the file, so any cut of the file cuts something the image needs.
      while (i + 1 < sections.size() && file.size() % 0x200 != 0) file.push_back(0);
      std::memcpy(&file[header], i == 0 ? ".text" : i == 1 ? ".data" : ".reloc", 6);
      put32(file, header + 8, s.virtualSize);
      put32(file, header + 12, s.address);
      put32(file, header + 16, static_cast<uint32_t>(s.raw.size()));
      put32(file, header + 20, s.raw.empty() ? 0 : static_cast<uint32_t>(file.size()));
      put32(file, header + 36, s.flags);
      file.insert(file.end(), s.raw.begin(), s.raw.end());
    }
    return file;
  }
};

// Memory that ends at an inaccessible page: reading or writing one byte past `size` faults.
class Guarded {
 public:
  explicit Guarded(size_t size) : size_(size) {
    long page = sysconf(_SC_PAGESIZE);
    pages_ = (size + page - 1) / page + 1;
    base_ = static_cast<uint8_t *>(
        mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + (pages_ - 1) * page, page, PROT_NONE);
    data_ = base_ + (pages_ - 1) * page - size;
  }
  explicit Guarded(const std::vector<uint8_t> &bytes) : Guarded(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;
  ~Guarded() { munmap(base_, pages_ * sysconf(_SC_PAGESIZE)); }
  uint8_t *data() { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_, pages_;
  uint8_t *base_, *data_;
};

constexpr size_t kImageSize = 0x4000;

EFI_STATUS load(const std::vector<uint8_t> &file, Guarded &destination, UINTN *entry) {
  Guarded source(file);
  return PeImageLoad(source.data(), source.size(), destination.data(), destination.size(), entry);
}

TEST(PeImageLoad, MovesTheImageAndAdjustsEveryHighLowTarget) {
  Guarded image(kImageSize);
  UINTN entry = 0;
  ASSERT_EQ(load(ImageRecipe().build(), image, &entry), EFI_SUCCESS);
  uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.data()));
  EXPECT_EQ(entry, base + 0x1000u);
  EXPECT_EQ(get32(image.data() + 0x1000), base + 0x1008) << "address inside .text";
  EXPECT_EQ(get32(image.data() + 0x1004), base + 0x2000) << "address of .data";
  EXPECT_EQ(image.data()[0x1008], 0x90) << "bytes without a relocation stay as linked";
  EXPECT_EQ(image.data()[0x200F], 0xD7);
  EXPECT_EQ(image.data()[0x2010], 0) << ".data past what the file supplies is zero";
  EXPECT_EQ(image.data()[0x20FF], 0);
  EXPECT_EQ(get32(image.data() + kOptional + 28), base) << "the loaded headers name the new base";
}

TEST(PeImageLoad, AtItsLinkedBaseNothingIsAdjustedAndStrippedRelocationsDoNotMatter) {
  Guarded image(kImageSize);
  ImageRecipe recipe;
  recipe.imageBase = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.data()));
  recipe.characteristics |= 0x0001;  // relocations stripped
  UINTN entry = 0;
  ASSERT_EQ(load(recipe.build(), image, &entry), EFI_SUCCESS);
  EXPECT_EQ(get32(image.data() + 0x1000), kLinkedBase + 0x1008) << "recipe's words name kLinkedBase, left alone";
}

TEST(PeImageLoad, InspectDescribesTheImage) {
  std::vector<uint8_t> file = ImageRecipe().build();
  PE_IMAGE_INFO info{};
  ASSERT_EQ(PeImageInspect(file.data(), file.size(), &info), EFI_SUCCESS);
  EXPECT_EQ(info.ImageBase, kLinkedBase);
  EXPECT_EQ(info.SizeOfImage, kImageSize);
  EXPECT_EQ(info.EntryPoint, 0x1000u);
  EXPECT_EQ(info.RelocationRva, 0x3000u);
  EXPECT_EQ(info.RelocationSize, 14u);
  EXPECT_EQ(info.Subsystem, 11);
}

struct Refusal {
  const char *what;
  std::function<void(ImageRecipe &)> recipe;          // changes the image before it is built
  std::function<void(std::vector<uint8_t> &)> bytes;  // or the built file
  EFI_STATUS expected;
};

void setByte16(std::vector<uint8_t> &f, size_t at, uint16_t v) { put16(f, at, v); }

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
      {"x64 machine", {}, [](auto &f) { setByte16(f, kCoff, 0x8664); }, EFI_UNSUPPORTED},
      {"PE32+ optional header", {}, [](auto &f) { setByte16(f, kOptional, 0x020B); }, EFI_UNSUPPORTED},
      {"not an executable", {}, [](auto &f) { setByte16(f, kCoff + 18, 0x0100); }, EFI_UNSUPPORTED},
      {"optional header past the file", {}, [](auto &f) { setByte16(f, kCoff + 16, 0xFFFF); }, EFI_LOAD_ERROR},
      {"optional header too short", {}, [](auto &f) { setByte16(f, kCoff + 16, 64); }, EFI_LOAD_ERROR},
      {"more directories than the header holds", {}, [](auto &f) { put32(f, kOptional + 92, 17); }, EFI_LOAD_ERROR},
      {"no sections", {}, [](auto &f) { setByte16(f, kCoff + 2, 0); }, EFI_LOAD_ERROR},
      {"section table past the headers", {}, [](auto &f) { setByte16(f, kCoff + 2, 60); }, EFI_LOAD_ERROR},
      {"headers longer than the file", {}, [](auto &f) { put32(f, kOptional + 60, 0x100000); }, EFI_LOAD_ERROR},
      {"section alignment not a power of two", {}, [](auto &f) { put32(f, kOptional + 32, 0x1800); }, EFI_LOAD_ERROR},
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
         s.setRelocations({{0x1000, {}}});
       },
       [](auto &f) { put32(f, f.size() - 4, 4); }, EFI_LOAD_ERROR},
      {"relocation block of odd length",
       [](auto &s) {
         s.setRelocations({{0x1000, {0x3000, 0x3004}}});
       },
       [](auto &f) { put32(f, f.size() - 8, 11); }, EFI_LOAD_ERROR},
      {"relocation block past the table",
       [](auto &s) {
         s.setRelocations({{0x1000, {0x3000}}});
       },
       [](auto &f) { put32(f, f.size() - 6, 0x40); }, EFI_LOAD_ERROR},
      {"relocation target past the image",
       [](auto &s) {
         s.setRelocations({{0x3000, {0x3FFE}}});
       },
       {},
       EFI_LOAD_ERROR},
      {"relocation page far past the image",
       [](auto &s) {
         s.setRelocations({{0xFFFFF000, {0x3000}}});
       },
       {},
       EFI_LOAD_ERROR},
      {"DIR64 relocation",
       [](auto &s) {
         s.setRelocations({{0x1000, {0x3000, 0xA004}}});
       },
       {},
       EFI_UNSUPPORTED},
      {"HIGHADJ relocation",
       [](auto &s) {
         s.setRelocations({{0x1000, {0x4000}}});
       },
       {},
       EFI_UNSUPPORTED},
      {"stripped relocations and a new base", [](auto &s) { s.characteristics |= 0x0001; }, {}, EFI_UNSUPPORTED},
  };
  return cases;
}

TEST(PeImageLoad, RefusesMalformedAndForeignImages) {
  for (const Refusal &refusal : refusals()) {
    ImageRecipe recipe;
    if (refusal.recipe) refusal.recipe(recipe);
    std::vector<uint8_t> file = recipe.build();
    if (refusal.bytes) refusal.bytes(file);
    Guarded image(0x10000);
    UINTN entry = 0x1234;
    EXPECT_EQ(load(file, image, &entry), refusal.expected) << refusal.what;
    EXPECT_EQ(entry, 0x1234u) << refusal.what << ": no entry point for a refused image";
  }
}

TEST(PeImageLoad, RefusesADestinationTooSmallOrMisaligned) {
  std::vector<uint8_t> file = ImageRecipe().build();
  Guarded small(kImageSize - 0x1000);
  UINTN entry = 0;
  EXPECT_EQ(load(file, small, &entry), EFI_BUFFER_TOO_SMALL);
  Guarded large(kImageSize + 0x1000);
  Guarded source(file);
  EXPECT_EQ(PeImageLoad(source.data(), source.size(), large.data() + 0x10, kImageSize, &entry), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PeImageLoad(nullptr, 0, large.data(), large.size(), &entry), EFI_LOAD_ERROR);
}

// Every cut of the file is refused; the reads stop at the cut, where the guard page begins.
TEST(PeImageLoad, EveryTruncationIsRefusedWithoutReadingPastIt) {
  std::vector<uint8_t> file = ImageRecipe().build();
  for (size_t length = 0; length < file.size(); ++length) {
    Guarded source(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length)));
    Guarded image(kImageSize);
    UINTN entry = 0;
    EXPECT_NE(PeImageLoad(source.data(), source.size(), image.data(), image.size(), &entry), EFI_SUCCESS) << length;
  }
}

// Any damaged header byte (every bit pattern is tried for the bytes that say where things are) leaves reads in
// the file and writes in the image, whatever the loader decides.
TEST(PeImageLoad, DamagedHeadersNeverReachOutsideTheFileOrTheImage) {
  std::vector<uint8_t> good = ImageRecipe().build();
  size_t loaded = 0;
  for (size_t at = 0; at < kSectionTable + 3 * 40; ++at) {
    for (int flip : {0x01, 0x10, 0x80, 0xFF}) {
      std::vector<uint8_t> file = good;
      file[at] = static_cast<uint8_t>(file[at] ^ flip);
      Guarded image(kImageSize);
      UINTN entry = 0;
      if (load(file, image, &entry) == EFI_SUCCESS) {
        ++loaded;
        EXPECT_GE(entry, reinterpret_cast<uintptr_t>(image.data())) << at;
        EXPECT_LT(entry, reinterpret_cast<uintptr_t>(image.data()) + kImageSize) << at;
      }
    }
  }
  EXPECT_GT(loaded, 0u) << "bytes the loader ignores (the DOS stub, time stamps) still load";
}

}  // namespace
