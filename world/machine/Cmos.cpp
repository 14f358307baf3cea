// CMOS RAM contents at power-on, its index/data port pairs, and the MC146818 real-time clock as QEMU shows it:
// the date registers follow the virtual clock in the format register B chooses (BCD or binary, 12 or 24 hours),
// SET in register B holds them still for writing, and UIP in register A stands for the 244 us before each second.
#include "Cmos.h"

#include <algorithm>

#include "common/ByteOrder.h"
namespace hearth {

namespace {
constexpr uint8_t kSeconds = 0x00;
constexpr uint8_t kMinutes = 0x02;
constexpr uint8_t kHours = 0x04;
constexpr uint8_t kHoursPm = 0x80;
constexpr uint8_t kDayOfWeek = 0x06;  // 1 is Sunday
constexpr uint8_t kDayOfMonth = 0x07;
constexpr uint8_t kMonth = 0x08;
constexpr uint8_t kYear = 0x09;
constexpr uint8_t kRegisterA = 0x0A;
constexpr uint8_t kRegisterAUip = 0x80;
constexpr uint8_t kRegisterADivider = 0x70;
constexpr uint8_t kRegisterADivider32k = 0x20;  // the 32.768 kHz time base, the only one that counts
constexpr uint8_t kRegisterB = 0x0B;
constexpr uint8_t kRegisterBSet = 0x80;
constexpr uint8_t kRegisterBUie = 0x10;
constexpr uint8_t kRegisterBBinary = 0x04;
constexpr uint8_t kRegisterB24Hour = 0x02;
constexpr uint8_t kRegisterC = 0x0C;
constexpr uint8_t kRegisterD = 0x0D;
constexpr uint8_t kCentury = 0x32;
constexpr uint64_t kPicosecondsPerSecond = 1'000'000'000'000ULL;
// UIP rises eight 32.768 kHz periods before the update.
constexpr uint64_t kUipPicoseconds = 244'140'625ULL;
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint8_t kBaseMemoryKib = 0x15;
constexpr uint8_t kExtendedMemoryKib = 0x17;
constexpr uint8_t kExtendedMemoryKibPost = 0x30;
constexpr uint8_t kMemoryAbove4G = 0x5B;  // 24 bits, 64 KiB units
constexpr uint8_t kIndexMask = 0x7F;      // bit 7 of the index port masks NMI
constexpr uint64_t k1M = 1ULL << 20;
constexpr uint64_t k16M = 16ULL << 20;

bool isDateRegister(uint8_t index) {
  return index == kSeconds || index == kMinutes || index == kHours || index == kDayOfWeek || index == kDayOfMonth ||
         index == kMonth || index == kYear || index == kCentury;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t days) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t mp = (5 * dayOfYear + 2) / 153;
  unsigned day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yearOfEra + era * 400 + (month <= 2), month, day};
}

uint8_t toBcd(unsigned value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }
unsigned fromBcd(uint8_t value) { return (value >> 4) * 10 + (value & 0x0F); }

}  // namespace

Cmos::Cmos(Machine &machine, uint64_t lowMemoryBytes, uint64_t highMemoryBytes)
    : machine_(machine), lowMemory_(lowMemoryBytes), highMemory_(highMemoryBytes) {
  machine_.claimPorts(kIndexPort, kUpperDataPort, this);
  Reset();
}

Cmos::~Cmos() { machine_.releaseDevice(this); }

void Cmos::setWord(uint8_t index, uint16_t value) { storeLe16(&ram_[index], value); }

void Cmos::Reset() {
  ram_.fill(0);
  index_ = 0;
  upperIndex_ = 0;
  ram_[kRegisterA] = 0x26;
  ram_[kRegisterB] = 0x02;  // 24-hour mode, BCD
  ram_[kRegisterC] = 0x00;
  ram_[kRegisterD] = 0x80;  // valid RAM and time
  // A fixed date counted from the machine's creation: runs must not depend on the wall clock.
  baseSeconds_ = kStartSeconds;
  basePicoseconds_ = 0;
  storeTime();
  setWord(kBaseMemoryKib, 640);
  uint64_t extendedKib = lowMemory_ > k1M ? (lowMemory_ - k1M) / 1024 : 0;
  setWord(kExtendedMemoryKib, static_cast<uint16_t>(std::min<uint64_t>(extendedKib, 0xFFFF)));
  setWord(kExtendedMemoryKibPost, static_cast<uint16_t>(std::min<uint64_t>(extendedKib, 0xFFFF)));
  uint64_t above16M = lowMemory_ > k16M ? (lowMemory_ - k16M) >> 16 : 0;
  setWord(kMemoryAbove16MLow, static_cast<uint16_t>(std::min<uint64_t>(above16M, 0xFFFF)));
  uint64_t above4G = highMemory_ >> 16;
  ram_[kMemoryAbove4G] = static_cast<uint8_t>(above4G);
  ram_[kMemoryAbove4G + 1] = static_cast<uint8_t>(above4G >> 8);
  ram_[kMemoryAbove4G + 2] = static_cast<uint8_t>(above4G >> 16);
}

bool Cmos::running() const {
  return (ram_[kRegisterB] & kRegisterBSet) == 0 && (ram_[kRegisterA] & kRegisterADivider) == kRegisterADivider32k;
}

