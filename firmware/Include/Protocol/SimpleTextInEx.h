// The extended simple text input protocol: keys with the shift and toggle state, and functions called on a key.
#pragma once

#include "SimpleTextIn.h"

// DD9E7534-7762-4698-8C14-F58517A625AA
#define EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID                                     \
  {                                                                                \
    0xDD9E7534, 0x7762, 0x4698, { 0x8C, 0x14, 0xF5, 0x85, 0x17, 0xA6, 0x25, 0xAA } \
  }

// KeyShiftState: the other bits count only when VALID is set.
#define EFI_SHIFT_STATE_VALID 0x80000000
// Left and right keys have separate bits so they can be told apart and combined: both shifts held
// gives 0x80000003 with the valid bit.
#define EFI_RIGHT_SHIFT_PRESSED 0x00000001
#define EFI_LEFT_SHIFT_PRESSED 0x00000002
#define EFI_RIGHT_CONTROL_PRESSED 0x00000004
#define EFI_LEFT_CONTROL_PRESSED 0x00000008
#define EFI_RIGHT_ALT_PRESSED 0x00000010
#define EFI_LEFT_ALT_PRESSED 0x00000020
#define EFI_RIGHT_LOGO_PRESSED 0x00000040
#define EFI_LEFT_LOGO_PRESSED 0x00000080
#define EFI_MENU_KEY_PRESSED 0x00000100
#define EFI_SYS_REQ_PRESSED 0x00000200

// KeyToggleState: likewise under VALID.
typedef UINT8 EFI_KEY_TOGGLE_STATE;
// The flags fit in one byte, so the valid bit is bit 7 here. Num lock and caps lock together read
// 0x86.
#define EFI_TOGGLE_STATE_VALID 0x80
// Not a lock state: set through SetState, it asks for partial keystrokes, such as a modifier
// pressed alone, to be returned too.
#define EFI_KEY_STATE_EXPOSED 0x40
#define EFI_SCROLL_LOCK_ACTIVE 0x01
#define EFI_NUM_LOCK_ACTIVE 0x02
#define EFI_CAPS_LOCK_ACTIVE 0x04

// Three padding bytes follow the toggle byte, because the UINT32 aligns the structure to 4: 4 + 1
// + 3 = 8.
typedef struct {
  UINT32 KeyShiftState;
  EFI_KEY_TOGGLE_STATE KeyToggleState;
} EFI_KEY_STATE;
static_assert(sizeof(EFI_KEY_STATE) == 8, "EFI_KEY_STATE is 8 bytes");

typedef struct {
  EFI_INPUT_KEY Key;
  EFI_KEY_STATE KeyState;
} EFI_KEY_DATA;
static_assert(OFFSET_OF(EFI_KEY_DATA, KeyState) == 4 && sizeof(EFI_KEY_DATA) == 12, "EFI_KEY_DATA is 12 bytes");

// Declared ahead of its body because the function types below take a pointer to the structure that
// holds them.
typedef struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;

// No context pointer is passed, so a callback has to reach its own state some other way, such as a
// global.
typedef EFI_STATUS(EFIAPI *EFI_KEY_NOTIFY_FUNCTION)(EFI_KEY_DATA *KeyData);
typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY_EX)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData);
typedef EFI_STATUS(EFIAPI *EFI_SET_STATE)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                          EFI_KEY_TOGGLE_STATE *KeyToggleState);
// KeyData is the keystroke to match. The value stored in NotifyHandle is what UnregisterKeyNotify
// takes later.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_KEYSTROKE_NOTIFY)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                          EFI_KEY_DATA *KeyData,
                                                          EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
                                                          VOID **NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_UNREGISTER_KEYSTROKE_NOTIFY)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This,
                                                            VOID *NotificationHandle);

// Member order is the binary interface, so members can't be moved.
struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  EFI_INPUT_RESET_EX Reset;
  EFI_INPUT_READ_KEY_EX ReadKeyStrokeEx;
  // An event to hand to WaitForEvent, not a function to call.
  EFI_EVENT WaitForKeyEx;
  EFI_SET_STATE SetState;
  EFI_REGISTER_KEYSTROKE_NOTIFY RegisterKeyNotify;
  EFI_UNREGISTER_KEYSTROKE_NOTIFY UnregisterKeyNotify;
};
static_assert(OFFSET_OF(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, WaitForKeyEx) == 2 * sizeof(VOID *), "WaitForKeyEx");
static_assert(OFFSET_OF(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, UnregisterKeyNotify) == 5 * sizeof(VOID *),
              "UnregisterKeyNotify");
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL) == 6 * sizeof(VOID *), "six members");
