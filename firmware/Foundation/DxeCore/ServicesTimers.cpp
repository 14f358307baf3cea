// Timers, waiting and the watchdog on the binding's monotonic clock (100 ns units). The core takes no interrupt:
// due timers are found whenever a service lets time be seen, and signalled as a timer interrupt would signal them.
#include "DxeCoreInternal.h"

#define ALL_ONES_64 (~(UINT64)0)
#define TICKS_PER_SECOND 10000000ull

static UINT64 AddSaturated(UINT64 First, UINT64 Second) {
  return First > ALL_ONES_64 - Second ? ALL_ONES_64 : First + Second;
}

// When the next armed timer or the watchdog is due; all ones when nothing is armed.
static UINT64 NextDue(const DXE_CORE_INSTANCE *Instance) {
  UINT64 Due = Instance->WatchdogDeadline != 0 ? Instance->WatchdogDeadline : ALL_ONES_64;
  for (const DXE_CORE_EVENT *Event = Instance->Events; Event != nullptr; Event = Event->Next) {
    if (Event->TimerArmed && Event->TriggerTime < Due) {
      Due = Event->TriggerTime;
    }
  }
  return Due;
}

VOID DxeCoreCheckTimers(DXE_CORE_INSTANCE *Instance) {
  // Nothing armed: the clock is not even read, so a run without timers makes no access for them. At
  // TPL_HIGH_LEVEL the timer interrupt is masked.
  if ((Instance->ArmedTimers == 0 && Instance->WatchdogDeadline == 0) || Instance->Binding.Now == nullptr ||
      Instance->Tpl >= TPL_HIGH_LEVEL) {
    return;
  }
  UINT64 Now = Instance->Binding.Now(Instance->Binding.Context);
  // Marking runs no notification, so the event list stays as it is during the walk.
  for (DXE_CORE_EVENT *Event = Instance->Events; Event != nullptr; Event = Event->Next) {
    if (!Event->TimerArmed || Event->TriggerTime > Now) {
      continue;
    }
    if (Event->Period == 0) {
      Event->TimerArmed = FALSE;
      Instance->ArmedTimers--;
    } else {
      // Periods missed while nobody looked merge into this one signal, as they would in a signalled event.
      Event->TriggerTime = AddSaturated(Event->TriggerTime, Event->Period);
      if (Event->TriggerTime <= Now) {
        Event->TriggerTime = AddSaturated(Now, Event->Period);
      }
    }
    DxeCoreMarkSignaled(Instance, Event);
  }
  if (Instance->WatchdogDeadline != 0 && Instance->WatchdogDeadline <= Now) {
    Instance->WatchdogDeadline = 0;
    DxeCoreNote(Instance, "Watchdog");
    // The watchdog ran out: the standard's answer is a reset of the platform.
    Instance->RuntimeServices.ResetSystem(EfiResetCold, EFI_TIMEOUT, 0, nullptr);
  }
  DxeCoreDispatchNotifications(Instance);
}

EFI_STATUS DxeCoreSetTimer(DXE_CORE_INSTANCE *Instance, EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  DXE_CORE_EVENT *Record = DxeCoreFindEvent(Instance, Event);
  if (Record == nullptr || (Record->Type & EVT_TIMER) == 0 || (UINT32)Type > (UINT32)EfiTimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->Binding.Now == nullptr) {
    return DxeCoreUnsupported(Instance, "boot service SetTimer without a clock");
  }
  // Whatever the timer was set to before is cancelled first.
  if (Record->TimerArmed) {
    Record->TimerArmed = FALSE;
    Instance->ArmedTimers--;
  }
  if (Type == EfiTimerCancel) {
    return EFI_SUCCESS;
  }
  UINT64 Now = Instance->Binding.Now(Instance->Binding.Context);
  // A trigger time of 0 is the next tick: the next time anything looks at the clock.
  Record->TriggerTime = AddSaturated(Now, TriggerTime);
  Record->Period = Type == EfiTimerPeriodic ? (TriggerTime == 0 ? 1 : TriggerTime) : 0;
  Record->TimerArmed = TRUE;
  Instance->ArmedTimers++;
  return EFI_SUCCESS;
}

