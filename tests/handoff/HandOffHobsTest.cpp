// The DXE core's first reading of the HOB list: how many HOBs, which allocations, and the free part of the DXE
// memory, the largest run of RAM that no allocation claims. A list is laid out here as the PEI core lays one out,
// in memory that ends right after its end HOB, so a walk past the end faults; damaged lists are refused, not
// followed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "DxeCoreFirmware.h"
#include "GuardedMemory.h"

namespace {

constexpr uint64_t kWindow = 0x02000000;
constexpr uint64_t kWindowSize = 0x02000000;
constexpr uint64_t kWindowEnd = kWindow + kWindowSize;
const EFI_GUID kStack = EFI_HOB_MEMORY_ALLOC_STACK_GUID;
const EFI_GUID kModule = EFI_HOB_MEMORY_ALLOC_MODULE_GUID;
const EFI_GUID kOther = {0x28F06B1E, 0x312A, 0x4196, {0xB4, 0xB8, 0x5D, 0x53, 0xFB, 0xB4, 0xB1, 0x1D}};

// The HOBs after the hand-off HOB, each as its bytes; the list's addresses are fixed once it is placed.
struct HobList {
  std::vector<std::vector<uint8_t>> hobs;

  static std::vector<uint8_t> header(uint16_t type, size_t length) {
    std::vector<uint8_t> hob(length, 0);
    EFI_HOB_GENERIC_HEADER h = {type, static_cast<uint16_t>(length), 0};
    std::memcpy(hob.data(), &h, sizeof h);
    return hob;
  }
  HobList &ram(uint64_t base, uint64_t length, uint32_t type = EFI_RESOURCE_SYSTEM_MEMORY) {
    std::vector<uint8_t> hob = header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
    auto *r = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(hob.data());
    r->ResourceType = type;
    r->PhysicalStart = base;
    r->ResourceLength = length;
    hobs.push_back(hob);
    return *this;
  }
  HobList &allocation(uint64_t base, uint64_t length, const EFI_GUID &name = kOther) {
    std::vector<uint8_t> hob = header(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION));
    auto *a = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(hob.data());
    a->AllocDescriptor.Name = name;
    a->AllocDescriptor.MemoryBaseAddress = base;
    a->AllocDescriptor.MemoryLength = length;
    a->AllocDescriptor.MemoryType = 4;
    hobs.push_back(hob);
    return *this;
  }
  HobList &raw(std::vector<uint8_t> hob) {
    hobs.push_back(std::move(hob));
    return *this;
  }
  // The PEI core's own three, as it lays out the DXE memory.
  HobList &handOff() {
    return allocation(kWindow, 0x20000, kStack)
        .allocation(kWindow + 0x20000, 0x8000)
        .allocation(kWindow + 0x30000, 0x6000, kModule);
  }

  size_t bytes() const {
    size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
    for (const auto &hob : hobs) total += hob.size();
    return total;
  }
  // Places the list so that it ends at the guard page; `endAt` moves where the hand-off HOB says it ends.
  void place(hearth::test::GuardedMemory &memory, ptrdiff_t endAt = 0) const {
    uint8_t *at = memory.data();
    std::vector<uint8_t> phit = header(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    auto *handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(phit.data());
    handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(at) + bytes() - sizeof(EFI_HOB_GENERIC_HEADER) + endAt;
    std::memcpy(at, phit.data(), phit.size());
    at += phit.size();
    for (const auto &hob : hobs) {
      std::memcpy(at, hob.data(), hob.size());
      at += hob.size();
    }
    EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof end, 0};
    std::memcpy(at, &end, sizeof end);
  }
};

// The list stays in place with the result, which points into it.
struct Read {
  std::unique_ptr<hearth::test::GuardedMemory> memory;
  EFI_STATUS status;
  DXE_CORE_HAND_OFF handOff{};
};

Read read(const HobList &list, ptrdiff_t endAt = 0) {
  Read result;
  // A HOB list starts 8-byte aligned, as the PEI core builds it: a list whose length is no multiple of 8 (a damaged
  // one) ends a few bytes short of the guard instead of starting at an address its HOBs may not have.
  result.memory = std::make_unique<hearth::test::GuardedMemory>((list.bytes() + 7) / 8 * 8);
  list.place(*result.memory, endAt);
  result.status = DxeCoreReadHandOff(result.memory->data(), kWindow, kWindowSize, &result.handOff);
  return result;
}

TEST(DxeHandOff, WhatThePeiCoreLeavesIsCountedAndTheRestOfTheDxeMemoryIsFree) {
  Read r = read(HobList().ram(0x100000, 0x7FF00000).handOff());
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.handOff.HobCount, 5u) << "hand-off, resource, three allocations";
  EXPECT_EQ(r.handOff.AllocationCount, 3u);
  EXPECT_EQ(r.handOff.Stack.Base, kWindow);
  EXPECT_EQ(r.handOff.Stack.Length, 0x20000u);
  EXPECT_EQ(r.handOff.Free.Base, kWindow + 0x36000);
  EXPECT_EQ(r.handOff.Free.Length, kWindowEnd - (kWindow + 0x36000));
  EXPECT_EQ(r.handOff.Allocations[2]->AllocDescriptor.MemoryBaseAddress, kWindow + 0x30000) << "in list order";
}

struct FreeCase {
  const char *what;
  HobList list;
  uint64_t base, length;  // the free run expected
};

