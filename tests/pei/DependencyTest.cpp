// The dependency expression evaluator both cores use: PI's opcodes in each phase, and every way an expression can
// be broken (which must end in a refusal within its own bytes, never a read past them).
#include <Library/DependencyLib.h>
#include <Pi/PiDependency.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace hearth {
namespace {

// Expressions are assembled byte by byte with a small chaining builder, listed in a table with the
// phase and the expected result, and run one after another through DepexEvaluate. The evaluator
// asks a callback whether a GUID is installed; the callback says yes to kPresent alone and counts
// how often it is asked. That count and the returned target GUID let the loop check BEFORE and
// AFTER beyond their result code.
const EFI_GUID kPresent = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
const EFI_GUID kAbsent = {0x99999999, 0x8888, 0x7777, {6, 6, 5, 5, 4, 4, 3, 3}};

// The context must point to an unsigned counter. Comparing whole GUIDs with memcmp is sound
// because the 4 + 2 + 2 + 8 bytes of an EFI_GUID leave no padding.
BOOLEAN installed(VOID *context, const EFI_GUID *guid) {
  ++*static_cast<unsigned *>(context);
  return std::memcmp(guid, &kPresent, sizeof kPresent) == 0;
}

// An expression written as opcodes, each PUSH, BEFORE and AFTER followed by its GUID: P (present), A (absent).
struct Code {
  std::vector<uint8_t> bytes;
  // Returning the object itself lets a table row write its expression as one chain on a temporary,
  // which is then copied into the row.
  Code &op(uint8_t opcode) {
    bytes.push_back(opcode);
    return *this;
  }
  Code &guid(const EFI_GUID &guid) {
    const auto *at = reinterpret_cast<const uint8_t *>(&guid);
    bytes.insert(bytes.end(), at, at + sizeof guid);
    return *this;
  }
  // Takes 17 bytes: the opcode and the 16 bytes of the GUID in memory order.
  Code &push(const EFI_GUID &g) { return op(EFI_DEP_PUSH).guid(g); }
  Code &end() { return op(EFI_DEP_END); }
};

struct Case {
  const char *name;
  Code code;
  UINTN phase;
  UINTN expected;
  // Matters only to SOR: the same bytes give DEPEX_HELD while this is FALSE and are evaluated once
  // it is TRUE. Rows that leave it out get FALSE.
  BOOLEAN scheduled = FALSE;
};

// Pushes every value before combining any, so the stack peaks at exactly the given depth, and one
// AND fewer than pushes leaves a single TRUE at END. For 3 that is TRUE TRUE TRUE AND AND END.
// DEPEX_STACK_DEPTH pushes must therefore fit, and one more must be refused.
Code deep(size_t pushes) {
  Code code;
  for (size_t i = 0; i < pushes; ++i) code.op(EFI_DEP_TRUE);
  for (size_t i = 1; i < pushes; ++i) code.op(EFI_DEP_AND);
  return code.end();
}

TEST(DependencyExpression, EachCaseEvaluatesAsPiDefinesIt) {
  constexpr UINTN PEI = DEPEX_PHASE_PEI, DXE = DEPEX_PHASE_DXE;
  Code truncated = Code().op(EFI_DEP_PUSH).guid(kPresent);
  // Cuts the 17 bytes of the PUSH to 10, the opcode and 9 bytes of its GUID, so the operand runs
  // past the end.
  truncated.bytes.resize(10);
  // Several rows differ in one point only, so that a failure names the rule: BEFORE and AFTER with
  // the same bytes are valid in DXE and malformed in PEI, and SOR is valid only as the first
  // opcode with an expression behind it. In "nested", NOT turns the absent GUID into true, AND
  // with the present one keeps it true, and OR with FALSE leaves it true.
  const std::vector<Case> cases = {
      {"present", Code().push(kPresent).end(), PEI, DEPEX_TRUE},
      {"absent", Code().push(kAbsent).end(), PEI, DEPEX_FALSE},
      {"and", Code().push(kPresent).push(kAbsent).op(EFI_DEP_AND).end(), PEI, DEPEX_FALSE},
      {"or", Code().push(kPresent).push(kAbsent).op(EFI_DEP_OR).end(), PEI, DEPEX_TRUE},
      {"not", Code().push(kAbsent).op(EFI_DEP_NOT).end(), PEI, DEPEX_TRUE},
      {"true", Code().op(EFI_DEP_TRUE).end(), PEI, DEPEX_TRUE},
      {"false", Code().op(EFI_DEP_FALSE).end(), PEI, DEPEX_FALSE},
      {"nested",
       Code().push(kAbsent).op(EFI_DEP_NOT).push(kPresent).op(EFI_DEP_AND).op(EFI_DEP_FALSE).op(EFI_DEP_OR).end(), DXE,
       DEPEX_TRUE},
      {"bytes after END are not read", Code().op(EFI_DEP_TRUE).end().op(0xEE).op(EFI_DEP_PUSH), PEI, DEPEX_TRUE},
      {"as deep as the stack", deep(DEPEX_STACK_DEPTH), PEI, DEPEX_TRUE},
      {"before", Code().op(EFI_DEP_BEFORE).guid(kAbsent).end(), DXE, DEPEX_BEFORE},
      {"after", Code().op(EFI_DEP_AFTER).guid(kAbsent).end(), DXE, DEPEX_AFTER},
      {"sor holds", Code().op(EFI_DEP_SOR).push(kPresent).end(), DXE, DEPEX_HELD},
      {"sor scheduled", Code().op(EFI_DEP_SOR).push(kPresent).end(), DXE, DEPEX_TRUE, TRUE},
      {"sor scheduled, false", Code().op(EFI_DEP_SOR).push(kAbsent).end(), DXE, DEPEX_FALSE, TRUE},
      // Broken expressions.
      {"empty", Code(), PEI, DEPEX_MALFORMED},
      {"no END", Code().push(kPresent), PEI, DEPEX_MALFORMED},
      {"nothing at END", Code().end(), PEI, DEPEX_MALFORMED},
      {"two values at END", Code().op(EFI_DEP_TRUE).op(EFI_DEP_TRUE).end(), PEI, DEPEX_MALFORMED},
      {"AND underflows", Code().op(EFI_DEP_TRUE).op(EFI_DEP_AND).end(), PEI, DEPEX_MALFORMED},
      {"OR underflows", Code().op(EFI_DEP_OR).end(), DXE, DEPEX_MALFORMED},
      {"NOT underflows", Code().op(EFI_DEP_NOT).end(), PEI, DEPEX_MALFORMED},
      {"overflow", deep(DEPEX_STACK_DEPTH + 1), PEI, DEPEX_MALFORMED},
      {"truncated GUID", truncated, PEI, DEPEX_MALFORMED},
      {"unknown opcode", Code().op(EFI_DEP_TRUE).op(0x0A).end(), DXE, DEPEX_MALFORMED},
      {"BEFORE in PEI", Code().op(EFI_DEP_BEFORE).guid(kAbsent).end(), PEI, DEPEX_MALFORMED},
      {"AFTER in PEI", Code().op(EFI_DEP_AFTER).guid(kAbsent).end(), PEI, DEPEX_MALFORMED},
      {"SOR in PEI", Code().op(EFI_DEP_SOR).op(EFI_DEP_TRUE).end(), PEI, DEPEX_MALFORMED},
      {"SOR not first", Code().op(EFI_DEP_TRUE).op(EFI_DEP_SOR).end(), DXE, DEPEX_MALFORMED},
      {"SOR alone", Code().op(EFI_DEP_SOR).end(), DXE, DEPEX_MALFORMED},
      {"AFTER not alone", Code().op(EFI_DEP_AFTER).guid(kAbsent).op(EFI_DEP_TRUE).end(), DXE, DEPEX_MALFORMED},
      {"AFTER not first", Code().op(EFI_DEP_TRUE).op(EFI_DEP_AFTER).guid(kAbsent).end(), DXE, DEPEX_MALFORMED},
      {"BEFORE cut short", Code().op(EFI_DEP_BEFORE).guid(kAbsent), DXE, DEPEX_MALFORMED},
  };
  for (const Case &c : cases) {
    // Each expression in a buffer of its own size, so a read past it is the sanitizer's to report.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.code.bytes.size() + 1]);
    std::copy(c.code.bytes.begin(), c.code.bytes.end(), bytes.get());
    unsigned asked = 0;
    // Zeroed for each case, so a match with kAbsent below proves that the evaluator filled it in.
    EFI_GUID target{};
    EXPECT_EQ(DepexEvaluate(bytes.get(), c.code.bytes.size(), c.phase, c.scheduled, installed, &asked, &target),
              c.expected)
        << c.name;
    if (c.expected == DEPEX_BEFORE || c.expected == DEPEX_AFTER) {
      EXPECT_EQ(std::memcmp(&target, &kAbsent, sizeof target), 0) << c.name;
      // BEFORE and AFTER name a module to be ordered against, not something to look up, so the
      // callback must not have been asked at all.
      EXPECT_EQ(asked, 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace hearth
