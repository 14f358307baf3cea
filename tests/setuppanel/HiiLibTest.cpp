// The IFR opcode buffer and the form update that splices opcodes after a label of a published form.
#include <cstring>

#include "LibraryRig.h"

namespace hearth::test {
namespace {

using HiiLibTest = LibraryFixture;

// Tests the growable opcode buffer by itself, then the form update that uses it. Callers get the
// buffer as an opaque pointer, and the cast here opens it so that tests can read Data, Used and
// Capacity. The update tests publish the panel's packages, build a buffer that starts with a label
// opcode, and compare the database before and after. The last ones feed malformed lengths to the
// splice and, through a replaced database protocol, to the whole update. Buffers and package lists
// are released explicitly, and several tests end by checking that no pool is left.
IFR_OP_BUFFER *asBuffer(void *handle) { return static_cast<IFR_OP_BUFFER *>(handle); }

TEST_F(HiiLibTest, ReservingPastCapacityGrowsByWhatIsNeededPlus512AndKeepsTheBytes) {
  IFR_OP_BUFFER *buffer = asBuffer(OpBufferCreate());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Capacity, 512u);
  UINT8 *start = OpBufferReserve(buffer, 500);
  // The pattern repeats after 256 bytes, which is enough to show bytes lost or shifted by the
  // growth.
  for (int index = 0; index < 500; ++index) start[index] = static_cast<UINT8>(index);
  UINT8 *more = OpBufferReserve(buffer, 20);
  EXPECT_EQ(more - buffer->Data, 500);
  // 500 + 20 exceeds 512, so the capacity becomes 512 + 20 + 512 = 1044.
  EXPECT_EQ(buffer->Capacity, 512u + 20 + 512);
  EXPECT_EQ(buffer->Used, 520u);
  // Read through buffer->Data and not through start, because growing may have moved the bytes.
  for (int index = 0; index < 500; ++index) ASSERT_EQ(buffer->Data[index], static_cast<UINT8>(index));
  OpBufferFree(buffer);
  EXPECT_TRUE(foundation->livePool().empty());
}

TEST_F(HiiLibTest, OpcodeOf127BytesIsTakenAnd128Halts) {
  VOID *buffer = OpBufferCreate();
  UINT8 templateBytes[128] = {};
  // 120 bytes of opcode plus 7 of extension is 127, the most that seven length bits can hold. With
  // the scope bit the second byte is 0xFF.
  UINT8 *op = OpBufferAppendOp(buffer, templateBytes, 0x42, 120, 7, 1);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op[0], 0x42);
  EXPECT_EQ(op[1], 0x80 | 127);
  // One more byte makes 128, which would spill into the scope bit, so the library halts instead.
  AssertionReport report = expectHalt([&] { OpBufferAppendOp(buffer, templateBytes, 0x42, 120, 8, 0); });
  EXPECT_EQ(report.file, "Library/UefiHiiLib/HiiLib.cpp");
  EXPECT_EQ(report.expression, "(OpCodeSize + ExtensionSize) <= 0x7F");
  OpBufferFree(buffer);
}

TEST_F(HiiLibTest, OneOfWithThreeOptionsSerialisesAsQuestionOptionsEnd) {
  VOID *options = OpBufferCreate();
  for (UINT32 value = 0; value < 3; ++value) {
    ASSERT_NE(AppendOneOfOptionOp(options, static_cast<UINT16>(11 + value), 0, EFI_IFR_TYPE_NUM_SIZE_32, value),
              nullptr);
  }
  VOID *target = OpBufferCreate();
  UINT8 *oneOf = AppendOneOfOp(target, 2, 1, 32, 7, 8, 0, EFI_IFR_NUMERIC_SIZE_4, options, nullptr);
  ASSERT_EQ(oneOf, asBuffer(target)->Data);
  std::vector<uint8_t> expected = {0x05, 0x9A, 0x07, 0x00, 0x08, 0x00, 0x02, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x02};
  expected.resize(26, 0);
  for (uint8_t value = 0; value < 3; ++value) {
    std::vector<uint8_t> option = {0x09, 0x0A, static_cast<uint8_t>(11 + value), 0x00, 0x00, 0x02, value, 0, 0, 0};
    expected.insert(expected.end(), option.begin(), option.end());
  }
  expected.push_back(0x29);
  expected.push_back(0x02);
  EXPECT_EQ(std::vector<uint8_t>(oneOf, oneOf + asBuffer(target)->Used), expected);
  OpBufferFree(options);
  OpBufferFree(target);
}

