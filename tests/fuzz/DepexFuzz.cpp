// The dependency expression evaluator of both cores on any expression. The first byte chooses the phase (bit 0:
// DXE) and whether Schedule() was called (bit 1); the second which of eight GUIDs count as installed (GUID n is
// sixteen bytes of n); the rest is the expression, in a buffer of its own size so a read past it is reported.
#include <Library/DependencyLib.h>
#include <Pi/PiDependency.h>

#include <cstdlib>
#include <memory>

#include "FuzzInput.h"

namespace {

BOOLEAN installed(VOID *context, const EFI_GUID *guid) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(guid);
  for (size_t at = 1; at < sizeof(EFI_GUID); ++at) {
    if (bytes[at] != bytes[0]) return FALSE;
  }
  return bytes[0] < 8 && (*static_cast<uint8_t *>(context) >> bytes[0] & 1) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  hearth::fuzz::FuzzInput input(data, size);
  uint8_t choice = input.take<uint8_t>();
  uint8_t present = input.take<uint8_t>();
  std::vector<uint8_t> code = input.rest();
  std::unique_ptr<uint8_t[]> expression(new uint8_t[code.size()]);
  std::copy(code.begin(), code.end(), expression.get());
  UINTN phase = (choice & 1) != 0 ? DEPEX_PHASE_DXE : DEPEX_PHASE_PEI;
  EFI_GUID target{};
  UINTN result = DepexEvaluate(expression.get(), code.size(), phase, (choice & 2) != 0, installed, &present, &target);
  if (result > DEPEX_HELD) std::abort();
  // PEI knows none of DXE's scheduling opcodes; BEFORE and AFTER are exactly opcode, GUID, END.
  if (phase == DEPEX_PHASE_PEI && result > DEPEX_MALFORMED) std::abort();
  if ((result == DEPEX_BEFORE || result == DEPEX_AFTER) &&
      (code.size() < 18 || code[17] != EFI_DEP_END ||
       code[0] != (result == DEPEX_BEFORE ? EFI_DEP_BEFORE : EFI_DEP_AFTER)))
    std::abort();
  if (result == DEPEX_HELD && ((choice & 2) != 0 || code[0] != EFI_DEP_SOR)) std::abort();
  return 0;
}
