// Writing token values and the set-callback registry: size rules, where values land, and who is told when.
#include <gtest/gtest.h>

#include "TokenVaultFixture.h"

namespace hearth::test {
namespace {

using pcd::Datum;

// The tests write tokens through the interface tables and then look at three things: the returned
// status, the bytes in the database HOB and the calls that registered routines received. The
// routines append to one global log, and when a watch is set they also copy the token's stored
// bytes, which shows whether the database had changed by the time of the call. SetUp clears the
// log and the watch and places a new image straight into the HOBs, without running the entry
// point. A write by local number and one through a token space differ in who is told and when, so
// most rules are tested on both paths.
struct Call {
  const EFI_GUID *guid;
  UINTN token;
  std::vector<uint8_t> data;
  UINTN size;
  std::vector<uint8_t> stored;  // the token's bytes in the database during the call
};
// A callback receives no context argument, so what it records has to go into globals.
std::vector<Call> gCalls;
// Points into the database HOB of the current test. It must be reset before the next image is
// placed, because the memory behind it goes away with the old foundation. Null means that no
// snapshot is taken.
uint8_t *gWatched = nullptr;
size_t gWatchedSize = 0;

// Data is copied because the writer's buffer need not outlive the call, while Guid is kept as a
// bare pointer so that tests can check its identity. Size is used as passed, so a write that is
// later refused for its length is still recorded in full.
VOID EFIAPI recordCall(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  auto *bytes = static_cast<uint8_t *>(Data);
  gCalls.push_back({Guid, Token, std::vector<uint8_t>(bytes, bytes + Size), Size,
                    gWatched ? std::vector<uint8_t>(gWatched, gWatched + gWatchedSize) : std::vector<uint8_t>{}});
}

// Same log, different address: the registry tells routines apart by address, so this one can be
// registered and found separately from recordCall.
VOID EFIAPI otherCall(const EFI_GUID *Guid, UINTN Token, VOID *Data, UINTN Size) {
  recordCall(Guid, Token, Data, Size);
}

class WriteTest : public TokenVaultFixture {
 protected:
  void SetUp() override {
    TokenVaultFixture::SetUp();
    gCalls.clear();
    gWatched = nullptr;
    // T1 fills its capacity of 16, while T3 holds 4 bytes of a possible 8, which separates rules
    // on the current size from rules on the capacity.
    pcd::Description d = description({pointer(1, std::vector<uint8_t>(16, 0xEE), 16), token(2, Datum::Uint32, 7),
                                      pointer(3, {1, 2, 3, 4}, 8), token(4, Datum::Uint32, 0), token(5, Datum::Uint64),
                                      token(6, Datum::Boolean)});
    pcd::TokenDescription text = pointer(7, {'a', 0}, 6);
    text.storage = pcd::Storage::String;
    d.tokens.push_back(text);
    pcd::TokenDescription vpd = token(8, Datum::Uint8);
    vpd.storage = pcd::Storage::Vpd;
    d.tokens.push_back(vpd);
    d.tokens.push_back(variable(token(9, Datum::Uint8), u"V", 0));
    addSpace(d, "A", kSpaceA);
    // Numbers 7 and 8 are also used by tokens outside the space, so a lookup that ignored the GUID
    // would reach the wrong token. The local number of A7 is a different one, taken from the built
    // image.
    d.tokens.push_back(inSpace("A", token(7, Datum::Uint32, 0, "A7")));
    d.tokens.push_back(inSpace("A", pointer(8, {0}, 4, "A8")));
    place(pcd::buildImage(withCore(d)));
    spaceA = efiGuid(kSpaceA);
  }
  EFI_GUID spaceA{};
};

TEST_F(WriteTest, APointerWriteStoresItsBytesAndTheirCountWithinTheCapacity) {
  std::vector<uint8_t> three = {1, 2, 3};
  UINTN size = 3;
  ASSERT_EQ(pcd.WritePointer(1, &size, three.data()), EFI_SUCCESS);
  EXPECT_EQ(pcd.ReadSize(1), 3u);
  // A shorter write changes the first three bytes and the recorded size; the old 0xEE bytes after
  // them stay.
  EXPECT_EQ(std::vector<uint8_t>(value("T1"), value("T1") + 5), (std::vector<uint8_t>{1, 2, 3, 0xEE, 0xEE}));

  std::vector<uint8_t> big(17, 0x55);
  size = 17;
  EXPECT_EQ(pcd.WritePointer(1, &size, big.data()), EFI_INVALID_PARAMETER);
  // A refusal reports the capacity through the size argument, 16 here, although the current size
  // is 3. The next write of 16 bytes succeeds, so capacity is the limit and not the current size.
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(value("T1")[0], 1) << "a refused write stores nothing";
  EXPECT_EQ(pcd.ReadSize(1), 3u);
  size = 16;
  EXPECT_EQ(pcd.WritePointer(1, &size, big.data()), EFI_SUCCESS);
  EXPECT_EQ(pcd.ReadSize(1), 16u);
}

TEST_F(WriteTest, TypedWritesMustMatchTheTokensSize) {
  gWatched = value("T2");
  gWatchedSize = 4;
  // The routine is registered to show that, by local number, a write of the wrong width is refused
  // before anyone is told.
  ASSERT_EQ(pcd.RegisterSetCallback(nullptr, 2, recordCall), EFI_SUCCESS);
  EXPECT_EQ(pcd.WriteUint16(2, 9), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(pcd.ReadUint32(2), 7u);

  // A typed write to a pointer token is measured against its current size: 4 bytes match the 4 in
  // use, not the capacity of 8.
  ASSERT_EQ(pcd.WriteUint32(3, 0xA1B2C3D4), EFI_SUCCESS) << "a pointer token whose current size is 4";
  EXPECT_EQ(pcd.ReadSize(3), 4u);
  EXPECT_EQ(currentSize("T3"), 4u);
  ASSERT_EQ(pcd.WriteUint64(5, 0x8877665544332211ULL), EFI_SUCCESS);
  EXPECT_EQ(pcd.ReadUint64(5), 0x8877665544332211ULL);
  ASSERT_EQ(pcd.WriteBoolean(6, 2), EFI_SUCCESS);
  EXPECT_EQ(pcd.ReadBoolean(6), 2) << "BOOLEAN values are stored as given";
}

TEST_F(WriteTest, StringTokensAreWrittenInThePoolAndReadOnlyKindsHalt) {
  std::vector<uint8_t> text = {'h', 'e', 'y', 0};
  UINTN size = text.size();
  ASSERT_EQ(pcd.WritePointer(7, &size, text.data()), EFI_SUCCESS);
  EXPECT_STREQ(static_cast<const char *>(pcd.ReadPointer(7)), "hey");
  EXPECT_EQ(pcd.ReadSize(7), 4u);
  EXPECT_EQ(expectHalt([&] { pcd.WriteUint8(8, 1); }).expression, "((BOOLEAN)(0==1))");
  EXPECT_EQ(expectHalt([&] { pcd.WriteUint8(9, 1); }).expression, "((BOOLEAN)(0==1))");
  UINTN one = 1;
  // The mask covers bits 24 to 27, which hold the datum type, and a pointer token has none of them
  // set. A pointer write to the UINT32 token 2 therefore halts instead of returning an error.
  EXPECT_EQ(expectHalt([&] { pcd.WritePointer(2, &one, text.data()); }).expression,
            "(LocalTokenNumber & ((0x0U << 24) | (0x1U << 24) | (0x2U << 24) | (0x4U << 24) | (0x8U << 24))) == (0x0U "
            "<< 24)");
}

TEST_F(WriteTest, CallbacksSeeTheNewValueWhileTheDatabaseHoldsTheOld) {
  gWatched = value("T4");
  gWatchedSize = 4;
  ASSERT_EQ(pcd.RegisterSetCallback(nullptr, 4, recordCall), EFI_SUCCESS);
  ASSERT_EQ(pcd.WriteUint32(4, 0x01020304), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].guid, nullptr);
  EXPECT_EQ(gCalls[0].token, 4u);
  EXPECT_EQ(gCalls[0].data, (std::vector<uint8_t>{4, 3, 2, 1}));
  // The stored bytes are still zero during the call, so a routine that reads the token back gets
  // the old value and must use Data for the new one.
  EXPECT_EQ(gCalls[0].stored, (std::vector<uint8_t>{0, 0, 0, 0}));

  gCalls.clear();
  gWatched = nullptr;
  ASSERT_EQ(pcd.RegisterSetCallback(&spaceA, 7, recordCall), EFI_SUCCESS);
  ASSERT_EQ(pcd.WriteUint32InSpace(&spaceA, 7, 5), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].guid, &spaceA);
  EXPECT_EQ(gCalls[0].token, 7u);
  // The same token by its local number: stored, but nobody is told.
  ASSERT_EQ(pcd.WriteUint32(built.token("A7").localNumber, 6), EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(pi.Get32(&spaceA, 7), 6u);
}

TEST_F(WriteTest, AGuidQualifiedTokenHearsOfAWriteEvenWhenItIsRefused) {
  ASSERT_EQ(pi.CallbackOnSet(&spaceA, 8, recordCall), EFI_SUCCESS);
  std::vector<uint8_t> big(9, 1);
  UINTN size = big.size();
  // Nine bytes do not fit the capacity of 4. On this path the routines run before the size check,
  // so one call with size 9 is logged although nothing is stored.
  EXPECT_EQ(pi.SetPtr(&spaceA, 8, &size, big.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].size, 9u);
  // An unknown number in a known space is an ordinary error and calls nobody, whereas an unknown
  // space halts.
  EXPECT_EQ(pcd.WriteUint32InSpace(&spaceA, 99, 1), EFI_NOT_FOUND);
  EXPECT_EQ(gCalls.size(), 1u);
  const EFI_GUID unknown = efiGuid(kSpaceC);
  EXPECT_EQ(expectHalt([&] { pcd.WriteUint32InSpace(&unknown, 7, 1); }).expression, "MatchGuid != ((void *) 0)");
}

TEST_F(WriteTest, EachTokenHasEightSlots) {
  // Duplicates are not merged: each registration of the same routine takes a slot of its own, and
  // the ninth finds none free.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pcd.RegisterSetCallback(nullptr, 2, recordCall), EFI_SUCCESS);
  EXPECT_EQ(pcd.RegisterSetCallback(nullptr, 2, otherCall), EFI_OUT_OF_RESOURCES);
  // Cancelling clears one matching slot, the first, and leaves the other seven registrations in
  // place.
  ASSERT_EQ(pcd.CancelSetCallback(nullptr, 2, recordCall), EFI_SUCCESS);
  ASSERT_EQ(pcd.RegisterSetCallback(nullptr, 2, otherCall), EFI_SUCCESS);
  EXPECT_EQ(callbackSlots(2)[0], reinterpret_cast<UINTN>(otherCall)) << "the freed slot is taken again";
  ASSERT_EQ(pcd.WriteUint32(2, 1), EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), 8u) << "a routine registered seven times is called seven times, the other once";
  EXPECT_EQ(pcd.CancelSetCallback(nullptr, 3, recordCall), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd.RegisterSetCallback(nullptr, 2, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pcd.RegisterSetCallback(&spaceA, 99, recordCall), EFI_NOT_FOUND);
}

TEST_F(WriteTest, OnlyTokensWhoseValuesCanChangeTakeCallbacks) {
  // Callbacks by local number stop at the last token outside any space. A7 lies beyond that, so it
  // has to be registered through its GUID.
  EXPECT_EQ(expectHalt([&] { pcd.RegisterSetCallback(nullptr, built.token("A7").localNumber, recordCall); }).expression,
            "TokenNumber + 1 < (PeiNexTokenNumber + 1)");
  EXPECT_EQ(expectHalt([&] { pcd.RegisterSetCallback(nullptr, 8, recordCall); }).expression,
            "(LocalTokenNumber & (0x4U << 28)) == 0");
  EXPECT_EQ(expectHalt([&] { pcd.RegisterSetCallback(nullptr, 9, recordCall); }).expression,
            "(LocalTokenNumber & (0x8U << 28)) == 0");
}

// It goes through the global table because a plain function cannot reach the fixture. Its own slot
// is emptied while the walk stands on it.
VOID EFIAPI cancelItself(const EFI_GUID *, UINTN Token, VOID *, UINTN) {
  gCalls.push_back({nullptr, Token, {}, 0, {}});
  EXPECT_EQ(mPcdAccessPpi.CancelSetCallback(nullptr, Token, cancelItself), EFI_SUCCESS);
}

VOID EFIAPI registerAnother(const EFI_GUID *, UINTN Token, VOID *, UINTN) {
  gCalls.push_back({nullptr, Token, {}, 0, {}});
  EXPECT_EQ(mPcdAccessPpi.RegisterSetCallback(nullptr, Token, otherCall), EFI_SUCCESS);
}

TEST_F(WriteTest, TheWalkReadsEachSlotWhenItGetsThere) {
  // A routine that cancels itself leaves the walk going on to the next slot.
  ASSERT_EQ(pcd.RegisterSetCallback(nullptr, 2, cancelItself), EFI_SUCCESS);
  ASSERT_EQ(pcd.RegisterSetCallback(nullptr, 2, recordCall), EFI_SUCCESS);
  ASSERT_EQ(pcd.WriteUint32(2, 3), EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), 2u);
  gCalls.clear();
  ASSERT_EQ(pcd.WriteUint32(2, 4), EFI_SUCCESS);
  // Only recordCall is left, since cancelItself removed itself during the first write.
  EXPECT_EQ(gCalls.size(), 1u);

  // One registered during the walk into a later slot is called in the same walk.
  gCalls.clear();
  ASSERT_EQ(pcd.RegisterSetCallback(nullptr, 4, recordCall), EFI_SUCCESS);
  ASSERT_EQ(pcd.RegisterSetCallback(nullptr, 4, registerAnother), EFI_SUCCESS);
  ASSERT_EQ(pcd.WriteUint32(4, 3), EFI_SUCCESS);
  // recordCall is in slot 0 and registerAnother in slot 1; the latter puts otherCall into slot 2,
  // which the walk has yet to reach, making three calls.
  EXPECT_EQ(gCalls.size(), 3u);
}

}  // namespace
}  // namespace hearth::test
