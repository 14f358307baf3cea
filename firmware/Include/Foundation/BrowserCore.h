// The setup browser's form logic: finds the platform-setup form sets in the HII database, decodes their forms
// packages, holds the questions' state in edit buffers read and written through configuration routing, makes the
// drivers' callbacks and carries out the requests they answer with. Freestanding: it reaches the firmware only
// through the system table it is given (the HII protocols it locates, the drivers' configuration access found
// through their package lists' handles, and boot-services pool for all it keeps), so the same core runs in the
// host's browser and in the firmware's serial front end.
#pragma once

#include <Base.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Uefi/UefiHii.h>
#include <Uefi/UefiSystemTable.h>

// A forms package or package list that breaks a rule of its format is refused with this status as a whole; the
// core's Malformed member then says which rule.
#define BROWSER_CORE_MALFORMED EFI_COMPROMISED_DATA

// Texts are pool copies owned by the structure that holds them; NULL stands for no text (ID 0, or a string the
// package list does not have).
typedef struct {
  EFI_STRING_ID TextId;
  CHAR16 *Text;
  UINT64 Value;
} BROWSER_OPTION;

typedef struct {
  UINT8 Opcode;
  EFI_QUESTION_ID QuestionId;  // 0 for statements that are not questions
  EFI_STRING_ID PromptId;
  EFI_STRING_ID HelpId;
  CHAR16 *Prompt;
  CHAR16 *Help;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Offset;
  UINT8 Flags;
  UINTN Width;                   // bytes of storage
  EFI_STRING_ID QuestionConfig;  // an action's configuration string, routed when it is pressed
  BROWSER_OPTION *Options;
  UINTN OptionCount;
  UINTN OptionCapacity;
  // The current value: the number of a one-of, and the text shown for it (an option's text, the string
  // question's own text, or an empty string; never NULL once the form set is open).
  UINT64 Value;
  const CHAR16 *ValueText;
  // A string question's text: room for Width / 2 characters and a terminator.
  CHAR16 *StringValue;
  BOOLEAN Changed;
} BROWSER_STATEMENT;

typedef struct {
  EFI_VARSTORE_ID Id;
  EFI_GUID Guid;
  UINT16 Size;
  CHAR8 *Name;
  // Size bytes each while the form set is open, NULL before: the edit buffer and the state last read or submitted.
  UINT8 *Buffer;
  UINT8 *Original;
} BROWSER_VARSTORE;

typedef struct {
  EFI_FORM_ID Id;
  EFI_STRING_ID TitleId;
  CHAR16 *Title;
  BROWSER_STATEMENT *Statements;
  UINTN StatementCount;
  UINTN StatementCapacity;
} BROWSER_FORM;

typedef struct BROWSER_FORM_SET {
  struct BROWSER_FORM_SET *Next;
  EFI_HII_HANDLE HiiHandle;
  CHAR8 *Language;  // the language its texts are shown in
  EFI_GUID Guid;
  EFI_STRING_ID TitleId;
  EFI_STRING_ID HelpId;
  CHAR16 *Title;
  CHAR16 *Help;
  EFI_GUID *ClassGuids;
  UINTN ClassGuidCount;
  EFI_DEFAULT_ID *DefaultStores;
  UINTN DefaultStoreCount;
  UINTN DefaultStoreCapacity;
  BROWSER_VARSTORE *VarStores;
  UINTN VarStoreCount;
  UINTN VarStoreCapacity;
  // Name/value and EFI-variable varstores: declared, so questions may name them, but not read by this browser.
  EFI_VARSTORE_ID *OtherStores;
  UINTN OtherStoreCount;
  UINTN OtherStoreCapacity;
  BROWSER_FORM *Forms;
  UINTN FormCount;
  UINTN FormCapacity;
} BROWSER_FORM_SET;

// One call of a driver's Callback as the core made it, and the driver's answer.
typedef struct {
  EFI_BROWSER_ACTION Action;
  EFI_QUESTION_ID QuestionId;
  UINT8 Type;
  UINT64 Value;  // a number, or the string ID of a string or an action
  EFI_STATUS Status;
  EFI_BROWSER_ACTION_REQUEST Request;
} BROWSER_CALLBACK_RECORD;

// What a front end may want to watch; any member may be NULL.
typedef struct {
  VOID *Context;
  // A request handed to the routing protocol's ExtractConfig.
  VOID (*Request)(VOID *Context, const CHAR16 *Request);
  // A configuration handed to the routing protocol's RouteConfig.
  VOID (*Configuration)(VOID *Context, const CHAR16 *Configuration);
  VOID (*Callback)(VOID *Context, const BROWSER_CALLBACK_RECORD *Record);
} BROWSER_CORE_OBSERVER;

