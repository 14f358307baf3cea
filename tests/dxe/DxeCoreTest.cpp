// The DXE core on its own, over a fixed region and a binding that records what it is told: the allocator's edges,
// pages, handle searches and the table checksums, which the host world above it does not reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <Guid/TokenDatabase.h>
#include <Pi/PiHob.h>

#include <string>

#include <Foundation/DxeCore.h>

namespace hearth::test {
namespace {

// The tests run the core's pool, page, handle, table and PCD services on a new instance each time,
// built in SetUp over one heap region. Calls go in either through the DxeCore functions, which
// take an explicit caller address, or through the boot services table. What the core reports goes
// through the binding's callbacks into Recorded, so a test checks both the returned status and the
// reports. live() walks the core's pool blocks and shows what is still allocated. For the PCD
// tests, PeiDatabase lays out a HOB list byte by byte, which the core then attaches.
const EFI_GUID kAlpha = {0xA1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const EFI_GUID kBeta = {0xB2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

// Reports in the order they arrive, reached through the binding's Context. A bad free is kept as
// the pair of buffer and caller. An overrun is kept as a copy of the block's description, so a
// test can still read it once the block has been freed.
struct Recorded {
  std::vector<std::pair<void *, const void *>> badFrees;
  std::vector<DXE_CORE_POOL_BLOCK> overruns;
  std::vector<std::string> misuses;
};

// GoogleTest builds a new fixture for each test, so reports, serials and handles start afresh
// every time. The callbacks are lambdas without captures because the binding holds plain function
// pointers; they find the fixture's record through Context.
class DxeCoreTest : public ::testing::Test {
 protected:
  // 1 << 20 is 1,048,576 bytes. The page test divides this by the page size to ask for as many
  // pages as the entire region could hold.
  static constexpr size_t kRegionBytes = 1u << 20;

  void SetUp() override {
    // A plain new leaves the bytes uninitialised, where make_unique would zero them, so the core
    // cannot lean on a region that starts as zeros.
    region.reset(new uint8_t[kRegionBytes]);
    DXE_CORE_BINDING binding{};
    binding.Context = &recorded;
    binding.BadFree = [](VOID *context, VOID *buffer, const VOID *caller) {
      static_cast<Recorded *>(context)->badFrees.emplace_back(buffer, caller);
    };
    binding.PoolOverrun = [](VOID *context, const DXE_CORE_POOL_BLOCK *block) {
      static_cast<Recorded *>(context)->overruns.push_back(*block);
    };
    // As a firmware binding would: the misuse is told, and the call goes on.
    binding.Misuse = [](VOID *context, const CHAR8 *what) {
      static_cast<Recorded *>(context)->misuses.push_back(what);
    };
    // The ASSERT after this matters: a fatal failure in SetUp makes GoogleTest skip the test body,
    // so bs is not taken from a null core.
    core = DxeCoreInitialize(region.get(), kRegionBytes, &binding);
    ASSERT_NE(core, nullptr);
    bs = &core->BootServices;
  }

  // A null cursor starts the walk, and the call moves it on until it returns false. Each call to
  // live() takes a new snapshot, so a guard damaged between two calls shows up in the second one.
  std::vector<DXE_CORE_POOL_BLOCK> live() const {
    std::vector<DXE_CORE_POOL_BLOCK> blocks;
    DXE_CORE_POOL_BLOCK block;
    for (VOID *cursor = nullptr; DxeCoreNextPoolBlock(core, &cursor, &block);) blocks.push_back(block);
    return blocks;
  }
  // EXPECT is used because ASSERT needs a function that returns void. When the allocation fails
  // the test is marked as failed and goes on with a null pointer.
  void *allocate(UINTN size, const void *caller = nullptr) {
    void *buffer = nullptr;
    EXPECT_EQ(DxeCoreAllocatePool(core, EfiBootServicesData, size, &buffer, caller), EFI_SUCCESS);
    return buffer;
  }
  // The end is exclusive: a run that stops exactly at the end of the region still counts as inside
  // it.
  bool inRegion(uint64_t address, uint64_t bytes) const {
    auto base = reinterpret_cast<uintptr_t>(region.get());
    return address >= base && address + bytes <= base + kRegionBytes;
  }

  std::unique_ptr<uint8_t[]> region;
  Recorded recorded;
  DXE_CORE_INSTANCE *core = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
};

// The free ranges must join up again whichever neighbour is released first. The proof is one final
// request as large as all the blocks' data together.
TEST_F(DxeCoreTest, ExhaustedPoolRecoversAllOfItsMemoryOnceFreedInAnyOrder) {
  std::vector<void *> blocks;
  for (;;) {
    void *buffer = nullptr;
    EFI_STATUS status = DxeCoreAllocatePool(core, EfiBootServicesData, 4000, &buffer, nullptr);
    // Running out is the expected way to leave the loop; a different error stops the test at the
    // next line.
    if (status == EFI_OUT_OF_RESOURCES) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    ASSERT_TRUE(inRegion(reinterpret_cast<uintptr_t>(buffer), 4000));
    blocks.push_back(buffer);
  }
  // 1,048,576 / 4000 allows at most 262 blocks. The lower bound keeps the test from passing with
  // so few blocks that the merging is hardly exercised.
  ASSERT_GT(blocks.size(), 100u);
  // Every other block first, then the rest: each free merges with neighbours on one side or both.
  for (size_t index = 0; index < blocks.size(); index += 2)
    ASSERT_EQ(DxeCoreFreePool(core, blocks[index], nullptr), EFI_SUCCESS);
  for (size_t index = 1; index < blocks.size(); index += 2)
    ASSERT_EQ(DxeCoreFreePool(core, blocks[index], nullptr), EFI_SUCCESS);
  EXPECT_TRUE(live().empty());
  // Only one range holds this much: it is there again only if every free merged.
  void *whole = nullptr;
  // The sum counts the data alone. Each small block also carried its own header and guard, while
  // this request needs only one of each, so it fits once the pieces are one range.
  EXPECT_EQ(DxeCoreAllocatePool(core, EfiBootServicesData, blocks.size() * 4000, &whole, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(recorded.badFrees.empty());
}

TEST_F(DxeCoreTest, BlocksRecordTheirCallerAndAWrittenGuardIsReportedAtTheFree) {
  // Only the address of marker is used: it stands in for the code address of a caller.
  int marker = 0;
  auto *first = static_cast<uint8_t *>(allocate(10, &marker));
  void *second = allocate(20);
  ASSERT_EQ(live().size(), 2u);
  EXPECT_EQ(live()[0].Caller, &marker);
  // Consecutive serials also show that the walk yields the older block first, which the indices
  // used below depend on.
  EXPECT_EQ(live()[0].Serial + 1, live()[1].Serial);
  EXPECT_EQ(first[0], DXE_CORE_POOL_FRESH_VALUE);  // junk, not zero

  // The data takes indices 0 to 9 and the guard starts at 10, directly behind the requested size
  // and not behind a rounded one. Hitting its last byte shows that the check covers the guard's
  // full length.
  first[10 + DXE_CORE_POOL_GUARD_BYTES - 1] = 0;  // the last guard byte
  // The walk computes the guard's state on the spot, ahead of the free. The report through
  // PoolOverrun is looked for only after the free.
  EXPECT_FALSE(live()[0].GuardIntact);
  EXPECT_TRUE(live()[1].GuardIntact);
  // A damaged guard does not make the free fail: the block is released, and the overrun is told
  // separately with the size and caller from its allocation.
  ASSERT_EQ(DxeCoreFreePool(core, first, nullptr), EFI_SUCCESS);
  ASSERT_EQ(recorded.overruns.size(), 1u);
  EXPECT_EQ(recorded.overruns[0].Size, 10u);
  EXPECT_EQ(recorded.overruns[0].Caller, &marker);
  ASSERT_EQ(DxeCoreFreePool(core, second, nullptr), EFI_SUCCESS);
  // The count stays at one, so freeing a block with an intact guard adds no report.
  EXPECT_EQ(recorded.overruns.size(), 1u);
}

// The name becomes the suffix of the generated test's name, so it has to consist of letters and
// digits.
struct ForeignCase {
  const char *name;
  ptrdiff_t offset;  // from a live block's data
};

class ForeignFreeTest : public DxeCoreTest, public ::testing::WithParamInterface<ForeignCase> {};

// Only the list of live blocks decides: a pointer near a block, or into its header, frees nothing and damages
// nothing, and the pool goes on working.
TEST_P(ForeignFreeTest, IsReportedAndLeavesThePoolIntact) {
  // Two blocks are live, so damage done by the refused free would also show in the block next
  // door.
  auto *block = static_cast<uint8_t *>(allocate(64));
  void *neighbour = allocate(64);
  // A known fill makes the data recognisable afterwards, and whatever the core might read at a
  // pointer inside the block is this pattern.
  std::memset(block, 0x11, 64);
  uint8_t *foreign = block + GetParam().offset;
  int caller = 0;
  // The caller's address is passed so that the report can be checked for naming who made the bad
  // free.
  EXPECT_EQ(DxeCoreFreePool(core, foreign, &caller), EFI_INVALID_PARAMETER);
  ASSERT_EQ(recorded.badFrees.size(), 1u);
  EXPECT_EQ(recorded.badFrees[0].first, foreign);
  EXPECT_EQ(recorded.badFrees[0].second, &caller);
  ASSERT_EQ(live().size(), 2u);
  for (const DXE_CORE_POOL_BLOCK &other : live()) EXPECT_TRUE(other.GuardIntact);
  EXPECT_EQ(block[0], 0x11);
  EXPECT_EQ(DxeCoreFreePool(core, block, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DxeCoreFreePool(core, neighbour, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DxeCoreFreePool(core, block, nullptr), EFI_INVALID_PARAMETER);  // a second free is foreign too
  EXPECT_NE(allocate(128), nullptr);
}

// 8 and 1 point into the data, -64 and -16 point in front of it. The negative offsets are
// multiples of 16, so such a pointer has the same alignment to 16 as a real block and alignment
// alone could not tell them apart.
INSTANTIATE_TEST_SUITE_P(Pointers, ForeignFreeTest,
                         ::testing::Values(ForeignCase{"InsideTheBlock", 8}, ForeignCase{"OneByteIn", 1},
                                           ForeignCase{"AtTheHeader", -64}, ForeignCase{"OneGranuleBefore", -16}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DxeCoreTest, ForeignMemoryOutsideTheRegionIsNeverRead) {
  int local = 0;
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  // NULL is refused as UEFI says but is no foreign free: callers (Linux's EFI stub) pass it knowingly.
  EXPECT_EQ(bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(recorded.badFrees.size(), 1u);
}

// Page runs are taken from the top downwards while the pool block lies below them. The test then
// goes through the rules for freeing, for fixed addresses and for an upper limit.
TEST_F(DxeCoreTest, PagesComeFromTheTopAlignedAndGoBackOnlyAsWholeRuns) {
  EFI_PHYSICAL_ADDRESS first = 0, second = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesCode, 2, &first), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &second), EFI_SUCCESS);
  EXPECT_EQ(first % DXE_CORE_PAGE_SIZE, 0u);
  EXPECT_TRUE(inRegion(first, 2 * DXE_CORE_PAGE_SIZE));
  EXPECT_LT(second, first);
  auto *pool = static_cast<uint8_t *>(allocate(DXE_CORE_PAGE_SIZE));
  EXPECT_LT(reinterpret_cast<uintptr_t>(pool) + DXE_CORE_PAGE_SIZE, second);

  // The address argument is both input and output, so a copy is passed and first stays available
  // for the comparisons.
  EFI_PHYSICAL_ADDRESS taken = first;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &taken), EFI_NOT_FOUND);
  // first starts a run of two pages, so a count of one matches no run and gives EFI_NOT_FOUND. An
  // unaligned address is a different error, EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs->FreePages(first, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs->FreePages(first + 1, 2), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->FreePages(first, 2), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(first, 2), EFI_NOT_FOUND);
  // The freed run can be claimed again at its exact address. taken still has to hold first here,
  // so the refused attempt above must not have changed it.
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 2, &taken), EFI_SUCCESS);
  EXPECT_EQ(taken, first);

  // The limit is the last byte allowed, hence the -1: it names the end of the sixteenth page.
  // Three pages must then end at or below HeapBase + 16 pages, so they start no higher than
  // HeapBase + 13 pages.
  EFI_PHYSICAL_ADDRESS below = core->HeapBase + 16 * DXE_CORE_PAGE_SIZE - 1;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 3, &below), EFI_SUCCESS);
  EXPECT_LE(below + 3 * DXE_CORE_PAGE_SIZE, core->HeapBase + 16 * DXE_CORE_PAGE_SIZE);
  EXPECT_GE(below, core->HeapBase);

