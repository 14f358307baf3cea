// The setup screen's keys from the console's input-ex protocol: the cursor keys, Enter, F10, Esc, and the letters
// the screen takes (j, k, q, y and n). The console has no key event to wait on that the foundation can wait for
// yet, so the wait is a poll.
#include <Library/PlatformLib.h>

#include "HearthSetup.h"

static SETUP_KEY ScreenKey(const EFI_KEY_DATA *Key) {
  UINT32 Shift = Key->KeyState.KeyShiftState;
  if ((Shift & EFI_SHIFT_STATE_VALID) != 0 && (Shift & ~(UINT32)EFI_SHIFT_STATE_VALID) != 0) return SetupKeyNone;
  switch (Key->Key.ScanCode) {
    case SCAN_NULL:
      break;
    case SCAN_UP:
      return SetupKeyUp;
    case SCAN_DOWN:
      return SetupKeyDown;
    case SCAN_LEFT:
      return SetupKeyLeft;
    case SCAN_RIGHT:
      return SetupKeyRight;
    case SCAN_F10:
      return SetupKeyCommit;
    case SCAN_ESC:
      return SetupKeyEscape;
    default:
      return SetupKeyNone;
  }
  if (Key->Key.UnicodeChar == CHAR_CARRIAGE_RETURN) return SetupKeyEnter;
  return SetupScreenLetterKey(Key->Key.UnicodeChar);
}

SETUP_KEY SetupConsoleReadKey(SETUP_CONSOLE *Console) {
  // However long the user takes: waiting for a key is what the setup screen is for.
  for (;;) {
    EFI_KEY_DATA Key;
    if (EFI_ERROR(Console->In->ReadKeyStrokeEx(Console->In, &Key))) {
      PlatformPause();
      continue;
    }
    SETUP_KEY Pressed = ScreenKey(&Key);
    if (Pressed != SetupKeyNone) return Pressed;
  }
}
