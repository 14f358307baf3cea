// Host views of string packages for tests and tools, over the core's own walk, index and writer.
#include <stdexcept>

#include "common/ByteOrder.h"
#include "dxe/HiiDatabase.h"

namespace hearth {

namespace {

// Turns string packages into ID-to-text tables and back. Decoding has the core check the package
// and index its strings, then copies each text out through its index entry. Encoding runs the
// core's writer twice over the same table, first to measure and then to fill a buffer of that
// size, and replaces the caller's package last.
constexpr size_t kLanguageOffset = OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language);

uint32_t headerSizeOf(const Package &package) {
  // The size field takes bytes 4 to 7, so a shorter package would be read past its end.
  if (package.size() < 8) throw std::invalid_argument("string package truncated");
  return DxeHiiLoad32(package.data() + 4);
}

std::u16string textOf(const Package &package, const DXE_HII_STRING_ENTRY &entry) {
  std::u16string text;
  const uint8_t *bytes = package.data() + entry.Offset;
  for (size_t index = 0; index < entry.Length; ++index) {
    // Length counts characters, not bytes: at width 2, character 3 starts at byte 6 of the text.
    text.push_back(entry.Width == 1 ? bytes[index] : loadLe16(&bytes[2 * index]));
  }
  return text;
}

void writeTable(DXE_HII_STRING_WRITER *writer, const StringTable &table) {
  // The map yields ascending IDs, the same in both passes, so the measured size fits the written
  // one.
  for (const auto &[id, text] : table.strings) {
    DxeHiiWriterAdd(writer, id, reinterpret_cast<const UINT8 *>(text.data()), text.size(), 2);
  }
}

}  // namespace

// The type is the header's fourth byte; a package too short to have one gives 0.
uint8_t packageType(const Package &package) { return package.size() >= 4 ? package[3] : 0; }

std::string stringPackageLanguage(const Package &package) {
  // Called only for its exception on a truncated package.
  headerSizeOf(package);
  size_t length = 0;
  const CHAR8 *tag = DxeHiiPackageLanguage(package.data(), package.size(), &length);
  return std::string(tag, length);
}

StringTable decodeStringPackage(const Package &package) {
  UINTN count = 0;
  UINT16 lastId = 0;
  // The count from this check sizes the entries that the indexing below fills.
  if (EFI_ERROR(DxeHiiCheckStringPackage(package.data(), package.size(), &count, &lastId))) {
    throw std::invalid_argument("malformed string package");
  }
  std::vector<DXE_HII_STRING_ENTRY> entries(count);
  DxeHiiIndexStrings(package.data(), package.size(), entries.data(), entries.size());
  StringTable table;
  for (const DXE_HII_STRING_ENTRY &entry : entries) table.strings[entry.Id] = textOf(package, entry);
  table.lastId = lastId;
  return table;
}

void encodeStringPackage(Package &package, const StringTable &table) {
  uint32_t headerSize = headerSizeOf(package);
  if (headerSize < kLanguageOffset || headerSize > package.size()) {
    throw std::invalid_argument("string package header size");
  }
  DXE_HII_STRING_WRITER writer;
  // With no destination, this pass only measures; a failure throws while the package is still
  // unchanged.
  DxeHiiWriterStart(&writer, nullptr, package.data(), headerSize);
  writeTable(&writer, table);
  UINTN size = 0;
  if (EFI_ERROR(DxeHiiWriterFinish(&writer, &size))) {
    throw std::length_error("string package beyond 24 bits of length");
  }
  Package rebuilt(size);
  // The header still comes from the old package, which must therefore stay intact until the writer
  // finishes.
  DxeHiiWriterStart(&writer, rebuilt.data(), package.data(), headerSize);
  writeTable(&writer, table);
  DxeHiiWriterFinish(&writer, &size);
  package = std::move(rebuilt);
}

}  // namespace hearth
