// The DXE core's memory map on its own: pages of every type from any of its RAM, pool of every type inside pages of
// that type, GetMemoryMap's size protocol, key and merging, a map that outgrows its first entries, and the map a
// HOB list and the Hearth machine's description make.
#include <gtest/gtest.h>

#include <Guid/SmramReservedPageHob.h>
#include <Pi/PiHob.h>
#include <Ppi/MmAccess.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <memory>
#include <vector>

#include <Foundation/DxeCore.h>
#include "PlatformMemory.h"

namespace hearth::test {
namespace {

constexpr UINT64 kPage = DXE_CORE_PAGE_SIZE;

struct AlignedFree {
  void operator()(uint8_t *p) const { std::free(p); }
};
using Region = std::unique_ptr<uint8_t, AlignedFree>;
Region region(size_t bytes) { return Region(static_cast<uint8_t *>(std::aligned_alloc(kPage, bytes))); }

class MemoryMapTest : public ::testing::Test {
 protected:
  static constexpr size_t kHomeBytes = 1u << 20;

  void SetUp() override { start(FALSE); }
  void start(BOOLEAN unlisted) {
    home = region(kHomeBytes);
    DXE_CORE_BINDING binding{};
    binding.MemoryUnlisted = unlisted;
    core = DxeCoreInitialize(home.get(), kHomeBytes, &binding);
    ASSERT_NE(core, nullptr);
    bs = &core->BootServices;
  }
  uint64_t homeBase() const { return reinterpret_cast<uintptr_t>(home.get()); }

  std::vector<EFI_MEMORY_DESCRIPTOR> map(UINTN *key = nullptr) {
    UINTN size = 0, mapKey = 0, descriptorSize = 0;
    UINT32 version = 0;
    EFI_STATUS status = bs->GetMemoryMap(&size, nullptr, &mapKey, &descriptorSize, &version);
    EXPECT_EQ(status, size == 0 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL) << "an empty map needs no buffer";
    EXPECT_EQ(descriptorSize, static_cast<UINTN>(DXE_CORE_DESCRIPTOR_SIZE));
    EXPECT_EQ(version, 1u);
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data()), &mapKey, &descriptorSize,
                               &version),
              EFI_SUCCESS);
    if (key != nullptr) *key = mapKey;
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(size / descriptorSize);
    for (size_t i = 0; i < descriptors.size(); i++)
      std::memcpy(&descriptors[i], bytes.data() + i * descriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
    return descriptors;
  }
  // The descriptor that holds the address: its type, or ~0 when none does.
  uint32_t typeAt(uint64_t address) {
    for (const EFI_MEMORY_DESCRIPTOR &d : map())
      if (d.PhysicalStart <= address && address < d.PhysicalStart + d.NumberOfPages * kPage) return d.Type;
    return ~0u;
  }

  Region home;
  DXE_CORE_INSTANCE *core = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
};

// Every type a caller may ask for, pages and pool alike; the free types may not be asked for.
TEST_F(MemoryMapTest, PagesAndPoolOfEveryTypeLieInMemoryOfThatType) {
  const uint32_t kTypes[] = {EfiReservedMemoryType,
                             EfiLoaderCode,
                             EfiLoaderData,
                             EfiBootServicesCode,
                             EfiBootServicesData,
                             EfiRuntimeServicesCode,
                             EfiRuntimeServicesData,
                             EfiUnusableMemory,
                             EfiACPIReclaimMemory,
                             EfiACPIMemoryNVS,
                             EfiMemoryMappedIO,
                             EfiPalCode,
                             0x70000001u,
                             0x80000002u};
  for (uint32_t type : kTypes) {
    SCOPED_TRACE(type);
    EFI_PHYSICAL_ADDRESS pages = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(type), 3, &pages), EFI_SUCCESS);
    EXPECT_EQ(typeAt(pages), type);
    EXPECT_EQ(typeAt(pages + 3 * kPage - 1), type);
    // The OS maps the runtime's memory at its virtual addresses: the map marks exactly those types.
    for (const EFI_MEMORY_DESCRIPTOR &d : map())
      if (d.PhysicalStart == pages)
        EXPECT_EQ((d.Attribute & EFI_MEMORY_RUNTIME) != 0,
                  type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData);
    void *pool = nullptr;
    ASSERT_EQ(bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(type), 100, &pool), EFI_SUCCESS);
    EXPECT_EQ(typeAt(reinterpret_cast<uintptr_t>(pool)), type);
    EXPECT_EQ(bs->FreePool(pool), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(pages, 3), EFI_SUCCESS);
    EXPECT_EQ(typeAt(pages), static_cast<uint32_t>(EfiConventionalMemory));
  }
  for (uint32_t type :
       {static_cast<uint32_t>(EfiConventionalMemory), static_cast<uint32_t>(EfiPersistentMemory),
        static_cast<uint32_t>(EfiUnacceptedMemoryType), static_cast<uint32_t>(EfiMaxMemoryType), 0x6FFFFFFFu}) {
    EFI_PHYSICAL_ADDRESS pages = 0;
    void *pool = nullptr;
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(type), 1, &pages),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(type), 1, &pool), EFI_INVALID_PARAMETER);
  }
  // The pools keep their pages; everything else went back and merged with what it came from. The core's own pages
  // (the system table among them) are runtime data as well.
  size_t poolPages = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : map())
    if (d.Type != EfiConventionalMemory && d.Type != EfiBootServicesData) poolPages += d.NumberOfPages;
  EXPECT_EQ(typeAt(homeBase()), static_cast<uint32_t>(EfiRuntimeServicesData));
  size_t corePages = (core->HeapBase - (homeBase() & ~(kPage - 1))) / kPage;
  EXPECT_EQ(poolPages, (std::size(kTypes) - 1) * DXE_CORE_POOL_CHUNK_PAGES + corePages);
}

