// The core's non-volatile variables over the machine's variable store: a variable's place in the store is both
// its locations and, one further on, the cursor past it.
#include <cstring>

#include "DxeFoundation.h"

namespace hearth {

namespace {

// Adapts the machine's variable store to the callback table through which the core reads and
// writes variables. The context pointer carries the store, and a variable's index in the store's
// list stands in for a storage address. The core first gets a description from an enumeration or a
// search, then passes it back to copy out the name or data, so an index is meaningful only while
// the list keeps its order.
VariableStore &storeOf(VOID *context) { return *static_cast<VariableStore *>(context); }

void describe(const std::vector<Variable> &all, size_t index, DXE_CORE_VARIABLE_INFO *info) {
  const Variable &variable = all[index];
  info->Attributes = variable.attributes;
  std::memcpy(&info->Vendor, variable.vendor.data(), sizeof(EFI_GUID));
  // The size is in bytes and includes the terminator: a name of four characters gives (4 + 1) * 2
  // = 10.
  info->NameSize = (variable.name.size() + 1) * sizeof(CHAR16);
  info->DataSize = variable.data.size();
  info->NameLocation = index;
  info->DataLocation = index;
  info->After = index + 1;
}

EFI_STATUS next(VOID *context, UINTN *cursor, DXE_CORE_VARIABLE_INFO *info) {
  const std::vector<Variable> &all = storeOf(context).all();
  // With two variables the cursor goes 0, 1, 2, and the call at 2 ends the walk, leaving both
  // cursor and info untouched.
  if (*cursor >= all.size()) return EFI_NOT_FOUND;
  describe(all, *cursor, info);
  ++*cursor;
  return EFI_SUCCESS;
}

EFI_STATUS find(VOID *context, const CHAR16 *name, const EFI_GUID *vendor, DXE_CORE_VARIABLE_INFO *info) {
  const std::vector<Variable> &all = storeOf(context).all();
  std::u16string key = ucs2(name);
  GuidBytes guid = guidBytes(vendor);
  for (size_t index = 0; index < all.size(); ++index) {
    // Name and vendor must both match, since different vendors may use the same name.
    if (all[index].name == key && all[index].vendor == guid) {
      describe(all, index, info);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID readName(VOID *context, const DXE_CORE_VARIABLE_INFO *info, CHAR16 *name) {
  // The checked access throws if the description's index is beyond the end of the list.
  const Variable &variable = storeOf(context).all().at(info->NameLocation);
  // Copies the terminator too, so the caller's buffer must hold the NameSize bytes announced by
  // describe.
  std::memcpy(name, variable.name.c_str(), (variable.name.size() + 1) * sizeof(CHAR16));
}

VOID readData(VOID *context, const DXE_CORE_VARIABLE_INFO *info, VOID *data) {
  const Variable &variable = storeOf(context).all().at(info->DataLocation);
  std::memcpy(data, variable.data.data(), variable.data.size());
}

EFI_STATUS set(VOID *context, const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes, const VOID *data,
               UINTN dataSize) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  // Null data becomes an empty value whatever dataSize says, so no range is formed from a null
  // pointer.
  storeOf(context).set(ucs2(name), guidBytes(vendor), attributes,
                       std::vector<uint8_t>(bytes, bytes + (bytes == nullptr ? 0 : dataSize)));
  return EFI_SUCCESS;
}

}  // namespace

// The binding keeps the store's address, so the store must outlive it.
DXE_CORE_VARIABLE_STORE makeStoreBinding(VariableStore &store) {
  return DXE_CORE_VARIABLE_STORE{&store, next, find, readName, readData, set};
}

}  // namespace hearth