  EFI_PHYSICAL_ADDRESS any = 0;
  // This asks for the page count of the full region while runs and a pool block are still held, so
  // no free range can be long enough.
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, kRegionBytes / DXE_CORE_PAGE_SIZE, &any),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &any), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &any), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
}

// b gets the first installation but receives kAlpha only after a does. A search by protocol
// therefore shows whether the order follows the installations of that protocol or the age of the
// handles.
TEST_F(DxeCoreTest, HandleSearchesFollowInstallationOrderIntoTheCallersPool) {
  int one = 1, two = 2, three = 3;
  // A null handle asks for a new one, which is written back. The second installation on b passes
  // the handle it already has and so adds to it.
  EFI_HANDLE a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(DxeCoreInstallProtocol(core, &b, &kBeta, &two), EFI_SUCCESS);
  ASSERT_EQ(DxeCoreInstallProtocol(core, &a, &kAlpha, &one), EFI_SUCCESS);
  ASSERT_EQ(DxeCoreInstallProtocol(core, &b, &kAlpha, &three), EFI_SUCCESS);
  ASSERT_EQ(DxeCoreInstallProtocol(core, &c, &kBeta, &three), EFI_SUCCESS);

  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&kAlpha), nullptr, &count, &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], a);
  EXPECT_EQ(handles[1], b);
  // The returned array is the one live block, so what the core keeps for the four installations
  // does not appear among the pool blocks.
  ASSERT_EQ(live().size(), 1u);
  EXPECT_EQ(live()[0].Address, handles);
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);

  const EFI_GUID gamma = {0xC3, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&gamma), nullptr, &count, &handles),
            EFI_NOT_FOUND);
  // count was 2 from the search before, so a failed search has to reset it.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &count, &handles), EFI_INVALID_PARAMETER);

  // All handles: the core's own two (configuration database, support protocols), then these in creation order.
  UINTN size = 0;
  // With a size of zero the call reports the bytes it needs, which the second call then uses: two
  // handles of the core and three from here.
  ASSERT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, 5 * sizeof(EFI_HANDLE));
  EFI_HANDLE all[5] = {};
  ASSERT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, all), EFI_SUCCESS);
  EXPECT_EQ(all[2], b);
  EXPECT_EQ(all[3], a);
  EXPECT_EQ(all[4], c);

  // A registration key hands out one handle per search, earlier installations first.
  EFI_EVENT event = nullptr;
  void *key = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(const_cast<EFI_GUID *>(&kBeta), event, &key), EFI_SUCCESS);
  std::vector<EFI_HANDLE> handedOut;
  // Each successful search moves the key on by one handle, and the loop ends when none is left.
  // kBeta went on b first and on c last, which gives the expected pair.
  while (bs->LocateHandleBuffer(ByRegisterNotify, nullptr, key, &count, &handles) == EFI_SUCCESS) {
    ASSERT_EQ(count, 1u);
    handedOut.push_back(handles[0]);
    // Each search allocates an array of its own; without this free the final check for an empty
    // pool would fail.
    bs->FreePool(handles);
  }
  EXPECT_EQ(handedOut, (std::vector<EFI_HANDLE>{b, c}));
  EXPECT_TRUE(live().empty());
}