class FormUpdateTest : public LibraryFixture {
 protected:
  // A label opcode followed by a balanced one-of of one option: what the driver inserts.
  VOID *insertion(UINT16 label) {
    VOID *buffer = OpBufferCreate();
    AppendLabelOp(buffer, label);
    VOID *options = OpBufferCreate();
    AppendOneOfOptionOp(options, 3, 0, EFI_IFR_TYPE_NUM_SIZE_32, 0);
    AppendOneOfOp(buffer, 2, 1, 32, 7, 8, 0, EFI_IFR_NUMERIC_SIZE_4, options, nullptr);
    // The options can go at once, as AppendOneOfOp has copied them into the buffer. The caller
    // frees the buffer that is returned.
    OpBufferFree(options);
    return buffer;
  }
};

TEST_F(FormUpdateTest, InsertionGoesRightAfterTheLabelBeforeOffset136) {
  EFI_HII_HANDLE handle = publishPanelPackages();
  ASSERT_NE(handle, nullptr);
  std::vector<uint8_t> before = packageOf(handle, EFI_HII_PACKAGE_FORMS);
  VOID *buffer = insertion(1);
  ASSERT_EQ(UpdateFormAtLabel(handle, &kFormSetGuid, 1, buffer), EFI_SUCCESS);
  std::vector<uint8_t> after = packageOf(handle, EFI_HII_PACKAGE_FORMS);

  // The leading label opcode is 21 bytes long. It serves to find the place and is not inserted
  // again, which leaves 26 + 10 + 2 = 38 bytes.
  size_t inserted = asBuffer(buffer)->Used - 21;
  std::vector<uint8_t> expected(before.begin(), before.begin() + 136);
  expected.insert(expected.end(), asBuffer(buffer)->Data + 21, asBuffer(buffer)->Data + asBuffer(buffer)->Used);
  expected.insert(expected.end(), before.begin() + 136, before.end());
  uint32_t length = static_cast<uint32_t>(174 + inserted);
  // Three bytes are copied because the length field has 24 bits; a fourth would overwrite the
  // package type. The new length is 174 + 38 = 212.
  std::memcpy(expected.data(), &length, 3);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(after[3], EFI_HII_PACKAGE_FORMS);
  OpBufferFree(buffer);
  WithdrawPackageList(handle);
  EXPECT_TRUE(foundation->livePool().empty());
}

// Every forms package that holds the form takes the insertion, so the new list needs room for each of them.
TEST_F(FormUpdateTest, EveryMatchingFormsPackageTakesTheInsertion) {
  EFI_HII_HANDLE handle = PublishPackageList(&kListGuid, driverHandle, PanelStringsImage(), PanelFormsImage(),
                                             PanelFormsImage(), static_cast<const PACKAGE_ARRAY *>(nullptr));
  ASSERT_NE(handle, nullptr);
  VOID *buffer = insertion(1);
  ASSERT_EQ(UpdateFormAtLabel(handle, &kFormSetGuid, 1, buffer), EFI_SUCCESS);
  size_t inserted = asBuffer(buffer)->Used - 21;
  const PackageList *list = foundation->hii().list(handle);
  ASSERT_EQ(list->packages.size(), 3u);
  EXPECT_EQ(list->packages[1].size(), 174 + inserted);
  // Both copies started out equal, so they must still be equal after the update.
  EXPECT_EQ(list->packages[2], list->packages[1]);
  // An output buffer sized for a single insertion would be overrun by the second one.
  EXPECT_TRUE(foundation->overruns().empty());
  OpBufferFree(buffer);
  WithdrawPackageList(handle);
}

