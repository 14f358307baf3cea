// What a variable write costs against the store it lands in: the time on the host's emulated unit and the CFI
// command cycles (each one a bus write the unit answers; QEMU remaps the unit when a run of them starts and ends),
// with 1, 100 and 1000 variables in the store, and how many writes of one variable a log takes before a reclaim.
// With --images DIR it writes those stores as VARS.fd images instead (vars-<n>.fd), for the same writes on QEMU
// (scripts/variable-store-bench.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "machine/FlashVariableImage.h"

namespace hearth {
namespace {

// The vendor of every variable of the stores (not the one of the firmware's write loop, which adds its own).
const GuidBytes kVendor = {0x2B, 0x1C, 0x7F, 0x6E, 0x52, 0x3A, 0x4E, 0x11,
                           0x9A, 0x0D, 0x40, 0x31, 0x6B, 0x0E, 0x55, 0x21};

std::vector<uint8_t> storeWith(int64_t count) {
  VariableStore store;
  for (int64_t i = 0; i < count; ++i) {
    std::string name = "Variable" + std::to_string(i);
    store.set(std::u16string(name.begin(), name.end()), kVendor, 0x7, {static_cast<uint8_t>(i), 0, 0, 0});
  }
  return flashVariableImage(store);
}

std::vector<uint8_t> counter(uint64_t value) {
  std::vector<uint8_t> data(8);
  std::memcpy(data.data(), &value, 8);
  return data;
}

// One write of an 8-byte counter into a store of n variables (the counter among them).
void writeOneVariable(benchmark::State &state) {
  FlashVariableStore unit(storeWith(state.range(0)));
  unit.set(u"Counter", kVendor, 0x7, counter(0));
  uint64_t value = 0;
  size_t cycles = 0, writes = 0, fewest = SIZE_MAX;
  for (auto _ : state) {
    size_t before = unit.unit().commandCycles();
    unit.set(u"Counter", kVendor, 0x7, counter(++value));
    size_t taken = unit.unit().commandCycles() - before;
    cycles += taken;
    fewest = std::min(fewest, taken);
    ++writes;
  }
  // An append's cycles, and the average with the reclaims among the writes.
  state.counters["cfiCyclesPerAppend"] = static_cast<double>(fewest);
  state.counters["cfiCyclesPerWrite"] = static_cast<double>(cycles) / static_cast<double>(writes);
}
BENCHMARK(writeOneVariable)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Writes of the counter until the log is full and one reclaims: how many, and what the reclaim cost.
void writesPerReclaim(benchmark::State &state) {
  for (auto _ : state) {
    FlashVariableStore unit(storeWith(state.range(0)));
    uint64_t value = 0;
    unit.set(u"Counter", kVendor, 0x7, counter(value));
    UINT32 bank = unit.store()->BankOffset;
    size_t writes = 0, lastCycles = 0;
    while (unit.store()->BankOffset == bank) {
      size_t before = unit.unit().commandCycles();
      unit.set(u"Counter", kVendor, 0x7, counter(++value));
      lastCycles = unit.unit().commandCycles() - before;
      ++writes;
    }
    state.counters["writesPerReclaim"] = static_cast<double>(writes);
    state.counters["reclaimCfiCycles"] = static_cast<double>(lastCycles);
  }
}
BENCHMARK(writesPerReclaim)->Arg(1)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hearth

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--images") {
    for (int64_t count : {1, 100, 1000}) {
      std::vector<uint8_t> image = hearth::storeWith(count);
      std::filesystem::path path = std::filesystem::path(argv[2]) / ("vars-" + std::to_string(count) + ".fd");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), image.size());
      std::cout << path.string() << "\n";
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
