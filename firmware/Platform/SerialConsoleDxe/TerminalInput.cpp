// Keys from the bytes a VT100-style terminal sends: UTF-8 characters as UCS-2; CR (an LF right behind it is the
// same Enter) and a lone LF as Enter; DEL and BS as backspace; ESC [ and ESC O sequences as the cursor, editing and
// function keys with their Shift, Alt and Ctrl; ESC alone, once the wait for the rest of a sequence runs out, as Esc.
#include "SerialConsole.h"

#define ASCII_BS 0x08
#define ASCII_LF 0x0A
#define ASCII_CR 0x0D
#define ASCII_ESC 0x1B
#define ASCII_DEL 0x7F

// The modifier parameter of a sequence (ESC [ 1 ; m A) is 1 plus these bits.
#define MODIFIER_SHIFT 0x1
#define MODIFIER_ALT 0x2
#define MODIFIER_CONTROL 0x4

// ESC [ n ~: the editing and function keys by n.
static const UINT16 mTildeKeys[] = {
    SCAN_NULL, SCAN_HOME, SCAN_INSERT, SCAN_DELETE, SCAN_END,  SCAN_PAGE_UP, SCAN_PAGE_DOWN, SCAN_HOME, SCAN_END,
    SCAN_NULL, SCAN_NULL, SCAN_F1,     SCAN_F2,     SCAN_F3,   SCAN_F4,      SCAN_F5,        SCAN_NULL, SCAN_F6,
    SCAN_F7,   SCAN_F8,   SCAN_F9,     SCAN_F10,    SCAN_NULL, SCAN_F11,     SCAN_F12,
};

VOID TerminalDecoderReset(TERMINAL_DECODER *Decoder) {
  Decoder->State = TerminalGround;
  Decoder->AfterCr = FALSE;
  Decoder->ParameterCount = 0;
  Decoder->CodePoint = 0;
  Decoder->Continuations = 0;
  Decoder->Least = 0;
}

BOOLEAN TerminalDecoderPending(const TERMINAL_DECODER *Decoder) { return Decoder->State != TerminalGround; }

static EFI_KEY_DATA Key(UINT16 ScanCode, CHAR16 Char, UINT32 Modifiers) {
  EFI_KEY_DATA Data;
  Data.Key.ScanCode = ScanCode;
  Data.Key.UnicodeChar = Char;
  Data.KeyState.KeyShiftState = 0;
  Data.KeyState.KeyToggleState = 0;
  if (Modifiers != 0) {
    Data.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID;
    if ((Modifiers & MODIFIER_SHIFT) != 0) Data.KeyState.KeyShiftState |= EFI_LEFT_SHIFT_PRESSED;
    if ((Modifiers & MODIFIER_ALT) != 0) Data.KeyState.KeyShiftState |= EFI_LEFT_ALT_PRESSED;
    if ((Modifiers & MODIFIER_CONTROL) != 0) Data.KeyState.KeyShiftState |= EFI_LEFT_CONTROL_PRESSED;
  }
  return Data;
}

static UINT16 Ss3Key(UINT8 Final) {
  switch (Final) {
    case 'A':
      return SCAN_UP;
    case 'B':
      return SCAN_DOWN;
    case 'C':
      return SCAN_RIGHT;
    case 'D':
      return SCAN_LEFT;
    case 'H':
      return SCAN_HOME;
    case 'F':
      return SCAN_END;
    case 'P':
      return SCAN_F1;
    case 'Q':
      return SCAN_F2;
    case 'R':
      return SCAN_F3;
    case 'S':
      return SCAN_F4;
    default:
      return SCAN_NULL;
  }
}

// The parameters as up to two numbers "n;m"; FALSE for anything else (private markers, more numbers, no digits
// where one is due).
static BOOLEAN Numbers(const TERMINAL_DECODER *Decoder, UINT32 *First, UINT32 *Second) {
  if (Decoder->ParameterCount > TERMINAL_MAX_PARAMETERS) return FALSE;
  UINT32 Values[2] = {0, 0};
  BOOLEAN Given[2] = {FALSE, FALSE};
  UINTN Field = 0;
  for (UINTN Index = 0; Index < Decoder->ParameterCount; Index++) {
    UINT8 Byte = Decoder->Parameters[Index];
    if (Byte == ';') {
      if (++Field > 1) return FALSE;
    } else if (Byte >= '0' && Byte <= '9') {
      Values[Field] = Values[Field] * 10 + (UINT32)(Byte - '0');
      Given[Field] = TRUE;
    } else {
      return FALSE;
    }
  }
  *First = Given[0] ? Values[0] : 1;
  *Second = Given[1] ? Values[1] : 1;
  return TRUE;
}

// The key of ESC [ parameters final, or none.
static BOOLEAN CsiKey(const TERMINAL_DECODER *Decoder, UINT8 Final, EFI_KEY_DATA *Out) {
  UINT32 Number = 0;
  UINT32 Modifier = 0;
  if (!Numbers(Decoder, &Number, &Modifier) || Modifier == 0 || Modifier > 8) return FALSE;
  UINT16 ScanCode = SCAN_NULL;
  if (Final == '~') {
    ScanCode = Number < ARRAY_SIZE(mTildeKeys) ? mTildeKeys[Number] : (UINT16)SCAN_NULL;
  } else if (Final != 'P' && Final != 'Q' && Final != 'R' && Final != 'S') {
    // The cursor keys and Home/End carry no number but 1 (ESC [ 1 ; 5 A is Ctrl-Up).
    ScanCode = Number == 1 ? Ss3Key(Final) : (UINT16)SCAN_NULL;
  } else if (Number == 1 && Decoder->ParameterCount != 0) {
    // F1-F4 are SS3 keys; with a modifier they come as ESC [ 1 ; m P.
    ScanCode = Ss3Key(Final);
  }
  if (ScanCode == SCAN_NULL) return FALSE;
  *Out = Key(ScanCode, 0, Modifier - 1);
  return TRUE;
}