// The header CRC32 is over HeaderSize bytes with the CRC32 field itself zero.
UINT32 headerCrc(const EFI_TABLE_HEADER *header) {
  // The table is copied because the field has to be zero while summing and the live table must
  // keep its value. Hdr is the table's first member, so HeaderSize bytes counted from it cover the
  // members behind the header too.
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t *>(header),
                            reinterpret_cast<const uint8_t *>(header) + header->HeaderSize);
  std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
  return DxeCoreCrc32(copy.data(), copy.size());
}

TEST_F(DxeCoreTest, TablesCarryTheirChecksumsAlsoAfterAConfigurationTableChange) {
  char text[] = "123456789";
  UINT32 crc = 0;
  ASSERT_EQ(bs->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);  // the standard check value
  EXPECT_EQ(bs->CalculateCrc32(text, 0, &crc), EFI_INVALID_PARAMETER);

  EFI_SYSTEM_TABLE *st = &core->SystemTable;
  EXPECT_EQ(st->BootServices->Hdr.CRC32, headerCrc(&st->BootServices->Hdr));
  EXPECT_EQ(st->RuntimeServices->Hdr.CRC32, headerCrc(&st->RuntimeServices->Hdr));
  EXPECT_EQ(st->Hdr.CRC32, headerCrc(&st->Hdr));

  // 7739F24C-93D7-11D4-9A3A-0090273FC14D: the HOB list, as a binding publishes it.
  EFI_GUID hobList = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
  int table = 0, other = 0;
  UINT32 before = st->Hdr.CRC32;
  const UINTN own = st->NumberOfTableEntries;  // the core's own tables (the runtime properties)
  ASSERT_EQ(bs->InstallConfigurationTable(&hobList, &table), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, own + 1);
  EXPECT_EQ(st->ConfigurationTable[own].VendorTable, &table);
  EXPECT_NE(st->Hdr.CRC32, before);
  EXPECT_EQ(st->Hdr.CRC32, headerCrc(&st->Hdr));
  ASSERT_EQ(bs->InstallConfigurationTable(&hobList, &other), EFI_SUCCESS);  // replaced in place
  EXPECT_EQ(st->NumberOfTableEntries, own + 1);
  EXPECT_EQ(st->ConfigurationTable[own].VendorTable, &other);
  ASSERT_EQ(bs->InstallConfigurationTable(&hobList, nullptr), EFI_SUCCESS);  // removed
  EXPECT_EQ(st->NumberOfTableEntries, own);
  EXPECT_EQ(st->Hdr.CRC32, before);
  EXPECT_EQ(bs->InstallConfigurationTable(&hobList, nullptr), EFI_NOT_FOUND);
}

