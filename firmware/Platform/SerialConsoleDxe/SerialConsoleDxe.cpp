// SerialConsoleDxe: COM1 (a 16550 at 0x3F8, 115200 8N1, polled) as a VT100/UTF-8 terminal, a DXE driver for X64.
// It installs the simple text output, input and input-ex protocols on one handle and, standing in for a console
// splitter while it is the only console, makes them the system table's ConIn, ConOut and StdErr (CRC recomputed).
// Without a UART at the port it installs nothing. It writes nothing until a caller does.
#include <Library/IoLib.h>
#include <Library/PlatformLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "SerialConsole.h"

// The 16550's registers, offsets from the base port.
#define SERIAL_RBR_THR 0
#define SERIAL_DLL 0
#define SERIAL_IER 1
#define SERIAL_DLM 1
#define SERIAL_FCR 2
#define SERIAL_FCR_ENABLE 0x01
#define SERIAL_FCR_CLEAR_RECEIVE 0x02
#define SERIAL_FCR_CLEAR_TRANSMIT 0x04
#define SERIAL_LCR 3
#define SERIAL_LCR_8N1 0x03
#define SERIAL_LCR_DLAB 0x80
#define SERIAL_MCR 4
#define SERIAL_MCR_DTR 0x01
#define SERIAL_MCR_RTS 0x02
#define SERIAL_LSR 5
#define SERIAL_LSR_DATA_READY 0x01
#define SERIAL_LSR_THR_EMPTY 0x20
#define SERIAL_SCR 7
// 115200 baud from the 1.8432 MHz clock divided by 16.
#define SERIAL_DIVISOR_115200 1

// A transmitter that stays busy this long is not coming back; the byte is dropped rather than the boot held.
#define SERIAL_TRANSMIT_POLLS 100000
// Bytes taken from the receiver in one poll: its FIFO and a little more that arrived meanwhile.
#define SERIAL_RECEIVE_BURST 64
// Keys decoded and not yet read, and key notifications one may register.
#define CONSOLE_KEY_QUEUE 32
#define CONSOLE_KEY_NOTIFICATIONS 8

typedef struct {
  BOOLEAN Used;
  EFI_KEY_DATA Key;
  EFI_KEY_NOTIFY_FUNCTION Function;
} KEY_NOTIFICATION;

typedef struct {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Input;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL InputEx;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Output;
  TERMINAL_SCREEN Screen;
  TERMINAL_DECODER Decoder;
  EFI_KEY_DATA Keys[CONSOLE_KEY_QUEUE];
  UINTN KeyFirst;
  UINTN KeyCount;
  KEY_NOTIFICATION Notifications[CONSOLE_KEY_NOTIFICATIONS];
  EFI_HANDLE Handle;
} SERIAL_CONSOLE;

static SERIAL_CONSOLE mConsole;

static const EFI_GUID mInputGuid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
static const EFI_GUID mInputExGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
static const EFI_GUID mOutputGuid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;

static UINT8 SerialRead(UINT16 Register) { return PortRead8((UINT16)(SERIAL_CONSOLE_BASE_PORT + Register)); }

static VOID SerialWrite(UINT16 Register, UINT8 Value) {
  PortWrite8((UINT16)(SERIAL_CONSOLE_BASE_PORT + Register), Value);
}

// Programs 115200 8N1 with FIFOs; FALSE when no UART answers at the port.
static BOOLEAN SerialInitialize(VOID) {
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
  // Whatever arrived before the console was up was typed at something else: the receiver starts empty.
  SerialWrite(SERIAL_FCR, SERIAL_FCR_ENABLE | SERIAL_FCR_CLEAR_RECEIVE | SERIAL_FCR_CLEAR_TRANSMIT);
  SerialWrite(SERIAL_MCR, SERIAL_MCR_DTR | SERIAL_MCR_RTS);
  return TRUE;
}

static VOID SerialSink(VOID *Context, const CHAR8 *Bytes, UINTN Count) {
  (VOID) Context;
  for (UINTN Index = 0; Index < Count; Index++) {
    for (UINTN Poll = 0; Poll < SERIAL_TRANSMIT_POLLS; Poll++) {
      if ((SerialRead(SERIAL_LSR) & SERIAL_LSR_THR_EMPTY) != 0) {
        SerialWrite(SERIAL_RBR_THR, (UINT8)Bytes[Index]);
        break;
      }
      PlatformPause();
    }
  }
}

static BOOLEAN SameKey(const EFI_KEY_DATA *Registered, const EFI_KEY_DATA *Pressed) {
  if (Registered->Key.ScanCode != Pressed->Key.ScanCode || Registered->Key.UnicodeChar != Pressed->Key.UnicodeChar) {
    return FALSE;
  }
  // A registration without a valid shift state takes the key with any.
  UINT32 Shift = Registered->KeyState.KeyShiftState;
  return (Shift & EFI_SHIFT_STATE_VALID) == 0 || Shift == Pressed->KeyState.KeyShiftState;
}

