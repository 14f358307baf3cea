// The emulated machine's buses, processor facilities and halt handling.
#include "Machine.h"

#include <pthread.h>

#include "../loader/ModuleImage.h"
#include "common/ByteOrder.h"

namespace hearth {

namespace {
// Not owned, and one for the whole process: every thread sees the same current machine.
Machine *gCurrentMachine = nullptr;

// Width counts bytes: 1 gives 0xFF, 2 gives 0xFFFF. Four and up are handled apart because shifting
// a 32-bit value by 32 is undefined.
uint32_t widthMask(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1); }
}  // namespace

Machine::Machine() = default;

void Machine::mapGuestMemory(const void *start, size_t bytes) {
  if (bytes == 0) return;
  // Start maps to one past the end. Mapping the same start again replaces the old length.
  guestMemory_[reinterpret_cast<uintptr_t>(start)] = reinterpret_cast<uintptr_t>(start) + bytes;
}

void Machine::unmapGuestMemory(const void *start) { guestMemory_.erase(reinterpret_cast<uintptr_t>(start)); }

void Machine::mapCallerStack() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void *stack = nullptr;
  size_t bytes = 0;
  if (pthread_attr_getstack(&attributes, &stack, &bytes) == 0) {
    // The old stack goes first: if the new one begins at the same address, unmapping afterwards
    // would drop the range just added.
    if (callerStack_ != nullptr) unmapGuestMemory(callerStack_);
    mapGuestMemory(stack, bytes);
    callerStack_ = stack;
  }
  pthread_attr_destroy(&attributes);
}

// Returns null unless one mapped range holds the whole span. With 0x1000 to 0x2000 mapped, address
// 0x1FF0 passes with length 0x10 and fails with 0x11; a span running across two adjacent ranges
// fails too.
uint8_t *Machine::guestMemory(uint64_t address, uint64_t length) const {
  auto it = guestMemory_.upper_bound(address);
  if (it == guestMemory_.begin()) return nullptr;
  --it;
  // Comparing with the room left, not with address + length, keeps a huge guest-supplied length
  // from wrapping round.
  if (address >= it->second || length > it->second - address) return nullptr;
  // Guest addresses are host addresses, so no translation is needed.
  return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

Machine::~Machine() {
  // Without this, current() would hand out a destroyed machine; another machine that is current
  // stays so.
  if (gCurrentMachine == this) gCurrentMachine = nullptr;
}

Machine &Machine::current() {
  if (gCurrentMachine == nullptr) throw std::logic_error("no machine is current");
  return *gCurrentMachine;
}

Machine *Machine::currentOrNull() { return gCurrentMachine; }

void Machine::makeCurrent() { gCurrentMachine = this; }

void Machine::record(Access access) {
  uintptr_t caller = caller_;
  // Cleared even when nobody listens, or a later access could be credited to this caller.
  caller_ = 0;
  if (!observer_ && !recording_) return;
  access.interruptsEnabled = interruptFlag_;
  access.picoseconds = clock_.nowPicoseconds();
  if (caller != 0) access.module = imageNameAt(caller);
  // The observer goes first because the push_back below moves the access away.
  if (observer_) observer_(access);
  if (recording_) accesses_.push_back(std::move(access));
}

uint32_t Machine::portReadRaw(uint16_t port, unsigned width) {
  // Time moves before the device is asked, so a device that reads the clock sees the access
  // already paid for.
  clock_.advance(accessQuantum_);
  PortDevice *device = ports_.find(port);
  uint32_t value = device != nullptr ? device->portRead(port, width) : unclaimedPort_;
  return value & widthMask(width);
}

void Machine::portWriteRaw(uint16_t port, unsigned width, uint32_t value) {
  clock_.advance(accessQuantum_);
  if (PortDevice *device = ports_.find(port)) device->portWrite(port, width, value & widthMask(width));
}

uint32_t Machine::ioRead(uint16_t port, unsigned width) {
  uint32_t value = portReadRaw(port, width);
  record({AccessKind::PortRead, width, port, value});
  return value;
}

void Machine::ioWrite(uint16_t port, unsigned width, uint32_t value) {
  value &= widthMask(width);
  // Recorded before the device acts, so whatever the write sets off is logged after it. The time
  // stamped is the one before this write's quantum.
  record({AccessKind::PortWrite, width, port, value});
  portWriteRaw(port, width, value);
}

// Each element costs its own quantum, but the whole string makes one record. Three 16-bit reads
// fill buffer offsets 0, 2 and 4, advance the clock three times and log six bytes.
void Machine::ioReadString(uint16_t port, unsigned width, uint64_t count, void *buffer) {
  auto *bytes = static_cast<uint8_t *>(buffer);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t value = portReadRaw(port, width);
    storeLe(bytes + i * width, value, width);
  }
  Access access{AccessKind::PortRead, width, port, 0, true, count};
  access.data.assign(bytes, bytes + count * width);
  record(std::move(access));
}