static UINTN Ground(TERMINAL_DECODER *Decoder, UINT8 Byte, EFI_KEY_DATA *Keys) {
  BOOLEAN AfterCr = Decoder->AfterCr;
  Decoder->AfterCr = Byte == ASCII_CR;
  if (Byte == ASCII_ESC) {
    Decoder->State = TerminalEscape;
    return 0;
  }
  if (Byte == ASCII_CR || Byte == ASCII_LF) {
    if (Byte == ASCII_LF && AfterCr) return 0;
    Keys[0] = Key(SCAN_NULL, CHAR_CARRIAGE_RETURN, 0);
    return 1;
  }
  if (Byte == ASCII_DEL || Byte == ASCII_BS) {
    Keys[0] = Key(SCAN_NULL, CHAR_BACKSPACE, 0);
    return 1;
  }
  if (Byte < 0x80) {
    if (Byte == 0) return 0;
    Keys[0] = Key(SCAN_NULL, (CHAR16)Byte, 0);
    return 1;
  }
  // The lead byte of a UTF-8 character; continuation bytes and leads of what UCS-2 cannot hold start nothing.
  if (Byte >= 0xC2 && Byte <= 0xDF) {
    Decoder->CodePoint = Byte & 0x1F;
    Decoder->Continuations = 1;
    Decoder->Least = 0x80;
  } else if (Byte >= 0xE0 && Byte <= 0xEF) {
    Decoder->CodePoint = Byte & 0x0F;
    Decoder->Continuations = 2;
    Decoder->Least = 0x800;
  } else {
    return 0;
  }
  Decoder->State = TerminalCharacter;
  return 0;
}

static UINTN Utf8(TERMINAL_DECODER *Decoder, UINT8 Byte, EFI_KEY_DATA *Keys) {
  if ((Byte & 0xC0) != 0x80) {
    // A character cut short is dropped; the byte that cut it is read afresh.
    Decoder->State = TerminalGround;
    return Ground(Decoder, Byte, Keys);
  }
  Decoder->CodePoint = (Decoder->CodePoint << 6) | (Byte & 0x3F);
  if (--Decoder->Continuations != 0) return 0;
  Decoder->State = TerminalGround;
  UINT32 CodePoint = Decoder->CodePoint;
  // Overlong forms and surrogates are no characters.
  if (CodePoint < Decoder->Least || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF)) return 0;
  Keys[0] = Key(SCAN_NULL, (CHAR16)CodePoint, 0);
  return 1;
}

UINTN TerminalDecodeByte(TERMINAL_DECODER *Decoder, UINT8 Byte, EFI_KEY_DATA Keys[2]) {
  switch (Decoder->State) {
    case TerminalEscape:
      if (Byte == '[' || Byte == 'O') {
        Decoder->State = Byte == '[' ? TerminalCsi : TerminalSs3;
        Decoder->ParameterCount = 0;
        return 0;
      }
      // Not a sequence: the ESC stands alone and the byte behind it is read afresh (another ESC starts anew).
      Keys[0] = Key(SCAN_ESC, 0, 0);
      Decoder->State = TerminalGround;
      return 1 + Ground(Decoder, Byte, Keys + 1);
    case TerminalSs3: {
      Decoder->State = TerminalGround;
      UINT16 ScanCode = Ss3Key(Byte);
      if (ScanCode == SCAN_NULL) return 0;
      Keys[0] = Key(ScanCode, 0, 0);
      return 1;
    }
    case TerminalCsi:
      if (Byte >= 0x30 && Byte <= 0x3F) {
        if (Decoder->ParameterCount < TERMINAL_MAX_PARAMETERS) Decoder->Parameters[Decoder->ParameterCount] = Byte;
        Decoder->ParameterCount++;
        return 0;
      }
      if (Byte >= 0x20 && Byte <= 0x2F) {
        // Intermediate bytes belong to no key of a terminal's keyboard.
        Decoder->State = TerminalDiscard;
        return 0;
      }
      Decoder->State = TerminalGround;
      if (Byte >= 0x40 && Byte <= 0x7E) return CsiKey(Decoder, Byte, &Keys[0]) ? 1 : 0;
      // A control byte breaks the sequence off and counts for itself.
      return Ground(Decoder, Byte, Keys);
    case TerminalDiscard:
      if (Byte >= 0x40 && Byte <= 0x7E) Decoder->State = TerminalGround;
      return 0;
    case TerminalCharacter:
      return Utf8(Decoder, Byte, Keys);
    default:
      return Ground(Decoder, Byte, Keys);
  }
}

BOOLEAN TerminalDecodeTimeout(TERMINAL_DECODER *Decoder, EFI_KEY_DATA *Out) {
  BOOLEAN LoneEscape = Decoder->State == TerminalEscape;
  Decoder->State = TerminalGround;
  Decoder->AfterCr = FALSE;
  if (LoneEscape) *Out = Key(SCAN_ESC, 0, 0);
  return LoneEscape;
}
