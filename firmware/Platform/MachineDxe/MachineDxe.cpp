// HearthPlatformDxe's entry: the MTRRs and the TPM's start first, then the PCI Express window and the PCI resources,
// since QEMU builds its ACPI tables from the PCI state at the moment the table loader's files are read; then the
// ACPI tables, then SMBIOS, then the PCI functions' handles.
#include <Library/BaseMemoryLib.h>
#include <Library/FoundationLogLib.h>
#include <Library/PciLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Pi/PiHob.h>
#include <Platform/HearthMemoryMap.h>

#include "PciIo.h"
#include "MachineDxe.h"

static const EFI_GUID mHobListGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

#define Q35_HOST_BRIDGE_DEVICE_ID 0x29C0
#define PLATFORM_4G 0x100000000ull
// QEMU puts its 64-bit PCI window at the first GiB boundary above RAM, as large as the host bridge's default
// (pci-hole64-size): 32 GiB on Q35, 2 GiB on the i440FX.
#define PLATFORM_MMIO64_ALIGNMENT 0x40000000ull
#define PLATFORM_MMIO64_SIZE_Q35 0x800000000ull
#define PLATFORM_MMIO64_SIZE_I440FX 0x80000000ull

UINT32 PlatformSystemMemory(MTRR_RANGE *Ranges, UINT32 Max) {
  const UINT8 *Hob = NULL;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (GuidIsEqual(&gST->ConfigurationTable[Index].VendorGuid, &mHobListGuid)) {
      Hob = (const UINT8 *)gST->ConfigurationTable[Index].VendorTable;
    }
  }
  UINT32 Count = 0;
  while (Hob != NULL) {
    const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(*Header)) break;
    if (Header->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
      if (Resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && Count < Max) {
        Ranges[Count++] = {Resource->PhysicalStart, Resource->ResourceLength};
      }
    }
    Hob += Header->HobLength;
  }
  return Count;
}

// The end of the highest system memory the HOB list describes, or 4 GiB when none lies above it.
static UINT64 TopOfMemory(VOID) {
  UINT64 Top = PLATFORM_4G;
  MTRR_RANGE Ranges[MTRR_MAX_RAM_RANGES];
  UINT32 Count = PlatformSystemMemory(Ranges, MTRR_MAX_RAM_RANGES);
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT64 End = Ranges[Index].Base + Ranges[Index].Length;
    if (End > Top) Top = End;
  }
  return Top;
}

#define Q35_PCIEXBAR 0x60
#define Q35_PCIEXBAR_ENABLE 0x1
// Bits 2:1 give the window's size; 0 is 256 MiB, every bus.
#define Q35_PCIEXBAR_LENGTH_256M 0x0

static BOOLEAN IsQ35(VOID) { return PciConfigRead16(PciCfgAddress(0, 0, 0, 0x02)) == Q35_HOST_BRIDGE_DEVICE_ID; }

VOID PlatformMapPciExpress(VOID) {
  if (!IsQ35()) return;
  PciConfigWrite32(PciCfgAddress(0, 0, 0, Q35_PCIEXBAR + 4), (UINT32)(HEARTH_PCI_EXPRESS_BASE >> 32));
  PciConfigWrite32(PciCfgAddress(0, 0, 0, Q35_PCIEXBAR),
                   (UINT32)HEARTH_PCI_EXPRESS_BASE | Q35_PCIEXBAR_LENGTH_256M | Q35_PCIEXBAR_ENABLE);
  FoundationLog("HearthPlatformDxe: PCI Express window at 0x%lx, 0x%lx bytes\n", HEARTH_PCI_EXPRESS_BASE,
                HEARTH_PCI_EXPRESS_SIZE);
}

static const CHAR8 *mKindNames[PciResourceKinds] = {"I/O", "memory", "prefetchable"};

const PCI_RESOURCE_MAP *PlatformAssignPciResources(VOID) {
  PCI_APERTURES Apertures;
  Apertures.IoBase = HEARTH_PCI_IO_BASE;
  Apertures.IoLimit = HEARTH_PCI_IO_LIMIT;
  Apertures.Mmio32Base = HEARTH_PCI_MMIO32_BASE;
  Apertures.Mmio32Limit = HEARTH_PCI_MMIO32_LIMIT;
  Apertures.Mmio64Base = ALIGN_VALUE(TopOfMemory(), PLATFORM_MMIO64_ALIGNMENT);
  BOOLEAN Q35 = IsQ35();
  Apertures.Mmio64Limit = Apertures.Mmio64Base + (Q35 ? PLATFORM_MMIO64_SIZE_Q35 : PLATFORM_MMIO64_SIZE_I440FX);

  static PCI_RESOURCE_MAP Map;
  PciCollectResources(&Map);
  PciPlaceResources(&Map, &Apertures);
  PciProgramResources(&Map);
  for (UINT32 Index = 0; Index < Map.Count; Index++) {
    const PCI_RESOURCE *Resource = &Map.Resources[Index];
    if (Resource->Size == 0) continue;
    const CHAR8 *Where = Resource->Placed ? "at" : "NOT PLACED, alignment";
    UINT64 Value = Resource->Placed ? Resource->Base : Resource->Alignment;
    if (Resource->Register == PCI_REGISTER_WINDOW) {
      FoundationLog("HearthPlatformDxe: PCI %02x:%02x.%x %a window, 0x%lx bytes %a 0x%lx\n", Resource->Bus,
                    Resource->Device, Resource->Function, mKindNames[Resource->Kind], Resource->Size, Where, Value);
    } else {
      FoundationLog("HearthPlatformDxe: PCI %02x:%02x.%x BAR 0x%02x %a%a, 0x%lx bytes %a 0x%lx\n", Resource->Bus,
                    Resource->Device, Resource->Function, Resource->Register, mKindNames[Resource->Kind],
                    Resource->Is64 ? " 64-bit" : "", Resource->Size, Where, Value);
    }
  }
  FoundationLog("HearthPlatformDxe: PCI %u buses, %u resources, %u not placed%a\n", Map.Buses, Map.Count, Map.Unplaced,
                Map.Overflow ? ", more than the table holds" : "");
  return &Map;
}

extern "C" EFI_STATUS EFIAPI HearthPlatformDxeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  PlatformProgramMtrrs();
  PlatformStartTpm();
  PlatformMapPciExpress();
  const PCI_RESOURCE_MAP *PciResources = PlatformAssignPciResources();
  EFI_STATUS Status = PlatformInstallAcpiTables();
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    FoundationLog("HearthPlatformDxe: no ACPI tables installed: %r\n", Status);
  }
  Status = PlatformInstallSmbiosTables();
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    FoundationLog("HearthPlatformDxe: no SMBIOS tables installed: %r\n", Status);
  }
  // The functions become handles last, once their BARs and ACPI's view of them hold.
  Status = PciInstallDevices(PciResources);
  if (EFI_ERROR(Status)) {
    FoundationLog("HearthPlatformDxe: not every PCI function installed: %r\n", Status);
  }
  // Whatever this machine lacks, the rest of the boot goes on without it.
  return EFI_SUCCESS;
}