TEST(DxeHandOff, TheFreeRunIsTheLargestUnclaimedRam) {
  const std::vector<FreeCase> cases = {
      {"nothing allocated", HobList().ram(0, 0x80000000), kWindow, kWindowSize},
      {"the larger run after an allocation low in the window",
       HobList().ram(0, 0x80000000).allocation(kWindow + 0x100000, 0x1000), kWindow + 0x101000, kWindowSize - 0x101000},
      {"the larger run before an allocation high in the window",
       HobList().ram(0, 0x80000000).allocation(kWindowEnd - 0x200000, 0x1000), kWindow, kWindowSize - 0x200000},
      {"allocations out of address order",
       HobList().ram(0, 0x80000000).allocation(kWindow + 0x1000000, 0x1000).allocation(kWindow, 0x2000),
       kWindow + 0x1001000, kWindowSize - 0x1001000},
      {"an allocation reaching into the window from below",
       HobList().ram(0, 0x80000000).allocation(kWindow - 0x1000, 0x3000), kWindow + 0x2000, kWindowSize - 0x2000},
      {"RAM that ends inside the window", HobList().ram(0, kWindow + 0x800000), kWindow, 0x800000},
      {"RAM in two adjoining resources is one run",
       HobList().ram(kWindow + 0x400000, 0x80000000).ram(0, kWindow + 0x400000), kWindow, kWindowSize},
      {"RAM that begins inside the window", HobList().ram(kWindow + 0x1000000, 0x80000000), kWindow + 0x1000000,
       kWindowSize - 0x1000000},
      {"the larger of two runs of RAM split by an I/O range",
       HobList()
           .ram(0, kWindow + 0x200000)
           .ram(kWindow + 0x200000, 0x1000, EFI_RESOURCE_MEMORY_MAPPED_IO)
           .ram(kWindow + 0x201000, 0x80000000),
       kWindow + 0x201000, kWindowSize - 0x201000},
      {"an allocation of one byte", HobList().ram(0, 0x80000000).allocation(kWindow, 1), kWindow + 1, kWindowSize - 1},
  };
  for (const FreeCase &c : cases) {
    Read r = read(c.list);
    ASSERT_EQ(r.status, EFI_SUCCESS) << c.what;
    EXPECT_EQ(r.handOff.Free.Base, c.base) << c.what;
    EXPECT_EQ(r.handOff.Free.Length, c.length) << c.what;
  }
}

TEST(DxeHandOff, NoFreeRamInTheWindowIsOutOfResources) {
  for (const HobList &list :
       {HobList(), HobList().ram(0, kWindow), HobList().ram(0, 0x80000000).allocation(kWindow, kWindowSize),
        HobList().ram(0, kWindow).ram(kWindow, kWindowSize, EFI_RESOURCE_MEMORY_MAPPED_IO),
        HobList().ram(kWindow, kWindowSize, EFI_RESOURCE_MEMORY_RESERVED)}) {
    Read r = read(list);
    EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(r.handOff.Free.Length, 0u);
  }
}

// Damaged lists: each refused without a read past the list, and without looping on a HOB that does not advance.
struct Damage {
  const char *what;
  HobList list;
  ptrdiff_t endAt;
  EFI_STATUS expected;
};

TEST(DxeHandOff, ADamagedListIsRefused) {
  std::vector<uint8_t> zeroLength = HobList::header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  zeroLength[2] = zeroLength[3] = 0;
  std::vector<uint8_t> oddLength = HobList::header(EFI_HOB_TYPE_GUID_EXTENSION, 28);
  std::vector<uint8_t> shortAllocation = HobList::header(EFI_HOB_TYPE_MEMORY_ALLOCATION, 40);
  std::vector<uint8_t> shortResource = HobList::header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 40);
  std::vector<uint8_t> earlyEnd = HobList::header(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  std::vector<uint8_t> longGuid = HobList::header(EFI_HOB_TYPE_GUID_EXTENSION, 24);
  longGuid[2] = 0x20;  // 32 bytes: past the end HOB and the guard
  const std::vector<Damage> cases = {
      {"a HOB of length 0", HobList().ram(0, 0x80000000).raw(zeroLength), 0, EFI_VOLUME_CORRUPTED},
      {"a length that is no multiple of 8", HobList().raw(oddLength).ram(0, 0x80000000), 0, EFI_VOLUME_CORRUPTED},
      {"an allocation HOB too short for its descriptor", HobList().ram(0, 0x80000000).raw(shortAllocation), 0,
       EFI_VOLUME_CORRUPTED},
      {"a resource HOB too short for its range", HobList().raw(shortResource), 0, EFI_VOLUME_CORRUPTED},
      {"an end HOB before the end the hand-off HOB names", HobList().raw(earlyEnd).ram(0, 0x80000000), 0,
       EFI_VOLUME_CORRUPTED},
      {"a HOB reaching past the list's end", HobList().ram(0, 0x80000000).raw(longGuid), 0, EFI_VOLUME_CORRUPTED},
      {"the named end inside the last HOB", HobList().ram(0, 0x80000000), -16, EFI_VOLUME_CORRUPTED},
      {"an allocation whose range wraps", HobList().ram(0, 0x80000000).allocation(~0ull - 0xFFF, 0x2000), 0,
       EFI_VOLUME_CORRUPTED},
      {"the named end before the hand-off HOB's own end", HobList(), -40, EFI_VOLUME_CORRUPTED},
  };
  for (const Damage &c : cases) {
    EXPECT_EQ(read(c.list, c.endAt).status, c.expected) << c.what;
  }
}

TEST(DxeHandOff, AListMustBeginWithTheHandOffHob) {
  hearth::test::GuardedMemory memory(64);
  std::memset(memory.data(), 0, 64);
  DXE_CORE_HAND_OFF handOff{};
  EXPECT_EQ(DxeCoreReadHandOff(memory.data(), kWindow, kWindowSize, &handOff), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DxeCoreReadHandOff(nullptr, kWindow, kWindowSize, &handOff), EFI_INVALID_PARAMETER);
}

}  // namespace
