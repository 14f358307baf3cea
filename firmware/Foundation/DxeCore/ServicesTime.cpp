// The runtime time services over the CMOS real-time clock the binding reaches (GetTime, SetTime, the wake-up
// pair that this platform does not offer), GetNextHighMonotonicCount, and the runtime properties table that
// says which runtime services there are.
#include <Guid/RtPropertiesTable.h>

#include "DxeCoreInternal.h"

// The RTC's registers (the MC146818 layout), each bit under its register.
#define RTC_SECONDS 0x00
#define RTC_MINUTES 0x02
#define RTC_HOURS 0x04
#define RTC_HOURS_PM 0x80  // in 12-hour mode
#define RTC_DAY_OF_MONTH 0x07
#define RTC_MONTH 0x08
#define RTC_YEAR 0x09
#define RTC_REGISTER_A 0x0A
#define RTC_REGISTER_A_UIP 0x80
#define RTC_REGISTER_B 0x0B
#define RTC_REGISTER_B_SET 0x80
#define RTC_REGISTER_B_DM 0x04  // binary, not BCD
#define RTC_REGISTER_B_24H 0x02
#define RTC_CENTURY 0x32

// An update stays in progress for under 2 ms; a clock whose flag outlasts this many reads is broken.
#define RTC_UPDATE_POLLS 100000
// The RTC counts seconds; its quartz is good to about 50 ppm, stated in parts per 10^12.
#define RTC_RESOLUTION_HZ 1
#define RTC_ACCURACY 50000000

static const EFI_GUID mRtPropertiesGuid = EFI_RT_PROPERTIES_TABLE_GUID;