void Machine::ioWriteString(uint16_t port, unsigned width, uint64_t count, const void *buffer) {
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  Access access{AccessKind::PortWrite, width, port, 0, true, count};
  access.data.assign(bytes, bytes + count * width);
  record(std::move(access));
  for (uint64_t i = 0; i < count; ++i) {
    portWriteRaw(port, width, static_cast<uint32_t>(loadLe(bytes + i * width, width)));
  }
}

uint32_t Machine::mmioRead(uint64_t address, unsigned width) {
  clock_.advance(accessQuantum_);
  MemoryDevice *device = memory_.find(address);
  uint32_t value = (device != nullptr ? device->memoryRead(address, width) : unclaimedMemory_) & widthMask(width);
  record({AccessKind::MmioRead, width, address, value});
  return value;
}

void Machine::mmioWrite(uint64_t address, unsigned width, uint32_t value) {
  clock_.advance(accessQuantum_);
  value &= widthMask(width);
  record({AccessKind::MmioWrite, width, address, value});
  if (MemoryDevice *device = memory_.find(address)) device->memoryWrite(address, width, value);
}

CpuidAnswer Machine::cpuid(uint32_t leaf) {
  auto it = cpuid_.find(leaf);
  // An unknown leaf answers all zeros. Only EAX goes into the record.
  CpuidAnswer answer = it != cpuid_.end() ? it->second : CpuidAnswer{};
  record({AccessKind::Cpuid, 4, leaf, answer.eax});
  return answer;
}

uint64_t Machine::readMsr(uint32_t index) {
  auto it = msrs_.find(index);
  if (it == msrs_.end()) {
    // The throw skips record(), which would otherwise have cleared the caller.
    caller_ = 0;
    throw MachineFault("#GP: rdmsr of an MSR this processor does not have");
  }
  record({AccessKind::MsrRead, 8, index, it->second});
  return it->second;
}

void Machine::writeMsr(uint32_t index, uint64_t value) {
  auto it = msrs_.find(index);
  if (it == msrs_.end()) {
    caller_ = 0;
    throw MachineFault("#GP: wrmsr of an MSR this processor does not have");
  }
  record({AccessKind::MsrWrite, 8, index, value});
  it->second = value;
}

bool Machine::readInterruptFlag() {
  record({AccessKind::FlagsRead, 4, 0, interruptFlag_ ? 1u : 0u});
  return interruptFlag_;
}

void Machine::setInterruptFlag(bool enabled) {
  // Set before recording, so the record's interruptsEnabled shows the new state.
  interruptFlag_ = enabled;
  record({enabled ? AccessKind::InterruptsOn : AccessKind::InterruptsOff, 0, 0, enabled ? 1u : 0u});
}

void Machine::pause() {
  clock_.advance(pauseQuantum_);
  record({AccessKind::Pause});
}

void Machine::halt(const char *file, uint64_t line, const char *expression, volatile uintptr_t *counter) {
  // Null strings become empty ones, since a std::string cannot be built from a null pointer.
  AssertionReport report{file != nullptr ? file : "", line, expression != nullptr ? expression : ""};
  halts_.push_back(report);
  // The report is already in halts_ by now, so it outlasts the throw. Under any other policy the
  // call returns with *counter set to 1.
  if (haltPolicy_ == HaltPolicy::Stop) throw ModuleHalted{report};
  *counter = 1;
}

}  // namespace hearth