// The three kinds of allocation over two ranges of RAM, the second one added by the binding, not adjoining.
TEST_F(MemoryMapTest, AllocationKindsReachAnyOfTheRamTheCoreManages) {
  Region second = region(64 * kPage);
  uint64_t base = reinterpret_cast<uintptr_t>(second.get());
  ASSERT_EQ(DxeCoreAddMemory(core, base, 64 * kPage, EfiConventionalMemory, EFI_MEMORY_WB, DXE_CORE_MEMORY_MANAGED),
            EFI_SUCCESS);
  uint64_t high = std::max(base, homeBase()), low = std::min(base, homeBase());

  struct Case {
    const char *name;
    EFI_ALLOCATE_TYPE kind;
    uint64_t memory;  // in: the address or the limit
    UINTN pages;
    EFI_STATUS status;
    uint64_t expected;  // 0: anywhere in the ranges
  };
  const Case kCases[] = {
      {"AtAnAddressInTheSecondRange", AllocateAddress, base + 8 * kPage, 2, EFI_SUCCESS, base + 8 * kPage},
      {"AtTheSameAddressAgain", AllocateAddress, base + 8 * kPage, 1, EFI_NOT_FOUND, 0},
      {"ReachingPastTheRange", AllocateAddress, base + 63 * kPage, 2, EFI_NOT_FOUND, 0},
      {"AtAnUnalignedAddress", AllocateAddress, base + 1, 1, EFI_NOT_FOUND, 0},
      {"BelowTheLowerRangesEnd", AllocateMaxAddress, low + 32 * kPage - 1, 1, EFI_SUCCESS, 0},
      {"BelowAnythingFree", AllocateMaxAddress, 0x1000, 1, EFI_OUT_OF_RESOURCES, 0},
      {"AnywhereFromTheTop", AllocateAnyPages, 0, 1, EFI_SUCCESS, 0},
      {"MoreThanThereIs", AllocateAnyPages, 0, 1u << 20, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EFI_PHYSICAL_ADDRESS memory = c.memory;
    ASSERT_EQ(bs->AllocatePages(c.kind, EfiLoaderData, c.pages, &memory), c.status);
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(memory % kPage, 0u);
    if (c.expected != 0) EXPECT_EQ(memory, c.expected);
    if (c.kind == AllocateMaxAddress) EXPECT_LE(memory + c.pages * kPage - 1, c.memory);
    if (c.kind == AllocateAnyPages) EXPECT_GE(memory, high) << "from the top of the highest range";
    EXPECT_EQ(typeAt(memory), static_cast<uint32_t>(EfiLoaderData));
  }
}

// The size protocol, the key and the merging of neighbours that agree in type and attribute.
TEST_F(MemoryMapTest, GetMemoryMapSaysWhatItNeedsAndItsKeyFollowsEveryChange) {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs->GetMemoryMap(nullptr, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  UINTN needed = size;
  EXPECT_EQ(needed % DXE_CORE_DESCRIPTOR_SIZE, 0u);
  size = needed - 1;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER)
      << "room enough but no buffer";

  UINTN first = 0, second = 0;
  size_t count = map(&first).size();
  map(&second);
  EXPECT_EQ(first, second) << "reading the map changes nothing";

  EFI_PHYSICAL_ADDRESS a = 0, b = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderCode, 1, &a), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> one = map(&second);
  EXPECT_NE(second, first);
  EXPECT_EQ(one.size(), count + 1) << "the run is cut from the top of the free memory";
  b = a - kPage;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &b), EFI_SUCCESS);
  EXPECT_EQ(map().size(), count + 1) << "two runs of one type side by side are one descriptor";
  EFI_PHYSICAL_ADDRESS c = b - kPage;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &c), EFI_SUCCESS);
  EXPECT_EQ(map().size(), count + 2) << "another type is a descriptor of its own";
  EXPECT_EQ(bs->FreePages(b, 2), EFI_NOT_FOUND) << "runs go back as they were handed out";
  UINTN beforeFree = 0, afterFree = 0;
  map(&beforeFree);
  for (EFI_PHYSICAL_ADDRESS run : {a, b, c}) ASSERT_EQ(bs->FreePages(run, 1), EFI_SUCCESS);
  EXPECT_EQ(map(&afterFree).size(), count) << "freed runs merge back";
  EXPECT_NE(afterFree, beforeFree);

  // Pool that needs pages of a new type changes the map, and so the key.
  void *buffer = nullptr;
  map(&first);
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 10, &buffer), EFI_SUCCESS);
  map(&second);
  EXPECT_NE(first, second);
  ASSERT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
}

