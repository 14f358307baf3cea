// Task priority and events: notify-signal events whose notifications run at their own level, at once when the
// current level is below it, else when RestoreTPL brings the level down; event groups, of which signalling one
// member signals all.
#include <Guid/EventGroup.h>

#include "DxeCoreInternal.h"

static const EFI_GUID mExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
static const EFI_GUID mVirtualAddressChangeGroup = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
// EVT_RUNTIME_CONTEXT, part of the address-change type only.
#define EVT_RUNTIME_CONTEXT 0x20000000

DXE_CORE_EVENT *DxeCoreFindEvent(const DXE_CORE_INSTANCE *Instance, EFI_EVENT Event) {
  for (DXE_CORE_EVENT *Record = Instance->Events; Record != nullptr; Record = Record->Next) {
    if (Record == Event) {
      return Record;
    }
  }
  return nullptr;
}

BOOLEAN DxeCoreIsEvent(const DXE_CORE_INSTANCE *Instance, EFI_EVENT Event) {
  return DxeCoreFindEvent(Instance, Event) != nullptr;
}

// Runs every pending notification whose level is above the current one, highest level first and in signal
// order within a level, each at its own level.
VOID DxeCoreDispatchNotifications(DXE_CORE_INSTANCE *Instance) {
  for (;;) {
    DXE_CORE_EVENT *Next = nullptr;
    for (DXE_CORE_EVENT *Event = Instance->Events; Event != nullptr; Event = Event->Next) {
      if (Event->PendingOrder == 0 || Event->NotifyTpl <= Instance->Tpl) {
        continue;
      }
      if (Next == nullptr || Event->NotifyTpl > Next->NotifyTpl ||
          (Event->NotifyTpl == Next->NotifyTpl && Event->PendingOrder < Next->PendingOrder)) {
        Next = Event;
      }
    }
    if (Next == nullptr) {
      return;
    }
    Next->PendingOrder = 0;
    // A signal event is reset once its notification is taken for running; a wait event stays as its
    // notification leaves it, for CheckEvent to see.
    if ((Next->Type & EVT_NOTIFY_SIGNAL) != 0) {
      Next->Signaled = FALSE;
    }
    EFI_TPL Previous = Instance->Tpl;
    Instance->Tpl = Next->NotifyTpl;
    DxeCoreNote(Instance, "Notify");
    Next->Function(Next, Next->Context);
    Instance->Tpl = Previous;
  }
}

EFI_TPL DxeCoreRaiseTpl(DXE_CORE_INSTANCE *Instance, EFI_TPL NewTpl) {
  EFI_TPL Old = Instance->Tpl;
  if (NewTpl < Old || NewTpl > TPL_HIGH_LEVEL) {
    DxeCoreMisuse(Instance, "RaiseTPL below the current level");
    return Old;
  }
  Instance->Tpl = NewTpl;
  return Old;
}

VOID DxeCoreRestoreTpl(DXE_CORE_INSTANCE *Instance, EFI_TPL OldTpl) {
  if (OldTpl > Instance->Tpl) {
    DxeCoreMisuse(Instance, "RestoreTPL above the current level");
    return;
  }
  BOOLEAN Lower = OldTpl < Instance->Tpl;
  Instance->Tpl = OldTpl;
  // Coming down is where an interrupt held back by the higher level would be taken: timers due meanwhile.
  if (Lower) {
    DxeCoreCheckTimers(Instance);
  }
  DxeCoreDispatchNotifications(Instance);
}

