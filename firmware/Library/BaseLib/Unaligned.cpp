// Little-endian loads and stores at any byte address, for values that sit unaligned in packed records.
//
// Build options (compile definitions a module passes to its image):
//   UNALIGNED_LOAD16_NO_NULL_ASSERT  the 16-bit load carries no NULL-pointer assertion
//                                    (SmramGate, TpmScout and SetupPanel copies)
//   UNALIGNED_LOAD64_NO_NULL_ASSERT  the 64-bit load carries no NULL-pointer assertion (SetupPanel copy)
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

namespace {

// A packed, aliasing view lets the compiler emit one plain load or store, which x86 allows at any address.
template <typename VALUE>
struct __attribute__((packed, may_alias)) UNALIGNED_VALUE {
  VALUE Value;
};

}  // namespace

UINT16 LoadUnaligned16(const VOID *Buffer) {
#ifndef UNALIGNED_LOAD16_NO_NULL_ASSERT
  ASSERT_TEXT(Buffer != nullptr, "Buffer != ((void *) 0)");
#endif
  return static_cast<const UNALIGNED_VALUE<UINT16> *>(Buffer)->Value;
}

UINT32 LoadUnaligned32(const VOID *Buffer) {
  ASSERT_TEXT(Buffer != nullptr, "Buffer != ((void *) 0)");
  return static_cast<const UNALIGNED_VALUE<UINT32> *>(Buffer)->Value;
}

UINT64 LoadUnaligned64(const VOID *Buffer) {
#ifndef UNALIGNED_LOAD64_NO_NULL_ASSERT
  ASSERT_TEXT(Buffer != nullptr, "Buffer != ((void *) 0)");
#endif
  return static_cast<const UNALIGNED_VALUE<UINT64> *>(Buffer)->Value;
}

UINT64 StoreUnaligned64(VOID *Buffer, UINT64 Value) {
  static_cast<UNALIGNED_VALUE<UINT64> *>(Buffer)->Value = Value;
  return Value;
}
