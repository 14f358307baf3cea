// The evaluator runs the postfix program once, front to back, on a stack of its own: every byte is read at most
// once, so a broken expression costs no more than its length and never reads outside it.
#include <Library/DependencyLib.h>
#include <Pi/PiDependency.h>

static VOID ReadGuid(const UINT8 *Bytes, EFI_GUID *Guid) {
  UINT8 *To = (UINT8 *)Guid;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    To[Index] = Bytes[Index];
  }
}

UINTN DepexEvaluate(const VOID *Expression, UINTN Size, UINTN Phase, BOOLEAN Scheduled, DEPEX_INSTALLED Installed,
                    VOID *Context, EFI_GUID *Target) {
  const UINT8 *Code = (const UINT8 *)Expression;
  if (Code == nullptr || Size == 0) {
    return DEPEX_MALFORMED;
  }
  UINTN At = 0;
  BOOLEAN Held = FALSE;
  if (Phase == DEPEX_PHASE_DXE) {
    // BEFORE and AFTER stand alone: the opcode, the file name, END.
    if (Code[0] == EFI_DEP_BEFORE || Code[0] == EFI_DEP_AFTER) {
      if (Size < 1 + sizeof(EFI_GUID) + 1 || Code[1 + sizeof(EFI_GUID)] != EFI_DEP_END) {
        return DEPEX_MALFORMED;
      }
      if (Target != nullptr) {
        ReadGuid(&Code[1], Target);
      }
      return Code[0] == EFI_DEP_BEFORE ? DEPEX_BEFORE : DEPEX_AFTER;
    }
    if (Code[0] == EFI_DEP_SOR) {
      Held = !Scheduled;
      At = 1;
    }
  }
  BOOLEAN Stack[DEPEX_STACK_DEPTH];
  UINTN Depth = 0;
  while (At < Size) {
    UINT8 Opcode = Code[At++];
    switch (Opcode) {
      case EFI_DEP_PUSH: {
        if (Size - At < sizeof(EFI_GUID) || Depth == DEPEX_STACK_DEPTH) {
          return DEPEX_MALFORMED;
        }
        EFI_GUID Guid;
        ReadGuid(&Code[At], &Guid);
        At += sizeof(EFI_GUID);
        Stack[Depth++] = Installed != nullptr && Installed(Context, &Guid);
        break;
      }
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (Depth == DEPEX_STACK_DEPTH) {
          return DEPEX_MALFORMED;
        }
        Stack[Depth++] = Opcode == EFI_DEP_TRUE;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (Depth < 2) {
          return DEPEX_MALFORMED;
        }
        Depth--;
        Stack[Depth - 1] =
            Opcode == EFI_DEP_AND ? (Stack[Depth - 1] && Stack[Depth]) : (Stack[Depth - 1] || Stack[Depth]);
        break;
      case EFI_DEP_NOT:
        if (Depth < 1) {
          return DEPEX_MALFORMED;
        }
        Stack[Depth - 1] = !Stack[Depth - 1];
        break;
      case EFI_DEP_END:
        if (Depth != 1) {
          return DEPEX_MALFORMED;
        }
        if (Held) {
          return DEPEX_HELD;
        }
        return Stack[0] ? DEPEX_TRUE : DEPEX_FALSE;
      default:
        // BEFORE, AFTER and SOR anywhere else, PEI's expressions included, and every unknown opcode.
        return DEPEX_MALFORMED;
    }
  }
  return DEPEX_MALFORMED;
}
