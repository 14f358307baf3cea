// The PEI services support libraries: services pointer, HOB walks and GUID HOBs, pool, and the PCD binding.
#include <gtest/gtest.h>

#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/PeiServicesLib.h>

#include <cstring>
#include <vector>

#include "MachineFixture.h"
#include "pei/PeiFoundation.h"

namespace hearth {
namespace {

// Exercises the PEI service libraries against a foundation built anew for each test on an emulated
// machine. SetUp has to build that foundation before a test makes its first library call. Failures
// on which a library halts are provoked inside test::expectHalt, and its report is compared by
// file and expression. A failed pool allocation is instead checked as an ordinary null result.
const EFI_GUID kWanted = {0xA0A0A0A0, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Differs from kWanted in the first field alone, so a search that compared just the later bytes
// would wrongly accept it.
const EFI_GUID kOther = {0xB0B0B0B0, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

class PeiServicesLibTest : public test::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // The base SetUp has to run first, because the foundation is built on the machine.
    foundation = std::make_unique<PeiFoundation>(machine, 256 * 1024);
  }
  std::unique_ptr<PeiFoundation> foundation;
};

TEST_F(PeiServicesLibTest, TheServicesPointerComesFromBelowTheIdt) {
  EXPECT_EQ(PeiServicesFromIdt(), foundation->services());
  *reinterpret_cast<uintptr_t *>(machine.idtBase() - 4) = 0;
  // With the slot below the IDT zeroed, the lookup has to halt instead of handing out a null
  // pointer.
  AssertionReport report = test::expectHalt([] { PeiServicesFromIdt(); });
  EXPECT_EQ(report.file, "Library/PeiServicesTablePointerLibIdt/PeiServicesTablePointer.cpp");
  EXPECT_EQ(report.expression, "PeiServices != ((void *) 0)");
}

TEST_F(PeiServicesLibTest, GuidHobsAreFoundInOrderPastOtherHobs) {
  // Pool allocations put HOBs of another type into the list, so the search has to check the type
  // as well as the GUID.
  PeiPoolAllocate(16);
  HobBuildGuid(&kOther, 4);
  VOID *first = HobBuildGuid(&kWanted, 8);
  PeiPoolAllocate(16);
  VOID *second = HobBuildGuid(&kWanted, 0);
  VOID *found = HobFirstGuid(&kWanted);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(HobGuidData(found), first);
  // The search examines the HOB it is given first, so it resumes at HOB_NEXT; starting at the
  // match itself would find the same HOB again.
  VOID *next = HobNextGuid(&kWanted, HOB_NEXT(found));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(HobGuidData(next), second);
  EXPECT_EQ(HOB_LENGTH(next), 24) << "a GUID HOB without data is its 24-byte header";
  EXPECT_EQ(HobNextGuid(&kWanted, HOB_NEXT(next)), nullptr);
}

TEST_F(PeiServicesLibTest, AListOfOnlyTheEndHobHoldsNoGuidHob) {
  EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  // The list is a local variable, which shows that the walk depends on the pointer passed in and
  // stops at the end HOB without reading beyond it.
  EXPECT_EQ(HobNextGuid(&kWanted, &end), nullptr);
  EXPECT_EQ(test::expectHalt([] { HobNextGuid(&kWanted, nullptr); }).expression, "HobStart != ((void *) 0)");
}

TEST_F(PeiServicesLibTest, GuidHobDataIsLimitedTo0xFFE0Bytes) {
  // The data comes from a buffer of its own length: any fixed address would be read past what lies there.
  std::vector<uint8_t> source(0xFFE0);
  // 13 is odd, so the pattern takes 256 different values before it repeats, and data copied a few
  // bytes off would not compare equal.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13 + 5);
  VOID *data = HobBuildGuidData(&kWanted, source.data(), source.size());
  ASSERT_NE(data, nullptr);
  // The header lies 24 bytes before the data: 0xFFE0 + 0x18 = 0xFFF8, the largest multiple of 8
  // that a 16-bit HOB length can hold.
  EXPECT_EQ(HOB_LENGTH(static_cast<uint8_t *>(data) - 24), 0xFFF8);
  EXPECT_EQ(std::memcmp(data, source.data(), source.size()), 0);
  EXPECT_EQ(std::memcmp(&static_cast<EFI_HOB_GUID_TYPE *>(HobFirstGuid(&kWanted))->Name, &kWanted, 16), 0);
  // One byte more gives 0xFFF9, which rounded up to a multiple of 8 is 0x10000 and no longer fits
  // the length field.
  AssertionReport report = test::expectHalt([] { HobBuildGuid(&kWanted, 0xFFE1); });
  EXPECT_EQ(report.file, "Library/PeiHobLib/HobLib.cpp");
  EXPECT_EQ(report.expression, "DataLength <= (0xFFF8 - sizeof (EFI_HOB_GUID_TYPE))");
}

TEST_F(PeiServicesLibTest, AFailedCreateHobIsAnAssertion) {
  foundation->armFault({PeiService::CreateHob, 1, EFI_OUT_OF_RESOURCES});
  EXPECT_EQ(test::expectHalt([] { HobBuildGuid(&kWanted, 8); }).expression, "Hob != ((void *) 0)");
}

TEST_F(PeiServicesLibTest, AFailedGetHobListPrintsTheStatusFirst) {
  foundation->services();
  EFI_PEI_SERVICES *table = const_cast<EFI_PEI_SERVICES *>(*foundation->services());
  auto saved = table->GetHobList;
  // The lambda captures nothing, so it converts to the plain function pointer the table holds.
  table->GetHobList = [](const EFI_PEI_SERVICES **, VOID **) -> EFI_STATUS { return EFI_NOT_FOUND; };
  AssertionReport report = test::expectHalt([] { HobListGet(); });
  table->GetHobList = saved;
  EXPECT_EQ(report.expression, "!EFI_ERROR (Status)");
  EXPECT_NE(console->text().find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos) << console->text();
}

TEST_F(PeiServicesLibTest, PoolAllocationFailureIsOnlyANullResult) {
  foundation->armFault({PeiService::AllocatePool, 1, EFI_OUT_OF_RESOURCES});
  // The armed fault hits the first AllocatePool call only; the same request succeeds on the next
  // line.
  EXPECT_EQ(PeiPoolAllocateZeroed(32), nullptr);
  auto *zeroed = static_cast<uint8_t *>(PeiPoolAllocateZeroed(32));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::count(zeroed, zeroed + 32, 0), 32);
  // Size 0 touches nothing: the pool HOB's bytes stay as the foundation left them.
  auto *empty = static_cast<uint8_t *>(PeiPoolAllocateZeroed(0));
  ASSERT_NE(empty, nullptr);
  const char source[] = "copied";
  auto *copy = static_cast<char *>(PeiPoolAllocateCopy(sizeof source, source));
  EXPECT_STREQ(copy, source);
  // From 0xFFFFFFF8 just 8 bytes remain below 4 GiB, so a 16-byte copy would wrap around; the
  // assertion stops it before the source is read.
  AssertionReport report = test::expectHalt([] { PeiPoolAllocateCopy(16, reinterpret_cast<VOID *>(0xFFFFFFF8u)); });
  EXPECT_EQ(report.file, "Library/PeiMemoryAllocationLib/MemoryAllocationLib.cpp");
  EXPECT_EQ(report.expression, "AllocationSize <= (0xFFFFFFFF - (UINTN) Buffer + 1)");
}

TEST_F(PeiServicesLibTest, ThePcdBindingRequiresTheInstalledPpi) {
  // The fixture installs no PCD PPI, so the failed lookup halts the call before a token is read.
  AssertionReport report = test::expectHalt([] { PcdReadUint16(11); });
  EXPECT_EQ(report.file, "Library/PeiPcdLib/PeiPcdLib.cpp");
  EXPECT_EQ(report.expression, "!EFI_ERROR (Status)");
}

}  // namespace
}  // namespace hearth