// Hundreds of runs of alternating types: the map grows past the entries the instance holds, every run stays in
// it, and freeing them leaves the map as it was.
TEST_F(MemoryMapTest, TheMapGrowsWithTheMemoryItDescribes) {
  std::vector<EFI_MEMORY_DESCRIPTOR> before = map();
  std::vector<EFI_PHYSICAL_ADDRESS> runs;
  for (int i = 0; i < 150; i++) {
    EFI_PHYSICAL_ADDRESS run = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, i % 2 ? EfiLoaderCode : EfiLoaderData, 1, &run), EFI_SUCCESS);
    runs.push_back(run);
  }
  EXPECT_GT(core->MemoryEntryCapacity, static_cast<UINTN>(DXE_CORE_INITIAL_MEMORY_ENTRIES));
  std::vector<EFI_MEMORY_DESCRIPTOR> full = map();
  EXPECT_GE(full.size(), 150u);
  for (size_t i = 0; i < runs.size(); i++)
    EXPECT_EQ(typeAt(runs[i]), static_cast<uint32_t>(i % 2 ? EfiLoaderCode : EfiLoaderData));
  for (EFI_PHYSICAL_ADDRESS run : runs) ASSERT_EQ(bs->FreePages(run, 1), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> after = map();
  // The map's own pages stay taken (boot-services data next to the instance), everything else is as before.
  uint64_t free = 0, freeBefore = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : after) free += d.Type == EfiConventionalMemory ? d.NumberOfPages : 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : before) freeBefore += d.Type == EfiConventionalMemory ? d.NumberOfPages : 0;
  EXPECT_LE(after.size(), before.size() + 2);
  EXPECT_LT(freeBefore - free, 8u) << "only the map's pages";
}

// What the binding adds fills the gaps and keeps what is described; a host's own memory is handed out but not listed.
TEST_F(MemoryMapTest, AddedMemoryFillsOnlyTheGaps) {
  uint64_t base = homeBase();
  uint32_t homeType = typeAt(base + kHomeBytes / 2);
  ASSERT_EQ(
      DxeCoreAddMemory(core, base - 16 * kPage, kHomeBytes + 32 * kPage + 5, EfiReservedMemoryType, EFI_MEMORY_UC, 0),
      EFI_SUCCESS);
  EXPECT_EQ(typeAt(base + kHomeBytes / 2), homeType) << "what is there stays";
  EXPECT_EQ(typeAt(base - 16 * kPage), static_cast<uint32_t>(EfiReservedMemoryType));
  EXPECT_EQ(typeAt(base + kHomeBytes + 16 * kPage), static_cast<uint32_t>(EfiReservedMemoryType))
      << "widened to the page that holds the last byte";
  EXPECT_EQ(typeAt(base + kHomeBytes + 17 * kPage), ~0u);
  EXPECT_EQ(DxeCoreAddMemory(core, 0x1000, 0, EfiReservedMemoryType, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DxeCoreAddMemory(core, ~0ull - 10, 20, EfiReservedMemoryType, 0, 0), EFI_INVALID_PARAMETER);
  // Reserved memory is never handed out.
  EFI_PHYSICAL_ADDRESS at = base - 16 * kPage;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND);

  start(TRUE);
  EXPECT_TRUE(map().empty()) << "the host's memory is no part of the machine";
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages), EFI_SUCCESS);
  EXPECT_TRUE(map().empty());
  EXPECT_EQ(bs->FreePages(pages, 2), EFI_SUCCESS);
}

