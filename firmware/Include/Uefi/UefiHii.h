// HII packages, string blocks and the IFR opcodes of forms, laid out as the HII database stores them.
#pragma once

#include "../Base.h"
#include "UefiSystemTable.h"

// Opaque key issued by the database; its value has no meaning to the holder.
typedef VOID *EFI_HII_HANDLE;
// A pointer typedef, so const EFI_STRING makes the pointer constant and leaves the characters
// writable. The prototypes that use it do not promise by type that the text stays unchanged.
typedef CHAR16 *EFI_STRING;
// An id is looked up per language within one package list. Id 0 stands for no string.
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;
typedef UINTN EFI_BROWSER_ACTION;
typedef UINTN EFI_BROWSER_ACTION_REQUEST;

#pragma pack(push, 1)

// Package header: length in bits 0-23 (header included), type in bits 24-31.
typedef struct {
  // 24 bits limit a package to 16777215 bytes.
  UINT32 Length : 24;
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4, "EFI_HII_PACKAGE_HEADER is 4 bytes");

// Wildcard for searches and notifications, not the type of a stored package.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
// Closes a package list. It is a bare 4-byte header, so the smallest well-formed list is 20 + 4 =
// 24 bytes.
#define EFI_HII_PACKAGE_END 0xDF

typedef struct {
  EFI_GUID PackageListGuid;
  // Total length of the list in bytes: this header, all packages and the end package.
  UINT32 PackageLength;
} EFI_HII_PACKAGE_LIST_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "EFI_HII_PACKAGE_LIST_HEADER is 20 bytes");
static_assert(OFFSET_OF(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16, "PackageLength follows the GUID");

// String package header; Language is a NUL-terminated ASCII tag of any length.
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  // Distance from the package start to the first string block. It has to be used instead of sizeof
  // because Language varies: for "en-US" the header ends at 46 + 6 = 52.
  UINT32 StringInfoOffset;
  // 16 entries of 2 bytes, which moves LanguageName to 12 + 32 = 44. They belong to the SCSU text
  // compression.
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  // Only the first character is declared; the tag continues past the end of the structure.
  CHAR8 Language[1];
} EFI_HII_STRING_PACKAGE_HDR;
static_assert(OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4, "HdrSize");
static_assert(OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8, "StringInfoOffset");
static_assert(OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12, "LanguageWindow");
static_assert(OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44, "LanguageName");
static_assert(OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language) == 46, "Language");

// String block types.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
// The plural forms hold a count and then that many strings, which take consecutive ids.
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
// Gives the current id the text of another id, so equal strings are stored once.
#define EFI_HII_SIBT_DUPLICATE 0x20
// Skip blocks advance the id without defining a string. The count is 16 bits here and 8 bits in
// SKIP1, although this one has the lower code.
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
// The three extension blocks carry their own length in 1, 2 or 4 bytes, so a parser can step over
// kinds it does not know.
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

// IFR opcodes.
#define EFI_IFR_FORM_OP 0x01
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_IMAGE_OP 0x04
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_PASSWORD_OP 0x08
// Belongs to the scope of the enclosing one-of, ahead of the end opcode that closes it.
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
// Opens a scope that starts with a condition; the statements after it, up to the matching end
// opcode, are governed by it. The gray-out opcode is nested in the same way.
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_LOCKED_OP 0x0B
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_RESET_BUTTON_OP 0x0D
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_NO_SUBMIT_IF_OP 0x10
#define EFI_IFR_INCONSISTENT_IF_OP 0x11
#define EFI_IFR_GRAY_OUT_IF_OP 0x19
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_VARSTORE_NAME_VALUE_OP 0x25
#define EFI_IFR_VARSTORE_EFI_OP 0x26
// Closes the innermost open scope. A parser must count scopes, since one end opcode does not say
// which statement it closes.
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_GUID_OP 0x5F

// Opcode header: length in bits 0-6 of the second byte, scope flag in bit 7.
typedef struct {
  UINT8 OpCode;
  // Covers the header itself, so an opcode is 2 to 127 bytes long. For a form of 6 bytes that
  // opens a scope, the second byte is 0x80 + 6 = 0x86. A walker that met length 0 would never
  // advance.
  UINT8 Length : 7;
  UINT8 Scope : 1;
} EFI_IFR_OP_HEADER;
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2, "EFI_IFR_OP_HEADER is 2 bytes");

