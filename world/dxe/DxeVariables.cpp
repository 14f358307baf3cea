// GetVariable, GetNextVariableName and SetVariable over the machine's store and the volatile variables.
#include <cstring>

#include "DxeRecords.h"

namespace hearth {

namespace {
constexpr UINT32 kAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAuthenticated =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kKnown = EFI_VARIABLE_NON_VOLATILE | kAccess | EFI_VARIABLE_HARDWARE_ERROR_RECORD | kAuthenticated |
                          EFI_VARIABLE_APPEND_WRITE;
}  // namespace

EFI_STATUS DxeFoundation::getVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *dataSize,
                                      void *data) {
  if (name == nullptr || vendor == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (takeFailure(DxeService::GetVariable, &injected)) return injected;
  std::u16string key = ucs2(name);
  const Variable *variable = variables_.find(key, guidBytes(vendor));
  if (variable == nullptr) variable = volatileVariables_.find(key, guidBytes(vendor));
  if (variable == nullptr) return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = variable->attributes;
  if (*dataSize < variable->data.size()) {
    *dataSize = variable->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, variable->data.data(), variable->data.size());
  *dataSize = variable->data.size();
  return EFI_SUCCESS;
}

EFI_STATUS DxeFoundation::getNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *vendor) {
  if (nameSize == nullptr || name == nullptr || vendor == nullptr) return EFI_INVALID_PARAMETER;
  // The current name ends inside the buffer the caller says it has; nothing past that is read.
  size_t length = 0;
  while (length < *nameSize / sizeof(CHAR16) && name[length] != 0) ++length;
  if (length == *nameSize / sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  std::vector<const Variable *> all;
  for (const Variable &variable : variables_.all()) all.push_back(&variable);
  for (const Variable &variable : volatileVariables_.all()) all.push_back(&variable);
  size_t next = 0;
  std::u16string current(name, length);
  if (!current.empty()) {
    next = all.size() + 1;
    for (size_t index = 0; index < all.size(); ++index) {
      if (all[index]->name == current && all[index]->vendor == guidBytes(vendor)) next = index + 1;
    }
    if (next > all.size()) return EFI_INVALID_PARAMETER;
  }
  if (next == all.size()) return EFI_NOT_FOUND;
  const Variable &variable = *all[next];
  size_t bytes = (variable.name.size() + 1) * sizeof(CHAR16);
  if (*nameSize < bytes) {
    *nameSize = bytes;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, variable.name.c_str(), bytes);
  std::memcpy(vendor, variable.vendor.data(), sizeof(EFI_GUID));
  *nameSize = bytes;
  return EFI_SUCCESS;
}

EFI_STATUS DxeFoundation::setVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes, UINTN dataSize,
                                      const void *data) {
  if (name == nullptr || name[0] == 0 || vendor == nullptr) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & ~kKnown) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // This store keeps no authentication or hardware error records.
  if ((attributes & (kAuthenticated | EFI_VARIABLE_HARDWARE_ERROR_RECORD)) != 0) return EFI_UNSUPPORTED;
  EFI_STATUS injected;
  if (takeFailure(DxeService::SetVariable, &injected)) return injected;

  std::u16string key = ucs2(name);
  GuidBytes guid = guidBytes(vendor);
  VariableStore *store = &variables_;
  const Variable *existing = variables_.find(key, guid);
  if (existing == nullptr) {
    existing = volatileVariables_.find(key, guid);
    if (existing != nullptr) store = &volatileVariables_;
  }
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  bool remove = (!append && dataSize == 0) || (attributes & kAccess) == 0;

  if (remove) {
    if (existing == nullptr) return EFI_NOT_FOUND;
    note("SetVariable " + std::string(key.begin(), key.end()) + " deleted");
    store->erase(key, guid);
    return EFI_SUCCESS;
  }
  if (existing != nullptr && existing->attributes != stored) return EFI_INVALID_PARAMETER;
  if (existing == nullptr) store = (stored & EFI_VARIABLE_NON_VOLATILE) != 0 ? &variables_ : &volatileVariables_;

  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  std::vector<uint8_t> value;
  if (append && existing != nullptr) value = existing->data;
  if (dataSize != 0) value.insert(value.end(), bytes, bytes + dataSize);
  if (value.empty()) return EFI_SUCCESS;
  note("SetVariable " + std::string(key.begin(), key.end()));
  store->set(key, guid, stored, std::move(value));
  return EFI_SUCCESS;
}

}  // namespace hearth
