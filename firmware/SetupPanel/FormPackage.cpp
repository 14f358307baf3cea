// The form set and its strings as constant package data, each prefixed by its total length.
#include <Guid/HiiPlatformSetupFormset.h>
#include <Guid/IfrLabel.h>

#include "Platform.h"

#pragma pack(push, 1)

// Lays out the setup form and its English strings as byte-exact HII packages, built entirely at
// compile time. Two packed structures mirror the binary formats, and the constant tables fill them
// with opcodes and string blocks. The form names its texts by string ID, and an ID is nothing but
// a block's position in the strings package, so the two tables must change together. The static
// asserts stop the build when the form layout or the string header shifts. Two accessors at the
// end hand the images to the driver for publishing.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  CHAR8 Name[sizeof("MainFormState")];
} MAIN_FORM_STATE_VARSTORE;
// 2 header + 16 GUID + 2 ID + 2 size + 14 name bytes, the terminator included. A name of another
// length changes this sum and every offset after it.
static_assert(sizeof(MAIN_FORM_STATE_VARSTORE) == 36, "the varstore opcode is 36 bytes");

// Must stay packed, as the opcodes follow each other without padding. Each opcode that opens a
// scope needs its own END, in nesting order: the question and both actions close at once, the form
// and the form set at the very end.
typedef struct {
  // Stands in front of the package and is not part of it, hence the 4 in the asserts below.
  UINT32 ImageLength;
  EFI_HII_PACKAGE_HEADER Header;
  EFI_IFR_FORM_SET FormSet;
  EFI_IFR_DEFAULTSTORE DefaultStoreStandard;
  EFI_IFR_DEFAULTSTORE DefaultStoreManufacturing;
  MAIN_FORM_STATE_VARSTORE VarStore;
  EFI_IFR_FORM Form;
  EFI_IFR_STRING StoredText;
  EFI_IFR_END StoredTextEnd;
  // Question 2 is inserted here at run time, once a graphics output protocol reports its modes.
  EFI_IFR_GUID_LABEL ResolutionListLabel;
  EFI_IFR_ACTION CommitExit;
  EFI_IFR_END CommitExitEnd;
  EFI_IFR_ACTION RevertExit;
  EFI_IFR_END RevertExitEnd;
  EFI_IFR_END FormEnd;
  EFI_IFR_END FormSetEnd;
} FORMS_PACKAGE_IMAGE;
// From the varstore at 55: 36 for the varstore, 6 for the form, 16 + 2 for the text question, 21
// for the label, twice 15 + 2 for the actions and 2 + 2 for the closing ENDs make 174.
static_assert(sizeof(FORMS_PACKAGE_IMAGE) == 4 + 174, "the forms package is 174 bytes");
// 4 for the package header, 39 for the form set and 6 for each default store.
static_assert(OFFSET_OF(FORMS_PACKAGE_IMAGE, VarStore) == 4 + 55, "varstore at package offset 55");
static_assert(OFFSET_OF(FORMS_PACKAGE_IMAGE, ResolutionListLabel) == 4 + 115, "label at package offset 115");
static_assert(OFFSET_OF(FORMS_PACKAGE_IMAGE, CommitExit) == 4 + 136, "first action at package offset 136");

// The length is taken from the structure, so it follows when a field is resized. Scope 1 means
// that an END_OP must close the opcode later.
#define OP_HEADER(OpCode, Type, Scope) \
  { (OpCode), sizeof(Type), (Scope) }
#define END_OP \
  { OP_HEADER(EFI_IFR_END_OP, EFI_IFR_END, 0) }
// Actions keep no storage: varstore 0, offset 0xFFFF.
#define ACTION_OP(Text, QuestionId)                                           \
  {                                                                           \
    OP_HEADER(EFI_IFR_ACTION_OP, EFI_IFR_ACTION, 1),                          \
        {{(Text), (Text)}, (QuestionId), 0, 0xFFFF, EFI_IFR_FLAG_CALLBACK}, 0 \
  }