// CheckEvent's rule for one event that is known to be neither closed nor a notify-signal event.
static EFI_STATUS CheckOne(DXE_CORE_INSTANCE *Instance, DXE_CORE_EVENT *Record) {
  if (!Record->Signaled && (Record->Type & EVT_NOTIFY_WAIT) != 0) {
    // The wait notification is queued at its level; it may signal the event (or close it).
    if (Record->PendingOrder == 0) {
      Record->PendingOrder = ++Instance->SignalOrder;
    }
    DxeCoreDispatchNotifications(Instance);
    Record = DxeCoreFindEvent(Instance, Record);
    if (Record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (!Record->Signaled) {
    return EFI_NOT_READY;
  }
  Record->Signaled = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreCheckEvent(DXE_CORE_INSTANCE *Instance, EFI_EVENT Event) {
  DXE_CORE_EVENT *Record = DxeCoreFindEvent(Instance, Event);
  if (Record == nullptr || (Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  DxeCoreCheckTimers(Instance);
  Record = DxeCoreFindEvent(Instance, Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CheckOne(Instance, Record);
}

EFI_STATUS DxeCoreWaitForEvent(DXE_CORE_INSTANCE *Instance, UINTN NumberOfEvents, EFI_EVENT *Events, UINTN *Index) {
  if (NumberOfEvents == 0 || Events == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the application level may block.
  if (Instance->Tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (;;) {
    for (UINTN At = 0; At < NumberOfEvents; At++) {
      // Checked on every pass: a notification may have closed an event of the list.
      DXE_CORE_EVENT *Record = DxeCoreFindEvent(Instance, Events[At]);
      if (Record == nullptr || (Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
        *Index = At;
        return EFI_INVALID_PARAMETER;
      }
      EFI_STATUS Status = CheckOne(Instance, Record);
      if (Status != EFI_NOT_READY) {
        *Index = At;
        return Status;
      }
    }
    if (Instance->Binding.Idle != nullptr) {
      Instance->Binding.Idle(Instance->Binding.Context, NextDue(Instance));
    }
    DxeCoreCheckTimers(Instance);
  }
}

static EFI_STATUS WatchdogTimer(DXE_CORE_INSTANCE *Instance, UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                CHAR16 *WatchdogData) {
  if (Timeout == 0) {
    Instance->WatchdogDeadline = 0;
    return EFI_SUCCESS;
  }
  if (Instance->Binding.Now == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINT64 Ticks = (UINT64)Timeout > ALL_ONES_64 / TICKS_PER_SECOND ? ALL_ONES_64 : (UINT64)Timeout * TICKS_PER_SECOND;
  // 0 means disarmed, so a deadline never is 0.
  UINT64 Deadline = AddSaturated(Instance->Binding.Now(Instance->Binding.Context), Ticks);
  Instance->WatchdogDeadline = Deadline == 0 ? 1 : Deadline;
  Instance->WatchdogCode = WatchdogCode;
  Instance->WatchdogDataSize = DataSize;
  Instance->WatchdogData = WatchdogData;
  DxeCoreNote(Instance, "SetWatchdogTimer");
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  return DxeCoreSetTimer(DxeCoreCurrent(), Event, Type, TriggerTime);
}

static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) { return DxeCoreCheckEvent(DxeCoreCurrent(), Event); }

static EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  return DxeCoreWaitForEvent(DxeCoreCurrent(), NumberOfEvents, Event, Index);
}

static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  return WatchdogTimer(DxeCoreCurrent(), Timeout, WatchdogCode, DataSize, WatchdogData);
}

VOID DxeCoreFillTimerServices(EFI_BOOT_SERVICES *BootServices) {
  BootServices->SetTimer = SetTimer;
  BootServices->CheckEvent = CheckEvent;
  BootServices->WaitForEvent = WaitForEvent;
  BootServices->SetWatchdogTimer = SetWatchdogTimer;
}
