// The stack watch: SEC painted the whole stack; between stages the core paints what lies below its own frame
// again, and after a stage the first word from the bottom that is not paint marks the deepest the stage went.
#include "PeiCoreFirmware.h"

// Room left below the caller's stack pointer for the frame of the paint loop itself.
#define STACK_PAINT_MARGIN 64

VOID StackRepaint(const HEARTH_BOOT_RECORD *Record) {
  UINTN StackPointer;
  __asm__ __volatile__("movl %%esp, %0" : "=r"(StackPointer));
  volatile UINT32 *Word = (volatile UINT32 *)(UINTN)Record->StackBase;
  volatile UINT32 *End = (volatile UINT32 *)((StackPointer - STACK_PAINT_MARGIN) & ~(UINTN)3);
  while (Word < End) {
    *Word++ = Record->StackPaint;
  }
}

UINT32 StackDeepest(const HEARTH_BOOT_RECORD *Record) {
  const volatile UINT32 *Word = (const volatile UINT32 *)(UINTN)Record->StackBase;
  const volatile UINT32 *Top = (const volatile UINT32 *)(UINTN)(Record->StackBase + Record->StackSize);
  while (Word < Top && *Word == Record->StackPaint) {
    Word++;
  }
  return (UINT32)((UINTN)Top - (UINTN)Word);
}
