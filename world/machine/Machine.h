// The emulated machine behind the platform layer's host binding: buses, processor facilities, halts, time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace hearth {

// A device function that answers port accesses in the ranges it claimed.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint32_t portRead(uint16_t port, unsigned width) = 0;
  virtual void portWrite(uint16_t port, unsigned width, uint32_t value) = 0;
};

// A device that answers memory-mapped accesses in the ranges it claimed.
class MemoryDevice {
 public:
  virtual ~MemoryDevice() = default;
  virtual uint32_t memoryRead(uint64_t address, unsigned width) = 0;
  virtual void memoryWrite(uint64_t address, unsigned width, uint32_t value) = 0;
};

enum class AccessKind {
  PortRead,
  PortWrite,
  MmioRead,
  MmioWrite,
  Cpuid,
  MsrRead,
  FlagsRead,
  InterruptsOff,
  InterruptsOn,
  Pause,
  MsrWrite
};

// One entry of the machine's record. A string transfer is one entry with its items in data.
struct Access {
  AccessKind kind;
  unsigned width = 0;
  uint64_t address = 0;
  uint64_t value = 0;
  bool string = false;
  uint64_t count = 0;
  std::vector<uint8_t> data;
  bool interruptsEnabled = false;  // the interrupt flag when the access was made
  uint64_t picoseconds = 0;        // the virtual time when it was made
  std::string module;              // the loaded image whose code made it; empty for the host's own code
};

struct AssertionReport {
  std::string file;
  uint64_t line = 0;
  std::string expression;
};

// Thrown out of a halted module when the test chose to stop it there.
struct ModuleHalted {
  AssertionReport report;
};

// A processor fault that real hardware would raise (for example reading an MSR that does not exist).
struct MachineFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class HaltPolicy {
  Stop,     // unwind out of the module back to whoever started it
  Release,  // let the assertion routine return, as a debugger would
};

// Ordered, non-overlapping ranges of one address space.
template <typename Device>
class RangeMap {
 public:
  void claim(uint64_t first, uint64_t last, Device *device) {
    if (last < first) throw std::invalid_argument("empty range");
    auto next = ranges_.lower_bound(first);
    if (next != ranges_.end() && next->first <= last) throw std::invalid_argument("overlapping claim");
    if (next != ranges_.begin() && std::prev(next)->second.last >= first)
      throw std::invalid_argument("overlapping claim");
    ranges_[first] = Range{last, device};
  }
  void release(Device *device) {
    std::erase_if(ranges_, [device](const auto &entry) { return entry.second.device == device; });
  }
  Device *find(uint64_t address) const {
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) return nullptr;
    --it;
    return address <= it->second.last ? it->second.device : nullptr;
  }

 private:
  struct Range {
    uint64_t last;
    Device *device;
  };
  std::map<uint64_t, Range> ranges_;
};

// Virtual time: each device access and each PAUSE advances it by a fixed quantum; the wall clock never enters.
class VirtualClock {
 public:
  uint64_t nowPicoseconds() const { return now_; }
  void advance(uint64_t picoseconds) { now_ += picoseconds; }

 private:
  uint64_t now_ = 0;
};

struct CpuidAnswer {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The machine that the host binding of every loaded image talks to.
  static Machine &current();
  static Machine *currentOrNull();
  void makeCurrent();

  // Buses.
  void claimPorts(uint16_t first, uint16_t last, PortDevice *device) { ports_.claim(first, last, device); }
  void claimMemory(uint64_t first, uint64_t last, MemoryDevice *device) { memory_.claim(first, last, device); }
  void releaseDevice(PortDevice *device) { ports_.release(device); }
  // The device that decodes a port, if any: for harnesses that add to a device the machine already has.
  PortDevice *portDevice(uint16_t port) const { return ports_.find(port); }
  void releaseDevice(MemoryDevice *device) { memory_.release(device); }
  // The RAM a device may reach by DMA. Modules run in the host process and use physical addresses as pointers, so
  // a range is host memory at its own address: the foundations' memory and the stack of the thread that runs them.
  void mapGuestMemory(const void *start, size_t bytes);
  void unmapGuestMemory(const void *start);
  // The thread that calls this runs the modules: its stack holds their locals.
  void mapCallerStack();
  // Where [address, address + length) lies wholly inside one mapped range, the host bytes; else nullptr.
  uint8_t *guestMemory(uint64_t address, uint64_t length) const;
  // What a read that no device decodes returns: all ones on a floating bus (the default here); an emulated
  // machine after QEMU answers unassigned memory with zeros.
  void setUnclaimedPortValue(uint32_t value) { unclaimedPort_ = value; }
  void setUnclaimedMemoryValue(uint32_t value) { unclaimedMemory_ = value; }
  uint32_t unclaimedPortValue() const { return unclaimedPort_; }
  uint32_t unclaimedMemoryValue() const { return unclaimedMemory_; }