int64_t Cmos::nowSeconds() const {
  uint64_t elapsed = machine_.clock().nowPicoseconds() - basePicoseconds_;
  return baseSeconds_ + static_cast<int64_t>(elapsed / kPicosecondsPerSecond);
}

uint64_t Cmos::intoSecond() const {
  return (machine_.clock().nowPicoseconds() - basePicoseconds_) % kPicosecondsPerSecond;
}

void Cmos::storeTime() {
  int64_t seconds = nowSeconds();
  int64_t days = seconds >= 0 ? seconds / kSecondsPerDay : (seconds - kSecondsPerDay + 1) / kSecondsPerDay;
  int64_t inDay = seconds - days * kSecondsPerDay;
  Civil date = civilFromDays(days);
  unsigned hour = static_cast<unsigned>(inDay / 3600);
  bool binary = (ram_[kRegisterB] & kRegisterBBinary) != 0;
  auto format = [binary](unsigned value) { return binary ? static_cast<uint8_t>(value) : toBcd(value); };
  ram_[kSeconds] = format(static_cast<unsigned>(inDay % 60));
  ram_[kMinutes] = format(static_cast<unsigned>(inDay / 60 % 60));
  if ((ram_[kRegisterB] & kRegisterB24Hour) != 0) {
    ram_[kHours] = format(hour);
  } else {
    ram_[kHours] = static_cast<uint8_t>(format(hour % 12 == 0 ? 12 : hour % 12) | (hour >= 12 ? kHoursPm : 0));
  }
  // 1970-01-01 was a Thursday, day 5 counting Sunday as 1.
  ram_[kDayOfWeek] = format(static_cast<unsigned>(((days % 7) + 7 + 4) % 7 + 1));
  ram_[kDayOfMonth] = format(date.day);
  ram_[kMonth] = format(date.month);
  ram_[kYear] = format(static_cast<unsigned>(date.year % 100));
  ram_[kCentury] = format(static_cast<unsigned>(date.year / 100));
}

void Cmos::loadTime() {
  bool binary = (ram_[kRegisterB] & kRegisterBBinary) != 0;
  auto value = [&](uint8_t index) { return binary ? ram_[index] : fromBcd(ram_[index]); };
  unsigned hour = binary ? ram_[kHours] & 0x7F : fromBcd(ram_[kHours] & 0x7F);
  if ((ram_[kRegisterB] & kRegisterB24Hour) == 0) hour = hour % 12 + ((ram_[kHours] & kHoursPm) != 0 ? 12 : 0);
  int64_t year = static_cast<int64_t>(value(kCentury)) * 100 + value(kYear);
  unsigned month = std::clamp(value(kMonth), 1u, 12u);
  unsigned day = std::clamp(value(kDayOfMonth), 1u, 31u);
  baseSeconds_ =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + value(kMinutes) * 60 + value(kSeconds);
  // The divider starts the new second now.
  basePicoseconds_ = machine_.clock().nowPicoseconds();
}

uint8_t Cmos::readRegister(uint8_t index) {
  if (isDateRegister(index) && running()) storeTime();
  uint8_t value = ram_[index];
  if (index == kRegisterA) {
    value &= static_cast<uint8_t>(~kRegisterAUip);
    if (running() && intoSecond() >= kPicosecondsPerSecond - kUipPicoseconds) value |= kRegisterAUip;
  }
  // Register C clears on read: it reports interrupt flags that have been seen.
  if (index == kRegisterC) ram_[kRegisterC] = 0;
  return value;
}

void Cmos::writeRegister(uint8_t index, uint8_t value) {
  if (index == kRegisterC || index == kRegisterD) return;  // read-only
  if (isDateRegister(index)) {
    // While the clock runs, a write to one field sets the clock from all of them at once.
    if (running()) storeTime();
    ram_[index] = value;
    if (running()) loadTime();
    return;
  }
  if (index == kRegisterA) {
    ram_[kRegisterA] = static_cast<uint8_t>((ram_[kRegisterA] & kRegisterAUip) | (value & ~kRegisterAUip));
    return;
  }
  if (index == kRegisterB) {
    bool wasRunning = running();
    // Setting SET freezes the registers where the clock stands and ends the update interrupt.
    if (wasRunning && (value & kRegisterBSet) != 0) {
      storeTime();
      value &= static_cast<uint8_t>(~kRegisterBUie);
    }
    ram_[kRegisterB] = value;
    if (!wasRunning && running()) {
      loadTime();
    } else if (running()) {
      storeTime();  // the format may have changed
    }
    return;
  }
  ram_[index] = value;
}

uint32_t Cmos::portRead(uint16_t port, unsigned width) {
  if (width != 1) return machine_.unclaimedPortValue();
  switch (port) {
    case kDataPort:
      return readRegister(index_);
    case kUpperDataPort:
      return ram_[0x80 | upperIndex_];
    default:
      return machine_.unclaimedPortValue();  // the index ports are write-only
  }
}

void Cmos::portWrite(uint16_t port, unsigned width, uint32_t value) {
  if (width != 1) return;
  uint8_t byte = static_cast<uint8_t>(value);
  switch (port) {
    case kIndexPort:
      index_ = byte & kIndexMask;
      break;
    case kDataPort:
      writeRegister(index_, byte);
      break;
    case kUpperIndexPort:
      upperIndex_ = byte & kIndexMask;
      break;
    case kUpperDataPort:
      ram_[0x80 | upperIndex_] = byte;
      break;
    default:
      break;
  }
}

}  // namespace hearth
