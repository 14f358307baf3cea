// The runtime time services through the core against the emulated CMOS clock, GetNextHighMonotonicCount, and the
// runtime properties table.
#include <Guid/RtPropertiesTable.h>

#include <cstring>

#include "MachineFixture.h"
#include "dxe/DxeFoundation.h"
#include "machine/Cmos.h"

namespace hearth::test {
namespace {

constexpr uint64_t kPicosecondsPerSecond = 1'000'000'000'000ULL;

class TimeServicesTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    cmos = std::make_unique<Cmos>(machine, 2ULL << 30, 0);
    foundation = std::make_unique<DxeFoundation>(machine, store);
    rt = foundation->runtimeServices();
  }
  void TearDown() override {
    foundation.reset();
    cmos.reset();
    MachineFixture::TearDown();
  }
  uint8_t cmosRead(uint8_t index) {
    machine.ioWrite(Cmos::kIndexPort, 1, index);
    return static_cast<uint8_t>(machine.ioRead(Cmos::kDataPort, 1));
  }

  FlashVariableStore store;
  std::unique_ptr<Cmos> cmos;
  std::unique_ptr<DxeFoundation> foundation;
  EFI_RUNTIME_SERVICES *rt = nullptr;
};

EFI_TIME date(UINT16 year, UINT8 month, UINT8 day, UINT8 hour, UINT8 minute, UINT8 second) {
  EFI_TIME time{};
  time.Year = year;
  time.Month = month;
  time.Day = day;
  time.Hour = hour;
  time.Minute = minute;
  time.Second = second;
  time.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return time;
}

bool sameDate(const EFI_TIME &a, const EFI_TIME &b) {
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute &&
         a.Second == b.Second;
}