static VOID KeyArrived(SERIAL_CONSOLE *Console, EFI_KEY_DATA *Key) {
  if (Console->KeyCount < CONSOLE_KEY_QUEUE) {
    Console->Keys[(Console->KeyFirst + Console->KeyCount) % CONSOLE_KEY_QUEUE] = *Key;
    Console->KeyCount++;
  }
  for (UINTN Index = 0; Index < CONSOLE_KEY_NOTIFICATIONS; Index++) {
    KEY_NOTIFICATION *Notification = &Console->Notifications[Index];
    if (Notification->Used && SameKey(&Notification->Key, Key)) {
      EFI_KEY_DATA Copy = *Key;
      Notification->Function(&Copy);
    }
  }
}

static VOID Receive(SERIAL_CONSOLE *Console) {
  for (UINTN Count = 0; Count < SERIAL_RECEIVE_BURST && (SerialRead(SERIAL_LSR) & SERIAL_LSR_DATA_READY) != 0;
       Count++) {
    EFI_KEY_DATA Keys[2];
    UINTN Decoded = TerminalDecodeByte(&Console->Decoder, SerialRead(SERIAL_RBR_THR), Keys);
    for (UINTN Index = 0; Index < Decoded; Index++) KeyArrived(Console, &Keys[Index]);
  }
}

// Takes what the terminal sent. When it stopped inside a sequence, the rest is waited for, at most the escape
// time: a lone ESC is Esc only once that time has passed.
static VOID Collect(SERIAL_CONSOLE *Console) {
  Receive(Console);
  for (UINTN Waited = 0; Console->KeyCount == 0 && TerminalDecoderPending(&Console->Decoder);
       Waited += TERMINAL_ESCAPE_POLL_US) {
    if (Waited >= TERMINAL_ESCAPE_TIMEOUT_US) {
      EFI_KEY_DATA Key;
      if (TerminalDecodeTimeout(&Console->Decoder, &Key)) KeyArrived(Console, &Key);
      break;
    }
    gBS->Stall(TERMINAL_ESCAPE_POLL_US);
    Receive(Console);
  }
}

static EFI_STATUS TakeKey(EFI_KEY_DATA *Key) {
  if (Key == NULL) return EFI_INVALID_PARAMETER;
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  Collect(&mConsole);
  EFI_STATUS Status = EFI_NOT_READY;
  if (mConsole.KeyCount != 0) {
    *Key = mConsole.Keys[mConsole.KeyFirst];
    mConsole.KeyFirst = (mConsole.KeyFirst + 1) % CONSOLE_KEY_QUEUE;
    mConsole.KeyCount--;
    Status = EFI_SUCCESS;
  }
  gBS->RestoreTPL(Old);
  return Status;
}

// Both WaitForKey events: checked by WaitForEvent or CheckEvent, they are signalled once a key is there.
static VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  Collect(&mConsole);
  if (mConsole.KeyCount != 0) gBS->SignalEvent(Event);
}

static EFI_STATUS ResetInput(VOID) {
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  TerminalDecoderReset(&mConsole.Decoder);
  mConsole.KeyFirst = 0;
  mConsole.KeyCount = 0;
  for (UINTN Count = 0; Count < SERIAL_RECEIVE_BURST && (SerialRead(SERIAL_LSR) & SERIAL_LSR_DATA_READY) != 0;
       Count++) {
    (VOID) SerialRead(SERIAL_RBR_THR);
  }
  gBS->RestoreTPL(Old);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  (VOID) This;
  (VOID) ExtendedVerification;
  return ResetInput();
}

// The key alone: its shift state is ReadKeyStrokeEx's to tell.
static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  (VOID) This;
  if (Key == NULL) return EFI_INVALID_PARAMETER;
  EFI_KEY_DATA Data;
  EFI_STATUS Status = TakeKey(&Data);
  if (!EFI_ERROR(Status)) *Key = Data.Key;
  return Status;
}

static EFI_STATUS EFIAPI InputResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  (VOID) This;
  (VOID) ExtendedVerification;
  return ResetInput();
}

static EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData) {
  (VOID) This;
  return TakeKey(KeyData);
}

