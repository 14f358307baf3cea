// The PI read-only variable service over a store the binding describes: the host's variable store, or the
// machine's own. Names are compared as NUL-terminated UCS-2, vendors byte by byte.
#include <Ppi/ReadOnlyVariable2.h>

#include <Foundation/PeiCore.h>

static const EFI_GUID mVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;

static const PEI_CORE_VARIABLE_STORE *StoreOf(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This) {
  return ((const PEI_CORE_VARIABLE_SERVICE *)This)->Store;
}

// A caller's name may sit at any address (a module's string table packs them), so characters are read by their
// bytes.
static BOOLEAN NameEqual(const CHAR16 *First, const CHAR16 *Second) {
  for (UINTN Index = 0;; Index++) {
    CHAR16 Character = FoundationCharAt(First, Index);
    if (Character != FoundationCharAt(Second, Index)) {
      return FALSE;
    }
    if (Character == 0) {
      return TRUE;
    }
  }
}

// The index of (Name, Guid) in the store, or the store's count when it holds no such variable.
static UINTN FindVariable(const PEI_CORE_VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *Guid,
                          PEI_CORE_VARIABLE *Found) {
  UINTN Count = Store->Count(Store->Context);
  for (UINTN Index = 0; Index < Count; Index++) {
    Store->Entry(Store->Context, Index, Found);
    if (NameEqual(Found->Name, Name) && FoundationGuidEqual(Found->Guid, Guid)) {
      return Index;
    }
  }
  return Count;
}

static EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, const CHAR16 *VariableName,
                                     const EFI_GUID *VariableGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (VariableName == nullptr || VariableGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PEI_CORE_VARIABLE_STORE *Store = StoreOf(This);
  PEI_CORE_VARIABLE Variable;
  if (FindVariable(Store, VariableName, VariableGuid, &Variable) == Store->Count(Store->Context)) {
    return EFI_NOT_FOUND;
  }
  if (*DataSize < Variable.DataSize) {
    *DataSize = Variable.DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FoundationCopy(Data, Variable.Data, Variable.DataSize);
  *DataSize = Variable.DataSize;
  if (Attributes != nullptr) {
    *Attributes = Variable.Attributes;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI NextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, UINTN *VariableNameSize,
                                          CHAR16 *VariableName, EFI_GUID *VariableGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VariableGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The current name ends inside the buffer the caller says it has; nothing past that is read.
  UINTN Length = 0;
  if (!FoundationTextWithin(VariableName, *VariableNameSize, &Length)) {
    return EFI_INVALID_PARAMETER;
  }
  const PEI_CORE_VARIABLE_STORE *Store = StoreOf(This);
  UINTN Count = Store->Count(Store->Context);
  UINTN Next = 0;
  PEI_CORE_VARIABLE Variable;
  if (Length != 0) {
    Next = FindVariable(Store, VariableName, VariableGuid, &Variable);
    if (Next == Count) {
      return EFI_INVALID_PARAMETER;
    }
    Next++;
  }
  if (Next == Count) {
    return EFI_NOT_FOUND;
  }
  Store->Entry(Store->Context, Next, &Variable);
  UINTN Needed = (FoundationTextLength(Variable.Name) + 1) * sizeof(CHAR16);
  if (*VariableNameSize < Needed) {
    *VariableNameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  FoundationCopy(VariableName, Variable.Name, Needed);
  FoundationCopy(VariableGuid, Variable.Guid, sizeof(EFI_GUID));
  *VariableNameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCoreInstallVariableService(PEI_CORE_INSTANCE *Instance, const PEI_CORE_VARIABLE_STORE *Store) {
  PEI_CORE_VARIABLE_SERVICE *Service = &Instance->Variables;
  Service->Ppi.GetVariable = GetVariable;
  Service->Ppi.NextVariableName = NextVariableName;
  Service->Store = Store;
  Service->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Service->Descriptor.Guid = &mVariablePpiGuid;
  Service->Descriptor.Ppi = &Service->Ppi;
  return PeiCoreInstallPpi(PeiCoreServices(Instance), &Service->Descriptor);
}
