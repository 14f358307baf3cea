// TokenVault's service cost as the image grows and as the HOB list in front of the database grows; nothing is
// cached, so every call walks the HOB list and, for pointer sizes, the token words before the token.
#include <Ppi/PcdAccess.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "Images.h"
#include "machine/Machine.h"
#include "pei/PeiBoot.h"

using namespace hearth;

namespace {

// Tokens are numbered 1 to `tokens` without gaps, and the largest is a pointer, so a caller can
// name the last one by the count alone. For 8: 1 is Uint8, 2 is Uint16, 4 and 8 are pointers, and
// 3, 5, 6 and 7 are Uint32. `tokens` must be at least 3, since 2 would describe token 2 twice.
pcd::Description benchmarkImage(uint32_t tokens) {
  std::vector<pcd::TokenDescription> list = {test::token(1, pcd::Datum::Uint8, 1),
                                             test::token(2, pcd::Datum::Uint16, 2)};
  for (uint32_t n = 3; n < tokens; ++n) {
    list.push_back(n % 4 == 0 ? test::pointer(n, {1, 2, 3}, 8) : test::token(n, pcd::Datum::Uint32, n));
  }
  list.push_back(test::pointer(tokens, {1, 2, 3, 4}, 16, "Last"));
  pcd::Description d = test::description(list);
  // Token 1 exists here as well as in the list above; only the space tells the two apart.
  test::addSpace(d, "A", test::kSpaceA);
  d.tokens.push_back(test::inSpace("A", test::token(1, pcd::Datum::Uint8, 7)));
  return test::withCore(d);
}

// The mean over all calls, which includes the std::function indirection and the loop itself.
double nanosecondsPerCall(const std::function<void()> &call) {
  constexpr int kCalls = 20000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) call();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / kCalls;
}

}  // namespace

int main() {
  Machine machine;
  machine.makeCurrent();
  const EFI_GUID pcdGuid = PCD_ACCESS_PPI_GUID;
  const EFI_GUID spaceA = test::efiGuid(test::kSpaceA);
  const EFI_GUID other = {0x0BE0BE0B, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  std::printf("%-8s %-6s %10s %10s %10s %12s %10s %14s   (ns per call)\n", "tokens", "hobs", "ReadUint8", "ReadUint16",
              "WriteUint8", "ReadPointer", "ReadSize", "ReadUint8InSp");
  for (uint32_t tokens : {8u, 64u, 512u}) {
    pcd::BuiltImage image = pcd::buildImage(benchmarkImage(tokens));
    // Each row boots afresh, so the HOBs added for one row do not carry over into the next; the
    // image is shared by the three rows of its token count.
    for (int front : {1, 16, 128}) {
      PeiBootConfig config;
      config.databaseImage = image.image;
      config.memoryBytes = 4 << 20;
      PeiBoot boot(machine, config);
      const EFI_PEI_SERVICES **services = boot.foundation().services();
      // These go in before the dispatch, because a new HOB joins the end of the list and would
      // otherwise land behind those the dispatch creates.
      for (int i = 0; i < front; ++i) {
        VOID *hob = nullptr;
        (*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, 32, &hob);
        // The GUID follows the 8-byte generic HOB header; 32 bytes leave 8 of data after it.
        std::memcpy(static_cast<uint8_t *>(hob) + 8, &other, sizeof other);
      }
      if (boot.dispatchTokenVault().halt) return 1;
      VOID *ppi = nullptr;
      (*services)->LocatePpi(services, &pcdGuid, 0, nullptr, &ppi);
      auto *pcd = static_cast<const PCD_ACCESS_PPI *>(ppi);
      // Volatile, so the compiler must keep each result's use.
      volatile uint64_t sink = 0;
      // The order in which the six arguments are measured is unspecified, so no measurement may
      // depend on another having run.
      std::printf("%-8u %-6d %10.1f %10.1f %10.1f %12.1f %10.1f %14.1f\n", tokens, front,
                  nanosecondsPerCall([&] { sink += pcd->ReadUint8(1); }),
                  nanosecondsPerCall([&] { sink += pcd->ReadUint16(2); }),
                  nanosecondsPerCall([&] { sink += pcd->WriteUint8(1, 5); }),
                  nanosecondsPerCall([&] { sink += reinterpret_cast<uintptr_t>(pcd->ReadPointer(tokens)); }),
                  nanosecondsPerCall([&] { sink += pcd->ReadSize(tokens); }),
                  nanosecondsPerCall([&] { sink += pcd->ReadUint8InSpace(&spaceA, 1); }));
    }
  }
  return 0;
}
