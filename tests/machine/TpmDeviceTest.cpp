// The TPM window in each model: identification registers, locality requests and grants.
#include <gtest/gtest.h>

#include "machine/EmulatedMachine.h"

namespace hearth::test {
namespace {

// Builds fresh boards for a TPM model and drives the register window by MMIO, comparing what a
// driver would read back. Localities sit 0x1000 apart from this base. The FIFO-style models keep
// request, grant and seizure in one access byte at offset 0, while CRB splits them into state at
// 0x00, control at 0x08 and status at 0x0C. Reads matter too, since a delayed grant counts them.
constexpr uint64_t kBase = 0xFED40000;

std::unique_ptr<EmulatedMachine> boardWith(TpmModel model, uint32_t afterPolls = 0) {
  MachineConfig config;
  config.tpm = model;
  config.tpmGrant.afterPolls = afterPolls;
  return std::make_unique<EmulatedMachine>(config);
}

// Four models share the access value 0x81, so the other registers must tell them apart: the
// interface ID ends in 0 for Fifo and 1 for CRB, and bit 9 separates 0x25811 from 0x25A11.
TEST(TpmModels, IdentificationRegisters) {
  struct Case {
    TpmModel model;
    uint32_t access, interfaceId, capability;
  } cases[] = {
      {TpmModel::None, 0x00, 0x00000000, 0x00000000},  {TpmModel::Floating, 0xFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {TpmModel::Tis13, 0x81, 0xFFFFFFFF, 0x20000697}, {TpmModel::Fifo, 0x81, 0x00002100, 0x30000697},
      {TpmModel::Crb, 0x81, 0x00025811, 0x00000000},   {TpmModel::CrbIdleBypass, 0x81, 0x00025A11, 0x00000000},
  };
  for (const Case &c : cases) {
    auto board = boardWith(c.model);
    Machine &m = board->machine();
    SCOPED_TRACE(tpmModelName(c.model));
    EXPECT_EQ(m.mmioRead(kBase + 0x00, 1), c.access);
    EXPECT_EQ(m.mmioRead(kBase + 0x30, 4), c.interfaceId);
    EXPECT_EQ(m.mmioRead(kBase + 0x14, 4), c.capability);
  }
}

TEST(TpmFifo, RequestUseGrantsAFreeLocalityAndActiveLocalityRelinquishesIt) {
  auto board = boardWith(TpmModel::Fifo);
  Machine &m = board->machine();
  m.mmioWrite(kBase + 0x00, 1, 0x02);
  // 0xA1 is valid (0x80), active (0x20) and establishment (0x01); the request bit 0x02 dropped
  // when the grant came.
  EXPECT_EQ(m.mmioRead(kBase + 0x00, 1), 0xA1u);
  EXPECT_EQ(m.mmioRead(kBase + 0x18, 4) & 0x80u, 0x80u) << "status is readable by the active locality";
  // Locality 2 asks while 0 holds the TPM: it waits, and locality 0 sees a pending request.
  m.mmioWrite(kBase + 0x2000, 1, 0x02);
  EXPECT_EQ(m.mmioRead(kBase + 0x2000, 1), 0x83u);
  EXPECT_EQ(m.mmioRead(kBase + 0x00, 1), 0xA5u);
  // Writing the active bit gives the TPM up, and the waiting locality 2 gets it without asking
  // again.
  m.mmioWrite(kBase + 0x00, 1, 0x20);
  EXPECT_EQ(m.mmioRead(kBase + 0x2000, 1), 0xA1u);
  EXPECT_EQ(m.mmioRead(kBase + 0x00, 1), 0x81u);
  EXPECT_EQ(m.mmioRead(kBase + 0x18, 4), 0xFFFFFFFFu) << "an inactive locality reads all ones";
}

TEST(TpmFifo, SeizeByAHigherLocalityMarksTheLoserSeized) {
  auto board = boardWith(TpmModel::Tis13);
  Machine &m = board->machine();
  m.mmioWrite(kBase + 0x1000, 1, 0x02);
  m.mmioWrite(kBase + 0x0000, 1, 0x08);  // locality 0 may not seize from 1
  EXPECT_EQ(m.mmioRead(kBase + 0x1000, 1), 0xA1u);
  m.mmioWrite(kBase + 0x3000, 1, 0x08);
  EXPECT_EQ(m.mmioRead(kBase + 0x3000, 1), 0xA1u);
  // 0x91 has the been-seized bit 0x10 in place of the active bit; writing that bit as 1 clears it.
  EXPECT_EQ(m.mmioRead(kBase + 0x1000, 1), 0x91u);
  m.mmioWrite(kBase + 0x1000, 1, 0x10);
  EXPECT_EQ(m.mmioRead(kBase + 0x1000, 1), 0x81u);
}

TEST(TpmCrb, RequestAccessGrantsAndRelinquishReleases) {
  auto board = boardWith(TpmModel::Crb);
  Machine &m = board->machine();
  EXPECT_EQ(m.mmioRead(kBase + 0x0C, 4), 0u);
  m.mmioWrite(kBase + 0x08, 4, 0x1);
  EXPECT_EQ(m.mmioRead(kBase + 0x0C, 4), 0x1u);
  EXPECT_EQ(m.mmioRead(kBase + 0x00, 4), 0x83u);
  EXPECT_EQ(m.mmioRead(kBase + 0x08, 4), 0u) << "locality control is write-only";
  m.mmioWrite(kBase + 0x08, 4, 0x2);
  EXPECT_EQ(m.mmioRead(kBase + 0x0C, 4), 0u);
  EXPECT_EQ(m.mmioRead(kBase + 0x00, 4), 0x81u);
  m.mmioWrite(kBase + 0x4008, 4, 0x1);
  // Locality 4 asked through its own page, yet locality 0's page names it: bits 4:2 hold 4, giving
  // 0x93.
  EXPECT_EQ(m.mmioRead(kBase + 0x00, 4), 0x80u | 0x01u | 0x02u | (4u << 2));
}

TEST(TpmGrantDelay, GrantShowsOnThePollAfterTheNthAndNeverForANeverGrantingDevice) {
  for (TpmModel model : {TpmModel::Fifo, TpmModel::Crb}) {
    bool crb = model == TpmModel::Crb;
    // One call must make exactly one read, because the read is itself the poll being counted.
    auto granted = [&](Machine &m) {
      return crb ? (m.mmioRead(kBase + 0x0C, 4) & 1) != 0 : (m.mmioRead(kBase + 0x00, 1) & 0xA0) == 0xA0;
    };
    auto request = [&](Machine &m) { crb ? m.mmioWrite(kBase + 0x08, 4, 1) : m.mmioWrite(kBase + 0x00, 1, 0x02); };
    SCOPED_TRACE(tpmModelName(model));
    auto late = boardWith(model, 3);
    request(late->machine());
    for (int poll = 1; poll <= 3; ++poll) EXPECT_FALSE(granted(late->machine())) << "poll " << poll;
    EXPECT_TRUE(granted(late->machine()));

    auto never = boardWith(model, TpmGrant::kNever);
    request(never->machine());
    for (int poll = 0; poll < 1000; ++poll) ASSERT_FALSE(granted(never->machine()));
    EXPECT_EQ(never->tpmArbiter()->pollsSinceRequest(0), 1000u);
  }
}

}  // namespace
}  // namespace hearth::test