static BOOLEAN LeapYear(UINTN Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

static UINTN DaysInMonth(UINTN Year, UINTN Month) {
  static const UINT8 Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && LeapYear(Year) ? 29 : Days[Month - 1];
}

// The checks SetTime makes, and GetTime of what the clock holds.
static BOOLEAN TimeValid(const EFI_TIME *Time) {
  if (Time->Year < 1900 || Time->Year > 9999 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 ||
      Time->Day > DaysInMonth(Time->Year, Time->Month) || Time->Hour > 23 || Time->Minute > 59 || Time->Second > 59 ||
      Time->Nanosecond > 999999999) {
    return FALSE;
  }
  if (Time->TimeZone != EFI_UNSPECIFIED_TIMEZONE && (Time->TimeZone < -1440 || Time->TimeZone > 1440)) {
    return FALSE;
  }
  return (Time->Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

static UINT8 RtcRead(DXE_CORE_INSTANCE *Instance, UINT8 Register) {
  return Instance->Binding.RtcRead(Instance->Binding.Context, Register);
}

static VOID RtcWrite(DXE_CORE_INSTANCE *Instance, UINT8 Register, UINT8 Value) {
  Instance->Binding.RtcWrite(Instance->Binding.Context, Register, Value);
}

// Once the flag is clear, no update starts for at least 244 us: time enough to read or write every register.
static BOOLEAN WaitForUpdate(DXE_CORE_INSTANCE *Instance) {
  for (UINTN Poll = 0; Poll < RTC_UPDATE_POLLS; Poll++) {
    if ((RtcRead(Instance, RTC_REGISTER_A) & RTC_REGISTER_A_UIP) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// A register's value in the format register B chooses; FALSE for a BCD digit above 9.
static BOOLEAN Decode(UINT8 Raw, UINT8 RegisterB, UINT8 *Value) {
  if ((RegisterB & RTC_REGISTER_B_DM) != 0) {
    *Value = Raw;
    return TRUE;
  }
  if ((Raw & 0x0F) > 9 || (Raw >> 4) > 9) {
    return FALSE;
  }
  *Value = (UINT8)((Raw >> 4) * 10 + (Raw & 0x0F));
  return TRUE;
}

static UINT8 Encode(UINTN Value, UINT8 RegisterB) {
  return (RegisterB & RTC_REGISTER_B_DM) != 0 ? (UINT8)Value : (UINT8)(((Value / 10) << 4) | (Value % 10));
}

static EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->Binding.RtcRead == nullptr) {
    return DxeCoreUnsupported(Instance, "runtime service GetTime without a clock");
  }
  if (!WaitForUpdate(Instance)) {
    return EFI_DEVICE_ERROR;
  }
  UINT8 RegisterB = RtcRead(Instance, RTC_REGISTER_B);
  UINT8 Second, Minute, Hour, Day, Month, Year, Century;
  UINT8 RawHour = RtcRead(Instance, RTC_HOURS);
  BOOLEAN Pm = (RegisterB & RTC_REGISTER_B_24H) == 0 && (RawHour & RTC_HOURS_PM) != 0;
  if ((RegisterB & RTC_REGISTER_B_24H) == 0) {
    RawHour &= (UINT8)~RTC_HOURS_PM;
  }
  if (!Decode(RtcRead(Instance, RTC_SECONDS), RegisterB, &Second) ||
      !Decode(RtcRead(Instance, RTC_MINUTES), RegisterB, &Minute) || !Decode(RawHour, RegisterB, &Hour) ||
      !Decode(RtcRead(Instance, RTC_DAY_OF_MONTH), RegisterB, &Day) ||
      !Decode(RtcRead(Instance, RTC_MONTH), RegisterB, &Month) ||
      !Decode(RtcRead(Instance, RTC_YEAR), RegisterB, &Year) ||
      !Decode(RtcRead(Instance, RTC_CENTURY), RegisterB, &Century)) {
    return EFI_DEVICE_ERROR;
  }
  // 12-hour mode counts 12, 1, ..., 11 in each half of the day.
  if ((RegisterB & RTC_REGISTER_B_24H) == 0) {
    if (Hour < 1 || Hour > 12) {
      return EFI_DEVICE_ERROR;
    }
    Hour = (UINT8)(Hour % 12 + (Pm ? 12 : 0));
  }
  // A clock that never had its century set is taken to be in the 2000s.
  if (Century < 19 || Century > 99) {
    Century = 20;
  }
  FoundationFill(Time, sizeof(*Time), 0);
  Time->Year = (UINT16)(Century * 100 + Year);
  Time->Month = Month;
  Time->Day = Day;
  Time->Hour = Hour;
  Time->Minute = Minute;
  Time->Second = Second;
  Time->TimeZone = Instance->TimeZone;
  Time->Daylight = Instance->Daylight;
  if (!TimeValid(Time)) {
    return EFI_DEVICE_ERROR;
  }
  if (Capabilities != nullptr) {
    Capabilities->Resolution = RTC_RESOLUTION_HZ;
    Capabilities->Accuracy = RTC_ACCURACY;
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SetTime(EFI_TIME *Time) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if (Time == nullptr || !TimeValid(Time)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->Binding.RtcWrite == nullptr || Instance->Binding.RtcRead == nullptr) {
    return DxeCoreUnsupported(Instance, "runtime service SetTime without a clock");
  }
  if (!WaitForUpdate(Instance)) {
    return EFI_DEVICE_ERROR;
  }
  UINT8 RegisterB = RtcRead(Instance, RTC_REGISTER_B);
  UINT8 Hour = Encode(Time->Hour, RegisterB);
  if ((RegisterB & RTC_REGISTER_B_24H) == 0) {
    UINTN Twelve = Time->Hour % 12 == 0 ? 12 : Time->Hour % 12;
    Hour = (UINT8)(Encode(Twelve, RegisterB) | (Time->Hour >= 12 ? RTC_HOURS_PM : 0));
  }
  // SET holds the clock still while its registers change, so that no update carries a half-written time.
  RtcWrite(Instance, RTC_REGISTER_B, (UINT8)(RegisterB | RTC_REGISTER_B_SET));
  RtcWrite(Instance, RTC_SECONDS, Encode(Time->Second, RegisterB));
  RtcWrite(Instance, RTC_MINUTES, Encode(Time->Minute, RegisterB));
  RtcWrite(Instance, RTC_HOURS, Hour);
  RtcWrite(Instance, RTC_DAY_OF_MONTH, Encode(Time->Day, RegisterB));
  RtcWrite(Instance, RTC_MONTH, Encode(Time->Month, RegisterB));
  RtcWrite(Instance, RTC_YEAR, Encode(Time->Year % 100, RegisterB));
  RtcWrite(Instance, RTC_CENTURY, Encode(Time->Year / 100, RegisterB));
  RtcWrite(Instance, RTC_REGISTER_B, (UINT8)(RegisterB & ~RTC_REGISTER_B_SET));
  // The clock keeps no zone: what it was told is given back by GetTime.
  Instance->TimeZone = Time->TimeZone;
  Instance->Daylight = Time->Daylight;
  return EFI_SUCCESS;
}

// The platform has no wake-up alarm; the runtime properties table says so.
static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time) {
  (VOID) Enabled;
  (VOID) Pending;
  (VOID) Time;
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN Enable, EFI_TIME *Time) {
  (VOID) Enable;
  (VOID) Time;
  return EFI_UNSUPPORTED;
}

// The high half of the monotonic count moves on by one; the low half, which GetNextMonotonicCount counts, keeps
// counting from where it is.
static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *HighCount) {
  if (HighCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  Instance->MonotonicCount += 1ull << 32;
  *HighCount = (UINT32)(Instance->MonotonicCount >> 32);
  return EFI_SUCCESS;
}

VOID DxeCoreFillTimeServices(EFI_RUNTIME_SERVICES *RuntimeServices) {
  RuntimeServices->GetTime = GetTime;
  RuntimeServices->SetTime = SetTime;
  RuntimeServices->GetWakeupTime = GetWakeupTime;
  RuntimeServices->SetWakeupTime = SetWakeupTime;
  RuntimeServices->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
}

EFI_STATUS DxeCoreInstallRuntimeProperties(DXE_CORE_INSTANCE *Instance) {
  EFI_RT_PROPERTIES_TABLE *Table = &Instance->RuntimeProperties;
  Table->Version = EFI_RT_PROPERTIES_TABLE_VERSION;
  Table->Length = sizeof(EFI_RT_PROPERTIES_TABLE);
  Table->RuntimeServicesSupported = EFI_RT_SUPPORTED_GET_VARIABLE | EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME |
                                    EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT |
                                    EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP | EFI_RT_SUPPORTED_CONVERT_POINTER;
  if (Instance->Binding.RtcRead != nullptr && Instance->Binding.RtcWrite != nullptr) {
    Table->RuntimeServicesSupported |= EFI_RT_SUPPORTED_GET_TIME | EFI_RT_SUPPORTED_SET_TIME;
  }
  if (Instance->Binding.ResetSystem != nullptr) {
    Table->RuntimeServicesSupported |= EFI_RT_SUPPORTED_RESET_SYSTEM;
  }
  // QueryVariableInfo answers at runtime in any case; SetVariable has something to write to only with a store.
  Table->RuntimeServicesSupported |= EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO;
  if (Instance->Binding.Variables != nullptr) {
    Table->RuntimeServicesSupported |= EFI_RT_SUPPORTED_SET_VARIABLE;
  }
  return DxeCoreInstallConfigurationTable(Instance, &mRtPropertiesGuid, Table);
}
