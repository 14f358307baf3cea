// The table-loader interpreter against an fw_cfg and memory of the test's own: one table of command sequences,
// QEMU's own shape first, then each malformed command refused without touching memory outside the files and with
// every allocation given back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TableLoader.h"

namespace hearth::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Plays both sides of the interpreter's I/O: the fw_cfg files it reads and the allocator it asks
// for memory. io() passes the object itself as context and the static callbacks get it back
// through of(). What the interpreter did stays recorded here, so a case can be judged after the
// run is over.
struct FakeLoader {
  // bytes is the host memory the interpreter really writes to, while address is an invented number
  // that ends up inside patched pointers. Keeping the two apart lets a case place a file at 0x1000
  // or at 4 GiB without owning such memory.
  struct Allocation {
    Bytes bytes;
    uint64_t address = 0;
    uint8_t zone = 0;
    uint32_t alignment = 0;
    // release() sets this flag and keeps the bytes, so a second release of the same buffer can
    // still be recognised.
    bool freed = false;
  };
  struct Write {
    std::string file;
    uint32_t offset;
    Bytes data;
  };
  std::map<std::string, Bytes> files;
  // Entries stay in the order they were granted and none is removed. The checks rely on this when
  // they take index 0 for the first ALLOCATE command and index 1 for the second.
  std::vector<std::unique_ptr<Allocation>> allocations;
  std::vector<Write> writes;
  // The default lies below 4 GiB, so a 4-byte pointer can hold any address given to the small
  // files here. Cases that need another range replace it before the run.
  uint64_t nextAddress = 0x7FF00000;
  int refuseAllocation = -1;  // the allocation (counted from 0) the allocator refuses

  // The initialisers are positional and must follow the member order of TABLE_LOADER_IO. The
  // result points at this object, which therefore has to outlive the run.
  TABLE_LOADER_IO io() { return {this, fileSize, allocate, release, readFile, writeFile}; }
  static FakeLoader &of(VOID *context) { return *static_cast<FakeLoader *>(context); }

