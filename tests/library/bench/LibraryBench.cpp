// Measures the formatter against snprintf and the block routines against memcpy/memset, and prints the ratios.
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const EFI_GUID kGuid = {0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};
constexpr size_t kMessageChars = 128;

// snprintf's nearest to '%r' is a name looked up at run time; a constant name would be folded into a copy.
const char *const kStatusNames[] = {"Success", "Not Found"};
volatile size_t gStatusIndex = 1;

// The same six messages through each formatter; snprintf gets the nearest format that prints the same text.
void printMessages() {
  CHAR8 buffer[kMessageChars];
  PrintAscii(buffer, sizeof buffer, "%a: TPM2 detected\n", "TpmScoutEntryPoint");
  benchmark::DoNotOptimize(buffer);
  PrintAscii(buffer, sizeof buffer, "% 20Lx", UINT64{0x89ABCDEF});
  benchmark::DoNotOptimize(buffer);
  PrintAscii(buffer, sizeof buffer, "%g", &kGuid);
  benchmark::DoNotOptimize(buffer);
  PrintAscii(buffer, sizeof buffer, "%04x", 0xAB);
  benchmark::DoNotOptimize(buffer);
  PrintAscii(buffer, sizeof buffer, "%r", EFI_NOT_FOUND);
  benchmark::DoNotOptimize(buffer);
  PrintAscii(buffer, sizeof buffer, "%-5d", 42);
  benchmark::DoNotOptimize(buffer);
}

void snprintfMessages() {
  char buffer[kMessageChars];
  snprintf(buffer, sizeof buffer, "%s: TPM2 detected\r\n", "TpmScoutEntryPoint");
  benchmark::DoNotOptimize(buffer);
  snprintf(buffer, sizeof buffer, "%20llX", 0x89ABCDEFull);
  benchmark::DoNotOptimize(buffer);
  snprintf(buffer, sizeof buffer, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", kGuid.Data1, kGuid.Data2,
           kGuid.Data3, kGuid.Data4[0], kGuid.Data4[1], kGuid.Data4[2], kGuid.Data4[3], kGuid.Data4[4], kGuid.Data4[5],
           kGuid.Data4[6], kGuid.Data4[7]);
  benchmark::DoNotOptimize(buffer);
  snprintf(buffer, sizeof buffer, "%04X", 0xAB);
  benchmark::DoNotOptimize(buffer);
  snprintf(buffer, sizeof buffer, "%s", kStatusNames[gStatusIndex]);
  benchmark::DoNotOptimize(buffer);
  snprintf(buffer, sizeof buffer, "%-5d", 42);
  benchmark::DoNotOptimize(buffer);
}

// Page-aligned blocks, as firmware mostly moves them. Blocks whose addresses differ by a few bytes modulo
// 4 KiB (two adjacent heap blocks) hit a store-forwarding penalty of this processor's string moves that has
// nothing to do with either routine.
struct PageBlock {
  PageBlock(size_t size, uint8_t fill)
      : data(static_cast<uint8_t *>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096))) {
    std::memset(data, fill, size);
  }
  ~PageBlock() { std::free(data); }
  PageBlock(const PageBlock &) = delete;
  PageBlock &operator=(const PageBlock &) = delete;
  uint8_t *data;
};

// Called through pointers so that neither side is expanded inline at the call site.
VOID *(*volatile gMemCopy)(VOID *, const VOID *, UINTN) = MemCopy;
void *(*volatile gMemcpy)(void *, const void *, size_t) = memcpy;
VOID *(*volatile gMemZero)(VOID *, UINTN) = MemZero;
void *(*volatile gMemset)(void *, int, size_t) = memset;

struct BlockPair {
  explicit BlockPair(size_t bytes) : size(bytes), source(bytes, 0x5A), destination(bytes, 0) {}
  void memCopy() { gMemCopy(destination.data, source.data, size); }
  void memcpy() { gMemcpy(destination.data, source.data, size); }
  void memZero() { gMemZero(destination.data, size); }
  void memset() { gMemset(destination.data, 0, size); }
  size_t size;
  PageBlock source, destination;
};

template <typename Work>
void runBenchmark(benchmark::State &state, Work work, size_t bytes) {
  for (auto _ : state) {
    work();
    benchmark::ClobberMemory();
  }
  if (bytes != 0) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void registerBenchmarks(const std::vector<std::unique_ptr<BlockPair>> &pairs) {
  benchmark::RegisterBenchmark("PrintAscii messages",
                               [](benchmark::State &state) { runBenchmark(state, printMessages, 0); });
  benchmark::RegisterBenchmark("snprintf messages",
                               [](benchmark::State &state) { runBenchmark(state, snprintfMessages, 0); });
  for (const std::unique_ptr<BlockPair> &pair : pairs) {
    BlockPair *blocks = pair.get();
    std::string size = std::to_string(pair->size);
    benchmark::RegisterBenchmark(("MemCopy/" + size).c_str(), [blocks](benchmark::State &state) {
      runBenchmark(
          state, [blocks] { blocks->memCopy(); }, blocks->size);
    });
    benchmark::RegisterBenchmark(("memcpy/" + size).c_str(), [blocks](benchmark::State &state) {
      runBenchmark(
          state, [blocks] { blocks->memcpy(); }, blocks->size);
    });
    benchmark::RegisterBenchmark(("MemZero/" + size).c_str(), [blocks](benchmark::State &state) {
      runBenchmark(
          state, [blocks] { blocks->memZero(); }, blocks->size);
    });
    benchmark::RegisterBenchmark(("memset/" + size).c_str(), [blocks](benchmark::State &state) {
      runBenchmark(
          state, [blocks] { blocks->memset(); }, blocks->size);
    });
  }
}

template <typename Work>
double secondsFor(Work work, int64_t iterations) {
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < iterations; ++i) {
    work();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The time of first over the time of second. A shared machine's speed drifts over seconds, so the two run in
// alternating batches of about a millisecond and the median of the per-round ratios is taken.
template <typename First, typename Second>
double interleavedTimeRatio(First first, Second second) {
  constexpr int kRounds = 101;
  int64_t batch = 1;
  while (secondsFor(first, batch) < 1e-3) batch *= 2;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    double a = secondsFor(first, batch);
    double b = secondsFor(second, batch);
    ratios.push_back(a / b);
  }
  std::nth_element(ratios.begin(), ratios.begin() + kRounds / 2, ratios.end());
  return ratios[kRounds / 2];
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::unique_ptr<BlockPair>> pairs;
  for (size_t size : {size_t{64}, size_t{4096}, size_t{1} << 20}) pairs.push_back(std::make_unique<BlockPair>(size));

  benchmark::Initialize(&argc, argv);
  registerBenchmarks(pairs);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // A time ratio below 1 means the formatter is faster; a speed ratio is the block routine's throughput
  // over glibc's (1 is as fast).
  std::printf("\nPrintAscii/snprintf time ratio: %.2f\n", interleavedTimeRatio(printMessages, snprintfMessages));
  for (const std::unique_ptr<BlockPair> &pair : pairs) {
    BlockPair &blocks = *pair;
    double copy = 1 / interleavedTimeRatio([&] { blocks.memCopy(); }, [&] { blocks.memcpy(); });
    double zero = 1 / interleavedTimeRatio([&] { blocks.memZero(); }, [&] { blocks.memset(); });
    std::printf("%8zu B: MemCopy/memcpy speed ratio %.2f, MemZero/memset speed ratio %.2f\n", blocks.size, copy, zero);
  }
  return 0;
}
