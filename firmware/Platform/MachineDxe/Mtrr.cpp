// Writes the memory types MtrrPlan works out into the boot processor's MTRRs, so that the OS finds RAM write-back
// and its MMIO uncached (and with them PAT, which Linux sets up only where the MTRRs are enabled). The application
// processors take the same values from the OS, which copies the boot processor's when it starts them.
#include <Library/FoundationLogLib.h>
#include <Library/PlatformLib.h>

#include "MachineDxe.h"
#include "MtrrPlan.h"

#define CPUID_FEATURES 0x00000001
#define CPUID_FEATURES_EDX_MTRR (1u << 12)
#define CPUID_EXTENDED_MAX 0x80000000
#define CPUID_ADDRESS_SIZES 0x80000008
// What a processor without the address-size leaf has.
#define MTRR_DEFAULT_PHYSICAL_BITS 36

static const CHAR8 *TypeName(UINT8 Type) { return Type == MTRR_TYPE_WB ? "write-back" : "uncached"; }

VOID PlatformProgramMtrrs(VOID) {
  UINT32 Features = 0;
  PlatformCpuid(CPUID_FEATURES, NULL, NULL, NULL, &Features);
  if ((Features & CPUID_FEATURES_EDX_MTRR) == 0) return;
  UINT64 Capabilities = PlatformReadMsr(MSR_IA32_MTRRCAP);
  UINT32 Available = (UINT32)(Capabilities & MTRRCAP_VCNT_MASK);
  BOOLEAN Fixed = (Capabilities & MTRRCAP_FIX) != 0;
  UINT32 MaxExtended = 0, AddressSizes = 0;
  PlatformCpuid(CPUID_EXTENDED_MAX, &MaxExtended, NULL, NULL, NULL);
  if (MaxExtended >= CPUID_ADDRESS_SIZES) PlatformCpuid(CPUID_ADDRESS_SIZES, &AddressSizes, NULL, NULL, NULL);
  UINT8 PhysicalBits = (AddressSizes & 0xFF) != 0 ? (UINT8)(AddressSizes & 0xFF) : MTRR_DEFAULT_PHYSICAL_BITS;

  MTRR_RANGE Ram[MTRR_MAX_RAM_RANGES];
  UINT32 RamCount = PlatformSystemMemory(Ram, MTRR_MAX_RAM_RANGES);
  static MTRR_PLAN Plan;
  MtrrPlanMemory(Ram, RamCount, Available, &Plan);

  // The processor's own sequence for a change of memory types: interrupts and caches off, the MTRRs disabled while
  // they are written, then all of it back.
  BOOLEAN Interrupts = (PlatformReadEflags() & EFLAGS_IF) != 0;
  PlatformDisableInterrupts();
  PLATFORM_CACHE_STATE Caches;
  PlatformCachesDisable(&Caches);
  PlatformWriteMsr(MSR_IA32_MTRR_DEF_TYPE, 0);
  if (Fixed) {
    for (UINT32 Index = 0; Index < MTRR_FIXED_COUNT; Index++) PlatformWriteMsr(Plan.Index[Index], Plan.Value[Index]);
  }
  for (UINT32 Index = 0; Index < Available && Index < MTRR_MAX_VARIABLE; Index++) {
    BOOLEAN Used = Index < Plan.VariableCount;
    PlatformWriteMsr(MSR_IA32_MTRR_PHYSBASE0 + 2 * Index, Used ? MtrrPhysBase(&Plan.Variable[Index]) : 0);
    PlatformWriteMsr(MSR_IA32_MTRR_PHYSBASE0 + 2 * Index + 1,
                     Used ? MtrrPhysMask(&Plan.Variable[Index], PhysicalBits) : 0);
  }
  PlatformWriteMsr(MSR_IA32_MTRR_DEF_TYPE, MTRR_DEF_TYPE_E | (Fixed ? MTRR_DEF_TYPE_FE : 0) | MTRR_TYPE_UC);
  PlatformCachesRestore(&Caches);
  if (Interrupts) PlatformEnableInterrupts();

  for (UINT32 Index = 0; Index < Plan.VariableCount; Index++) {
    FoundationLog("HearthPlatformDxe: MTRR %u 0x%lx, 0x%lx bytes %a\n", Index, Plan.Variable[Index].Base,
                  Plan.Variable[Index].Size, TypeName(Plan.Variable[Index].Type));
  }
  FoundationLog("HearthPlatformDxe: MTRRs enabled, default uncached, %a, %u of %u variable ranges, %u address bits\n",
                Fixed ? "fixed ranges for the first MiB" : "no fixed ranges", Plan.VariableCount, Available,
                PhysicalBits);
  if (Plan.UncachedRam != 0) {
    FoundationLog("HearthPlatformDxe: MTRRs: 0x%lx bytes of RAM left uncached, too few variable ranges\n",
                  Plan.UncachedRam);
  }
}
