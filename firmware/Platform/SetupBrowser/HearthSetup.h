// What the units of HearthSetup share: the serial terminal on COM1 (a 16550 driven by polling, VT100 text out,
// keys in) and the browser core's setup screen drawn on it.
#pragma once

#include <Foundation/SetupScreen.h>

// COM1 and the 16550's registers, offsets from the base port.
#define SERIAL_BASE_PORT 0x3F8
#define SERIAL_RBR_THR 0
#define SERIAL_DLL 0
#define SERIAL_IER 1
#define SERIAL_DLM 1
#define SERIAL_FCR 2
#define   SERIAL_FCR_ENABLE 0x01
#define   SERIAL_FCR_CLEAR_RECEIVE 0x02
#define   SERIAL_FCR_CLEAR_TRANSMIT 0x04
#define SERIAL_LCR 3
#define   SERIAL_LCR_8N1 0x03
#define   SERIAL_LCR_DLAB 0x80
#define SERIAL_MCR 4
#define   SERIAL_MCR_DTR 0x01
#define   SERIAL_MCR_RTS 0x02
#define SERIAL_LSR 5
#define   SERIAL_LSR_DATA_READY 0x01
#define   SERIAL_LSR_THR_EMPTY 0x20
#define SERIAL_SCR 7
// 115200 baud from the 1.8432 MHz clock divided by 16.
#define SERIAL_DIVISOR_115200 1

// A lone ESC is Esc; one followed within this time by '[' (or 'O') starts a key sequence. Terminals send a
// sequence in one write, so its bytes arrive back to back; a person does not type ESC and '[' this fast.
#define SETUP_ESCAPE_TIMEOUT_US 50000
#define SETUP_ESCAPE_POLL_US 1000

#define SETUP_COLUMNS 80
#define SETUP_ROWS 24

typedef struct {
  BOOLEAN HaveByte;  // a byte read while deciding on a lone ESC, handed out next
  UINT8 Byte;
  BOOLEAN AfterCr;  // the last byte was CR, so an LF behind it is the same Enter
} SERIAL_TERMINAL;

// Programs 115200 8N1 with FIFOs; FALSE when no UART answers at the port.
BOOLEAN SerialInitialize(SERIAL_TERMINAL *Terminal);
VOID SerialWriteAscii(const CHAR8 *Text);
VOID SerialWriteBytes(const CHAR8 *Bytes, UINTN Count);
// Waits for the next key; bytes that make no key are passed over.
SETUP_KEY SerialReadKey(SERIAL_TERMINAL *Terminal);

// One whole frame of the screen in VT100: cursor home (the first frame also clears what the boot left), the rows,
// the rest of the screen cleared.
VOID SerialDrawScreen(SETUP_SCREEN *Screen, BOOLEAN First);
