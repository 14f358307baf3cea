// What the variable store costs against its size: filling a store, decoding an older store, reading VARS.fd,
// saving one change, and refusing a store past the limits.
#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>

#include "machine/FlashVariableImage.h"
#include "state/StateDirectory.h"

namespace hearth {
namespace {

const GuidBytes kVendor = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

VariableStore storeOf(int64_t count) {
  VariableStore store;
  for (int64_t i = 0; i < count; ++i) {
    std::string name = "V" + std::to_string(i);
    store.set(std::u16string(name.begin(), name.end()), kVendor, 0x7, {static_cast<uint8_t>(i)});
  }
  return store;
}

void fillStore(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(storeOf(state.range(0)).all().size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(fillStore)->RangeMultiplier(4)->Range(1 << 10, 1 << 17)->Complexity()->Unit(benchmark::kMillisecond);

void decodeOlderStore(benchmark::State &state) {
  std::vector<uint8_t> bytes = encodeVariableStore(storeOf(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decodeVariableStore(bytes).all().size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(decodeOlderStore)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(kMaxFlashVariables)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// Each image is made once, through the library, for all the runs of its size.
const std::vector<uint8_t> &imageOf(int64_t count) {
  static std::map<int64_t, std::vector<uint8_t>> images;
  auto it = images.find(count);
  if (it == images.end()) it = images.emplace(count, flashVariableImage(storeOf(count))).first;
  return it->second;
}

void readVarsFd(benchmark::State &state) {
  const std::vector<uint8_t> &image = imageOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(variablesFromFlashImage(image).all().size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(readVarsFd)->Arg(256)->Arg(512)->Arg(1024)->Complexity()->Unit(benchmark::kMillisecond);

// A boot's save: one variable changed, written as the firmware writes it (one bank).
void saveOneChange(benchmark::State &state) {
  const std::vector<uint8_t> &image = imageOf(state.range(0));
  for (auto _ : state) {
    FlashVariableStore unit(image);
    unit.set(u"V0", kVendor, 0x7, {0xAA});
    benchmark::DoNotOptimize(unit.image().size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(saveOneChange)->Arg(256)->Arg(512)->Arg(1024)->Complexity()->Unit(benchmark::kMillisecond);

// Past the limits nothing is written: the refusal costs the count, not a bank write per variable.
void refusePastTheLimit(benchmark::State &state) {
  VariableStore tooMany = storeOf(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(flashVariableImage(tooMany).size());
    } catch (const std::runtime_error &) {
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(refusePastTheLimit)->Arg(5000)->Arg(20000)->Arg(80000)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hearth

BENCHMARK_MAIN();
