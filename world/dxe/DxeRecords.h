// The foundation's private records of events, handles, installed interfaces and protocol notifications.
#pragma once

#include "DxeFoundation.h"

namespace hearth {

struct DxeFoundation::Event {
  uint32_t type = 0;
  EFI_TPL notifyTpl = 0;
  EFI_EVENT_NOTIFY function = nullptr;
  void *context = nullptr;
  bool signaled = false;
  uint64_t serial = 0;
};

struct DxeFoundation::Handle {
  uint64_t serial = 0;
  std::vector<std::pair<EFI_GUID, void *>> interfaces;
};

// One interface installed on one handle, in installation order; notification keys walk these.
struct DxeFoundation::Installation {
  EFI_GUID protocol{};
  Handle *handle = nullptr;
  void *interface = nullptr;
  uint64_t serial = 0;
  bool live = true;
};

// A RegisterProtocolNotify key: the event to signal and the last installation handed out through it.
struct DxeFoundation::Registration {
  EFI_GUID protocol{};
  Event *event = nullptr;
  uint64_t lastReturned = 0;
};

}  // namespace hearth
