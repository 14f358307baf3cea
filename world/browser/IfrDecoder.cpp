// Decodes the IFR of a forms package: form sets, default stores, varstores, forms and their statements.
#include <cstring>
#include <stdexcept>

#include "browser/SetupBrowser.h"

namespace hearth {

namespace {

template <typename T>
T fieldAt(const uint8_t *op, size_t length, size_t offset) {
  if (offset + sizeof(T) > length) throw std::invalid_argument("IFR opcode too short for its fields");
  T value;
  std::memcpy(&value, op + offset, sizeof(T));
  return value;
}

BrowserStatement questionOf(const uint8_t *op, size_t length) {
  BrowserStatement statement;
  statement.opcode = op[0];
  EFI_IFR_QUESTION_HEADER question = fieldAt<EFI_IFR_QUESTION_HEADER>(op, length, sizeof(EFI_IFR_OP_HEADER));
  statement.questionId = question.QuestionId;
  statement.varStoreId = question.VarStoreId;
  statement.offset = question.VarOffset;
  statement.flags = question.Flags;
  // The prompt and help IDs are turned into text by the browser, which keeps them here until then.
  statement.prompt = std::u16string(1, static_cast<char16_t>(question.Header.Prompt));
  statement.help = std::u16string(1, static_cast<char16_t>(question.Header.Help));
  return statement;
}

}  // namespace

// String IDs travel as one-character placeholders until SetupBrowser resolves them.
std::vector<BrowserFormSet> decodeFormsPackage(const std::vector<uint8_t> &package) {
  if (package.size() < 4) throw std::invalid_argument("forms package too short");
  uint32_t header;
  std::memcpy(&header, package.data(), 4);
  size_t length = header & 0x00FFFFFF;
  if (length != package.size() || (header >> 24) != EFI_HII_PACKAGE_FORMS) {
    throw std::invalid_argument("not a forms package");
  }

  std::vector<BrowserFormSet> formSets;
  std::vector<uint8_t> scopes;  // the opcode that opened each scope
  BrowserFormSet *formSet = nullptr;
  BrowserForm *form = nullptr;
  BrowserStatement *oneOf = nullptr;

  for (size_t offset = 4; offset < length;) {
    const uint8_t *op = package.data() + offset;
    if (length - offset < 2) throw std::invalid_argument("truncated opcode");
    size_t opLength = op[1] & 0x7F;
    bool scope = (op[1] & 0x80) != 0;
    if (opLength < 2 || opLength > length - offset) throw std::invalid_argument("opcode length out of range");

    switch (op[0]) {
      case EFI_IFR_FORM_SET_OP: {
        BrowserFormSet set;
        set.guid = fieldAt<EFI_GUID>(op, opLength, 2);
        set.title = std::u16string(1, static_cast<char16_t>(fieldAt<uint16_t>(op, opLength, 18)));
        set.help = std::u16string(1, static_cast<char16_t>(fieldAt<uint16_t>(op, opLength, 20)));
        uint8_t classes = fieldAt<uint8_t>(op, opLength, 22) & EFI_IFR_FORM_SET_CLASS_GUID_COUNT;
        for (uint8_t index = 0; index < classes; ++index) {
          set.classGuids.push_back(fieldAt<EFI_GUID>(op, opLength, 23 + 16 * index));
        }
        formSets.push_back(std::move(set));
        formSet = &formSets.back();
        form = nullptr;
        break;
      }
      case EFI_IFR_DEFAULTSTORE_OP:
        if (formSet != nullptr) formSet->defaultStores.push_back(fieldAt<uint16_t>(op, opLength, 4));
        break;
      case EFI_IFR_VARSTORE_OP: {
        if (formSet == nullptr) break;
        BrowserVarStore store;
        store.guid = fieldAt<EFI_GUID>(op, opLength, 2);
        store.id = fieldAt<uint16_t>(op, opLength, 18);
        store.size = fieldAt<uint16_t>(op, opLength, 20);
        for (size_t index = 22; index < opLength && op[index] != 0; ++index) store.name.push_back(static_cast<char>(op[index]));
        formSet->varStores.push_back(std::move(store));
        break;
      }
      case EFI_IFR_FORM_OP:
        if (formSet != nullptr) {
          BrowserForm newForm;
          newForm.id = fieldAt<uint16_t>(op, opLength, 2);
          newForm.title = std::u16string(1, static_cast<char16_t>(fieldAt<uint16_t>(op, opLength, 4)));
          formSet->forms.push_back(std::move(newForm));
          form = &formSet->forms.back();
        }
        break;
      case EFI_IFR_STRING_OP:
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_ACTION_OP:
      case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_NUMERIC_OP: {
        if (form == nullptr) break;
        BrowserStatement statement = questionOf(op, opLength);
        if (op[0] == EFI_IFR_STRING_OP) {
          statement.width = static_cast<size_t>(fieldAt<uint8_t>(op, opLength, 14)) * sizeof(char16_t);
        } else if (op[0] == EFI_IFR_ONE_OF_OP || op[0] == EFI_IFR_NUMERIC_OP) {
          statement.width = size_t{1} << (fieldAt<uint8_t>(op, opLength, 13) & EFI_IFR_NUMERIC_SIZE);
        } else if (op[0] == EFI_IFR_CHECKBOX_OP) {
          statement.width = 1;
        }
        form->statements.push_back(std::move(statement));
        if (op[0] == EFI_IFR_ONE_OF_OP) oneOf = &form->statements.back();
        break;
      }
      case EFI_IFR_ONE_OF_OPTION_OP:
        if (oneOf != nullptr) {
          BrowserOption option;
          option.text = std::u16string(1, static_cast<char16_t>(fieldAt<uint16_t>(op, opLength, 2)));
          uint8_t type = fieldAt<uint8_t>(op, opLength, 5);
          size_t width = type == EFI_IFR_TYPE_NUM_SIZE_8 || type == EFI_IFR_TYPE_BOOLEAN ? 1
                         : type == EFI_IFR_TYPE_NUM_SIZE_16                              ? 2
                         : type == EFI_IFR_TYPE_NUM_SIZE_32                              ? 4
                                                                                         : 8;
          if (6 + width > opLength) throw std::invalid_argument("option value beyond its opcode");
          std::memcpy(&option.value, op + 6, width);
          oneOf->options.push_back(std::move(option));
        }
        break;
      case EFI_IFR_TEXT_OP:
      case EFI_IFR_SUBTITLE_OP:
        if (form != nullptr) {
          BrowserStatement statement;
          statement.opcode = op[0];
          statement.prompt = std::u16string(1, static_cast<char16_t>(fieldAt<uint16_t>(op, opLength, 2)));
          statement.help = std::u16string(1, static_cast<char16_t>(fieldAt<uint16_t>(op, opLength, 4)));
          form->statements.push_back(std::move(statement));
        }
        break;
      case EFI_IFR_END_OP: {
        if (scopes.empty()) throw std::invalid_argument("END without an open scope");
        uint8_t closed = scopes.back();
        scopes.pop_back();
        if (closed == EFI_IFR_ONE_OF_OP) oneOf = nullptr;
        if (closed == EFI_IFR_FORM_OP) form = nullptr;
        if (closed == EFI_IFR_FORM_SET_OP) formSet = nullptr;
        break;
      }
      default:
        // Labels and opcodes this browser does not show are passed over; their scopes still count.
        break;
    }
    if (scope) scopes.push_back(op[0]);
    offset += opLength;
  }
  if (!scopes.empty()) throw std::invalid_argument("unbalanced scopes");
  return formSets;
}

}  // namespace hearth