// A HOB list holding a GUID HOB with a small live database, then the end HOB.
struct PeiDatabase {
  // Offsets within the database. Eight words of 4 bytes fit between 0x50 and 0x70; a ninth would
  // end at 0x74.
  static constexpr size_t kTable = 0x50;
  static constexpr size_t kBytes = 0x70;
  std::vector<uint8_t> hobs;

  explicit PeiDatabase(const std::vector<uint32_t> &words, EFI_GUID hobGuid = TOKEN_DATABASE_HOB_GUID) {
    // Only kBytes go into the HOB, so a table too long for it is cut off there.
    std::vector<uint8_t> database(std::max(kBytes, kTable + 4 * words.size()));
    const EFI_GUID signature = TOKEN_DATABASE_SIGNATURE_GUID;
    std::memcpy(database.data(), &signature, sizeof signature);
    put(database, offsetof(PCD_TOKEN_DATABASE, FormatVersion), TOKEN_DATABASE_FORMAT_VERSION, 4);
    put(database, offsetof(PCD_TOKEN_DATABASE, TokenWordTableOffset), kTable, 4);
    put(database, offsetof(PCD_TOKEN_DATABASE, LocalTokenCount), words.size(), 2);
    // Token numbers start at 1, so token n is described by the word at index n - 1.
    for (size_t index = 0; index < words.size(); ++index) put(database, kTable + 4 * index, words[index], 4);
    // The values are written after the table, so in a table of more than four words they overwrite
    // part of the fifth and all of the sixth. The nine-word case depends only on the table's
    // length.
    put(database, 0x62, 0x1234, 2);  // unaligned, as the database packs its values
    put(database, 0x64, 0xAABBCCDD, 4);
    hobs.resize(sizeof(EFI_HOB_GUID_TYPE) + kBytes + 8);
    put(hobs, 0, EFI_HOB_TYPE_GUID_EXTENSION, 2);
    // A HOB's length includes its header and leads to the next one: 24 bytes of header and GUID
    // plus 0x70 of data puts the end HOB at offset 136.
    put(hobs, 2, sizeof(EFI_HOB_GUID_TYPE) + kBytes, 2);
    std::memcpy(hobs.data() + 8, &hobGuid, sizeof hobGuid);
    std::memcpy(hobs.data() + sizeof(EFI_HOB_GUID_TYPE), database.data(), kBytes);
    put(hobs, sizeof(EFI_HOB_GUID_TYPE) + kBytes, EFI_HOB_TYPE_END_OF_HOB_LIST, 2);
    put(hobs, sizeof(EFI_HOB_GUID_TYPE) + kBytes + 2, 8, 2);
  }
  // Writes the low byte first whatever the host's byte order: 0x1234 with width 2 becomes 34 12.
  // The caller has to size the vector beforehand, as nothing is grown here.
  static void put(std::vector<uint8_t> &bytes, size_t offset, uint64_t value, size_t width) {
    for (size_t index = 0; index < width; ++index) bytes[offset + index] = static_cast<uint8_t>(value >> (8 * index));
  }
};

