// Pool memory with ownership, and events with the task-priority rules of notification dispatch.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DxeRecords.h"

namespace hearth {

EFI_STATUS DxeFoundation::allocatePool(EFI_MEMORY_TYPE type, size_t size, void **buffer, const void *caller) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (static_cast<unsigned>(type) >= EfiMaxMemoryType && static_cast<int32_t>(type) >= 0) return EFI_INVALID_PARAMETER;
  if (type == EfiPersistentMemory || type == EfiConventionalMemory || type == EfiUnacceptedMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS injected;
  if (takeFailure(DxeService::AllocatePool, &injected)) return injected;
  // Fresh pool holds junk: nothing may rely on it being zero. A guard behind the block catches overruns; a size
  // that leaves no room for it would wrap the request to a small block and the fill would run far past it.
  if (size > SIZE_MAX - kPoolGuardBytes) return EFI_OUT_OF_RESOURCES;
  void *address = std::malloc(size + kPoolGuardBytes);
  if (address == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(address, 0xAF, size);
  std::memset(static_cast<uint8_t *>(address) + size, kPoolGuardValue, kPoolGuardBytes);
  pool_[address] = PoolBlock{address, size, type, ownerOf(caller), ++allocationSerial_};
  *buffer = address;
  return EFI_SUCCESS;
}

EFI_STATUS DxeFoundation::freePool(void *buffer, const void *caller) {
  auto it = pool_.find(buffer);
  if (it == pool_.end()) {
    // Either never allocated here or already freed: both are the caller's fault.
    badFrees_.push_back({buffer, ownerOf(caller)});
    return EFI_INVALID_PARAMETER;
  }
  if (!guardIntact(it->second)) overruns_.push_back(it->second);
  std::memset(buffer, 0xDF, it->second.size);
  std::free(buffer);
  pool_.erase(it);
  return EFI_SUCCESS;
}

bool DxeFoundation::guardIntact(const PoolBlock &block) {
  const uint8_t *guard = static_cast<const uint8_t *>(block.address) + block.size;
  for (size_t index = 0; index < kPoolGuardBytes; ++index) {
    if (guard[index] != kPoolGuardValue) return false;
  }
  return true;
}

std::vector<PoolBlock> DxeFoundation::overruns() const {
  std::vector<PoolBlock> damaged = overruns_;
  for (const auto &[address, block] : pool_) {
    if (!guardIntact(block)) damaged.push_back(block);
  }
  return damaged;
}

std::vector<PoolBlock> DxeFoundation::livePool() const {
  std::vector<PoolBlock> blocks;
  for (const auto &[address, block] : pool_) blocks.push_back(block);
  std::sort(blocks.begin(), blocks.end(), [](const PoolBlock &a, const PoolBlock &b) { return a.serial < b.serial; });
  return blocks;
}

std::vector<PoolBlock> DxeFoundation::livePoolOf(const std::string &owner) const {
  std::vector<PoolBlock> blocks = livePool();
  std::erase_if(blocks, [&](const PoolBlock &block) { return block.owner != owner; });
  return blocks;
}

EFI_TPL DxeFoundation::raiseTpl(EFI_TPL newTpl) {
  if (newTpl < tpl_ || newTpl > TPL_HIGH_LEVEL) throw ServiceMisuse("RaiseTPL below the current level");
  EFI_TPL old = tpl_;
  tpl_ = newTpl;
  return old;
}

void DxeFoundation::restoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) throw ServiceMisuse("RestoreTPL above the current level");
  tpl_ = oldTpl;
  dispatchNotifications();
}

// Runs every pending notification whose level is above the current one, highest level first and in signal
// order within a level, each at its own level.
void DxeFoundation::dispatchNotifications() {
  for (;;) {
    auto next = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)->notifyTpl > tpl_ && (next == pending_.end() || (*it)->notifyTpl > (*next)->notifyTpl)) next = it;
    }
    if (next == pending_.end()) return;
    Event *event = *next;
    pending_.erase(next);
    // A signal event is reset once its notification is queued for running.
    event->signaled = false;
    EFI_TPL previous = tpl_;
    tpl_ = event->notifyTpl;
    note("Notify");
    event->function(event, event->context);
    tpl_ = previous;
  }
}

EFI_STATUS DxeFoundation::createEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY function, void *context,
                                      EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  const uint32_t known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x1 | 0x2;
  if ((type & ~known) != 0) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_WAIT) != 0 && (type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (function == nullptr) return EFI_INVALID_PARAMETER;
    if (notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS injected;
  if (takeFailure(DxeService::CreateEvent, &injected)) return injected;
  auto record = std::make_unique<Event>();
  record->type = type;
  record->notifyTpl = notifyTpl;
  record->function = function;
  record->context = context;
  record->serial = ++eventSerial_;
  Event *handle = record.get();
  events_[handle] = std::move(record);
  *event = handle;
  note("CreateEvent");
  return EFI_SUCCESS;
}

DxeFoundation::Event *DxeFoundation::findEvent(EFI_EVENT event) const {
  auto it = events_.find(static_cast<Event *>(event));
  return it == events_.end() ? nullptr : it->second.get();
}

bool DxeFoundation::isEvent(EFI_EVENT event) const { return findEvent(event) != nullptr; }

EFI_STATUS DxeFoundation::signalEvent(EFI_EVENT eventHandle) {
  Event *event = findEvent(eventHandle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (takeFailure(DxeService::SignalEvent, &injected)) return injected;
  note("SignalEvent");
  if (event->signaled) return EFI_SUCCESS;
  event->signaled = true;
  if ((event->type & EVT_NOTIFY_SIGNAL) != 0) {
    pending_.push_back(event);
    // Signalled from below the notification's level, the notification runs before SignalEvent returns.
    dispatchNotifications();
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeFoundation::closeEvent(EFI_EVENT eventHandle) {
  Event *event = findEvent(eventHandle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (takeFailure(DxeService::CloseEvent, &injected)) return injected;
  note("CloseEvent");
  std::erase(pending_, event);
  // Closing an event ends every protocol notification registered with it.
  std::erase_if(registrations_, [event](const auto &entry) { return entry.second->event == event; });
  events_.erase(event);
  return EFI_SUCCESS;
}

}  // namespace hearth
