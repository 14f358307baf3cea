// Decodes the IFR of a forms package: form sets, default stores, varstores, forms and their statements.
// The package comes from a driver: every length, count and storage reference is checked before it is used.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>

#include "browser/SetupBrowser.h"

namespace hearth {

namespace {

// Walks a forms package opcode by opcode and builds form sets from it, with a stack of open scopes
// deciding where each opcode belongs. A shared position records the current form set, form and
// one-of; opening opcodes set it, and the matching END clears it. Varstores, questions and options
// go through helpers that read fields with a bounds check. Storage references are checked once the
// whole stream is decoded. Malformed input throws std::invalid_argument, so a caller gets the
// complete result or nothing.
[[noreturn]] void malformed(const char *what) { throw std::invalid_argument(what); }

template <typename T>
T fieldAt(const uint8_t *op, size_t length, size_t offset) {
  // The offset is tested first so that the subtraction cannot wrap. With length 15 and offset 14,
  // a two-byte field is refused because only one byte is left.
  if (offset > length || sizeof(T) > length - offset) malformed("IFR opcode too short for its fields");
  T value;
  // Opcode fields are packed and may be unaligned, so they are copied out rather than read through
  // a cast pointer.
  std::memcpy(&value, op + offset, sizeof(T));
  return value;
}

BrowserStatement questionOf(const uint8_t *op, size_t length) {
  BrowserStatement statement;
  statement.opcode = op[0];
  EFI_IFR_QUESTION_HEADER question = fieldAt<EFI_IFR_QUESTION_HEADER>(op, length, sizeof(EFI_IFR_OP_HEADER));
  // ID 0 has to be refused here because checkStorage takes it as the mark of a statement that is
  // not a question, such as a text or subtitle.
  if (question.QuestionId == 0) malformed("question without an ID");
  statement.questionId = question.QuestionId;
  statement.varStoreId = question.VarStoreId;
  statement.offset = question.VarOffset;
  statement.flags = question.Flags;
  statement.promptId = question.Header.Prompt;
  statement.helpId = question.Header.Help;
  return statement;
}

size_t optionWidth(uint8_t type) {
  switch (type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      // Strings, dates, times and other types that are not plain numbers reject the whole package,
      // not just the option.
      malformed("one-of option of a type that is not a number");
  }
}

// What the scopes opened so far lead to: indexes, since the vectors they point into grow while decoding.
struct Position {
  static constexpr size_t kNone = SIZE_MAX;
  std::vector<BrowserFormSet> &formSets;
  size_t formSet = kNone;
  size_t form = kNone;
  // Index into the current form's statements, so it means something only while form is set.
  size_t oneOf = kNone;