TEST_F(FormUpdateTest, LabelOrFormThatIsNotThereLeavesTheDatabaseUnchanged) {
  EFI_HII_HANDLE handle = publishPanelPackages();
  std::vector<uint8_t> before = foundation->hii().exported(handle);
  // The three attempts each get one thing wrong: the label number, the form id, then the form set
  // GUID.
  VOID *wrongLabel = insertion(2);
  EXPECT_EQ(UpdateFormAtLabel(handle, &kFormSetGuid, 1, wrongLabel), EFI_NOT_FOUND);
  VOID *rightLabel = insertion(1);
  EXPECT_EQ(UpdateFormAtLabel(handle, &kFormSetGuid, 2, rightLabel), EFI_NOT_FOUND);
  EXPECT_EQ(UpdateFormAtLabel(handle, &kListGuid, 1, rightLabel), EFI_NOT_FOUND);
  // The whole export is compared, so a partial change anywhere in the list would show.
  EXPECT_EQ(foundation->hii().exported(handle), before);
  OpBufferFree(wrongLabel);
  OpBufferFree(rightLabel);
  WithdrawPackageList(handle);
  EXPECT_TRUE(foundation->livePool().empty());
}

// A zero-length opcode would never advance the walk: the package is malformed and nothing is spliced.
TEST_F(FormUpdateTest, ZeroLengthOpcodeEndsTheSpliceWithNotFound) {
  EFI_HII_HANDLE handle = publishPanelPackages();
  std::vector<uint8_t> forms = packageOf(handle, EFI_HII_PACKAGE_FORMS);
  // The question at 97 lies ahead of the label's end at 136, so the walk meets the zero length
  // before it could splice.
  forms[97 + 1] = 0x80;  // the string question, length 0 with its scope bit
  // Room for the package plus far more than the 38 bytes to insert.
  std::vector<uint8_t> scratch(forms.size() + 512);
  VOID *buffer = insertion(1);
  EXPECT_EQ(SpliceFormPackage(&kFormSetGuid, 1, forms.data(), asBuffer(buffer), scratch.data()), EFI_NOT_FOUND);
  OpBufferFree(buffer);
  WithdrawPackageList(handle);
}

// A database whose export holds a package of length 0 ahead of the forms package.
std::vector<uint8_t> forgedList;
// Follows the two-call convention: a buffer that is too small gets the needed size back, and the
// next call gets the bytes.
EFI_STATUS EFIAPI forgedExport(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *size,
                               EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  if (*size < forgedList.size()) {
    *size = forgedList.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, forgedList.data(), forgedList.size());
  return EFI_SUCCESS;
}
unsigned forgedUpdates = 0;
// Reports success, so the counter is what reveals that an update was attempted.
EFI_STATUS EFIAPI forgedUpdate(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, const EFI_HII_PACKAGE_LIST_HEADER *) {
  ++forgedUpdates;
  return EFI_SUCCESS;
}

TEST_F(FormUpdateTest, ZeroLengthPackageEndsTheUpdateWithNotFound) {
  EFI_HII_HANDLE handle = publishPanelPackages();
  std::vector<uint8_t> list = foundation->hii().exported(handle);
  const uint8_t empty[] = {0x00, 0x00, 0x00, 0x01};
  // Offset 20 is just past the list header, a 16-byte GUID and a 4-byte length, so the empty
  // package comes first.
  list.insert(list.begin() + 20, std::begin(empty), std::end(empty));
  uint32_t length = static_cast<uint32_t>(list.size());
  // The list length is brought up to date, which leaves the zero-length package as the one thing
  // wrong.
  std::memcpy(list.data() + 16, &length, 4);
  forgedList = list;
  forgedUpdates = 0;

  // A copy of the real protocol with two functions replaced; the others still work as before.
  EFI_HII_DATABASE_PROTOCOL forged = *foundation->hii().databaseProtocol();
  forged.ExportPackageLists = forgedExport;
  forged.UpdatePackageList = forgedUpdate;
  EFI_HII_DATABASE_PROTOCOL *real = gHiiDatabase;
  gHiiDatabase = &forged;
  VOID *buffer = insertion(1);
  // EXPECT and not ASSERT while the global is replaced: an early return would leave gHiiDatabase
  // pointing at a dead local.
  EXPECT_EQ(UpdateFormAtLabel(handle, &kFormSetGuid, 1, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(forgedUpdates, 0u);
  // Restored before the withdrawal, which has to reach the real database.
  gHiiDatabase = real;
  OpBufferFree(buffer);
  WithdrawPackageList(handle);
  EXPECT_TRUE(foundation->livePool().empty());
}

}  // namespace
}  // namespace hearth::test