// A HOB list as PEI leaves one on the Q35, described as both bindings describe it: RAM without the legacy window,
// the allocations and PEI's memory with their types, TSEG reserved up to the top of low RAM, the MMIO windows.
// Unmanaged, the RAM is listed but never handed out.
TEST_F(MemoryMapTest, TheMachineIsDescribedFromItsHobList) {
  constexpr uint64_t kLow = 0x80000000, kTseg = 0x7F000000;
  std::vector<uint64_t> list(512 / 8, 0);
  size_t at = 0;
  auto hob = [&](uint16_t type, uint16_t length) {
    auto *header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<uint8_t *>(list.data()) + at);
    header->HobType = type;
    header->HobLength = length;
    at += length;
    return header;
  };
  auto *handoff =
      reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(hob(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  handoff->EfiMemoryBottom = 0x800000;
  handoff->EfiMemoryTop = 0x900000;
  auto resource = [&](uint32_t type, uint64_t base, uint64_t length) {
    auto *r = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
        hob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
    r->ResourceType = type;
    r->ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
    r->PhysicalStart = base;
    r->ResourceLength = length;
  };
  resource(EFI_RESOURCE_SYSTEM_MEMORY, 0, 0xA0000);
  resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x100000, kLow - 0x100000);
  resource(EFI_RESOURCE_MEMORY_RESERVED, 0xFEFFC000, 0x4000);
  auto *allocation = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(
      hob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  allocation->AllocDescriptor.MemoryBaseAddress = 0x2030000;
  allocation->AllocDescriptor.MemoryLength = 0x13000;
  allocation->AllocDescriptor.MemoryType = EfiBootServicesCode;
  auto *smram = reinterpret_cast<EFI_HOB_GUID_TYPE *>(
      hob(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_SMRAM_DESCRIPTOR)));
  smram->Name = SMRAM_RESERVED_PAGE_HOB_GUID;
  reinterpret_cast<EFI_SMRAM_DESCRIPTOR *>(smram + 1)->PhysicalStart = kTseg;
  hob(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));

  start(TRUE);
  ASSERT_EQ(DxeCoreDescribeMachine(core, list.data(), FALSE, TRUE), EFI_SUCCESS);
  struct Expect {
    uint64_t address;
    uint32_t type;
  };
  for (const Expect &e :
       {Expect{0, EfiConventionalMemory}, Expect{0x9FFFF, EfiConventionalMemory}, Expect{0xA0000, ~0u},
        Expect{0xFFFFF, ~0u}, Expect{0x100000, EfiConventionalMemory}, Expect{0x7F0000, EfiBootServicesData},
        Expect{0x850000, EfiBootServicesData}, Expect{0x1000000, EfiBootServicesCode},
        Expect{0x2030000, EfiBootServicesCode}, Expect{0x2043000, EfiConventionalMemory},
        Expect{kTseg - 1, EfiConventionalMemory}, Expect{kTseg, EfiReservedMemoryType},
        Expect{kLow - 1, EfiReservedMemoryType}, Expect{kLow, ~0u}, Expect{0xB0000000, EfiMemoryMappedIO},
        Expect{0xFED40000, EfiMemoryMappedIO}, Expect{0xFEFFC000, EfiReservedMemoryType},
        Expect{0xFFBE0000, EfiMemoryMappedIO}, Expect{0xFFFFFFFF, EfiMemoryMappedIO}}) {
    EXPECT_EQ(typeAt(e.address), e.type) << std::hex << e.address;
  }
  const DXE_CORE_MEMORY_ENTRY *flash = DxeCoreFindMemory(core, 0xFFC00000);
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  EXPECT_EQ(DxeCoreFindMemory(core, 0x100000)->Attribute, EFI_MEMORY_WB);
  EFI_PHYSICAL_ADDRESS machine = 0x100000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &machine), EFI_NOT_FOUND)
      << "the machine's RAM is not the host's to hand out";
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &any), EFI_SUCCESS);
  EXPECT_GE(any, homeBase());
  EXPECT_LT(any, homeBase() + kHomeBytes);
}

}  // namespace
}  // namespace hearth::test