  bool inFormSet() const { return formSet != kNone; }
  bool inForm() const { return form != kNone; }
  bool inOneOf() const { return oneOf != kNone; }
  // Call only when inFormSet() holds, as kNone would index far outside the vector. The reference
  // lasts until formSets grows.
  BrowserFormSet &set() { return formSets[formSet]; }
  BrowserForm &currentForm() { return set().forms[form]; }
};

// Every question that names a varstore names one that the form set declares, and lies inside it.
void checkStorage(const BrowserFormSet &set, const std::set<EFI_VARSTORE_ID> &otherStores) {
  // Shared by all forms of the set: two forms may not use the same question ID either.
  std::set<EFI_QUESTION_ID> questions;
  for (const BrowserForm &form : set.forms) {
    for (const BrowserStatement &statement : form.statements) {
      if (statement.questionId == 0) continue;
      if (!questions.insert(statement.questionId).second) malformed("two questions with one ID");
      if (statement.varStoreId == 0 || statement.width == 0) continue;
      auto store = std::find_if(set.varStores.begin(), set.varStores.end(),
                                [&](const BrowserVarStore &s) { return s.id == statement.varStoreId; });
      if (store == set.varStores.end()) {
        // Of these stores only the ID was kept, so a question on one can be matched to its
        // declaration but not checked against a size.
        if (otherStores.count(statement.varStoreId) == 0) malformed("question on an undeclared varstore");
        continue;
      }
      // Width is compared first so that the subtraction cannot wrap. In a 16-byte store a 4-byte
      // question may start at offset 12 at the latest; 13 is refused.
      if (statement.width > store->size || statement.offset > store->size - statement.width) {
        malformed("question beyond the end of its varstore");
      }
    }
  }
}

void decodeVarStore(BrowserFormSet &set, const uint8_t *op, size_t opLength, const std::set<EFI_VARSTORE_ID> &other) {
  BrowserVarStore store;
  store.guid = fieldAt<EFI_GUID>(op, opLength, 2);
  store.id = fieldAt<uint16_t>(op, opLength, 18);
  store.size = fieldAt<uint16_t>(op, opLength, 20);
  // A question with varstore ID 0 counts as having no storage, so no store may claim that ID.
  if (store.id == 0) malformed("varstore with ID 0");
  const uint8_t *name = op + std::min<size_t>(opLength, 22);
  // The search stops at the end of the opcode, so an unterminated name cannot run on into the next
  // one.
  const uint8_t *end = std::find(name, op + opLength, 0);
  if (end == op + opLength) malformed("varstore name without its terminator");
  store.name.assign(name, end);
  for (const BrowserVarStore &existing : set.varStores) {
    if (existing.id == store.id) malformed("two varstores with one ID");
  }
  if (other.count(store.id) != 0) malformed("two varstores with one ID");
  set.varStores.push_back(std::move(store));
}

void decodeQuestion(Position &at, const uint8_t *op, size_t opLength) {
  BrowserStatement statement = questionOf(op, opLength);
  switch (op[0]) {
    case EFI_IFR_STRING_OP:
      // The opcode counts characters while width counts bytes: a maximum of 20 characters gives 40
      // bytes.
      statement.width = static_cast<size_t>(fieldAt<uint8_t>(op, opLength, 14)) * sizeof(char16_t);
      break;
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      // The size bits are an exponent: 0, 1, 2 and 3 give widths of 1, 2, 4 and 8 bytes.
      statement.width = size_t{1} << (fieldAt<uint8_t>(op, opLength, 13) & EFI_IFR_NUMERIC_SIZE);
      break;
    case EFI_IFR_CHECKBOX_OP:
      statement.width = 1;
      break;
    case EFI_IFR_ACTION_OP:
      // The configuration string is optional: an action of the bare question length has none.
      if (opLength >= sizeof(EFI_IFR_ACTION)) statement.questionConfig = fieldAt<uint16_t>(op, opLength, 13);
      break;
    default:
      break;
  }
  BrowserForm &form = at.currentForm();
  form.statements.push_back(std::move(statement));
  // Taken after the push, so it names the new statement: with five statements now in the form, the
  // index is 4. The options that follow are attached through it.
  if (op[0] == EFI_IFR_ONE_OF_OP) at.oneOf = form.statements.size() - 1;
}

void decodeOption(Position &at, const uint8_t *op, size_t opLength) {
  BrowserStatement &oneOf = at.currentForm().statements[at.oneOf];
  BrowserOption option;
  option.textId = fieldAt<uint16_t>(op, opLength, 2);
  size_t width = optionWidth(fieldAt<uint8_t>(op, opLength, 5));
  if (width > oneOf.width) malformed("option value wider than its question");
  // The value starts at byte 6, so a two-byte value needs an opcode of at least 8 bytes.
  if (6 + width > opLength) malformed("option value beyond its opcode");
  std::memcpy(&option.value, op + 6, width);
  oneOf.options.push_back(std::move(option));
}

}  // namespace

std::vector<BrowserFormSet> decodeFormsPackage(const std::vector<uint8_t> &package) {
  if (package.size() < 4) malformed("forms package too short");
  uint32_t header;
  std::memcpy(&header, package.data(), 4);
  // The low 24 bits hold the length, header included, and the top byte the package type:
  // 0x02000040 is a forms package of 64 bytes.
  size_t length = header & 0x00FFFFFF;
  if (length != package.size() || (header >> 24) != EFI_HII_PACKAGE_FORMS) malformed("not a forms package");

  std::vector<BrowserFormSet> formSets;
  std::vector<std::set<EFI_VARSTORE_ID>> otherStores;  // per form set: varstores this browser does not read
  std::vector<uint8_t> scopes;                         // the opcode that opened each scope
  Position at{formSets};

  for (size_t offset = 4; offset < length;) {
    if (length - offset < sizeof(EFI_IFR_OP_HEADER)) malformed("truncated opcode");
    const uint8_t *op = package.data() + offset;
    // The second byte packs the length in its low seven bits and the scope flag in the top one:
    // 0x8E is a 14-byte opcode that opens a scope.
    size_t opLength = op[1] & 0x7F;
    bool scope = (op[1] & 0x80) != 0;
    // The lower bound also keeps the loop moving, since a length of 0 would leave offset where it
    // is for ever.
    if (opLength < sizeof(EFI_IFR_OP_HEADER) || opLength > length - offset) malformed("opcode length out of range");

    switch (op[0]) {
      case EFI_IFR_FORM_SET_OP: {
        if (at.inFormSet()) malformed("form set inside a form set");
        BrowserFormSet set;
        set.guid = fieldAt<EFI_GUID>(op, opLength, 2);
        set.titleId = fieldAt<uint16_t>(op, opLength, 18);
        set.helpId = fieldAt<uint16_t>(op, opLength, 20);
        uint8_t classes = fieldAt<uint8_t>(op, opLength, 22) & EFI_IFR_FORM_SET_CLASS_GUID_COUNT;
        for (uint8_t index = 0; index < classes; ++index) {
          // Class GUIDs follow the fixed fields back to back, so the third starts at byte 55. A
          // count larger than the opcode holds makes fieldAt throw.
          set.classGuids.push_back(fieldAt<EFI_GUID>(op, opLength, 23 + 16 * size_t{index}));
        }
        formSets.push_back(std::move(set));
        // Grows in step with formSets, so one index serves both vectors.
        otherStores.emplace_back();
        at.formSet = formSets.size() - 1;
        break;
      }
      case EFI_IFR_DEFAULTSTORE_OP:
        if (at.inFormSet()) at.set().defaultStores.push_back(fieldAt<uint16_t>(op, opLength, 4));
        break;
      case EFI_IFR_VARSTORE_OP:
        if (at.inFormSet()) decodeVarStore(at.set(), op, opLength, otherStores[at.formSet]);
        break;
      case EFI_IFR_VARSTORE_NAME_VALUE_OP:
      case EFI_IFR_VARSTORE_EFI_OP:
        if (at.inFormSet()) {
          EFI_VARSTORE_ID id = fieldAt<uint16_t>(op, opLength, 2);
          bool buffer = std::any_of(at.set().varStores.begin(), at.set().varStores.end(),
                                    [&](const BrowserVarStore &s) { return s.id == id; });
          // An ID must be unique across both kinds of store. The insert does the last test and the
          // recording at once, so it has to come after the other two.
          if (id == 0 || buffer || !otherStores[at.formSet].insert(id).second) malformed("varstore ID reused");
        }
        break;
      case EFI_IFR_FORM_OP:
        if (at.inForm()) malformed("form inside a form");
        // A form outside a form set is not recorded, and at.form stays unset, so its questions are
        // skipped as well.
        if (at.inFormSet()) {
          BrowserForm form;
          form.id = fieldAt<uint16_t>(op, opLength, 2);
          form.titleId = fieldAt<uint16_t>(op, opLength, 4);
          at.set().forms.push_back(std::move(form));
          at.form = at.set().forms.size() - 1;
        }
        break;
      case EFI_IFR_STRING_OP:
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_ACTION_OP:
      case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_NUMERIC_OP:
        if (at.inForm()) decodeQuestion(at, op, opLength);
        break;
      case EFI_IFR_ONE_OF_OPTION_OP:
        if (at.inForm() && at.inOneOf()) decodeOption(at, op, opLength);
        break;
      case EFI_IFR_TEXT_OP:
      case EFI_IFR_SUBTITLE_OP:
        if (at.inForm()) {
          BrowserStatement statement;
          statement.opcode = op[0];
          statement.promptId = fieldAt<uint16_t>(op, opLength, 2);
          statement.helpId = fieldAt<uint16_t>(op, opLength, 4);
          at.currentForm().statements.push_back(std::move(statement));
        }
        break;
      case EFI_IFR_END_OP: {
        if (scope) malformed("END that opens a scope");
        if (scopes.empty()) malformed("END without an open scope");
        // END does not say what it closes; the opcode on top of the stack does, and only that
        // level of the position is cleared.
        uint8_t closed = scopes.back();
        scopes.pop_back();
        if (closed == EFI_IFR_ONE_OF_OP) at.oneOf = Position::kNone;
        if (closed == EFI_IFR_FORM_OP) at.form = Position::kNone;
        if (closed == EFI_IFR_FORM_SET_OP) at.formSet = Position::kNone;
        break;
      }
      default:
        // Labels and opcodes this browser does not show are passed over; their scopes still count.
        break;
    }
    // Only an opcode that opens a scope owns the END that closes it; a scopeless one-of has no options.
    if (scope) {
      // Pushed after the switch, for ignored opcodes too, as otherwise their END would close the
      // scope around them.
      scopes.push_back(op[0]);
    } else if (op[0] == EFI_IFR_ONE_OF_OP) {
      at.oneOf = Position::kNone;
    } else if (op[0] == EFI_IFR_FORM_OP) {
      at.form = Position::kNone;
    } else if (op[0] == EFI_IFR_FORM_SET_OP) {
      at.formSet = Position::kNone;
    }
    offset += opLength;
  }
  if (!scopes.empty()) malformed("unbalanced scopes");
  // Left until the end because a question may come before the varstore it names.
  for (size_t index = 0; index < formSets.size(); ++index) checkStorage(formSets[index], otherStores[index]);
  return formSets;
}

}  // namespace hearth