// The leading length is 178 and includes itself; the one in the package header is 174 and does
// not. The text question is read-only and shows CurrentResolutionText, which FillMainFormState
// fills in, while the label carries the number that InsertResolutionQuestion looks for.
static const FORMS_PACKAGE_IMAGE mFormsPackage = {
    sizeof(FORMS_PACKAGE_IMAGE),
    {sizeof(FORMS_PACKAGE_IMAGE) - 4, EFI_HII_PACKAGE_FORMS},
    {OP_HEADER(EFI_IFR_FORM_SET_OP, EFI_IFR_FORM_SET, 1),
     PANEL_FORMSET_GUID,
     STR_FORMSET_TITLE,
     STR_FORMSET_HELP,
     1,
     {EFI_HII_PLATFORM_SETUP_FORMSET_GUID}},
    {OP_HEADER(EFI_IFR_DEFAULTSTORE_OP, EFI_IFR_DEFAULTSTORE, 0), 0, EFI_HII_DEFAULT_CLASS_STANDARD},
    {OP_HEADER(EFI_IFR_DEFAULTSTORE_OP, EFI_IFR_DEFAULTSTORE, 0), 0, EFI_HII_DEFAULT_CLASS_MANUFACTURING},
    {OP_HEADER(EFI_IFR_VARSTORE_OP, MAIN_FORM_STATE_VARSTORE, 0), PANEL_FORMSET_GUID, FORM_STATE_VARSTORE_ID,
     sizeof(MainFormState), "MainFormState"},
    {OP_HEADER(EFI_IFR_FORM_OP, EFI_IFR_FORM, 1), SETTINGS_FORM_ID, STR_FORM_TITLE},
    // The text field holds at most 16 characters, the terminator included.
    {OP_HEADER(EFI_IFR_STRING_OP, EFI_IFR_STRING, 1),
     {{STR_STORED_TEXT_PROMPT, STR_STORED_TEXT_HELP},
      QUESTION_STORED_TEXT,
      FORM_STATE_VARSTORE_ID,
      OFFSET_OF(MainFormState, CurrentResolutionText),
      EFI_IFR_FLAG_READ_ONLY},
     0,
     RESOLUTION_TEXT_CHARS,
     0},
    END_OP,
    {OP_HEADER(EFI_IFR_GUID_OP, EFI_IFR_GUID_LABEL, 0), IFR_LABEL_EXTENSION_GUID, EFI_IFR_EXTEND_OP_LABEL,
     LABEL_RESOLUTION_LIST},
    ACTION_OP(STR_COMMIT_EXIT, QUESTION_COMMIT_EXIT),
    END_OP,
    ACTION_OP(STR_REVERT_EXIT, QUESTION_REVERT_EXIT),
    END_OP,
    END_OP,
    END_OP,
};

// One UCS-2 string block: its type byte, then the NUL-terminated text.
#define UCS2_BLOCK_TYPE(Text)                     \
  struct {                                        \
    UINT8 BlockType;                              \
    CHAR16 String[sizeof(Text) / sizeof(CHAR16)]; \
  }
// Pairs with UCS2_BLOCK_TYPE, and both must get the same text, because the array has exactly the
// literal's length.
#define UCS2_BLOCK(Text) \
  { EFI_HII_SIBT_STRING_UCS2, Text }

// The texts are macros because each literal is used twice, to size its field and to fill it, so an
// edit here carries through. This one has 8 characters with its terminator, giving a block of 1 +
// 16 = 17 bytes.
#define TEXT_LANGUAGE_NAME u"English"
#define TEXT_FORMSET_TITLE u"Hearth Platform Configuration"
#define TEXT_FORMSET_HELP u"Change various Hearth platform settings."
#define TEXT_FORM_TITLE u"Hearth Settings"
#define TEXT_STORED_TEXT_PROMPT u"Preferred Resolution at Next Boot"
#define TEXT_STORED_TEXT_HELP                                                                                  \
  u"The preferred resolution of the Graphics Console at next boot. It might be unset, or even invalid (hence " \
  u"ignored) wrt. the video RAM size."
#define TEXT_MODE_LIST_PROMPT u"Change Preferred Resolution for Next Boot"
#define TEXT_MODE_LIST_HELP                                                                                      \
  u"You can specify a new preference for the Graphics Console here. The list is filtered against the video RAM " \
  u"size."