typedef struct {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
} EFI_IFR_STATEMENT_HEADER;

// Common front part of all questions, placed right after the opcode header. Packing keeps it at 4
// + 2 + 2 + 2 + 1 = 11 bytes.
typedef struct {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  // Names a store declared earlier in the form set by its VarStoreId; 0 means that the question
  // has no storage.
  EFI_VARSTORE_ID VarStoreId;
  // Byte offset into a buffer store. For a name/value store the same 16 bits hold a string id.
  UINT16 VarOffset;
  UINT8 Flags;
} EFI_IFR_QUESTION_HEADER;
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11, "EFI_IFR_QUESTION_HEADER is 11 bytes");

// Question flags.
#define EFI_IFR_FLAG_READ_ONLY 0x01
// Without this bit the browser does not call the driver's Callback for the question.
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_RECONNECT_REQUIRED 0x40

// Numeric and one-of size flags.
#define EFI_IFR_NUMERIC_SIZE 0x03
// The size code is the base-2 logarithm of the width: code 2 means 1 << 2 = 4 bytes. Mask with
// EFI_IFR_NUMERIC_SIZE first, because other flags share the byte.
#define EFI_IFR_NUMERIC_SIZE_1 0x00
#define EFI_IFR_NUMERIC_SIZE_2 0x01
#define EFI_IFR_NUMERIC_SIZE_4 0x02
#define EFI_IFR_NUMERIC_SIZE_8 0x03

// One-of option value types.
#define EFI_IFR_TYPE_NUM_SIZE_8 0x00
// The numeric types 0 to 3 match the size codes above, so a masked size flag can be used as the
// type of an integer value.
#define EFI_IFR_TYPE_NUM_SIZE_16 0x01
#define EFI_IFR_TYPE_NUM_SIZE_32 0x02
#define EFI_IFR_TYPE_NUM_SIZE_64 0x03
#define EFI_IFR_TYPE_BOOLEAN 0x04
#define EFI_IFR_TYPE_TIME 0x05
#define EFI_IFR_TYPE_DATE 0x06
#define EFI_IFR_TYPE_STRING 0x07
#define EFI_IFR_TYPE_OTHER 0x08
#define EFI_IFR_TYPE_UNDEFINED 0x09
#define EFI_IFR_TYPE_ACTION 0x0A
#define EFI_IFR_TYPE_BUFFER 0x0B
#define EFI_IFR_TYPE_REF 0x0C

// One-of option flags.
#define EFI_IFR_OPTION_DEFAULT 0x10
// Marks the default for the manufacturing class; an option may carry both default bits.
#define EFI_IFR_OPTION_DEFAULT_MFG 0x20

// Form-set flags: the number of class GUIDs that follow the form set's fixed part.
#define EFI_IFR_FORM_SET_CLASS_GUID_COUNT 0x03

#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001

typedef struct {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
} EFI_HII_TIME;

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
} EFI_HII_DATE;

// The widest value: 2 + 2 + 16 + 2 = 22 bytes, which sets the size of the union below.
typedef struct {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
} EFI_HII_REF;

// Nothing inside records which member is valid; that comes from the Type beside it, in an option
// or a Callback call.
typedef union {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;
  EFI_HII_REF ref;
} EFI_IFR_TYPE_VALUE;
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 22, "EFI_IFR_TYPE_VALUE is as wide as its widest member");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
  // Room for one GUID, but Flags & 0x03 gives the real number. The opcode is 23 + 16 * n bytes: 39
  // for one GUID, 55 for two. Opcodes must be walked by Header.Length, not by sizeof.
  EFI_GUID ClassGuid[1];
} EFI_IFR_FORM_SET;
static_assert(sizeof(EFI_IFR_FORM_SET) == 39, "EFI_IFR_FORM_SET with one class GUID is 39 bytes");
static_assert(OFFSET_OF(EFI_IFR_FORM_SET, Flags) == 22, "form-set flags");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  // Matched against default class ids such as EFI_HII_DEFAULT_CLASS_STANDARD.
  EFI_DEFAULT_ID DefaultId;
} EFI_IFR_DEFAULTSTORE;
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6, "EFI_IFR_DEFAULTSTORE is 6 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  // NUL-terminated ASCII that runs past the structure. A store named "Setup" takes 22 + 6 = 28
  // bytes.
  UINT8 Name[1];
} EFI_IFR_VARSTORE;
static_assert(OFFSET_OF(EFI_IFR_VARSTORE, Name) == 22, "varstore name");

