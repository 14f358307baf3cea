// The boot manager's boot options: EFI_LOAD_OPTION decoded with every length checked against the variable's size,
// and the order in which the options are tried (BootNext once, then BootOrder), each through LoadImage and
// StartImage.
#pragma once

#include "../Base.h"
#include "../Protocol/DevicePath.h"
#include "../Uefi/UefiSystemTable.h"

// 8BE4DF61-93CA-11D2-AA0D-00E098032B8C: the vendor of the boot manager's variables.
#define EFI_GLOBAL_VARIABLE_GUID                                                   \
  {                                                                                \
    0x8BE4DF61, 0x93CA, 0x11D2, { 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C } \
  }

#define LOAD_OPTION_ACTIVE 0x00000001
#define LOAD_OPTION_FORCE_RECONNECT 0x00000002
#define LOAD_OPTION_HIDDEN 0x00000008
#define LOAD_OPTION_CATEGORY 0x00001F00
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000

// Attributes (4), FilePathListLength (2), then the description, the paths and the optional data.
#define LOAD_OPTION_HEADER_BYTES 6
// The longest BootOrder and Boot#### the boot manager reads.
#define BOOT_ORDER_MAX_ENTRIES 256
#define LOAD_OPTION_MAX_BYTES 0x4000

// A decoded option; the pointers point into the variable's bytes. The description is CHAR16 text ended by its
// NUL inside the data; FilePath is the first instance of the list, whole nodes ended by an end node.
typedef struct {
  UINT32 Attributes;
  const CHAR16 *Description;
  UINTN DescriptionLength;  // characters, the NUL left out
  const EFI_DEVICE_PATH_PROTOCOL *FilePath;
  UINT16 FilePathListLength;
  const UINT8 *OptionalData;
  UINTN OptionalDataSize;
} LOAD_OPTION;

// EFI_SUCCESS, or EFI_INVALID_PARAMETER for data that is no well-formed load option: shorter than its header, a
// description without its NUL or of an odd byte count, a path list that runs past the data, shorter than one
// node, or whose nodes do not end in an end node within the list.
EFI_STATUS LoadOptionParse(const VOID *Data, UINTN Size, LOAD_OPTION *Option);

// The variable's name for an option number, "Boot" and four upper-case hex digits.
VOID LoadOptionName(UINT16 Number, CHAR16 Name[9]);

// What the option order tells its caller as it goes: each option tried and what came of it. Step is "load",
// "start" (the status StartImage returned), "option" (the variable is missing or malformed) or "inactive".
typedef VOID (*BOOT_OPTION_REPORT)(VOID *Context, UINT16 Number, const LOAD_OPTION *Option, const CHAR8 *Step,
                                   EFI_STATUS Status);

typedef struct {
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_HANDLE ParentImage;
  BOOT_OPTION_REPORT Report;
  VOID *Context;
} BOOT_OPTIONS;

// Tries BootNext (deleted before it is tried), then the active options of BootOrder in order: LoadImage of the
// option's path, its optional data as the image's LoadOptions, BootCurrent (volatile) set, StartImage. An option
// that fails to load, or whose image returns, is followed by the next. Returns the number of images started.
UINTN BootOptionsRun(const BOOT_OPTIONS *Boot);

// Starts an image already loaded as one option of the order would be (LoadOptions, BootCurrent, StartImage);
// for options that are no Boot#### variable, such as QEMU's -kernel.
EFI_STATUS BootOptionStart(const BOOT_OPTIONS *Boot, EFI_HANDLE Image, UINT16 Number, const VOID *LoadOptions,
                           UINT32 LoadOptionsSize);

// Boots one option by its number as BootNext would be (taken as it stands, active or not): TRUE when its image was
// started, whatever it then did.
BOOLEAN BootOptionRun(const BOOT_OPTIONS *Boot, UINT16 Number);

// What a boot menu offers of BootOrder: its well-formed options that are active and not hidden, in order, at most
// Capacity of them, each with its description (cut to fit). Returns how many were written.
#define BOOT_MENU_DESCRIPTION_CHARS 64
typedef struct {
  UINT16 Number;
  CHAR16 Description[BOOT_MENU_DESCRIPTION_CHARS];
} BOOT_MENU_ENTRY;
UINTN BootMenuEntries(const BOOT_OPTIONS *Boot, BOOT_MENU_ENTRY *Entries, UINTN Capacity);

// The Timeout variable: the seconds the boot manager waits for a key before it boots (BOOT_TIMEOUT_FOREVER: until
// a key comes). Absent, or not the two bytes it should be: 0, a look for a key already typed and no wait.
#define BOOT_TIMEOUT_FOREVER 0xFFFF
UINT16 BootTimeout(const BOOT_OPTIONS *Boot);
