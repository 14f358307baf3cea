// Unsigned 64-bit division and multiplication that the 32-bit modules can use without a runtime library.
//
// Images link with no compiler runtime, so on IA32 a 64-bit '/' or '%' (which the compiler turns into a
// helper call) must never appear; the division is done as two 32-bit hardware divisions instead.
#include <Library/BaseLib.h>

namespace {

#if defined(__i386__)
// One step of long division: (High:Low) / Divisor. The caller keeps High below Divisor, so the quotient fits
// in 32 bits and divl cannot raise a divide error.
UINT32 DivideStep(UINT32 High, UINT32 Low, UINT32 Divisor, UINT32 *Remainder) {
  UINT32 Quotient;
  __asm__("divl %[Divisor]" : "=a"(Quotient), "=d"(*Remainder) : "a"(Low), "d"(High), [Divisor] "rm"(Divisor));
  return Quotient;
}
#endif

}  // namespace

UINT64 Div64By32WithRemainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  // A power of two (the formatter's hexadecimal radix) needs no divider at all. A zero divisor is left to
  // the division below, which faults as the hardware does.
  if (Divisor != 0 && (Divisor & (Divisor - 1)) == 0) {
    if (Remainder != nullptr) {
      *Remainder = static_cast<UINT32>(Dividend) & (Divisor - 1);
    }
    return Dividend >> __builtin_ctz(Divisor);
  }
#if defined(__i386__)
  UINT32 Rest;
  // Dividing a zero high word by the divisor cannot overflow; its remainder is below the divisor, which makes
  // it a safe high word for the second step.
  UINT32 QuotientHigh = DivideStep(0, static_cast<UINT32>(Dividend >> 32), Divisor, &Rest);
  UINT32 QuotientLow = DivideStep(Rest, static_cast<UINT32>(Dividend), Divisor, &Rest);
  if (Remainder != nullptr) {
    *Remainder = Rest;
  }
  return (static_cast<UINT64>(QuotientHigh) << 32) | QuotientLow;
#else
  // The formatter divides every digit off a value that mostly fits in 32 bits, and the 32-bit divide is
  // several times faster than the 64-bit one. Quotient and remainder come from the same division.
  UINT64 Quotient;
  UINT32 Rest;
  if ((Dividend >> 32) == 0) {
    Quotient = static_cast<UINT32>(Dividend) / Divisor;
    Rest = static_cast<UINT32>(Dividend) % Divisor;
  } else {
    Quotient = Dividend / Divisor;
    Rest = static_cast<UINT32>(Dividend % Divisor);
  }
  if (Remainder != nullptr) {
    *Remainder = Rest;
  }
  return Quotient;
#endif
}

UINT64 Div64By32(UINT64 Dividend, UINT32 Divisor) { return Div64By32WithRemainder(Dividend, Divisor, nullptr); }

UINT64 Mul64By32(UINT64 Multiplicand, UINT32 Multiplier) {
  // Two 32x32 products; the high one only contributes its low half to a 64-bit result.
  UINT64 Low = static_cast<UINT64>(static_cast<UINT32>(Multiplicand)) * Multiplier;
  UINT32 High = static_cast<UINT32>(Multiplicand >> 32) * Multiplier;
  return Low + (static_cast<UINT64>(High) << 32);
}