#define TEXT_COMMIT_EXIT u"Commit Changes and Exit"
#define TEXT_REVERT_EXIT u"Discard Changes and Exit"

typedef struct {
  UINT32 ImageLength;
  EFI_HII_PACKAGE_HEADER Header;
  // This and the next field are equal because the first string block starts right where the header
  // ends.
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  // The ID of the string that names the language, the first block below.
  EFI_STRING_ID LanguageName;
  CHAR8 Language[sizeof("en-US")];
  // IDs 1 to 10 in order: every block defines the next ID.
  UCS2_BLOCK_TYPE(TEXT_LANGUAGE_NAME) LanguageNameText;
  // The position is the ID: this is 2 and RevertExit is 10. A block inserted in the middle would
  // renumber all those after it, so the STR_ constants must follow this order.
  UCS2_BLOCK_TYPE(TEXT_FORMSET_TITLE) FormSetTitle;
  UCS2_BLOCK_TYPE(TEXT_FORMSET_HELP) FormSetHelp;
  UCS2_BLOCK_TYPE(TEXT_FORM_TITLE) FormTitle;
  UCS2_BLOCK_TYPE(TEXT_STORED_TEXT_PROMPT) StoredTextPrompt;
  UCS2_BLOCK_TYPE(TEXT_STORED_TEXT_HELP) StoredTextHelp;
  UCS2_BLOCK_TYPE(TEXT_MODE_LIST_PROMPT) ModeListPrompt;
  UCS2_BLOCK_TYPE(TEXT_MODE_LIST_HELP) ModeListHelp;
  UCS2_BLOCK_TYPE(TEXT_COMMIT_EXIT) CommitExit;
  UCS2_BLOCK_TYPE(TEXT_REVERT_EXIT) RevertExit;
  // Marks the end of the blocks; without it a reader would run on past the package.
  UINT8 End;
} STRINGS_PACKAGE_IMAGE;

// 4 package header + 4 + 4 + 32 language window + 2 name ID + 6 for the language tag with its
// terminator. Subtracting 4 leaves out ImageLength, as the offset counts from the package header.
#define STRING_PACKAGE_HEADER_SIZE (OFFSET_OF(STRINGS_PACKAGE_IMAGE, LanguageNameText) - 4)
static_assert(STRING_PACKAGE_HEADER_SIZE == 52, "the string package header is 52 bytes");

static const STRINGS_PACKAGE_IMAGE mStringsPackage = {
    sizeof(STRINGS_PACKAGE_IMAGE),
    {sizeof(STRINGS_PACKAGE_IMAGE) - 4, EFI_HII_PACKAGE_STRINGS},
    STRING_PACKAGE_HEADER_SIZE,
    STRING_PACKAGE_HEADER_SIZE,
    {0},
    STR_LANGUAGE_NAME,
    "en-US",
    UCS2_BLOCK(TEXT_LANGUAGE_NAME),
    UCS2_BLOCK(TEXT_FORMSET_TITLE),
    UCS2_BLOCK(TEXT_FORMSET_HELP),
    UCS2_BLOCK(TEXT_FORM_TITLE),
    UCS2_BLOCK(TEXT_STORED_TEXT_PROMPT),
    UCS2_BLOCK(TEXT_STORED_TEXT_HELP),
    UCS2_BLOCK(TEXT_MODE_LIST_PROMPT),
    UCS2_BLOCK(TEXT_MODE_LIST_HELP),
    UCS2_BLOCK(TEXT_COMMIT_EXIT),
    UCS2_BLOCK(TEXT_REVERT_EXIT),
    EFI_HII_SIBT_END,
};

#pragma pack(pop)

// The pointer is to ImageLength, which a package array is expected to begin with. The image is
// static constant data, so it must not be freed or written through.
const PACKAGE_ARRAY *PanelStringsImage(VOID) { return (const PACKAGE_ARRAY *)&mStringsPackage; }

const PACKAGE_ARRAY *PanelFormsImage(VOID) { return (const PACKAGE_ARRAY *)&mFormsPackage; }
