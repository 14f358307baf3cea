// The host's view of the core's pool, events, handles and protocols, with owner names for pool blocks.
#include <algorithm>

#include "DxeFoundation.h"

namespace hearth {

// Forwards pool, event, priority and protocol calls to the core, which holds the actual state, and
// turns its answers into host types. Listings are built by stepping a cursor that starts at null
// until the core reports no further entry, then filtering the results here. Pool blocks pass
// through one conversion that replaces the raw caller address with an owner name, so the listings
// can be searched by owner.
PoolBlock DxeFoundation::poolBlock(const DXE_CORE_POOL_BLOCK &block) const {
  return PoolBlock{block.Address, block.Size, block.Type, ownerOf(block.Caller), block.Serial};
}

EFI_STATUS DxeFoundation::allocatePool(EFI_MEMORY_TYPE type, size_t size, void **buffer, const void *caller) {
  return DxeCoreAllocatePool(core_, type, size, buffer, caller);
}

EFI_STATUS DxeFoundation::freePool(void *buffer, const void *caller) { return DxeCoreFreePool(core_, buffer, caller); }

// Returns a snapshot in the order the core walks its blocks; later allocations and frees do not
// show in it.
std::vector<PoolBlock> DxeFoundation::livePool() const {
  std::vector<PoolBlock> blocks;
  DXE_CORE_POOL_BLOCK block;
  // The block record is filled by a successful step and read only after one, so it needs no
  // initial value.
  for (VOID *cursor = nullptr; DxeCoreNextPoolBlock(core_, &cursor, &block);) blocks.push_back(poolBlock(block));
  return blocks;
}

std::vector<PoolBlock> DxeFoundation::livePoolOf(const std::string &owner) const {
  std::vector<PoolBlock> blocks = livePool();
  // Owners are compared as whole strings, so a partial name matches nothing.
  std::erase_if(blocks, [&](const PoolBlock &block) { return block.owner != owner; });
  return blocks;
}

std::vector<PoolBlock> DxeFoundation::overruns() const {
  // Starts from the damaged blocks already collected in overruns_, then adds live blocks whose
  // guard is broken now, so damage is visible before a block is freed.
  std::vector<PoolBlock> damaged = overruns_;
  DXE_CORE_POOL_BLOCK block;
  for (VOID *cursor = nullptr; DxeCoreNextPoolBlock(core_, &cursor, &block);) {
    if (!block.GuardIntact) damaged.push_back(poolBlock(block));
  }
  return damaged;
}

bool DxeFoundation::isEvent(EFI_EVENT event) const { return DxeCoreIsEvent(core_, event); }

EFI_STATUS DxeFoundation::signalEvent(EFI_EVENT event) { return DxeCoreSignalEvent(core_, event); }

EFI_TPL DxeFoundation::raiseTpl(EFI_TPL newTpl) { return DxeCoreRaiseTpl(core_, newTpl); }

void DxeFoundation::restoreTpl(EFI_TPL oldTpl) { DxeCoreRestoreTpl(core_, oldTpl); }

// The handle is both input and output: when it points to null, a new handle is created and written
// back, which lets a later call add to the same one.
EFI_STATUS DxeFoundation::installProtocol(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface) {
  return DxeCoreInstallProtocol(core_, handle, &protocol, interface);
}

EFI_STATUS DxeFoundation::uninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
  return DxeCoreUninstallProtocol(core_, handle, &protocol, interface);
}

void *DxeFoundation::handleProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  return DxeCoreHandleProtocol(core_, handle, &protocol);
}

std::vector<EFI_GUID> DxeFoundation::protocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> result;
  EFI_HANDLE owner;
  const EFI_GUID *protocol;
  VOID *interface;
  // The core is walked across its handles and filtered here, so an unknown handle gives an empty
  // list instead of an error.
  for (VOID *cursor = nullptr; DxeCoreNextInterface(core_, &cursor, &owner, &protocol, &interface);) {
    if (owner == handle) result.push_back(*protocol);
  }
  return result;
}

std::vector<EFI_HANDLE> DxeFoundation::handlesWith(const EFI_GUID &wanted) const {
  std::vector<EFI_HANDLE> result;
  EFI_HANDLE owner;
  const EFI_GUID *protocol;
  VOID *interface;
  for (VOID *cursor = nullptr; DxeCoreNextInterface(core_, &cursor, &owner, &protocol, &interface);) {
    if (guidEqual(*protocol, wanted)) result.push_back(owner);
  }
  return result;
}

}  // namespace hearth