TEST_F(TimeServicesTest, GetTimeReadsTheFixedStartAndCountsOnWithTheVirtualClock) {
  EFI_TIME time{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(rt->GetTime(&time, &caps), EFI_SUCCESS);
  EXPECT_TRUE(sameDate(time, date(2026, 12, 21, 0, 0, 0)));
  EXPECT_EQ(time.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
  EXPECT_EQ(caps.Resolution, 1u);
  EXPECT_FALSE(caps.SetsToZero);
  machine.clock().advance(3661 * kPicosecondsPerSecond);
  ASSERT_EQ(rt->GetTime(&time, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(sameDate(time, date(2026, 12, 21, 1, 1, 1)));
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// SetTime and GetTime agree in every format register B can choose, and the hour byte is the format's.
struct FormatCase {
  uint8_t registerB;
  uint8_t hourByte;  // 13:45 as the clock holds it
};

TEST_F(TimeServicesTest, SetTimeAndGetTimeAgreeInEveryRegisterBFormat) {
  const FormatCase cases[] = {
      {0x02, 0x13},  // BCD, 24 hours
      {0x06, 13},    // binary, 24 hours
      {0x00, 0x81},  // BCD, 12 hours: PM and 1
      {0x04, 0x81},  // binary, 12 hours
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.registerB));
    cmos->setByte(0x0B, c.registerB);
    EFI_TIME set = date(2031, 7, 4, 13, 45, 59);
    set.TimeZone = -480;
    set.Daylight = EFI_TIME_ADJUST_DAYLIGHT;
    ASSERT_EQ(rt->SetTime(&set), EFI_SUCCESS);
    EXPECT_EQ(cmosRead(0x04), c.hourByte);
    EXPECT_EQ(cmosRead(0x0B), c.registerB);  // SET is clear again
    machine.clock().advance(kPicosecondsPerSecond);
    EFI_TIME got{};
    ASSERT_EQ(rt->GetTime(&got, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(sameDate(got, date(2031, 7, 4, 13, 46, 0)));
    EXPECT_EQ(got.TimeZone, -480);
    EXPECT_EQ(got.Daylight, EFI_TIME_ADJUST_DAYLIGHT);
  }
  // Midnight and noon in 12-hour mode.
  cmos->setByte(0x0B, 0x00);
  for (UINT8 hour : {0, 12}) {
    EFI_TIME set = date(2028, 2, 29, hour, 0, 0);
    ASSERT_EQ(rt->SetTime(&set), EFI_SUCCESS);
    EXPECT_EQ(cmosRead(0x04), hour == 0 ? 0x12 : 0x92);
    EFI_TIME got{};
    ASSERT_EQ(rt->GetTime(&got, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(sameDate(got, set));
  }
}

TEST_F(TimeServicesTest, SetTimeRefusesWhatIsNoTimeAndGetTimeAClockThatHoldsNone) {
  EFI_TIME bad[] = {date(2027, 2, 29, 0, 0, 0), date(2026, 13, 1, 0, 0, 0),  date(2026, 4, 31, 0, 0, 0),
                    date(2026, 1, 1, 24, 0, 0), date(1899, 12, 31, 0, 0, 0), date(2026, 1, 1, 0, 60, 0),
                    date(2026, 1, 1, 0, 0, 0),  date(2026, 1, 1, 0, 0, 0),   date(2026, 1, 1, 0, 0, 0)};
  bad[6].Nanosecond = 1000000000;
  bad[7].TimeZone = 1441;
  bad[8].Daylight = 0x04;
  for (EFI_TIME &time : bad) EXPECT_EQ(rt->SetTime(&time), EFI_INVALID_PARAMETER) << time.Year << "-" << +time.Month;
  EXPECT_EQ(rt->SetTime(nullptr), EFI_INVALID_PARAMETER);
  EFI_TIME still{};
  ASSERT_EQ(rt->GetTime(&still, nullptr), EFI_SUCCESS);
  EXPECT_EQ(still.Year, 2026);
  EXPECT_EQ(still.Month, 12);

  // Held still with a seconds byte that is no BCD number.
  cmos->setByte(0x0B, 0x82);
  cmos->setByte(0x00, 0x7A);
  EXPECT_EQ(rt->GetTime(&still, nullptr), EFI_DEVICE_ERROR);
}

TEST_F(TimeServicesTest, TheRuntimePropertiesTableSaysWhatRunsAndTheWakeUpAlarmIsNotThere) {
  EFI_SYSTEM_TABLE *st = foundation->systemTable();
  const EFI_GUID wanted = EFI_RT_PROPERTIES_TABLE_GUID;
  const EFI_RT_PROPERTIES_TABLE *table = nullptr;
  for (UINTN at = 0; at < st->NumberOfTableEntries; ++at) {
    if (guidEqual(st->ConfigurationTable[at].VendorGuid, wanted)) {
      table = static_cast<const EFI_RT_PROPERTIES_TABLE *>(st->ConfigurationTable[at].VendorTable);
    }
  }
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Version, EFI_RT_PROPERTIES_TABLE_VERSION);
  EXPECT_EQ(table->Length, sizeof(EFI_RT_PROPERTIES_TABLE));
  const UINT32 supported = EFI_RT_SUPPORTED_GET_TIME | EFI_RT_SUPPORTED_SET_TIME | EFI_RT_SUPPORTED_GET_VARIABLE |
                           EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME | EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT |
                           EFI_RT_SUPPORTED_RESET_SYSTEM | EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP |
                           EFI_RT_SUPPORTED_CONVERT_POINTER | EFI_RT_SUPPORTED_SET_VARIABLE |
                           EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO;
  EXPECT_EQ(table->RuntimeServicesSupported, supported);

  BOOLEAN enabled = FALSE, pending = FALSE;
  EFI_TIME time{};
  EXPECT_EQ(rt->GetWakeupTime(&enabled, &pending, &time), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->SetWakeupTime(TRUE, &time), EFI_UNSUPPORTED);

  UINT32 high = 0;
  ASSERT_EQ(rt->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  EXPECT_EQ(high, 1u);
  ASSERT_EQ(rt->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  EXPECT_EQ(high, 2u);
  UINT64 count = 0;
  ASSERT_EQ(foundation->bootServices()->GetNextMonotonicCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count >> 32, 2u);
  EXPECT_EQ(rt->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace hearth::test
