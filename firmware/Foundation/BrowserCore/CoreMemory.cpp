// Pool memory for everything the browser core keeps: growing arrays, texts, and the form sets it hands out.
#include "BrowserCoreInternal.h"

VOID *BrowserAllocate(EFI_BOOT_SERVICES *BootServices, UINTN Size) {
  VOID *Buffer = NULL;
  // A zero-byte request still gets a block of its own, so every successful allocation is a distinct pointer.
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, Size == 0 ? 1 : Size, &Buffer)) || Buffer == NULL) {
    return NULL;
  }
  FoundationFill(Buffer, Size, 0);
  return Buffer;
}

VOID BrowserFree(EFI_BOOT_SERVICES *BootServices, VOID *Buffer) {
  if (Buffer != NULL) {
    BootServices->FreePool(Buffer);
  }
}

BOOLEAN BrowserGrow(EFI_BOOT_SERVICES *BootServices, VOID **Items, UINTN *Capacity, UINTN Count, UINTN ItemSize) {
  if (Count < *Capacity) {
    return TRUE;
  }
  UINTN Larger = *Capacity == 0 ? 4 : *Capacity * 2;
  if (Larger > MAX_UINTN / ItemSize) {
    return FALSE;
  }
  VOID *Grown = BrowserAllocate(BootServices, Larger * ItemSize);
  if (Grown == NULL) {
    return FALSE;
  }
  if (*Items != NULL) {
    FoundationCopy(Grown, *Items, Count * ItemSize);
    BrowserFree(BootServices, *Items);
  }
  *Items = Grown;
  *Capacity = Larger;
  return TRUE;
}

CHAR16 *BrowserTextCopy(EFI_BOOT_SERVICES *BootServices, const CHAR16 *Text, UINTN Length) {
  if (Length >= MAX_UINTN / sizeof(CHAR16)) {
    return NULL;
  }
  CHAR16 *Copy = (CHAR16 *)BrowserAllocate(BootServices, (Length + 1) * sizeof(CHAR16));
  if (Copy != NULL) {
    FoundationCopy(Copy, Text, Length * sizeof(CHAR16));
  }
  return Copy;
}

VOID BrowserTextStart(BROWSER_TEXT *Text, EFI_BOOT_SERVICES *BootServices) {
  Text->BootServices = BootServices;
  Text->Chars = NULL;
  Text->Length = 0;
  Text->Capacity = 0;
  Text->Failed = FALSE;
}

VOID BrowserTextAppend(BROWSER_TEXT *Text, CHAR16 Char) {
  if (Text->Failed) {
    return;
  }
  // One character more than the text, for the terminator the allocation's zero fill leaves behind.
  if (Text->Length + 1 >= Text->Capacity &&
      !BrowserGrow(Text->BootServices, (VOID **)&Text->Chars, &Text->Capacity, Text->Length + 1, sizeof(CHAR16))) {
    Text->Failed = TRUE;
    return;
  }
  Text->Chars[Text->Length++] = Char;
  Text->Chars[Text->Length] = 0;
}

VOID BrowserTextAppendAscii(BROWSER_TEXT *Text, const CHAR8 *Ascii) {
  for (; *Ascii != '\0'; Ascii++) {
    BrowserTextAppend(Text, (CHAR16)(UINT8)*Ascii);
  }
}

VOID BrowserTextAppendHex(BROWSER_TEXT *Text, UINT64 Value, UINTN Digits) {
  static const CHAR8 mDigits[] = "0123456789abcdef";
  for (UINTN Digit = Digits; Digit > 0; Digit--) {
    BrowserTextAppend(Text, (CHAR16)mDigits[(Value >> (4 * (Digit - 1))) & 0xF]);
  }
}

VOID BrowserTextFree(BROWSER_TEXT *Text) {
  BrowserFree(Text->BootServices, Text->Chars);
  Text->Chars = NULL;
  Text->Length = 0;
  Text->Capacity = 0;
}

static VOID FreeStatement(EFI_BOOT_SERVICES *BootServices, BROWSER_STATEMENT *Statement) {
  for (UINTN Index = 0; Index < Statement->OptionCount; Index++) {
    BrowserFree(BootServices, Statement->Options[Index].Text);
  }
  BrowserFree(BootServices, Statement->Options);
  BrowserFree(BootServices, Statement->Prompt);
  BrowserFree(BootServices, Statement->Help);
  BrowserFree(BootServices, Statement->StringValue);
}

VOID BrowserFreeFormSet(EFI_BOOT_SERVICES *BootServices, BROWSER_FORM_SET *FormSet) {
  for (UINTN Form = 0; Form < FormSet->FormCount; Form++) {
    BROWSER_FORM *Current = &FormSet->Forms[Form];
    for (UINTN Index = 0; Index < Current->StatementCount; Index++) {
      FreeStatement(BootServices, &Current->Statements[Index]);
    }
    BrowserFree(BootServices, Current->Statements);
    BrowserFree(BootServices, Current->Title);
  }
  for (UINTN Index = 0; Index < FormSet->VarStoreCount; Index++) {
    BrowserFree(BootServices, FormSet->VarStores[Index].Name);
    BrowserFree(BootServices, FormSet->VarStores[Index].Buffer);
    BrowserFree(BootServices, FormSet->VarStores[Index].Original);
  }
  BrowserFree(BootServices, FormSet->Forms);
  BrowserFree(BootServices, FormSet->VarStores);
  BrowserFree(BootServices, FormSet->OtherStores);
  BrowserFree(BootServices, FormSet->DefaultStores);
  BrowserFree(BootServices, FormSet->ClassGuids);
  BrowserFree(BootServices, FormSet->Title);
  BrowserFree(BootServices, FormSet->Help);
  BrowserFree(BootServices, FormSet->Language);
  BrowserFree(BootServices, FormSet);
}

VOID BrowserCoreFreeFormSets(EFI_BOOT_SERVICES *BootServices, BROWSER_FORM_SET *FormSets) {
  while (FormSets != NULL) {
    BROWSER_FORM_SET *Next = FormSets->Next;
    BrowserFreeFormSet(BootServices, FormSets);
    FormSets = Next;
  }
}
