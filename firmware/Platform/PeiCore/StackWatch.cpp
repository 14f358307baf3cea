// The stack watch (StackWatch.h).
#include "StackWatch.h"

// Room left below the caller's stack pointer for the frame of the paint loop itself.
#define STACK_PAINT_MARGIN 64

VOID StackRepaint(const HEARTH_BOOT_RECORD *Record) {
  UINTN StackPointer;
  __asm__ __volatile__("movl %%esp, %0" : "=r"(StackPointer));
  UINTN Start = Record->StackBase;
  UINTN End = (StackPointer - STACK_PAINT_MARGIN) & ~(UINTN)3;
  if (End > Start) {
    UINTN Count = (End - Start) / 4;
    __asm__ __volatile__("cld; rep stosl" : "+D"(Start), "+c"(Count) : "a"(Record->StackPaint) : "memory");
  }
}

UINT32 StackDeepest(const HEARTH_BOOT_RECORD *Record) {
  UINTN Word = Record->StackBase;
  UINTN Count = Record->StackSize / 4;
  UINTN Top = Record->StackBase + Record->StackSize;
  // repe scasl stops one word past the first that differs from the paint.
  __asm__ __volatile__("cld; repe scasl" : "+D"(Word), "+c"(Count) : "a"(Record->StackPaint) : "memory", "cc");
  if (Word == Top && *(const volatile UINT32 *)(Top - 4) == Record->StackPaint) {
    return 0;
  }
  return (UINT32)(Top - (Word - 4));
}
