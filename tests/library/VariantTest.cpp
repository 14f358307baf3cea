// The string routines as SetupPanel's copy is built: AsciiLength checks for a NULL string first.
#include <Library/BaseLib.h>

#include "AssertionCheck.h"
#include "MachineFixture.h"

namespace hearth::test {
namespace {

class VariantTest : public MachineFixture {};

TEST_F(VariantTest, LengthOfANullStringAsserts) {
  expectAssertion(expectHalt([] { AsciiLength(nullptr); }), "Library/BaseLib/String.cpp", "String != ((void *) 0)");
  expectAssertion(expectHalt([] { AsciiCompareN(nullptr, "a", 1); }), "Library/BaseLib/String.cpp",
                  "String != ((void *) 0)");
  EXPECT_EQ(AsciiLength("abc"), 3u);
}

}  // namespace
}  // namespace hearth::test
