// COM1 as a terminal: 115200 8N1 with FIFOs, polled; bytes out when the holding register is empty, keys in from
// the bytes a VT100 terminal sends (arrows ESC [ A-D or ESC O A-D, F10 ESC [ 2 1 ~, Enter CR, Esc a lone ESC, and
// the letters j, k, q, y and n).
#include <Library/IoLib.h>
#include <Library/PlatformLib.h>
#include <Library/TimerLib.h>

#include "HearthSetup.h"

// A transmitter that stays busy this long is not coming back; the byte is dropped rather than the boot held.
#define SERIAL_TRANSMIT_POLLS 100000
// Parameter bytes a key sequence may carry before its final byte; longer ones are no key this terminal sends.
#define SERIAL_MAX_PARAMETERS 8

#define ASCII_ESC 0x1B
#define ASCII_CR 0x0D
#define ASCII_LF 0x0A

static UINT8 SerialRead(UINT16 Register) { return PortRead8((UINT16)(SERIAL_BASE_PORT + Register)); }

static VOID SerialWrite(UINT16 Register, UINT8 Value) { PortWrite8((UINT16)(SERIAL_BASE_PORT + Register), Value); }

BOOLEAN SerialInitialize(SERIAL_TERMINAL *Terminal) {
  Terminal->HaveByte = FALSE;
  Terminal->AfterCr = FALSE;
  // The scratch register holds what is written to it only where a UART decodes the port.
  SerialWrite(SERIAL_SCR, 0x5A);
  if (SerialRead(SERIAL_SCR) != 0x5A) return FALSE;
  SerialWrite(SERIAL_SCR, 0xA5);
  if (SerialRead(SERIAL_SCR) != 0xA5) return FALSE;
  SerialWrite(SERIAL_IER, 0x00);
  SerialWrite(SERIAL_LCR, SERIAL_LCR_DLAB);
  SerialWrite(SERIAL_DLL, SERIAL_DIVISOR_115200 & 0xFF);
  SerialWrite(SERIAL_DLM, SERIAL_DIVISOR_115200 >> 8);
  SerialWrite(SERIAL_LCR, SERIAL_LCR_8N1);
  // Whatever arrived before the screen is up was typed at something else: the receiver starts empty.
  SerialWrite(SERIAL_FCR, SERIAL_FCR_ENABLE | SERIAL_FCR_CLEAR_RECEIVE | SERIAL_FCR_CLEAR_TRANSMIT);
  SerialWrite(SERIAL_MCR, SERIAL_MCR_DTR | SERIAL_MCR_RTS);
  return TRUE;
}

static VOID SerialWriteByte(UINT8 Byte) {
  for (UINTN Poll = 0; Poll < SERIAL_TRANSMIT_POLLS; Poll++) {
    if ((SerialRead(SERIAL_LSR) & SERIAL_LSR_THR_EMPTY) != 0) {
      SerialWrite(SERIAL_RBR_THR, Byte);
      return;
    }
    PlatformPause();
  }
}

VOID SerialWriteBytes(const CHAR8 *Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) SerialWriteByte((UINT8)Bytes[Index]);
}

VOID SerialWriteAscii(const CHAR8 *Text) {
  for (; *Text != '\0'; Text++) SerialWriteByte((UINT8)*Text);
}

static BOOLEAN ByteReady(VOID) { return (SerialRead(SERIAL_LSR) & SERIAL_LSR_DATA_READY) != 0; }

// The next byte, however long the user takes: waiting for a key is what the setup screen is for.
static UINT8 WaitByte(SERIAL_TERMINAL *Terminal) {
  if (Terminal->HaveByte) {
    Terminal->HaveByte = FALSE;
    return Terminal->Byte;
  }
  while (!ByteReady()) PlatformPause();
  return SerialRead(SERIAL_RBR_THR);
}

// The next byte of a key sequence, if it comes within the escape time-out.
static BOOLEAN ByteWithin(UINT8 *Byte) {
  for (UINTN Waited = 0; Waited <= SETUP_ESCAPE_TIMEOUT_US; Waited += SETUP_ESCAPE_POLL_US) {
    if (ByteReady()) {
      *Byte = SerialRead(SERIAL_RBR_THR);
      return TRUE;
    }
    DelayMicroseconds(SETUP_ESCAPE_POLL_US);
  }
  return FALSE;
}

static SETUP_KEY Arrow(UINT8 Final) {
  switch (Final) {
    case 'A':
      return SetupKeyUp;
    case 'B':
      return SetupKeyDown;
    case 'C':
      return SetupKeyRight;
    case 'D':
      return SetupKeyLeft;
    default:
      return SetupKeyNone;
  }
}

// After ESC: a lone ESC, an SS3 arrow (ESC O x), or a control sequence ESC [ parameters final.
static SETUP_KEY ReadEscape(SERIAL_TERMINAL *Terminal) {
  UINT8 Next;
  if (!ByteWithin(&Next)) return SetupKeyEscape;
  if (Next == 'O') {
    UINT8 Final;
    return ByteWithin(&Final) ? Arrow(Final) : SetupKeyNone;
  }
  if (Next != '[') {
    // Not a sequence: the ESC stands alone and the byte behind it is the next key's.
    Terminal->HaveByte = TRUE;
    Terminal->Byte = Next;
    return SetupKeyEscape;
  }
  CHAR8 Parameters[SERIAL_MAX_PARAMETERS];
  UINTN Count = 0;
  for (;;) {
    UINT8 Byte;
    if (!ByteWithin(&Byte)) return SetupKeyNone;
    if (Byte >= 0x30 && Byte <= 0x3F) {
      if (Count < SERIAL_MAX_PARAMETERS) Parameters[Count] = (CHAR8)Byte;
      Count++;
      continue;
    }
    if (Byte < 0x40 || Byte > 0x7E) return SetupKeyNone;
    if (Count == 0) return Arrow(Byte);
    if (Byte == '~' && Count == 2 && Parameters[0] == '2' && Parameters[1] == '1') return SetupKeyCommit;
    return SetupKeyNone;
  }
}

SETUP_KEY SerialReadKey(SERIAL_TERMINAL *Terminal) {
  for (;;) {
    UINT8 Byte = WaitByte(Terminal);
    BOOLEAN AfterCr = Terminal->AfterCr;
    Terminal->AfterCr = Byte == ASCII_CR;
    SETUP_KEY Key = SetupKeyNone;
    if (Byte == ASCII_ESC) {
      Key = ReadEscape(Terminal);
    } else if (Byte == ASCII_CR || (Byte == ASCII_LF && !AfterCr)) {
      Key = SetupKeyEnter;
    } else {
      Key = SetupScreenLetterKey(Byte);
    }
    if (Key != SetupKeyNone) return Key;
  }
}
