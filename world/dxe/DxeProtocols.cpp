// Handles and their protocol interfaces: installation, removal, lookup and protocol notifications.
#include <algorithm>
#include <cstring>

#include "DxeRecords.h"

namespace hearth {

namespace {
// Keeps two views of what is installed: each handle lists its current interfaces, while
// installations_ holds a history in installation order with a live flag. Lookups on one handle
// read the first and searches by protocol walk the second, so installation and removal must update
// both. The calls for several interfaces are built on the single ones and reverse partial work
// when one step fails. Registration keys remember the serial they last handed out, which works
// only because serials keep rising.
const EFI_GUID kDevicePathProtocol = EFI_DEVICE_PATH_PROTOCOL_GUID;
}

// The pointer serves purely as a map key, so a stale or foreign handle gives null without being
// dereferenced.
DxeFoundation::Handle *DxeFoundation::findHandle(EFI_HANDLE handle) const {
  auto it = handles_.find(static_cast<Handle *>(handle));
  return it == handles_.end() ? nullptr : it->second.get();
}

EFI_STATUS DxeFoundation::installProtocol(EFI_HANDLE *handlePointer, const EFI_GUID &protocol, void *interface) {
  if (handlePointer == nullptr) return EFI_INVALID_PARAMETER;
  Handle *handle = nullptr;
  if (*handlePointer == nullptr) {
    auto record = std::make_unique<Handle>();
    // Handles and installations draw on one counter: the first interface on the first new handle
    // gives the handle serial 1 and the installation serial 2.
    record->serial = ++installSerial_;
    handle = record.get();
    handles_[handle] = std::move(record);
  } else {
    handle = findHandle(*handlePointer);
    if (handle == nullptr) return EFI_INVALID_PARAMETER;
    // A handle carries a protocol at most once. uninstallProtocol depends on this when it finds
    // the installation by handle and protocol alone.
    for (const auto &[guid, existing] : handle->interfaces) {
      if (guidEqual(guid, protocol)) return EFI_INVALID_PARAMETER;
    }
  }
  handle->interfaces.emplace_back(protocol, interface);
  installations_.push_back({protocol, handle, interface, ++installSerial_, true});
  *handlePointer = handle;

  // Every notification registered for this protocol is signalled; each runs as the current TPL allows.
  std::vector<Event *> toSignal;
  // The events are gathered before the first signal because a notification may run inside
  // signalEvent and register or close events, which would change registrations_ during this walk.
  for (const auto &[key, registration] : registrations_) {
    if (guidEqual(registration->protocol, protocol)) toSignal.push_back(registration->event);
  }
  for (Event *event : toSignal) {
    // A notification run for an earlier event may have closed this one, so it is looked up again
    // before use.
    if (isEvent(event)) signalEvent(event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeFoundation::uninstallProtocol(EFI_HANDLE handlePointer, const EFI_GUID &protocol, void *interface) {
  Handle *handle = findHandle(handlePointer);
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  // Both the GUID and the interface pointer must match; the right protocol with another pointer is
  // reported as not found and nothing changes.
  auto it = std::find_if(handle->interfaces.begin(), handle->interfaces.end(), [&](const auto &entry) {
    return guidEqual(entry.first, protocol) && entry.second == interface;
  });
  if (it == handle->interfaces.end()) return EFI_NOT_FOUND;
  handle->interfaces.erase(it);
  // The entry stays in the history and only loses its live flag. This comes before the handle can
  // be erased, so searches by protocol do not return a pointer to a handle that is gone.
  for (Installation &installation : installations_) {
    if (installation.live && installation.handle == handle && guidEqual(installation.protocol, protocol)) {
      installation.live = false;
    }
  }
  // A handle without interfaces no longer exists.
  if (handle->interfaces.empty()) handles_.erase(handle);
  return EFI_SUCCESS;
}

void *DxeFoundation::handleProtocol(EFI_HANDLE handlePointer, const EFI_GUID &protocol) const {
  Handle *handle = findHandle(handlePointer);
  if (handle == nullptr) return nullptr;
  // A null result has two readings: the protocol is absent, or it was installed with a null
  // interface.
  for (const auto &[guid, interface] : handle->interfaces) {
    if (guidEqual(guid, protocol)) return interface;
  }
  return nullptr;
}

std::vector<EFI_GUID> DxeFoundation::protocolsOn(EFI_HANDLE handlePointer) const {
  std::vector<EFI_GUID> result;
  if (Handle *handle = findHandle(handlePointer)) {
    for (const auto &[guid, interface] : handle->interfaces) result.push_back(guid);
  }
  return result;
}

std::vector<EFI_HANDLE> DxeFoundation::handlesWith(const EFI_GUID &protocol) const {
  std::vector<EFI_HANDLE> result;
  for (const Installation &installation : installations_) {
    if (installation.live && guidEqual(installation.protocol, protocol)) result.push_back(installation.handle);
  }
  return result;
}

EFI_STATUS DxeFoundation::registerProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registration) {
  if (protocol == nullptr || registration == nullptr || findEvent(event) == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (takeFailure(DxeService::RegisterProtocolNotify, &injected)) return injected;
  auto record = std::make_unique<Registration>();
  record->protocol = *protocol;
  record->event = findEvent(event);
  // The key starts before the first installation: instances installed earlier are handed out too.
  record->lastReturned = 0;
  *registration = record.get();
  // The map owns the record and the record's address is the key given to the caller, so
  // locateProtocol can check a key by lookup without dereferencing it.
  registrations_[record.get()] = std::move(record);
  note("RegisterProtocolNotify");
  return EFI_SUCCESS;
}

EFI_STATUS DxeFoundation::locateProtocol(const EFI_GUID *protocol, void *registrationKey, void **interface) {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  // The output is already null here, so the failures from this point on leave the caller with null
  // and not an old pointer.
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (takeFailure(DxeService::LocateProtocol, &injected)) return injected;
  // Without a key the oldest live installation wins, and repeated calls give the same answer.
  if (registrationKey == nullptr) {
    for (const Installation &installation : installations_) {
      if (installation.live && guidEqual(installation.protocol, *protocol)) {
        *interface = installation.interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  auto it = registrations_.find(static_cast<Registration *>(registrationKey));
  if (it == registrations_.end()) return EFI_NOT_FOUND;
  Registration &registration = *it->second;
  if (!guidEqual(registration.protocol, *protocol)) return EFI_NOT_FOUND;
  // With a key each call moves one installation forward. If live instances have serials 2 and 4,
  // lastReturned goes from 0 to 2 to 4, and the third call finds nothing until a newer instance is
  // installed.
  for (const Installation &installation : installations_) {
    if (installation.live && installation.serial > registration.lastReturned &&
        guidEqual(installation.protocol, *protocol)) {
      registration.lastReturned = installation.serial;
      *interface = installation.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

bool DxeFoundation::devicePathInUse(const EFI_DEVICE_PATH_PROTOCOL *path, size_t size) const {
  for (const Installation &installation : installations_) {
    if (!installation.live || !guidEqual(installation.protocol, kDevicePathProtocol)) continue;
    auto *other = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(installation.interface);
    // The sizes are compared first, so memcmp never reads past the shorter path.
    if (devicePathBytes(other) == size && std::memcmp(other, path, size) == 0) return true;
  }
  return false;
}

EFI_STATUS DxeFoundation::installMultiple(EFI_HANDLE *handle, const std::vector<std::pair<EFI_GUID *, void *>> &pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (takeFailure(DxeService::InstallMultipleProtocolInterfaces, &injected)) return injected;
  // A device path names one device: a second handle with the same path is refused.
  // A path that cannot be measured names no device at all.
  for (const auto &[guid, interface] : pairs) {
    if (!guidEqual(*guid, kDevicePathProtocol)) continue;
    auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(interface);
    std::optional<size_t> size = path == nullptr ? std::nullopt : devicePathBytes(path);
    if (!size) return EFI_INVALID_PARAMETER;
    // The paths are checked before anything is installed, so a refusal here needs no rollback.
    if (devicePathInUse(path, *size)) return EFI_ALREADY_STARTED;
  }
  note("InstallMultipleProtocolInterfaces");
  // All or nothing; notifications wait until the whole set is in place.
  EFI_TPL old = raiseTpl(TPL_NOTIFY);
  // Installing the first pair may write a new handle into the caller's variable. The old value,
  // often null, is kept so that a failure can put it back.
  EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  for (; installed < pairs.size(); ++installed) {
    status = installProtocol(handle, *pairs[installed].first, pairs[installed].second);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    // Undoes in reverse, leaving out the pair that failed: if the pair at index 2 fails, installed
    // is 2 and indexes 1 and 0 are removed.
    for (size_t index = installed; index-- > 0;) {
      uninstallProtocol(*handle, *pairs[index].first, pairs[index].second);
    }
    *handle = original;
  }
  // The level drops only after the set is complete or rolled back, since this call is what lets
  // the held notifications run.
  restoreTpl(old);
  return status;
}

EFI_STATUS DxeFoundation::uninstallMultiple(EFI_HANDLE handle, const std::vector<std::pair<EFI_GUID *, void *>> &pairs) {
  EFI_STATUS injected;
  if (takeFailure(DxeService::UninstallMultipleProtocolInterfaces, &injected)) return injected;
  note("UninstallMultipleProtocolInterfaces");
  size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (; removed < pairs.size(); ++removed) {
    status = uninstallProtocol(handle, *pairs[removed].first, pairs[removed].second);
    if (EFI_ERROR(status)) break;
  }
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  // Put back what was taken away; the handle may have vanished with its last interface.
  EFI_HANDLE restore = findHandle(handle) != nullptr ? handle : nullptr;
  // Only the pairs before the failing one were removed. Reinstalling gives them new serials, so
  // registration keys hand them out again and their notifications are signalled again.
  for (size_t index = 0; index < removed; ++index) {
    installProtocol(&restore, *pairs[index].first, pairs[index].second);
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace hearth