typedef struct {
  EFI_STATUS CallbackStatus;
  EFI_BROWSER_ACTION_REQUEST Request;
  BOOLEAN ConfigRouted;  // the action's configuration string was routed, with ConfigStatus
  EFI_STATUS ConfigStatus;
  BOOLEAN Submitted;  // the request submitted changes, with SubmitStatus
  EFI_STATUS SubmitStatus;
  BOOLEAN Exited;
  BOOLEAN ResetRequired;
  BOOLEAN ReconnectRequired;
} BROWSER_ACTION_OUTCOME;

// The string a string question's value travels in to its callbacks: made once per package list and question.
typedef struct {
  EFI_HII_HANDLE HiiHandle;
  EFI_QUESTION_ID QuestionId;
  EFI_STRING_ID StringId;
} BROWSER_VALUE_STRING;

typedef struct {
  EFI_BOOT_SERVICES *BootServices;
  EFI_HII_DATABASE_PROTOCOL *Database;
  EFI_HII_STRING_PROTOCOL *Strings;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing;
  const BROWSER_CORE_OBSERVER *Observer;
  BROWSER_FORM_SET *Open;
  UINTN Form;  // the open form, an index into the open form set's forms
  BROWSER_VALUE_STRING *ValueStrings;
  UINTN ValueStringCount;
  UINTN ValueStringCapacity;
  const CHAR8 *Malformed;  // the rule the last refused package broke
} BROWSER_CORE;

// Locates the HII database, string and routing protocols; EFI_NOT_FOUND when one is missing. Observer may be NULL
// and must outlive the core.
EFI_STATUS BrowserCoreInitialize(BROWSER_CORE *Core, EFI_SYSTEM_TABLE *SystemTable,
                                 const BROWSER_CORE_OBSERVER *Observer);
// Frees all the core holds; an open form set is dropped without telling its driver.
VOID BrowserCoreRelease(BROWSER_CORE *Core);

// Decodes one forms package (header included) into its form sets, texts not resolved. BROWSER_CORE_MALFORMED with
// *Reason set when it is malformed, including a question that reaches outside its varstore.
EFI_STATUS BrowserCoreDecodeFormsPackage(EFI_BOOT_SERVICES *BootServices, const UINT8 *Package, UINTN Size,
                                         BROWSER_FORM_SET **FormSets, const CHAR8 **Reason);
VOID BrowserCoreFreeFormSets(EFI_BOOT_SERVICES *BootServices, BROWSER_FORM_SET *FormSets);

// The form sets of the platform-setup class as the HII database holds them now, texts resolved; the caller frees
// them. An empty list is a success.
EFI_STATUS BrowserCorePlatformFormSets(BROWSER_CORE *Core, BROWSER_FORM_SET **FormSets);

// Opens a form set at its first form: reads every varstore through configuration routing, then reports the opened
// form (FORM_OPEN) and the values retrieved for display (RETRIEVE) to the driver.
EFI_STATUS BrowserCoreOpen(BROWSER_CORE *Core, const EFI_GUID *FormSetGuid);
// Leaves the form (FORM_CLOSE to the driver) and drops whatever was not submitted.
VOID BrowserCoreClose(BROWSER_CORE *Core);
// The open form, or NULL.
BROWSER_FORM *BrowserCoreOpenForm(BROWSER_CORE *Core);
// A question of the open form set by its ID, or NULL.
BROWSER_STATEMENT *BrowserCoreFindQuestion(BROWSER_CORE *Core, EFI_QUESTION_ID QuestionId);

// Changes a one-of question to one of its options' values (in the edit buffer only).
EFI_STATUS BrowserCoreSelectOption(BROWSER_CORE *Core, EFI_QUESTION_ID QuestionId, UINT64 Value);
// Reports a press of an action question to the driver and acts on the request that comes back.
VOID BrowserCorePressAction(BROWSER_CORE *Core, EFI_QUESTION_ID QuestionId, BROWSER_ACTION_OUTCOME *Outcome);
// Sends the changed questions through RouteConfig; the edit buffer becomes the stored state on success.
EFI_STATUS BrowserCoreSubmit(BROWSER_CORE *Core);
VOID BrowserCoreDiscard(BROWSER_CORE *Core);
