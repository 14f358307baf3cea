// The processor's interrupt flag, saved and restored around indivisible register sequences.
#include <Library/BaseLib.h>
#include <Library/PlatformLib.h>

BOOLEAN DisableInterruptsSavingState(VOID) {
  // Flags first: called with interrupts already off, this answers FALSE and leaves them off.
  BOOLEAN WasEnabled = (BOOLEAN)((PlatformReadEflags() & EFLAGS_IF) != 0);
  PlatformDisableInterrupts();
  return WasEnabled;
}

BOOLEAN RestoreInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    PlatformEnableInterrupts();
  } else {
    PlatformDisableInterrupts();
  }
  return InterruptState;
}