EFI_STATUS DxeCoreCreateEventEx(DXE_CORE_INSTANCE *Instance, UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function,
                                const VOID *Context, const EFI_GUID *Group, EFI_EVENT *Event) {
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The low bits belong to the exit-boot-services and address-change signal types.
  const UINT32 Known = EVT_TIMER | EVT_RUNTIME | EVT_RUNTIME_CONTEXT | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x1 | 0x2;
  if ((Type & ~Known) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & EVT_NOTIFY_WAIT) != 0 && (Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (Function == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The two signal types name their group themselves; a second group besides is refused.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (Group != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Group = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &mExitBootServicesGroup : &mVirtualAddressChangeGroup;
  } else if ((Type & EVT_RUNTIME_CONTEXT) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_CREATE_EVENT, &Injected)) {
    return Injected;
  }
  DXE_CORE_EVENT *Record = (DXE_CORE_EVENT *)DxeCoreAllocateRecord(Instance, sizeof(DXE_CORE_EVENT));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Signature = DXE_CORE_EVENT_SIGNATURE;
  Record->Type = Type;
  Record->NotifyTpl = NotifyTpl;
  Record->Function = Function;
  Record->Context = (VOID *)Context;
  if (Group != nullptr) {
    Record->InGroup = TRUE;
    Record->Group = *Group;
  }
  Record->Next = Instance->Events;
  Instance->Events = Record;
  Instance->EventCount++;
  *Event = Record;
  DxeCoreNote(Instance, "CreateEvent");
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreCreateEvent(DXE_CORE_INSTANCE *Instance, UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function,
                              VOID *Context, EFI_EVENT *Event) {
  return DxeCoreCreateEventEx(Instance, Type, NotifyTpl, Function, Context, nullptr, Event);
}

static VOID MarkOne(DXE_CORE_EVENT *Record, UINT64 Order) {
  if (Record->Signaled) {
    return;
  }
  Record->Signaled = TRUE;
  if ((Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
    Record->PendingOrder = Order;
  }
}

VOID DxeCoreMarkSignaled(DXE_CORE_INSTANCE *Instance, DXE_CORE_EVENT *Event) {
  if (!Event->InGroup) {
    MarkOne(Event, ++Instance->SignalOrder);
    return;
  }
  // The list runs from the newest event; the members take their orders by creation, so that their notifications
  // run in that order within a level.
  UINTN Count = 0;
  for (DXE_CORE_EVENT *Member = Instance->Events; Member != nullptr; Member = Member->Next) {
    Count++;
  }
  UINT64 Base = Instance->SignalOrder;
  UINTN Position = Count;
  for (DXE_CORE_EVENT *Member = Instance->Events; Member != nullptr; Member = Member->Next, Position--) {
    if (Member->InGroup && FoundationGuidEqual(&Member->Group, &Event->Group)) {
      MarkOne(Member, Base + Position);
    }
  }
  Instance->SignalOrder = Base + Count;
}

VOID DxeCoreSignalEventGroup(DXE_CORE_INSTANCE *Instance, const EFI_GUID *Group) {
  for (DXE_CORE_EVENT *Member = Instance->Events; Member != nullptr; Member = Member->Next) {
    if (Member->InGroup && FoundationGuidEqual(&Member->Group, Group)) {
      DxeCoreMarkSignaled(Instance, Member);
      break;
    }
  }
  DxeCoreDispatchNotifications(Instance);
}

EFI_STATUS DxeCoreSignalEvent(DXE_CORE_INSTANCE *Instance, EFI_EVENT Event) {
  DXE_CORE_EVENT *Record = DxeCoreFindEvent(Instance, Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DxeCoreNote(Instance, "SignalEvent");
  DxeCoreMarkSignaled(Instance, Record);
  // Signalled from below the notification's level, the notification runs before SignalEvent returns.
  DxeCoreDispatchNotifications(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreCloseEvent(DXE_CORE_INSTANCE *Instance, EFI_EVENT Event) {
  DXE_CORE_EVENT *Record = DxeCoreFindEvent(Instance, Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_CLOSE_EVENT, &Injected)) {
    return Injected;
  }
  DxeCoreNote(Instance, "CloseEvent");
  // Closing an event ends every protocol notification registered with it, and drops its pending notification.
  DxeCoreEndRegistrations(Instance, Record);
  if (Record->TimerArmed) {
    Instance->ArmedTimers--;
  }
  DXE_CORE_EVENT **Link = &Instance->Events;
  while (*Link != Record) {
    Link = &(*Link)->Next;
  }
  *Link = Record->Next;
  Instance->EventCount--;
  Record->Signature = 0;
  DxeCoreFreeRecord(Instance, Record);
  return EFI_SUCCESS;
}

static EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) { return DxeCoreRaiseTpl(DxeCoreCurrent(), NewTpl); }

static VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) { DxeCoreRestoreTpl(DxeCoreCurrent(), OldTpl); }

static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, EFI_EVENT *Event) {
  return DxeCoreCreateEvent(DxeCoreCurrent(), Type, NotifyTpl, NotifyFunction, NotifyContext, Event);
}

// A caller's SignalEvent may be made to fail; the core's own signals (a protocol's notifications) cannot, since the
// installation that raises them has already succeeded and nobody would see the failure.
static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  DXE_CORE_INSTANCE *Instance = DxeCoreCurrent();
  if (DxeCoreFindEvent(Instance, Event) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (DxeCoreFault(Instance, DXE_CORE_SERVICE_SIGNAL_EVENT, &Injected)) {
    return Injected;
  }
  return DxeCoreSignalEvent(Instance, Event);
}

static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) { return DxeCoreCloseEvent(DxeCoreCurrent(), Event); }

static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  return DxeCoreCreateEventEx(DxeCoreCurrent(), Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

VOID DxeCoreFillEventServices(EFI_BOOT_SERVICES *BootServices) {
  BootServices->RaiseTPL = RaiseTpl;
  BootServices->RestoreTPL = RestoreTpl;
  BootServices->CreateEvent = CreateEvent;
  BootServices->SignalEvent = SignalEvent;
  BootServices->CloseEvent = CloseEvent;
  BootServices->CreateEventEx = CreateEventEx;
}