  // Processor facilities.
  void setCpuid(uint32_t leaf, CpuidAnswer answer) { cpuid_[leaf] = answer; }
  void setMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }
  void clearMsr(uint32_t index) { msrs_.erase(index); }
  bool interruptFlag() const { return interruptFlag_; }
  void setInterruptFlagDirect(bool enabled) { interruptFlag_ = enabled; }
  uintptr_t idtBase() const { return idtBase_; }
  void setIdtBase(uintptr_t base) { idtBase_ = base; }

  // Halts.
  void setHaltPolicy(HaltPolicy policy) { haltPolicy_ = policy; }
  HaltPolicy haltPolicy() const { return haltPolicy_; }
  const std::vector<AssertionReport> &halts() const { return halts_; }

  // The record of every access, in order.
  const std::vector<Access> &accesses() const { return accesses_; }
  void clearAccesses() { accesses_.clear(); }
  void setRecording(bool on) { recording_ = on; }
  // Sees every access as it is made, recorded or not: a boot of millions of polls is checked as it streams by.
  using AccessObserver = std::function<void(const Access &)>;
  void setObserver(AccessObserver observer) { observer_ = std::move(observer); }

  VirtualClock &clock() { return clock_; }
  const VirtualClock &clock() const { return clock_; }
  // The virtual time spent since the machine was made.
  double virtualMicroseconds() const { return static_cast<double>(clock_.nowPicoseconds()) / 1e6; }
  void setAccessQuantumPicoseconds(uint64_t quantum) { accessQuantum_ = quantum; }
  void setPauseQuantumPicoseconds(uint64_t quantum) { pauseQuantum_ = quantum; }

  // The host binding names the code that calls it, so each access is put down to the image that made it.
  void noteCaller(const void *returnAddress) { caller_ = reinterpret_cast<uintptr_t>(returnAddress); }

  // Entry points of the host binding.
  uint32_t ioRead(uint16_t port, unsigned width);
  void ioWrite(uint16_t port, unsigned width, uint32_t value);
  void ioReadString(uint16_t port, unsigned width, uint64_t count, void *buffer);
  void ioWriteString(uint16_t port, unsigned width, uint64_t count, const void *buffer);
  uint32_t mmioRead(uint64_t address, unsigned width);
  void mmioWrite(uint64_t address, unsigned width, uint32_t value);
  CpuidAnswer cpuid(uint32_t leaf);
  uint64_t readMsr(uint32_t index);
  void writeMsr(uint32_t index, uint64_t value);
  bool readInterruptFlag();
  void setInterruptFlag(bool enabled);
  void pause();
  void halt(const char *file, uint64_t line, const char *expression, volatile uintptr_t *counter);

 private:
  void record(Access access);
  uint32_t portReadRaw(uint16_t port, unsigned width);
  void portWriteRaw(uint16_t port, unsigned width, uint32_t value);

  RangeMap<PortDevice> ports_;
  RangeMap<MemoryDevice> memory_;
  std::map<uint64_t, uint64_t> guestMemory_;  // start to one past the end
  const void *callerStack_ = nullptr;
  uint32_t unclaimedPort_ = 0xFFFFFFFF;
  uint32_t unclaimedMemory_ = 0xFFFFFFFF;
  std::map<uint32_t, CpuidAnswer> cpuid_;
  std::map<uint32_t, uint64_t> msrs_;
  bool interruptFlag_ = true;
  uintptr_t idtBase_ = 0;
  HaltPolicy haltPolicy_ = HaltPolicy::Stop;
  std::vector<AssertionReport> halts_;
  std::vector<Access> accesses_;
  bool recording_ = true;
  AccessObserver observer_;
  uintptr_t caller_ = 0;
  VirtualClock clock_;
  // An I/O or MMIO access that a hypervisor emulates costs about half a microsecond of guest time.
  uint64_t accessQuantum_ = 500'000;
  uint64_t pauseQuantum_ = 10'000;  // 10 ns per PAUSE
};

}  // namespace hearth
