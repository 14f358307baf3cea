// The MTRR plan for the memory maps QEMU gives either chipset and for maps it could: a table of maps and the
// ranges each takes, every address of interest checked to be write-back exactly where the map has RAM, and the
// fixed ranges of the first MiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "MtrrPlan.h"

namespace hearth::test {
namespace {

constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

struct Range {
  uint64_t base, size;
  uint8_t type;
  bool operator==(const Range &other) const { return base == other.base && size == other.size && type == other.type; }
};

struct PlanCase {
  const char *name;
  std::vector<MTRR_RANGE> ram;
  uint32_t available;
  std::vector<Range> expected;
  uint64_t uncachedRam;
};

const uint64_t k640K = 640 * 1024;
const uint8_t WB = MTRR_TYPE_WB, UC = MTRR_TYPE_UC;

// The maps PlatformPei describes: [0, 640 KiB), [1 MiB, low RAM) and what lies above 4 GiB.
std::vector<MTRR_RANGE> board(uint64_t low, uint64_t high) {
  std::vector<MTRR_RANGE> ram = {{0, k640K}, {kMiB, low - kMiB}};
  if (high != 0) ram.push_back({4 * kGiB, high});
  return ram;
}

const PlanCase kCases[] = {
    {"q35-2g", board(2 * kGiB, 0), 8, {{0, 2 * kGiB, WB}}, 0},
    {"q35-4g", board(2 * kGiB, 2 * kGiB), 8, {{0, 2 * kGiB, WB}, {4 * kGiB, 2 * kGiB, WB}}, 0},
    // 3.5 GiB below 4 GiB: one block of 4 GiB with its top half-GiB taken out, not three that add up.
    {"pc-3.5g", board(3584 * kMiB, 0), 8, {{0, 4 * kGiB, WB}, {3584 * kMiB, 512 * kMiB, UC}}, 0},
    {"pc-8g",
     board(3584 * kMiB, 4608 * kMiB),
     8,
     {{0, 4 * kGiB, WB}, {3584 * kMiB, 512 * kMiB, UC}, {4 * kGiB, 4 * kGiB, WB}, {8 * kGiB, 512 * kMiB, WB}},
     0},
    // A block holding the high RAM would hold the low RAM too: the high RAM adds up instead.
    {"q35-2.75g",
     board(2 * kGiB, 768 * kMiB),
     8,
     {{0, 2 * kGiB, WB}, {4 * kGiB, 512 * kMiB, WB}, {4 * kGiB + 512 * kMiB, 256 * kMiB, WB}},
     0},
    {"q35-1t",
     board(2 * kGiB, 1022 * kGiB),
     8,
     {{0, 2 * kGiB, WB},
      {4 * kGiB, 4 * kGiB, WB},
      {8 * kGiB, 8 * kGiB, WB},
      {16 * kGiB, 16 * kGiB, WB},
      {32 * kGiB, 32 * kGiB, WB},
      {64 * kGiB, 64 * kGiB, WB},
      {128 * kGiB, 128 * kGiB, WB},
      {256 * kGiB, 256 * kGiB, WB}},
     514 * kGiB},
    // Too few registers: the lowest RAM first, as far as they go; what is left stays uncached.
    {"pc-3.5g-one-register", board(3584 * kMiB, 0), 1, {{0, 2 * kGiB, WB}}, 1536 * kMiB},
    {"none-available", board(2 * kGiB, 2 * kGiB), 0, {}, 4 * kGiB},
    // Out of order, overlapping, touching, off page boundaries: merged to whole pages first.
    {"untidy",
     {{4 * kGiB, kGiB}, {kMiB, 512 * kMiB}, {0, k640K}, {256 * kMiB, 256 * kMiB + 100}, {512 * kMiB, 512 * kMiB}},
     8,
     {{0, kGiB, WB}, {4 * kGiB, kGiB, WB}},
     0},
    {"small", board(128 * kMiB, 0), 8, {{0, 128 * kMiB, WB}}, 0},
};

std::vector<Range> rangesOf(const MTRR_PLAN &plan) {
  std::vector<Range> ranges;
  for (uint32_t i = 0; i < plan.VariableCount; ++i)
    ranges.push_back({plan.Variable[i].Base, plan.Variable[i].Size, plan.Variable[i].Type});
  return ranges;
}

// The type the processor gives an address above 1 MiB: uncached where any matching range says so, else
// write-back where one does, else the default (uncached).
uint8_t typeAt(const MTRR_PLAN &plan, uint64_t address) {
  bool wb = false;
  for (uint32_t i = 0; i < plan.VariableCount; ++i) {
    const MTRR_VARIABLE &v = plan.Variable[i];
    if ((address & ~(v.Size - 1)) != v.Base) continue;
    if (v.Type == UC) return UC;
    wb = wb || v.Type == WB;
  }
  return wb ? WB : UC;
}

bool isRam(const std::vector<MTRR_RANGE> &ram, uint64_t address) {
  return std::any_of(ram.begin(), ram.end(), [&](const MTRR_RANGE &r) {
    return address >= (r.Base + 0xFFF) / 0x1000 * 0x1000 && address < ((r.Base + r.Length) & ~0xFFFull);
  });
}

TEST(MtrrPlan, CoversRamWriteBackAndNothingElse) {
  for (const PlanCase &c : kCases) {
    SCOPED_TRACE(c.name);
    MTRR_PLAN plan;
    MtrrPlanMemory(c.ram.data(), static_cast<uint32_t>(c.ram.size()), c.available, &plan);
    EXPECT_EQ(rangesOf(plan), c.expected);
    EXPECT_EQ(plan.UncachedRam, c.uncachedRam);
    EXPECT_LE(plan.VariableCount, c.available);
    for (const Range &r : c.expected) EXPECT_EQ(r.base % r.size, 0u) << std::hex << r.base;
    if (c.uncachedRam != 0) continue;
    // Every edge of every range and of the holes between them, above the fixed ranges' first MiB.
    std::vector<uint64_t> points = {kMiB,       3 * kGiB,   4 * kGiB - 1,         0xFEC00000,
                                    0xFED40000, 0xFFC00000, 2 * kGiB + 0x10000000};
    for (const MTRR_RANGE &r : c.ram) {
      for (uint64_t at : {r.Base, r.Base + r.Length / 2, r.Base + r.Length - 1, r.Base + r.Length})
        if (at >= kMiB) points.push_back(at);
    }
    for (uint64_t at : points) EXPECT_EQ(typeAt(plan, at), isRam(c.ram, at) ? WB : UC) << std::hex << "at 0x" << at;
  }
}

TEST(MtrrPlan, FixedRangesFollowTheFirstMiB) {
  struct FixedCase {
    const char *name;
    std::vector<MTRR_RANGE> ram;
    uint64_t fix16k80000;
  };
  const FixedCase cases[] = {
      {"640k", board(2 * kGiB, 0), 0x0606060606060606ull},
      // RAM that ends 16 KiB short of 640 KiB (an extended BIOS data area kept from it): that part uncached.
      {"624k", {{0, k640K - 0x4000}, {kMiB, kGiB}}, 0x0006060606060606ull},
  };
  for (const FixedCase &c : cases) {
    SCOPED_TRACE(c.name);
    MTRR_PLAN plan;
    MtrrPlanMemory(c.ram.data(), static_cast<uint32_t>(c.ram.size()), 8, &plan);
    const uint32_t indices[MTRR_FIXED_COUNT] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                                0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
    for (uint32_t i = 0; i < MTRR_FIXED_COUNT; ++i) {
      EXPECT_EQ(plan.Index[i], indices[i]);
      // Below 512 KiB write-back; the VGA window and the ROM area above it uncached.
      uint64_t expected = i == 0 ? 0x0606060606060606ull : i == 1 ? c.fix16k80000 : 0;
      EXPECT_EQ(plan.Value[i], expected) << std::hex << plan.Index[i];
    }
  }
}

TEST(MtrrPlan, RegisterPairsForTheAddressWidth) {
  MTRR_VARIABLE low = {0, 2 * kGiB, WB}, hole = {3584 * kMiB, 512 * kMiB, UC};
  EXPECT_EQ(MtrrPhysBase(&low), 0x6u);
  EXPECT_EQ(MtrrPhysMask(&low, 40), 0xFF80000800ull);
  EXPECT_EQ(MtrrPhysBase(&hole), 0xE0000000ull);
  EXPECT_EQ(MtrrPhysMask(&hole, 36), 0xFE0000800ull);
  EXPECT_EQ(MtrrPhysMask(&hole, 52), 0xFFFFFE0000800ull);
}

}  // namespace
}  // namespace hearth::test
