// The seams between the browser core's units: pool memory and growing arrays, text building, the HII string
// lookups, storage and the edit buffers.
#pragma once

#include <Platform/FoundationMemory.h>

#include <Foundation/BrowserCore.h>

// Pool memory, zero-filled; NULL when the pool is exhausted.
VOID *BrowserAllocate(EFI_BOOT_SERVICES *BootServices, UINTN Size);
VOID BrowserFree(EFI_BOOT_SERVICES *BootServices, VOID *Buffer);
// Makes room for one more item behind Count; FALSE when the pool is exhausted (the array is then unchanged).
BOOLEAN BrowserGrow(EFI_BOOT_SERVICES *BootServices, VOID **Items, UINTN *Capacity, UINTN Count, UINTN ItemSize);
// A pool copy of Length characters of Text with a terminator behind them.
CHAR16 *BrowserTextCopy(EFI_BOOT_SERVICES *BootServices, const CHAR16 *Text, UINTN Length);

// A NUL-terminated UCS-2 text that grows in pool; once an append fails, Failed stays set and nothing more is
// added.
typedef struct {
  EFI_BOOT_SERVICES *BootServices;
  CHAR16 *Chars;
  UINTN Length;
  UINTN Capacity;
  BOOLEAN Failed;
} BROWSER_TEXT;

VOID BrowserTextStart(BROWSER_TEXT *Text, EFI_BOOT_SERVICES *BootServices);
VOID BrowserTextAppend(BROWSER_TEXT *Text, CHAR16 Char);
VOID BrowserTextAppendAscii(BROWSER_TEXT *Text, const CHAR8 *Ascii);
// Digits lower-case hex digits of Value, most significant first.
VOID BrowserTextAppendHex(BROWSER_TEXT *Text, UINT64 Value, UINTN Digits);
VOID BrowserTextFree(BROWSER_TEXT *Text);

VOID BrowserFreeFormSet(EFI_BOOT_SERVICES *BootServices, BROWSER_FORM_SET *FormSet);

// A string of the package list in the language, as a pool copy cut at its terminator or its room; NULL for ID 0
// and for a string the list does not give.
CHAR16 *BrowserHiiString(BROWSER_CORE *Core, EFI_HII_HANDLE Handle, const CHAR8 *Language, EFI_STRING_ID Id);

// Which questions a submit or discard covers.
typedef enum { BrowserEveryQuestion, BrowserFormQuestions, BrowserOneQuestion } BROWSER_SCOPE;

EFI_STATUS BrowserReadVarStore(BROWSER_CORE *Core, BROWSER_VARSTORE *Store);
// Values, texts and change marks from the edit buffers; a question without storage keeps the value its callbacks
// gave it.
VOID BrowserRefreshValues(BROWSER_CORE *Core);
EFI_STATUS BrowserSubmitWhere(BROWSER_CORE *Core, BROWSER_SCOPE Scope, EFI_QUESTION_ID QuestionId);
VOID BrowserDiscardWhere(BROWSER_CORE *Core, BROWSER_SCOPE Scope, EFI_QUESTION_ID QuestionId);
BOOLEAN BrowserInOpenForm(BROWSER_CORE *Core, const BROWSER_STATEMENT *Question);
BROWSER_VARSTORE *BrowserFindVarStore(BROWSER_CORE *Core, EFI_VARSTORE_ID Id);
UINT64 BrowserWidthMask(UINTN Width);
// A value or a text into the question's field of the edit buffer.
VOID BrowserStoreValue(BROWSER_CORE *Core, BROWSER_STATEMENT *Question, UINT64 Value);
VOID BrowserStoreText(BROWSER_CORE *Core, BROWSER_STATEMENT *Question, const CHAR16 *Text);