TEST_F(DxeCoreTest, PeiPlainTokensAreReadableOnceTheDatabaseIsAttached) {
  // Token 1: a UINT16 at 0x62; 2: a UINT32 at 0x64; 3: a string token, which is not a plain value.
  PeiDatabase pei({DATUM_UINT16 | 0x62, DATUM_UINT32 | 0x64, TOKEN_KIND_STRING | DATUM_POINTER | 0x68});
  // The read functions return only a value, so a refused read shows as zero together with a
  // message through Misuse.
  PCD_ACCESS_PROTOCOL *pcd = &core->Pcd;
  EXPECT_EQ(pcd->ReadUint16(1), 0);
  ASSERT_EQ(recorded.misuses, std::vector<std::string>{"PCD token 1 does not exist"});
  ASSERT_EQ(DxeCoreAttachPeiDatabase(core, pei.hobs.data()), EFI_SUCCESS);
  EXPECT_EQ(pcd->ReadUint16(1), 0x1234);
  EXPECT_EQ(pcd->ReadUint32(2), 0xAABBCCDDu);
  // Token 1 holds 16 bits. Reading it as 32 bits gives zero and a message, not a widened 0x1234.
  EXPECT_EQ(pcd->ReadUint32(1), 0u);
  EXPECT_EQ(pcd->ReadUint8(3), 0u);
  EXPECT_EQ(pcd->ReadUint8(4), 0u);
  // The list is compared in full, so it also shows that the two good reads added no message.
  EXPECT_EQ(recorded.misuses,
            (std::vector<std::string>{"PCD token 1 does not exist", "PCD token 1 read at the wrong size",
                                      "PCD token 3 does not exist", "PCD token 4 does not exist"}));
  // The core's own tokens come first, and only they take writes.
  ASSERT_EQ(DxeCoreSetPcdToken(core, 2, 4, 7), EFI_SUCCESS);
  // Token 2 exists in both places now. The core's 7 hides the attached 0xAABBCCDD.
  EXPECT_EQ(pcd->ReadUint32(2), 7u);
  EXPECT_EQ(pcd->WriteUint16(1, 5), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->ReadUint16(1), 0x1234);
}

