// The end of boot services and the switch to the operating system's virtual addresses: ExitBootServices,
// SetVirtualAddressMap (runtime images relocated by the distance their pages move, and every pointer the runtime
// services follow converted, down to the binding's) and ConvertPointer.
#include <Guid/EventGroup.h>

#include "DxeCoreInternal.h"

#ifndef EFI_MEMORY_RUNTIME
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL
#endif
#ifndef EFI_MEMORY_DESCRIPTOR_VERSION
#define EFI_MEMORY_DESCRIPTOR_VERSION 1
#endif

static const EFI_GUID mExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
static const EFI_GUID mVirtualAddressChangeGroup = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;

EFI_STATUS DxeCoreExitBootServices(DXE_CORE_INSTANCE *Instance, EFI_HANDLE ImageHandle, UINTN MapKey) {
  if (Instance->BootServicesEnded) {
    return EFI_INVALID_PARAMETER;
  }
  (VOID) ImageHandle;
  // The loader must hold the map as it is now: anything allocated since it asked could be where it puts the OS.
  if (MapKey != Instance->MemoryMapKey) {
    return EFI_INVALID_PARAMETER;
  }
  DxeCoreNote(Instance, "ExitBootServices");
  DxeCoreSignalEventGroup(Instance, &mExitBootServicesGroup);
  DxeCoreKeepRuntimeVariables(Instance);
  Instance->BootServicesEnded = TRUE;
  // Nothing watches the loader any more, and nothing may reach the boot services or the consoles through the table.
  Instance->WatchdogDeadline = 0;
  EFI_SYSTEM_TABLE *System = &Instance->SystemTable;
  System->ConsoleInHandle = nullptr;
  System->ConIn = nullptr;
  System->ConsoleOutHandle = nullptr;
  System->ConOut = nullptr;
  System->StandardErrorHandle = nullptr;
  System->StdErr = nullptr;
  System->BootServices = nullptr;
  DxeCoreSealTable(&System->Hdr);
  return EFI_SUCCESS;
}

static const EFI_MEMORY_DESCRIPTOR *RuntimeRangeOf(const DXE_CORE_INSTANCE *Instance, UINT64 Address) {
  for (UINTN Offset = 0; Offset + Instance->VirtualDescriptorSize <= Instance->VirtualMapSize;
       Offset += Instance->VirtualDescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Descriptor = (const EFI_MEMORY_DESCRIPTOR *)(Instance->VirtualMap + Offset);
    if ((Descriptor->Attribute & EFI_MEMORY_RUNTIME) == 0) {
      continue;
    }
    UINT64 Bytes = Descriptor->NumberOfPages * DXE_CORE_PAGE_SIZE;
    if (Address >= Descriptor->PhysicalStart && Address - Descriptor->PhysicalStart < Bytes) {
      return Descriptor;
    }
  }
  return nullptr;
}

