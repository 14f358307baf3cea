// Under AddressSanitizer a block routine handed a range past its buffer is reported where it is called, although
// the string instructions that do the work are out of the sanitizer's sight.
#include <Library/BaseMemoryLib.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "MachineFixture.h"

namespace hearth::test {
namespace {

class WildCopyTest : public MachineFixture {};

TEST_F(WildCopyTest, EachRoutineIsReportedAtTheRangeThatLeavesItsBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *name;
    std::function<void(uint8_t *, uint8_t *)> call;
    const char *report;
  };
  // Each buffer holds 16 bytes and each call reaches one byte or more past one of them; a copy is checked on
  // both sides, in both directions.
  const Case cases[] = {
      {"copy past the destination", [](uint8_t *small, uint8_t *large) { MemCopy(small, large, 17); },
       "WRITE of size 17 .*MemCopy"},
      {"copy past the source", [](uint8_t *small, uint8_t *large) { MemCopy(large, small, 24); },
       "READ of size 24 .*MemCopy"},
      {"backward copy past the end", [](uint8_t *small, uint8_t *) { MemCopy(small + 1, small, 16); },
       "WRITE of size 16 .*MemCopy"},
      {"zero past the end", [](uint8_t *small, uint8_t *) { MemZero(small + 8, 9); }, "WRITE of size 9 .*MemZero"},
      {"compare past the end", [](uint8_t *small, uint8_t *large) { MemCompare(large, small, 32); },
       "READ of size 32 .*MemCompare"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    auto small = std::make_unique<uint8_t[]>(16);
    auto large = std::make_unique<uint8_t[]>(64);
    EXPECT_DEATH(test.call(small.get(), large.get()), std::string("heap-buffer-overflow.*") + test.report);
  }
}

TEST_F(WildCopyTest, InBoundsCallsPassUnreported) {
  auto small = std::make_unique<uint8_t[]>(16);
  auto large = std::make_unique<uint8_t[]>(64);
  for (int i = 0; i < 64; ++i) large[i] = static_cast<uint8_t>(i);
  MemCopy(small.get(), large.get() + 48, 16);
  EXPECT_EQ(MemCompare(small.get(), large.get() + 48, 16), 0);
  MemCopy(small.get() + 1, small.get(), 15);
  EXPECT_EQ(small[15], 62);
  MemZero(small.get(), 16);
  EXPECT_EQ(small[0] | small[15], 0);
}

}  // namespace
}  // namespace hearth::test