TEST_F(DxeCoreTest, ADatabaseHobThatDoesNotHoldItsTokenTableIsRefused) {
  // The temporary lives until the end of the full expression, so its bytes are valid during the
  // call. With another GUID on the HOB, the search finds no database at all.
  EXPECT_EQ(DxeCoreAttachPeiDatabase(core, PeiDatabase({DATUM_UINT8 | 0x60}, kAlpha).hobs.data()), EFI_NOT_FOUND);
  std::vector<uint32_t> tooMany(9, DATUM_UINT8 | 0x60);  // the table would run past the HOB
  // Nine words would end at 0x50 + 36 = 0x74, past the 0x70 bytes that the HOB holds.
  EXPECT_EQ(DxeCoreAttachPeiDatabase(core, PeiDatabase(tooMany).hobs.data()), EFI_VOLUME_CORRUPTED);
  PeiDatabase forged({DATUM_UINT8 | 0x60});
  // The database begins directly behind the HOB's GUID, so this flips one bit in the first byte of
  // its signature.
  forged.hobs[sizeof(EFI_HOB_GUID_TYPE)] ^= 1;
  EXPECT_EQ(DxeCoreAttachPeiDatabase(core, forged.hobs.data()), EFI_VOLUME_CORRUPTED);
  // None of the three refusals may leave a half-attached database behind.
  EXPECT_EQ(core->PeiDatabase, nullptr);
}

}  // namespace
}  // namespace hearth::test