EFI_STATUS DxeCoreConvertPointer(DXE_CORE_INSTANCE *Instance, UINTN DebugDisposition, VOID **Address) {
  // Only the notifications of the change, and the change itself, convert.
  if (Instance->VirtualMap == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Address == nullptr) {
    return (DebugDisposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  const EFI_MEMORY_DESCRIPTOR *Range = RuntimeRangeOf(Instance, (UINT64)(UINTN)*Address);
  if (Range == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Address = (VOID *)(UINTN)((UINT64)(UINTN)*Address - Range->PhysicalStart + Range->VirtualStart);
  return EFI_SUCCESS;
}

// The core's own runtime pointers that the map moves; one the map does not cover stays as it is.
static VOID ConvertOwn(DXE_CORE_INSTANCE *Instance, VOID *Pointer) {
  (VOID) DxeCoreConvertPointer(Instance, 0, (VOID **)Pointer);
}

EFI_STATUS DxeCoreSetVirtualAddressMap(DXE_CORE_INSTANCE *Instance, UINTN MemoryMapSize, UINTN DescriptorSize,
                                       UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap) {
  // Once, after ExitBootServices, and never from inside its own notifications.
  if (!Instance->BootServicesEnded || Instance->VirtualMode || Instance->VirtualMap != nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (VirtualMap == nullptr || DescriptorVersion != EFI_MEMORY_DESCRIPTOR_VERSION ||
      DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || DescriptorSize % 8 != 0 ||
      MemoryMapSize % DescriptorSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  Instance->VirtualMap = (const UINT8 *)VirtualMap;
  Instance->VirtualMapSize = MemoryMapSize;
  Instance->VirtualDescriptorSize = DescriptorSize;
  // Every runtime image must move as a whole, to an address of the map.
  for (DXE_CORE_IMAGE *Image = Instance->Images; Image != nullptr; Image = Image->Next) {
    if (Image->PageCount == 0 || Image->LoadedImage.ImageCodeType != EfiRuntimeServicesCode) {
      continue;
    }
    const EFI_MEMORY_DESCRIPTOR *Range = RuntimeRangeOf(Instance, Image->Pages);
    if (Range == nullptr || Image->Pages + Image->PageCount * DXE_CORE_PAGE_SIZE >
                                Range->PhysicalStart + Range->NumberOfPages * DXE_CORE_PAGE_SIZE) {
      Instance->VirtualMap = nullptr;
      return EFI_NO_MAPPING;
    }
  }
  DxeCoreNote(Instance, "SetVirtualAddressMap");
  DxeCoreSignalEventGroup(Instance, &mVirtualAddressChangeGroup);
  // The images last: the notifications ran in them at their physical addresses.
  for (DXE_CORE_IMAGE *Image = Instance->Images; Image != nullptr; Image = Image->Next) {
    if (Image->PageCount == 0 || Image->LoadedImage.ImageCodeType != EfiRuntimeServicesCode) {
      continue;
    }
    const EFI_MEMORY_DESCRIPTOR *Range = RuntimeRangeOf(Instance, Image->Pages);
    UINT64 Delta = Range->VirtualStart - Range->PhysicalStart;
    (VOID) PeImageRelocate(Image->LoadedImage.ImageBase, &Image->Pe, Delta);
  }
  EFI_RUNTIME_SERVICES *Runtime = &Instance->RuntimeServices;
  ConvertOwn(Instance, &Runtime->GetTime);
  ConvertOwn(Instance, &Runtime->SetTime);
  ConvertOwn(Instance, &Runtime->GetWakeupTime);
  ConvertOwn(Instance, &Runtime->SetWakeupTime);
  ConvertOwn(Instance, &Runtime->SetVirtualAddressMap);
  ConvertOwn(Instance, &Runtime->ConvertPointer);
  ConvertOwn(Instance, &Runtime->GetVariable);
  ConvertOwn(Instance, &Runtime->GetNextVariableName);
  ConvertOwn(Instance, &Runtime->SetVariable);
  ConvertOwn(Instance, &Runtime->GetNextHighMonotonicCount);
  ConvertOwn(Instance, &Runtime->ResetSystem);
  ConvertOwn(Instance, &Runtime->UpdateCapsule);
  ConvertOwn(Instance, &Runtime->QueryCapsuleCapabilities);
  ConvertOwn(Instance, &Runtime->QueryVariableInfo);
  DxeCoreSealTable(&Runtime->Hdr);
  EFI_SYSTEM_TABLE *System = &Instance->SystemTable;
  ConvertOwn(Instance, &System->FirmwareVendor);
  ConvertOwn(Instance, &System->ConfigurationTable);
  ConvertOwn(Instance, &System->RuntimeServices);
  DxeCoreSealTable(&System->Hdr);
  DxeCoreConvertVariables(Instance);
  // The binding's hook is read before its own slot moves; it runs at its physical address like all of this.
  DXE_CORE_BINDING *Binding = &Instance->Binding;
  VOID (*AddressChange)(VOID *) = Binding->AddressChange;
  VOID *Context = Binding->Context;
  ConvertOwn(Instance, &Binding->Context);
  ConvertOwn(Instance, &Binding->ShouldFail);
  ConvertOwn(Instance, &Binding->Note);
  ConvertOwn(Instance, &Binding->Misuse);
  ConvertOwn(Instance, &Binding->Unsupported);
  ConvertOwn(Instance, &Binding->BadFree);
  ConvertOwn(Instance, &Binding->PoolOverrun);
  ConvertOwn(Instance, &Binding->PcdWritten);
  ConvertOwn(Instance, &Binding->Stall);
  ConvertOwn(Instance, &Binding->ResetSystem);
  ConvertOwn(Instance, &Binding->Variables);
  ConvertOwn(Instance, &Binding->Now);
  ConvertOwn(Instance, &Binding->Idle);
  ConvertOwn(Instance, &Binding->RtcRead);
  ConvertOwn(Instance, &Binding->RtcWrite);
  ConvertOwn(Instance, &Binding->ImageEntry);
  ConvertOwn(Instance, &Binding->EnterImage);
  ConvertOwn(Instance, &Binding->LeaveImage);
  ConvertOwn(Instance, &Binding->AddressChange);
  if (AddressChange != nullptr) {
    AddressChange(Context);
  }
  // Last, the instance itself: from here on the services find it at its virtual address.
  VOID *Moved = Instance;
  ConvertOwn(Instance, &Moved);
  Instance->VirtualMap = nullptr;
  Instance->VirtualMode = TRUE;
  DxeCoreMakeCurrent((DXE_CORE_INSTANCE *)Moved);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  return DxeCoreExitBootServices(DxeCoreCurrent(), ImageHandle, MapKey);
}

static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                              EFI_MEMORY_DESCRIPTOR *VirtualMap) {
  return DxeCoreSetVirtualAddressMap(DxeCoreCurrent(), MemoryMapSize, DescriptorSize, DescriptorVersion, VirtualMap);
}

static EFI_STATUS EFIAPI ConvertPointer(UINTN DebugDisposition, VOID **Address) {
  return DxeCoreConvertPointer(DxeCoreCurrent(), DebugDisposition, Address);
}

VOID DxeCoreFillRuntimeSwitchServices(EFI_BOOT_SERVICES *BootServices, EFI_RUNTIME_SERVICES *RuntimeServices) {
  BootServices->ExitBootServices = ExitBootServices;
  RuntimeServices->SetVirtualAddressMap = SetVirtualAddressMap;
  RuntimeServices->ConvertPointer = ConvertPointer;
}