// The lock states are the terminal's own; nothing here can set them.
static EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_TOGGLE_STATE *KeyToggleState) {
  (VOID) This;
  if (KeyToggleState == NULL) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData,
                                           EFI_KEY_NOTIFY_FUNCTION Function, VOID **NotifyHandle) {
  (VOID) This;
  if (KeyData == NULL || Function == NULL || NotifyHandle == NULL) return EFI_INVALID_PARAMETER;
  KEY_NOTIFICATION *Free = NULL;
  for (UINTN Index = 0; Index < CONSOLE_KEY_NOTIFICATIONS; Index++) {
    KEY_NOTIFICATION *Notification = &mConsole.Notifications[Index];
    if (!Notification->Used) {
      if (Free == NULL) Free = Notification;
      continue;
    }
    // The same key with the same function is registered once; its handle is given again.
    if (Notification->Function == Function && SameKey(&Notification->Key, KeyData) &&
        Notification->Key.KeyState.KeyShiftState == KeyData->KeyState.KeyShiftState) {
      *NotifyHandle = Notification;
      return EFI_SUCCESS;
    }
  }
  if (Free == NULL) return EFI_OUT_OF_RESOURCES;
  Free->Used = TRUE;
  Free->Key = *KeyData;
  Free->Function = Function;
  *NotifyHandle = Free;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, VOID *NotificationHandle) {
  (VOID) This;
  for (UINTN Index = 0; Index < CONSOLE_KEY_NOTIFICATIONS; Index++) {
    KEY_NOTIFICATION *Notification = &mConsole.Notifications[Index];
    if (Notification->Used && Notification == NotificationHandle) {
      Notification->Used = FALSE;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

static EFI_STATUS EFIAPI OutputReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  (VOID) This;
  (VOID) ExtendedVerification;
  TerminalSetAttribute(&mConsole.Screen, TERMINAL_DEFAULT_ATTRIBUTE);
  TerminalSetMode(&mConsole.Screen, 0);
  return TerminalEnableCursor(&mConsole.Screen, TRUE);
}

static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  (VOID) This;
  return TerminalOutputString(&mConsole.Screen, String);
}

static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  (VOID) This;
  if (String == NULL) return EFI_INVALID_PARAMETER;
  for (; *String != 0; String++) {
    if (!TerminalCanShow(*String)) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                   UINTN *Rows) {
  (VOID) This;
  if (Columns == NULL || Rows == NULL) return EFI_INVALID_PARAMETER;
  return TerminalModeSize(ModeNumber, Columns, Rows) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  (VOID) This;
  return TerminalSetMode(&mConsole.Screen, ModeNumber);
}

static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  (VOID) This;
  return TerminalSetAttribute(&mConsole.Screen, Attribute);
}

static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  (VOID) This;
  return TerminalClearScreen(&mConsole.Screen);
}

static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  (VOID) This;
  return TerminalSetCursorPosition(&mConsole.Screen, Column, Row);
}

static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  (VOID) This;
  return TerminalEnableCursor(&mConsole.Screen, Visible);
}

// The console becomes the system table's, unless one is there already; the table's CRC then covers the change.
static VOID BecomeSystemConsole(EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable->ConOut != NULL || SystemTable->ConIn != NULL) return;
  SystemTable->ConsoleInHandle = mConsole.Handle;
  SystemTable->ConIn = &mConsole.Input;
  SystemTable->ConsoleOutHandle = mConsole.Handle;
  SystemTable->ConOut = &mConsole.Output;
  SystemTable->StandardErrorHandle = mConsole.Handle;
  SystemTable->StdErr = &mConsole.Output;
  SystemTable->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(SystemTable, SystemTable->Hdr.HeaderSize, &Crc);
  SystemTable->Hdr.CRC32 = Crc;
}

extern "C" EFI_STATUS EFIAPI SerialConsoleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!SerialInitialize()) return EFI_UNSUPPORTED;
  SERIAL_CONSOLE *Console = &mConsole;
  TerminalScreenInitialize(&Console->Screen, SerialSink, NULL);
  TerminalDecoderReset(&Console->Decoder);
  Console->Input.Reset = InputReset;
  Console->Input.ReadKeyStroke = ReadKeyStroke;
  Console->InputEx.Reset = InputResetEx;
  Console->InputEx.ReadKeyStrokeEx = ReadKeyStrokeEx;
  Console->InputEx.SetState = SetState;
  Console->InputEx.RegisterKeyNotify = RegisterKeyNotify;
  Console->InputEx.UnregisterKeyNotify = UnregisterKeyNotify;
  Console->Output.Reset = OutputReset;
  Console->Output.OutputString = OutputString;
  Console->Output.TestString = TestString;
  Console->Output.QueryMode = QueryMode;
  Console->Output.SetMode = SetMode;
  Console->Output.SetAttribute = SetAttribute;
  Console->Output.ClearScreen = ClearScreen;
  Console->Output.SetCursorPosition = SetCursorPosition;
  Console->Output.EnableCursor = EnableCursor;
  Console->Output.Mode = &Console->Screen.Mode;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, NULL, &Console->Input.WaitForKey);
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, NULL, &Console->InputEx.WaitForKeyEx);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallMultipleProtocolInterfaces(&Console->Handle, &mInputGuid, &Console->Input, &mInputExGuid,
                                                    &Console->InputEx, &mOutputGuid, &Console->Output, NULL);
  }
  if (EFI_ERROR(Status)) {
    if (Console->Input.WaitForKey != NULL) gBS->CloseEvent(Console->Input.WaitForKey);
    if (Console->InputEx.WaitForKeyEx != NULL) gBS->CloseEvent(Console->InputEx.WaitForKeyEx);
    return Status;
  }
  BecomeSystemConsole(SystemTable);
  return EFI_SUCCESS;
}