  static EFI_STATUS fileSize(VOID *context, const CHAR8 *name, UINT32 *size) {
    auto it = of(context).files.find(name);
    // A missing name leaves *size untouched and is answered with EFI_NOT_FOUND, the status that
    // the case for an absent file expects back from the run.
    if (it == of(context).files.end()) return EFI_NOT_FOUND;
    *size = static_cast<UINT32>(it->second.size());
    return EFI_SUCCESS;
  }
  static EFI_STATUS allocate(VOID *context, UINT32 size, UINT32 alignment, UINT8 zone, VOID **buffer, UINT64 *address) {
    FakeLoader &self = of(context);
    // The count of allocations granted so far is the index of the one being asked for: with
    // refuseAllocation at 1 the first request passes and the second fails. A value of -1 equals no
    // count, so nothing is refused.
    if (static_cast<int>(self.allocations.size()) == self.refuseAllocation) return EFI_OUT_OF_RESOURCES;
    auto allocation = std::make_unique<Allocation>();
    // The fill differs from the zeros and 0x10 bytes in the test files, so a buffer that was not
    // loaded from its file does not pass for a loaded one.
    allocation->bytes.assign(size, 0xCC);
    allocation->address = self.nextAddress;
    allocation->zone = zone;
    allocation->alignment = alignment;
    // Rounds the size up to whole pages: 16 bytes advance the address by 0x1000, 0x1000 bytes by
    // 0x1000 as well. From a page-aligned base each address therefore meets an alignment of up to
    // one page, without the requested alignment being looked at here.
    self.nextAddress += (size + 0xFFF) & ~0xFFFull;
    *buffer = allocation->bytes.data();
    *address = allocation->address;
    self.allocations.push_back(std::move(allocation));
    return EFI_SUCCESS;
  }
  // The buffer pointer alone identifies the allocation. The interpreter must hand back the same
  // size it asked for, and may do so once per buffer.
  static VOID release(VOID *context, VOID *buffer, UINT32 size) {
    for (auto &allocation : of(context).allocations) {
      if (allocation->bytes.data() == buffer) {
        EXPECT_EQ(allocation->bytes.size(), size);
        EXPECT_FALSE(allocation->freed) << "freed twice";
        allocation->freed = true;
      }
    }
  }
  static EFI_STATUS readFile(VOID *context, const CHAR8 *name, VOID *buffer, UINT32 size) {
    const Bytes &file = of(context).files.at(name);
    // The interpreter has to ask for the whole file, with the size that fileSize() reported. The
    // copy below relies on that.
    EXPECT_EQ(file.size(), size);
    std::memcpy(buffer, file.data(), size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS writeFile(VOID *context, const CHAR8 *name, UINT32 offset, const VOID *data, UINT32 size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    // The write is recorded and the entry in files is left as it was, so a check looks at writes
    // to see what would have reached QEMU.
    of(context).writes.push_back({name, offset, Bytes(bytes, bytes + size)});
    return EFI_SUCCESS;
  }

  // Goes from a name to the buffer in the result, then to the allocation that owns this buffer.
  // Returning the vector instead of the raw pointer gives the checks the length too. Null means
  // that the result has no such file or that its buffer did not come from this allocator.
  Bytes *blob(const TABLE_LOADER_RESULT &result, const char *name) {
    const TABLE_LOADER_BLOB *found = TableLoaderFind(&result, name);
    if (found == nullptr) return nullptr;
    for (auto &allocation : allocations)
      if (allocation->bytes.data() == found->Buffer) return &allocation->bytes;
    return nullptr;
  }
};

// The script as QEMU writes it: 128-byte commands, names zero-padded.
struct Script {
  Bytes bytes;
  // The reference points into bytes, and the next add() may move that storage. Each builder method
  // below fills in its command before it returns and does not keep the reference.
  TABLE_LOADER_COMMAND &add(UINT32 command) {
    // The new command starts as zeros, so fields that a builder method does not set, and the
    // bodies of the unknown commands, are zero.
    bytes.resize(bytes.size() + TABLE_LOADER_COMMAND_SIZE, 0);
    auto *entry = reinterpret_cast<TABLE_LOADER_COMMAND *>(bytes.data() + bytes.size() - TABLE_LOADER_COMMAND_SIZE);
    entry->Command = command;
    return *entry;
  }
  // A text as long as the field fills it to the last byte and leaves no terminator. That is how
  // the case with the unterminated name is made; shorter texts end in zeros.
  static void name(CHAR8 *field, const std::string &text) {
    std::memset(field, 0, TABLE_LOADER_FILE_NAME_SIZE);
    std::memcpy(field, text.data(), std::min<size_t>(text.size(), TABLE_LOADER_FILE_NAME_SIZE));
  }
  // The defaults are valid, so a refused case spells out just the argument that is wrong.
  Script &allocate(const std::string &file, UINT32 alignment = 64, UINT8 zone = TABLE_LOADER_ZONE_HIGH) {
    TABLE_LOADER_COMMAND &c = add(TABLE_LOADER_ALLOCATE);
    name(c.Allocate.File, file);
    c.Allocate.Alignment = alignment;
    c.Allocate.Zone = zone;
    return *this;
  }
  // The field to be patched lies in `to`, at `offset`. The address added to it is that of `from`,
  // and the field's old contents serve as the offset into `from`.
  Script &pointer(const std::string &to, const std::string &from, UINT32 offset, UINT8 size) {
    TABLE_LOADER_COMMAND &c = add(TABLE_LOADER_ADD_POINTER);
    name(c.AddPointer.DestinationFile, to);
    name(c.AddPointer.SourceFile, from);
    c.AddPointer.Offset = offset;
    c.AddPointer.Size = size;
    return *this;
  }
  // result and start both count from the beginning of the file. For a table at 0x40 whose checksum
  // is its byte 9, result is 0x49 and not 9.
  Script &checksum(const std::string &file, UINT32 result, UINT32 start, UINT32 length) {
    TABLE_LOADER_COMMAND &c = add(TABLE_LOADER_ADD_CHECKSUM);
    name(c.AddChecksum.File, file);
    c.AddChecksum.ResultOffset = result;
    c.AddChecksum.Start = start;
    c.AddChecksum.Length = length;
    return *this;
  }
  // Unlike pointer(), this names a destination in fw_cfg that the script does not have to
  // allocate; the source must be an allocated file. The value written is the source's address plus
  // fromOffset.
  Script &writePointer(const std::string &to, const std::string &from, UINT32 toOffset, UINT32 fromOffset, UINT8 size) {
    TABLE_LOADER_COMMAND &c = add(TABLE_LOADER_WRITE_POINTER);
    name(c.WritePointer.DestinationFile, to);
    name(c.WritePointer.SourceFile, from);
    c.WritePointer.DestinationOffset = toOffset;
    c.WritePointer.SourceOffset = fromOffset;
    c.WritePointer.Size = size;
    return *this;
  }
};

// Reads a little-endian number: the bytes 0x40, 0x01 give 0x140. The cast comes before the shift
// because an 8-byte field shifts by up to 56 bits, more than an int holds.
uint64_t field(const Bytes &bytes, size_t offset, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  return value;
}

// Adds modulo 256. A range whose checksum byte is right sums to 0, which is how the checks below
// test it without working out the byte itself.
uint8_t sum(const Bytes &bytes, size_t start, size_t length) {
  uint8_t total = 0;
  for (size_t i = start; i < start + length; ++i) total = static_cast<uint8_t>(total + bytes[i]);
  return total;
}

// An RSDP (20 bytes, its RSDT pointer holding 0x40, an offset into the tables) and tables of 0x100 bytes with a
// 0x24-byte table at 0x40.
std::map<std::string, Bytes> acpiFiles() {
  Bytes rsdp(20, 0);
  std::memcpy(rsdp.data(), "RSD PTR ", 8);
  rsdp[16] = 0x40;
  Bytes tables(0x100, 0);
  std::memcpy(tables.data() + 0x40, "RSDT", 4);
  // The table's length field, at byte 4 of its header. The table covers 0x40 to 0x63, the same
  // range that qemuScript() has summed.
  tables[0x44] = 0x24;
  tables[0x49] = 0x5A;  // a stale checksum, which the command replaces
  for (size_t i = 0x4A; i < 0x64; ++i) tables[i] = static_cast<uint8_t>(i * 7);
  return {{"etc/acpi/rsdp", rsdp},
          {"etc/acpi/tables", tables},
          {"etc/vmgenid_addr", Bytes(8, 0)},
          {"small", Bytes(16, 0x10)},
          {"empty", Bytes()}};
}

// These are commands 0 to 4, so a command appended by a case has index 5. The pointer is patched
// before the RSDP is summed because its bytes 16 to 19 lie inside the summed range; the other way
// round the checksum would be stale again.
Script qemuScript() {
  return Script()
      .allocate("etc/acpi/tables", 64, TABLE_LOADER_ZONE_HIGH)
      .allocate("etc/acpi/rsdp", 16, TABLE_LOADER_ZONE_FSEG)
      .pointer("etc/acpi/rsdp", "etc/acpi/tables", 16, 4)
      .checksum("etc/acpi/tables", 0x49, 0x40, 0x24)
      .checksum("etc/acpi/rsdp", 8, 0, 20);
}

// One script with its expected outcome. failedCommand is compared when the run fails and check is
// called when it succeeds, so a case that sets the other one has no effect with it.
struct Case {
  const char *what;
  Script script;
  EFI_STATUS status;
  UINT32 failedCommand = 0;
  std::function<void(FakeLoader &, const TABLE_LOADER_RESULT &)> check = nullptr;
  uint64_t base = 0x7FF00000;
  int refuseAllocation = -1;
};

std::string longName() { return std::string(TABLE_LOADER_FILE_NAME_SIZE, 'a'); }

TEST(TableLoader, RunsQemusCommandsAndRefusesMalformedOnes) {
  Script seventeen;
  // One file more than the limit. All names differ and all files exist, so the last command, at
  // index TABLE_LOADER_MAX_FILES, can fail for lack of room and not as a duplicate or a missing
  // file.
  for (int i = 0; i < TABLE_LOADER_MAX_FILES + 1; ++i) seventeen.allocate(i == 0 ? "small" : "f" + std::to_string(i));
  Script unknown = qemuScript();
  unknown.add(0x99);
  unknown.add(0);
  Script ragged = qemuScript();
  ragged.bytes.push_back(0);

  // Many bad ranges miss by the smallest step or wrap. In the 16-byte file "small", a 4-byte
  // pointer at 13 ends at 17, and so does a checksum range of 9 bytes from 8. The range 0xFFFFFFF0
  // + 0x20 wraps to 0x10 in 32 bits, which would look like a range ending exactly at the file's
  // end.
  const Case cases[] = {
      {"QEMU's shape: pointer patched, both checksums fixed, zones kept", qemuScript(), EFI_SUCCESS, 0,
       [](FakeLoader &f, const TABLE_LOADER_RESULT &r) {
         ASSERT_EQ(r.BlobCount, 2u);
         Bytes &rsdp = *f.blob(r, "etc/acpi/rsdp");
         Bytes &tables = *f.blob(r, "etc/acpi/tables");
         // The field held 0x40 and the tables were allocated first, at 0x7FF00000, so the patched
         // pointer is 0x7FF00040.
         EXPECT_EQ(field(rsdp, 16, 4), TableLoaderFind(&r, "etc/acpi/tables")->Address + 0x40);
         EXPECT_EQ(sum(rsdp, 0, 20), 0);
         EXPECT_EQ(sum(tables, 0x40, 0x24), 0);
         EXPECT_EQ(tables[0x48], 0) << "bytes outside the checksum's range stay";
         EXPECT_EQ(f.allocations[0]->zone, TABLE_LOADER_ZONE_HIGH);
         EXPECT_EQ(f.allocations[1]->zone, TABLE_LOADER_ZONE_FSEG);
         EXPECT_EQ(f.allocations[1]->alignment, 16u);
       }},
      {"commands of later kinds are skipped", unknown, EFI_SUCCESS},
      {"an empty script allocates nothing", Script(), EFI_SUCCESS, 0,
       [](FakeLoader &f, const TABLE_LOADER_RESULT &r) {
         EXPECT_EQ(r.BlobCount, 0u);
         EXPECT_TRUE(f.allocations.empty());
       }},
      {"pointers of 2 and 8 bytes",
       Script().allocate("small").pointer("small", "small", 0, 2).pointer("small", "small", 8, 8), EFI_SUCCESS, 0,
       [](FakeLoader &f, const TABLE_LOADER_RESULT &r) {
         Bytes &small = *f.blob(r, "small");
         // The two bytes 0x10, 0x10 read as 0x1010; with the file at 0x1000 the sum is 0x2010 and
         // still fits 2 bytes.
         EXPECT_EQ(field(small, 0, 2), 0x1000u + 0x1010u);
         EXPECT_EQ(field(small, 8, 8), 0x1010101010101010ull + 0x1000u);
         EXPECT_EQ(small[2], 0x10) << "a 2-byte pointer changes two bytes";
       },
       0x1000},
      {"WRITE_POINTER hands the address back to QEMU",
       qemuScript().writePointer("etc/vmgenid_addr", "etc/acpi/tables", 0, 0x40, 8), EFI_SUCCESS, 0,
       [](FakeLoader &f, const TABLE_LOADER_RESULT &r) {
         ASSERT_EQ(f.writes.size(), 1u);
         EXPECT_EQ(f.writes[0].file, "etc/vmgenid_addr");
         EXPECT_EQ(field(f.writes[0].data, 0, 8), TableLoaderFind(&r, "etc/acpi/tables")->Address + 0x40);
       }},
      {"a partial command at the end", ragged, EFI_INVALID_PARAMETER, 0},
      {"a file fw_cfg does not have", Script().allocate("small").allocate("etc/none"), EFI_NOT_FOUND, 1},
      {"a name without its terminator", Script().allocate(longName()), EFI_INVALID_PARAMETER, 0},
      {"an empty file", Script().allocate("empty"), EFI_INVALID_PARAMETER, 0},
      {"an alignment that is no power of two", Script().allocate("small", 3), EFI_INVALID_PARAMETER, 0},
      {"an alignment above a page", Script().allocate("small", 0x2000), EFI_INVALID_PARAMETER, 0},
      {"an unknown zone", Script().allocate("small", 16, 3), EFI_INVALID_PARAMETER, 0},
      {"a file allocated twice", Script().allocate("small").allocate("small"), EFI_ALREADY_STARTED, 1},
      {"more files than the table holds", seventeen, EFI_OUT_OF_RESOURCES, TABLE_LOADER_MAX_FILES},
      {"the allocator's refusal", qemuScript(), EFI_OUT_OF_RESOURCES, 1, nullptr, 0x7FF00000, 1},
      {"a pointer into a file not allocated", Script().allocate("small").pointer("small", "etc/acpi/rsdp", 0, 4),
       EFI_NOT_FOUND, 1},
      {"a pointer size of 3", Script().allocate("small").pointer("small", "small", 0, 3), EFI_INVALID_PARAMETER, 1},
      {"a pointer running past its file", Script().allocate("small").pointer("small", "small", 13, 4),
       EFI_INVALID_PARAMETER, 1},
      {"a pointer offset that wraps", Script().allocate("small").pointer("small", "small", 0xFFFFFFFE, 4),
       EFI_INVALID_PARAMETER, 1},
      {"a pointer sum too large for its field", Script().allocate("small").pointer("small", "small", 0, 1),
       EFI_INVALID_PARAMETER, 1, nullptr, 0x1000},
      {"a 4-byte pointer to a file above 4 GiB", Script().allocate("small").pointer("small", "small", 0, 4),
       EFI_INVALID_PARAMETER, 1, nullptr, 0x100000000ull},
      {"a checksum range past its file", Script().allocate("small").checksum("small", 0, 8, 9), EFI_INVALID_PARAMETER,
       1},
      {"a checksum range that wraps", Script().allocate("small").checksum("small", 0, 0xFFFFFFF0, 0x20),
       EFI_INVALID_PARAMETER, 1},
      {"a checksum byte past its file", Script().allocate("small").checksum("small", 16, 0, 16), EFI_INVALID_PARAMETER,
       1},
      {"a checksum of a file not allocated", Script().checksum("small", 0, 0, 16), EFI_NOT_FOUND, 0},
      {"WRITE_POINTER past the fw_cfg file", qemuScript().writePointer("etc/vmgenid_addr", "etc/acpi/tables", 4, 0, 8),
       EFI_INVALID_PARAMETER, 5},
      {"WRITE_POINTER from outside its source",
       qemuScript().writePointer("etc/vmgenid_addr", "etc/acpi/rsdp", 0, 20, 8), EFI_INVALID_PARAMETER, 5},
      {"WRITE_POINTER into no file", qemuScript().writePointer("etc/none", "etc/acpi/rsdp", 0, 0, 8), EFI_NOT_FOUND, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoader loader;
    loader.files = acpiFiles();
    // Supplies the files that the over-long script names, so that its failure comes from the limit
    // and not from fw_cfg.
    for (int i = 1; i <= TABLE_LOADER_MAX_FILES; ++i) loader.files["f" + std::to_string(i)] = Bytes(4, 0);
    loader.nextAddress = c.base;
    loader.refuseAllocation = c.refuseAllocation;
    TABLE_LOADER_IO io = loader.io();
    TABLE_LOADER_RESULT result;
    EFI_STATUS status = TableLoaderRun(&io, c.script.bytes.data(), c.script.bytes.size(), &result);
    EXPECT_EQ(status, c.status);
    // A failed run must leave nothing behind, including what earlier commands allocated. When the
    // second allocation is refused, the first has to be released and FailedCommand is 1.
    if (EFI_ERROR(status)) {
      EXPECT_EQ(result.FailedCommand, c.failedCommand);
      EXPECT_EQ(result.BlobCount, 0u);
      for (auto &allocation : loader.allocations) EXPECT_TRUE(allocation->freed) << "an allocation kept";
    } else {
      // After success the buffers belong to the result, so none may have been released, and the
      // check can read them.
      for (auto &allocation : loader.allocations) EXPECT_FALSE(allocation->freed);
      if (c.check) c.check(loader, result);
    }
  }
}

}  // namespace
}  // namespace hearth::test