// Opens a scope: the opcodes up to the matching end opcode are the content of this form.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
} EFI_IFR_FORM;
static_assert(sizeof(EFI_IFR_FORM) == 6, "EFI_IFR_FORM is 6 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Limits in characters, not bytes. One byte caps both at 255, and a stored character takes 2
  // bytes.
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
} EFI_IFR_STRING;
static_assert(sizeof(EFI_IFR_STRING) == 16, "EFI_IFR_STRING is 16 bytes");

// Vendor extension: Guid decides how the bytes after these 18 are to be read, so it must be
// compared before anything else is touched.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
} EFI_IFR_GUID;
static_assert(sizeof(EFI_IFR_GUID) == 18, "EFI_IFR_GUID is 18 bytes");

// The label extension of EFI_IFR_GUID_OP: where forms are updated at run time.
#define EFI_IFR_EXTEND_OP_LABEL 0x00

// One case of EFI_IFR_GUID. Check Guid, then ExtendOpCode, and only then trust Number, which
// packing leaves at the odd offset 19.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Number;
} EFI_IFR_GUID_LABEL;
static_assert(sizeof(EFI_IFR_GUID_LABEL) == 21, "EFI_IFR_GUID_LABEL is 21 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // String id of a configuration string applied when the action is chosen; 0 means none.
  EFI_STRING_ID QuestionConfig;
} EFI_IFR_ACTION;
static_assert(sizeof(EFI_IFR_ACTION) == 15, "EFI_IFR_ACTION is 15 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_END;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  // Declared at full union width but stored no wider than the type needs. A 1-byte option can be 6
  // + 1 = 7 bytes and a 4-byte one 10, against a sizeof of 28, so copying the whole structure may
  // read into the next opcode.
  EFI_IFR_TYPE_VALUE Value;
} EFI_IFR_ONE_OF_OPTION;
static_assert(OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value) == 6, "option value");

typedef struct {
  UINT32 MinValue;
  UINT32 MaxValue;
  UINT32 Step;
} EFI_IFR_NUMERIC_DATA_32;

// Valid when Flags & EFI_IFR_NUMERIC_SIZE is EFI_IFR_NUMERIC_SIZE_4. Other widths change the three
// limits and thus the length; here it is 2 + 11 + 1 + 12 = 26.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  EFI_IFR_NUMERIC_DATA_32 Data;
} EFI_IFR_ONE_OF_32;
static_assert(sizeof(EFI_IFR_ONE_OF_32) == 26, "a one-of of 4-byte values is 26 bytes");
static_assert(OFFSET_OF(EFI_IFR_ONE_OF_32, Flags) == 13, "one-of flags");

#pragma pack(pop)

// Browser actions reported to a driver's Callback, and the requests it may hand back.
#define EFI_BROWSER_ACTION_CHANGING 0
#define EFI_BROWSER_ACTION_CHANGED 1
#define EFI_BROWSER_ACTION_RETRIEVE 2
#define EFI_BROWSER_ACTION_FORM_OPEN 3
#define EFI_BROWSER_ACTION_FORM_CLOSE 4
#define EFI_BROWSER_ACTION_SUBMITTED 5
// The default actions are 0x1000 plus the default class id: standard 0 gives 0x1000, manufacturing
// 1 gives 0x1001.
#define EFI_BROWSER_ACTION_DEFAULT_STANDARD 0x1000
#define EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING 0x1001

// The requests are plain numbers, not bits, so a callback returns one of them and cannot combine
// two.
#define EFI_BROWSER_ACTION_REQUEST_NONE 0
#define EFI_BROWSER_ACTION_REQUEST_RESET 1
#define EFI_BROWSER_ACTION_REQUEST_SUBMIT 2
#define EFI_BROWSER_ACTION_REQUEST_EXIT 3
#define EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT 4
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT 5
#define EFI_BROWSER_ACTION_REQUEST_FORM_APPLY 6
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD 7
#define EFI_BROWSER_ACTION_REQUEST_RECONNECT 8
#define EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY 9
