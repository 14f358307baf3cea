// EFI_PCI_IO_PROTOCOL over configuration mechanism #1 and the BARs the resource assignment placed. The machine has
// no IOMMU: a DMA mapping is the host address itself, and common buffers are plain boot-services pages.
#include "PciIo.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiMemoryAllocationLib.h>

// Serves each PCI function's I/O protocol from a PCI_IO_DEVICE record that PciIoInitialize fills
// with the function's location, its placed BARs and the attributes it supports. BAR and
// configuration accesses decode the width into steps, check the whole span, and only then touch
// the hardware, so a refused request has no side effect. The DMA calls share the record's
// DualAddressCycle flag, which starts off and is changed through the attributes call: it decides
// whether buffers above 4 GiB are accepted or handed out.
#define PCI_CONFIG_SPACE_SIZE 0x100
#define PCI_IO_SPACE_LIMIT 0x10000
// The first address out of reach, so a buffer may end exactly here.
#define PCI_DMA_32BIT_LIMIT 0x100000000ull
#define PCI_IO_ATTRIBUTE_DECODES \
  (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER)
// The attributes a buffer request may carry. Only the dual address cycle one changes where the
// pages come from; the other two are accepted without effect.
#define PCI_IO_BUFFER_ATTRIBUTES                                                    \
  (EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED | \
   EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE)
// A poll waits in steps of 10 us, 100 of the caller's 100 ns units.
#define PCI_IO_POLL_STEP_US 10
#define PCI_IO_POLL_STEP_UNITS 100

#define ACPI_QWORD_ADDRESS_SPACE 0x8A
#define ACPI_END_TAG 0x79
#define ACPI_ADDRESS_SPACE_MEMORY 0
#define ACPI_ADDRESS_SPACE_IO 1
#define ACPI_MEMORY_PREFETCHABLE 0x06

#pragma pack(push, 1)
// Packed, because callers parse the descriptor byte by byte at the offsets ACPI lays down; natural
// alignment would put padding after the first byte.
typedef struct {
  UINT8 Descriptor;
  UINT16 Length;  // the bytes after this field
  UINT8 ResourceType;
  UINT8 GeneralFlags;
  UINT8 SpecificFlags;
  UINT64 Granularity;
  UINT64 RangeMinimum;
  UINT64 RangeMaximum;
  UINT64 TranslationOffset;
  UINT64 RangeLength;
} ACPI_QWORD_DESCRIPTOR;
static_assert(sizeof(ACPI_QWORD_DESCRIPTOR) == 46, "an ACPI QWORD address space descriptor is 46 bytes");

typedef struct {
  UINT8 Descriptor;
  UINT8 Checksum;
} ACPI_END_TAG_DESCRIPTOR;
#pragma pack(pop)

// The cast holds only while PciIo is the first member of PCI_IO_DEVICE; a field placed before it
// would shift every access to the record.
static PCI_IO_DEVICE *DeviceOf(EFI_PCI_IO_PROTOCOL *This) { return (PCI_IO_DEVICE *)This; }

// A width is a unit size (bits 0-1) and a mode: normal, FIFO (the device address stays) or fill (the buffer stays).
typedef struct {
  // Bytes per access: 1, 2, 4 or 8.
  UINT64 Unit;
  // FALSE for FIFO widths, which hit one register again and again.
  BOOLEAN DeviceSteps;
  // FALSE for fill widths, which write one buffer element again and again.
  BOOLEAN BufferSteps;
} PCI_IO_STEPS;

// Relies on the order of the protocol's enumeration: four normal widths, four FIFO, four fill.
// FifoUint16 is 5, so 5 & 3 = 1 gives a 2-byte unit with a fixed device address; FillUint32 is 10,
// so 10 & 3 = 2 gives a 4-byte unit with a fixed buffer.
static BOOLEAN DecodeWidth(EFI_PCI_IO_PROTOCOL_WIDTH Width, PCI_IO_STEPS *Steps) {
  // The unsigned cast turns a negative value into a large one, so a single comparison rejects both
  // ends.
  if ((UINT32)Width >= EfiPciIoWidthMaximum) return FALSE;
  Steps->Unit = 1ull << (Width & 3);
  Steps->DeviceSteps = Width < EfiPciIoWidthFifoUint8 || Width >= EfiPciIoWidthFillUint8;
  Steps->BufferSteps = Width < EfiPciIoWidthFillUint8;
  return TRUE;
}

// The device bytes an access touches, checked against Limit without wrapping.
static BOOLEAN SpanFits(const PCI_IO_STEPS *Steps, UINT64 Offset, UINTN Count, UINT64 Limit) {
  // An empty access may sit right at the end of the space, but not beyond it.
  if (Count == 0) return Offset <= Limit;
  // A FIFO access touches one unit however large Count is, so a long transfer through a small
  // register window passes.
  UINT64 Units = Steps->DeviceSteps ? Count : 1;
  // Dividing the limit keeps the product below from overflowing for a huge Count.
  if (Units > Limit / Steps->Unit) return FALSE;
  UINT64 Span = Units * Steps->Unit;
  // In 256 bytes of configuration space, two 4-byte units at 0xFC need 8 bytes where 0x100 - 0xFC
  // = 4 remain, so they are refused. The first test keeps the subtraction from wrapping.
  return Offset <= Limit && Span <= Limit - Offset;
}

// Turns a BAR index and an offset into an absolute address, set only on success. A BAR of the
// other kind is refused like an absent one, so memory calls cannot reach ports, nor port calls
// memory.
static EFI_STATUS BarAddress(PCI_IO_DEVICE *Device, UINT8 BarIndex, UINT8 Kind, const PCI_IO_STEPS *Steps,
                             UINT64 Offset, UINTN Count, UINT64 *Address) {
  // The index is tested first, since the second half reads the array with it.
  if (BarIndex >= PCI_DEVICE_BARS || Device->Bars[BarIndex].Kind != Kind) return EFI_UNSUPPORTED;
  const PCI_IO_BAR *Bar = &Device->Bars[BarIndex];
  if (!SpanFits(Steps, Offset, Count, Bar->Size)) return EFI_UNSUPPORTED;
  *Address = Bar->Base + Offset;
  return EFI_SUCCESS;
}

// One access of the unit's width: the registers behind a BAR see exactly the access the caller asked for.
static UINT64 MemRead(UINT64 Address, UINT64 Unit) {
  // Units come from DecodeWidth, so the default case is the 8-byte access. Volatile keeps the
  // compiler from dropping, merging or splitting accesses to a device register.
  switch (Unit) {
    case 1:
      return *(volatile UINT8 *)(UINTN)Address;
    case 2:
      return *(volatile UINT16 *)(UINTN)Address;
    case 4:
      return *(volatile UINT32 *)(UINTN)Address;
    default:
      return *(volatile UINT64 *)(UINTN)Address;
  }
}

static VOID MemWrite(UINT64 Address, UINT64 Unit, UINT64 Value) {
  switch (Unit) {
    case 1:
      *(volatile UINT8 *)(UINTN)Address = (UINT8)Value;
      break;
    case 2:
      *(volatile UINT16 *)(UINTN)Address = (UINT16)Value;
      break;
    case 4:
      *(volatile UINT32 *)(UINTN)Address = (UINT32)Value;
      break;
    default:
      *(volatile UINT64 *)(UINTN)Address = Value;
      break;
  }
}

// The default case is 4 bytes: both callers, the transfer loop and the poll, have refused 8-byte
// port units by then.
static UINT64 IoRead(UINT64 Port, UINT64 Unit) {
  switch (Unit) {
    case 1:
      return PortRead8((UINT16)Port);
    case 2:
      return PortRead16((UINT16)Port);
    default:
      return PortRead32((UINT16)Port);
  }
}

static VOID IoWrite(UINT64 Port, UINT64 Unit, UINT64 Value) {
  switch (Unit) {
    case 1:
      PortWrite8((UINT16)Port, (UINT8)Value);
      break;
    case 2:
      PortWrite16((UINT16)Port, (UINT16)Value);
      break;
    default:
      PortWrite32((UINT16)Port, (UINT32)Value);
      break;
  }
}

// The default case is 4 bytes here as well, since ConfigAccess turns 8-byte units away.
static UINT64 ConfigRead(PCI_IO_DEVICE *Device, UINT64 Offset, UINT64 Unit) {
  UINT32 Address = PciCfgAddress(Device->Bus, Device->Device, Device->Function, Offset);
  switch (Unit) {
    case 1:
      return PciConfigRead8(Address);
    case 2:
      return PciConfigRead16(Address);
    default:
      return PciConfigRead32(Address);
  }
}

static VOID ConfigWrite(PCI_IO_DEVICE *Device, UINT64 Offset, UINT64 Unit, UINT64 Value) {
  UINT32 Address = PciCfgAddress(Device->Bus, Device->Device, Device->Function, Offset);
  switch (Unit) {
    case 1:
      PciConfigWrite8(Address, (UINT8)Value);
      break;
    case 2:
      PciConfigWrite16(Address, (UINT16)Value);
      break;
    default:
      PciConfigWrite32(Address, (UINT32)Value);
      break;
  }
}

typedef enum { PciSpaceMemory, PciSpaceIo, PciSpaceConfig } PCI_IO_SPACE;

// The one loop of every Read and Write: the buffer may be unaligned, so values cross it by copy.
static VOID Transfer(PCI_IO_DEVICE *Device, PCI_IO_SPACE Space, BOOLEAN Write, const PCI_IO_STEPS *Steps,
                     UINT64 Address, UINTN Count, UINT8 *Buffer) {
  for (UINTN Index = 0; Index < Count; Index++) {
    // Clearing all eight bytes matters for narrow writes: the copy below fills only the low bytes
    // of the little-endian value, and the rest has to be zero.
    UINT64 Value = 0;
    // Copied afresh on each pass, so a fill width, whose buffer pointer stays put, writes the same
    // element every time.
    if (Write) MemCopy(&Value, Buffer, (UINTN)Steps->Unit);
    switch (Space) {
      case PciSpaceMemory:
        if (Write)
          MemWrite(Address, Steps->Unit, Value);
        else
          Value = MemRead(Address, Steps->Unit);
        break;
      case PciSpaceIo:
        if (Write)
          IoWrite(Address, Steps->Unit, Value);
        else
          Value = IoRead(Address, Steps->Unit);
        break;
      default:
        if (Write)
          ConfigWrite(Device, Address, Steps->Unit, Value);
        else
          Value = ConfigRead(Device, Address, Steps->Unit);
        break;
    }
    // A read goes back at its own width, so bytes of the buffer past the last unit stay untouched.
    if (!Write) MemCopy(Buffer, &Value, (UINTN)Steps->Unit);
    // The two pointers advance independently. A normal width moves both, FIFO only the buffer, and
    // fill only the device address.
    if (Steps->DeviceSteps) Address += Steps->Unit;
    if (Steps->BufferSteps) Buffer += Steps->Unit;
  }
}

// Common path of the four BAR calls. The width is decoded before anything else uses Steps, and the
// whole range is checked before the first access, so a transfer either runs in full or not at all.
static EFI_STATUS BarAccess(EFI_PCI_IO_PROTOCOL *This, PCI_IO_SPACE Space, BOOLEAN Write,
                            EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer) {
  PCI_IO_STEPS Steps;
  if (This == NULL || Buffer == NULL || !DecodeWidth(Width, &Steps)) return EFI_INVALID_PARAMETER;
  // Port I/O has no 64-bit access.
  if (Space == PciSpaceIo && Steps.Unit == 8) return EFI_INVALID_PARAMETER;
  UINT64 Address;
  EFI_STATUS Status = BarAddress(DeviceOf(This), BarIndex, Space == PciSpaceIo ? PciBarIo : PciBarMemory, &Steps,
                                 Offset, Count, &Address);
  if (EFI_ERROR(Status)) return Status;
  Transfer(DeviceOf(This), Space, Write, &Steps, Address, Count, (UINT8 *)Buffer);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI PciIoMemRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                      UINT64 Offset, UINTN Count, VOID *Buffer) {
  return BarAccess(This, PciSpaceMemory, FALSE, Width, BarIndex, Offset, Count, Buffer);
}

static EFI_STATUS EFIAPI PciIoMemWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                       UINT64 Offset, UINTN Count, VOID *Buffer) {
  return BarAccess(This, PciSpaceMemory, TRUE, Width, BarIndex, Offset, Count, Buffer);
}

static EFI_STATUS EFIAPI PciIoIoRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                     UINT64 Offset, UINTN Count, VOID *Buffer) {
  return BarAccess(This, PciSpaceIo, FALSE, Width, BarIndex, Offset, Count, Buffer);
}

static EFI_STATUS EFIAPI PciIoIoWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                      UINT64 Offset, UINTN Count, VOID *Buffer) {
  return BarAccess(This, PciSpaceIo, TRUE, Width, BarIndex, Offset, Count, Buffer);
}

// Takes no BAR: the offset is relative to the function's own configuration header, and the limit
// is the fixed size of that space. A 4-byte access at 0xFE fails the alignment test, since 0xFE &
// 3 is 2.
static EFI_STATUS ConfigAccess(EFI_PCI_IO_PROTOCOL *This, BOOLEAN Write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                               UINTN Count, VOID *Buffer) {
  PCI_IO_STEPS Steps;
  if (This == NULL || Buffer == NULL || !DecodeWidth(Width, &Steps) || Steps.Unit == 8) {
    return EFI_INVALID_PARAMETER;
  }
  // Configuration mechanism #1 reaches the first 256 bytes, in naturally aligned accesses.
  if ((Offset & (Steps.Unit - 1)) != 0 || !SpanFits(&Steps, Offset, Count, PCI_CONFIG_SPACE_SIZE)) {
    return EFI_UNSUPPORTED;
  }
  Transfer(DeviceOf(This), PciSpaceConfig, Write, &Steps, Offset, Count, (UINT8 *)Buffer);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI PciIoConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                         UINTN Count, VOID *Buffer) {
  return ConfigAccess(This, FALSE, Width, Offset, Count, Buffer);
}

static EFI_STATUS EFIAPI PciIoConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                          UINTN Count, VOID *Buffer) {
  return ConfigAccess(This, TRUE, Width, Offset, Count, Buffer);
}

// Reads one register until its masked value equals Value. Value must have no bits outside Mask, or
// the comparison can never succeed and the call runs until it times out. Result holds the last
// value read, on a timeout too.
static EFI_STATUS Poll(EFI_PCI_IO_PROTOCOL *This, PCI_IO_SPACE Space, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                       UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  PCI_IO_STEPS Steps;
  // Only the four normal widths make sense for a single register, so FIFO and fill are refused.
  if (This == NULL || Result == NULL || (UINT32)Width > EfiPciIoWidthUint64 || !DecodeWidth(Width, &Steps) ||
      (Space == PciSpaceIo && Steps.Unit == 8)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Address;
  EFI_STATUS Status =
      BarAddress(DeviceOf(This), BarIndex, Space == PciSpaceIo ? PciBarIo : PciBarMemory, &Steps, Offset, 1, &Address);
  if (EFI_ERROR(Status)) return Status;
  // Bounded by the caller's delay: one read, then one more per step until the delay is spent.
  for (;;) {
    *Result = Space == PciSpaceIo ? IoRead(Address, Steps.Unit) : MemRead(Address, Steps.Unit);
    // Tested before the delay, so a Delay of 0 still gets one read and can succeed.
    if ((*Result & Mask) == Value) return EFI_SUCCESS;
    if (Delay == 0) return EFI_TIMEOUT;
    gBS->Stall(PCI_IO_POLL_STEP_US);
    // Clamped at zero, as the unsigned remainder would otherwise wrap. A Delay of 250 goes to 150,
    // 50 and 0, which makes four reads and three stalls.
    Delay = Delay > PCI_IO_POLL_STEP_UNITS ? Delay - PCI_IO_POLL_STEP_UNITS : 0;
  }
}

static EFI_STATUS EFIAPI PciIoPollMem(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                      UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  return Poll(This, PciSpaceMemory, Width, BarIndex, Offset, Mask, Value, Delay, Result);
}

static EFI_STATUS EFIAPI PciIoPollIo(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                     UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  return Poll(This, PciSpaceIo, Width, BarIndex, Offset, Mask, Value, Delay, Result);
}

// Within or between memory BARs; backwards when the destination overlaps the source from above.
static EFI_STATUS EFIAPI PciIoCopyMem(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                                      UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count) {
  PCI_IO_STEPS Steps;
  if (This == NULL || (UINT32)Width > EfiPciIoWidthUint64 || !DecodeWidth(Width, &Steps)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Destination, Source;
  // Both spans are checked before the first unit moves, and the source is looked up only when the
  // destination is good.
  EFI_STATUS Status = BarAddress(DeviceOf(This), DestBarIndex, PciBarMemory, &Steps, DestOffset, Count, &Destination);
  if (!EFI_ERROR(Status))
    Status = BarAddress(DeviceOf(This), SrcBarIndex, PciBarMemory, &Steps, SrcOffset, Count, &Source);
  if (EFI_ERROR(Status)) return Status;
  // The comparison uses absolute addresses, so it works whichever BARs the two ends lie in. With
  // the source at 0x1000, the destination at 0x1004 and four 4-byte units, the source ends at
  // 0x1010 and the copy runs backwards over offsets 12, 8, 4 and 0; forwards, the first write
  // would destroy the second unit before it was read.
  BOOLEAN Backwards = Destination > Source && Destination < Source + Count * Steps.Unit;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT64 At = (Backwards ? Count - 1 - Index : Index) * Steps.Unit;
    MemWrite(Destination + At, Steps.Unit, MemRead(Source + At, Steps.Unit));
  }
  return EFI_SUCCESS;
}

// Operation is only checked for range, because reads, writes and common buffers all map the same
// way. NumberOfBytes is left as it came: the mapping covers the whole request or fails.
static EFI_STATUS EFIAPI PciIoMap(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                                  UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  if (This == NULL || (UINT32)Operation >= EfiPciIoOperationMaximum || HostAddress == NULL || NumberOfBytes == NULL ||
      DeviceAddress == NULL || Mapping == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Without an IOMMU the device sees host memory as it is; a device limited to 32-bit addresses cannot reach
  // a buffer above 4 GiB, and this bus keeps no bounce buffers for it.
  UINT64 Host = (UINT64)(UINTN)HostAddress;
  // The first comparison keeps the subtraction from wrapping. At 0xFFFFF000 there are 0x1000 bytes
  // left, so a buffer of 0x1000 passes and one of 0x1001 does not. A driver lifts the limit by
  // enabling the dual address cycle attribute before it maps.
  if (!DeviceOf(This)->DualAddressCycle &&
      (Host >= PCI_DMA_32BIT_LIMIT || *NumberOfBytes > PCI_DMA_32BIT_LIMIT - Host)) {
    return EFI_UNSUPPORTED;
  }
  *DeviceAddress = Host;
  *Mapping = HostAddress;
  return EFI_SUCCESS;
}

// Mapping is just the host address and holds no resources, so there is nothing to release.
static EFI_STATUS EFIAPI PciIoUnmap(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping) {
  return This == NULL || Mapping == NULL ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// HostAddress is written only when the allocation succeeds. The pages have to go back through
// FreeBuffer with the same count.
static EFI_STATUS EFIAPI PciIoAllocateBuffer(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                             EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress,
                                             UINT64 Attributes) {
  (VOID) Type;  // the allocation's placement is the bus's to choose
  if (This == NULL || HostAddress == NULL ||
      (MemoryType != EfiBootServicesData && MemoryType != EfiRuntimeServicesData)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & ~(UINT64)PCI_IO_BUFFER_ATTRIBUTES) != 0) return EFI_UNSUPPORTED;
  // High memory needs both the caller's request and a device already switched to dual address
  // cycles; otherwise PciIoMap would refuse the very buffer handed out here.
  BOOLEAN Anywhere = (Attributes & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0 && DeviceOf(This)->DualAddressCycle;
  // For AllocateMaxAddress this is the highest address the pages may occupy, hence the - 1;
  // AllocateAnyPages ignores the value passed in.
  EFI_PHYSICAL_ADDRESS Address = PCI_DMA_32BIT_LIMIT - 1;
  EFI_STATUS Status = gBS->AllocatePages(Anywhere ? AllocateAnyPages : AllocateMaxAddress, MemoryType, Pages, &Address);
  if (!EFI_ERROR(Status)) *HostAddress = (VOID *)(UINTN)Address;
  return Status;
}

// Depends on the bus handing out page allocations unchanged: the host address is the address the
// boot services gave.
static EFI_STATUS EFIAPI PciIoFreeBuffer(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress) {
  if (This == NULL || HostAddress == NULL) return EFI_INVALID_PARAMETER;
  return gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)HostAddress, Pages);
}

// Posted writes reach the device before the next access on this machine: there is nothing to drain.
static EFI_STATUS EFIAPI PciIoFlush(EFI_PCI_IO_PROTOCOL *This) {
  return This == NULL ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI PciIoGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                          UINTN *DeviceNumber, UINTN *FunctionNumber) {
  if (This == NULL || SegmentNumber == NULL || BusNumber == NULL || DeviceNumber == NULL || FunctionNumber == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  PCI_IO_DEVICE *Device = DeviceOf(This);
  *SegmentNumber = 0;
  *BusNumber = Device->Bus;
  *DeviceNumber = Device->Device;
  *FunctionNumber = Device->Function;
  return EFI_SUCCESS;
}

// The decode and bus master bits are read from the command register each time, so changes made
// through plain configuration writes show up. The dual address cycle has no bit there and comes
// from the record.
static UINT64 CurrentAttributes(PCI_IO_DEVICE *Device) {
  UINT16 Command = PciConfigRead16(PciCfgAddress(Device->Bus, Device->Device, Device->Function, PCI_COMMAND));
  UINT64 Current = 0;
  if ((Command & PCI_COMMAND_IO) != 0) Current |= EFI_PCI_IO_ATTRIBUTE_IO;
  if ((Command & PCI_COMMAND_MEMORY) != 0) Current |= EFI_PCI_IO_ATTRIBUTE_MEMORY;
  if ((Command & PCI_COMMAND_BUS_MASTER) != 0) Current |= EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  if (Device->DualAddressCycle) Current |= EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  return Current;
}

// Get and Supported only report and return early. The other three work out the full set wanted and
// then write it in one go.
static EFI_STATUS EFIAPI PciIoAttributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                         UINT64 Attributes, UINT64 *Result) {
  if (This == NULL || (UINT32)Operation >= EfiPciIoAttributeOperationMaximum) return EFI_INVALID_PARAMETER;
  PCI_IO_DEVICE *Device = DeviceOf(This);
  UINT64 Current = CurrentAttributes(Device);
  UINT64 Wanted;
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == NULL) return EFI_INVALID_PARAMETER;
      *Result = Operation == EfiPciIoAttributeOperationGet ? Current : Device->Supports;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
      // Set replaces the whole set: any decode, bus master or dual address cycle bit not named is
      // switched off.
      Wanted = Attributes;
      break;
    case EfiPciIoAttributeOperationEnable:
      Wanted = Current | Attributes;
      break;
    // Disable, the one operation left after the range check above.
    default:
      Wanted = Current & ~Attributes;
      break;
  }
  // Checked before the command register is touched, and for Disable as well: naming an unsupported
  // attribute fails even when it is only to be cleared.
  if ((Attributes & ~Device->Supports) != 0) return EFI_UNSUPPORTED;
  UINT32 Address = PciCfgAddress(Device->Bus, Device->Device, Device->Function, PCI_COMMAND);
  // Only the three managed bits are rebuilt; the others keep their values. Enabling bus mastering
  // on a command of 0x0103 clears it to 0x0100 and writes 0x0107.
  UINT16 Command = (UINT16)(PciConfigRead16(Address) & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER));
  if ((Wanted & EFI_PCI_IO_ATTRIBUTE_IO) != 0) Command |= PCI_COMMAND_IO;
  if ((Wanted & EFI_PCI_IO_ATTRIBUTE_MEMORY) != 0) Command |= PCI_COMMAND_MEMORY;
  if ((Wanted & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) != 0) Command |= PCI_COMMAND_BUS_MASTER;
  PciConfigWrite16(Address, Command);
  // Pure bookkeeping with no register behind it; PciIoMap and PciIoAllocateBuffer read it.
  Device->DualAddressCycle = (Wanted & EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE) != 0;
  return EFI_SUCCESS;
}

// Either output may be NULL, but not both. The resource list is a fresh pool buffer that the
// caller has to free.
static EFI_STATUS EFIAPI PciIoGetBarAttributes(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports,
                                               VOID **Resources) {
  if (This == NULL || (Supports == NULL && Resources == NULL)) return EFI_INVALID_PARAMETER;
  PCI_IO_DEVICE *Device = DeviceOf(This);
  if (BarIndex >= PCI_DEVICE_BARS || Device->Bars[BarIndex].Kind == PciBarAbsent) return EFI_UNSUPPORTED;
  const PCI_IO_BAR *Bar = &Device->Bars[BarIndex];
  if (Supports != NULL) {
    *Supports =
        Bar->Kind == PciBarMemory ? EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED : 0;
  }
  if (Resources == NULL) return EFI_SUCCESS;
  // Zeroed memory supplies the fields not set below, among them a translation offset of 0, as
  // device and host addresses are the same, and an end tag checksum of 0, which ACPI treats as
  // valid.
  UINT8 *Buffer = (UINT8 *)PoolAllocZero(sizeof(ACPI_QWORD_DESCRIPTOR) + sizeof(ACPI_END_TAG_DESCRIPTOR));
  if (Buffer == NULL) return EFI_OUT_OF_RESOURCES;
  ACPI_QWORD_DESCRIPTOR *Descriptor = (ACPI_QWORD_DESCRIPTOR *)Buffer;
  Descriptor->Descriptor = ACPI_QWORD_ADDRESS_SPACE;
  // The descriptor byte and the 2-byte length field do not count: 46 - 3 = 43.
  Descriptor->Length = sizeof(ACPI_QWORD_DESCRIPTOR) - 3;
  Descriptor->ResourceType = Bar->Kind == PciBarIo ? ACPI_ADDRESS_SPACE_IO : ACPI_ADDRESS_SPACE_MEMORY;
  Descriptor->SpecificFlags = Bar->Prefetchable ? ACPI_MEMORY_PREFETCHABLE : 0;
  // Decided by where the BAR ends, not by its type: one that ends exactly at 4 GiB still reports
  // 32, and so does a 64-bit BAR placed low.
  Descriptor->Granularity = Bar->Base + Bar->Size > PCI_DMA_32BIT_LIMIT ? 64 : 32;
  Descriptor->RangeMinimum = Bar->Base;
  // The last byte inside the range; Size is never 0 here, because PciIoInitialize skips empty
  // resources.
  Descriptor->RangeMaximum = Bar->Base + Bar->Size - 1;
  Descriptor->RangeLength = Bar->Size;
  ACPI_END_TAG_DESCRIPTOR *End = (ACPI_END_TAG_DESCRIPTOR *)(Buffer + sizeof(ACPI_QWORD_DESCRIPTOR));
  End->Descriptor = ACPI_END_TAG;
  *Resources = Buffer;
  return EFI_SUCCESS;
}

// The BARs stay where the resource assignment put them.
static EFI_STATUS EFIAPI PciIoSetBarAttributes(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex,
                                               UINT64 *Offset, UINT64 *Length) {
  (VOID) Attributes;
  if (This == NULL || Offset == NULL || Length == NULL) return EFI_INVALID_PARAMETER;
  // A BAR that exists answers that it cannot be changed; an index with no BAR behind it is a bad
  // parameter.
  return BarIndex < PCI_DEVICE_BARS && DeviceOf(This)->Bars[BarIndex].Kind != PciBarAbsent ? EFI_UNSUPPORTED
                                                                                           : EFI_INVALID_PARAMETER;
}

// Fills a record that comes from the pool uninitialised, and must finish before the protocol is
// installed. It reads the function's command register but writes nothing to the device.
VOID PciIoInitialize(PCI_IO_DEVICE *Device, const PCI_RESOURCE_MAP *Map, UINT8 Bus, UINT8 DeviceNumber,
                     UINT8 Function) {
  // Has to come first: it clears the handle, turns the dual address cycle off and empties the BAR
  // table, of which the loop below fills only the placed entries.
  MemZero(Device, sizeof(*Device));
  EFI_PCI_IO_PROTOCOL *PciIo = &Device->PciIo;
  PciIo->PollMem = PciIoPollMem;
  PciIo->PollIo = PciIoPollIo;
  PciIo->Mem.Read = PciIoMemRead;
  PciIo->Mem.Write = PciIoMemWrite;
  PciIo->Io.Read = PciIoIoRead;
  PciIo->Io.Write = PciIoIoWrite;
  PciIo->Pci.Read = PciIoConfigRead;
  PciIo->Pci.Write = PciIoConfigWrite;
  PciIo->CopyMem = PciIoCopyMem;
  PciIo->Map = PciIoMap;
  PciIo->Unmap = PciIoUnmap;
  PciIo->AllocateBuffer = PciIoAllocateBuffer;
  PciIo->FreeBuffer = PciIoFreeBuffer;
  PciIo->Flush = PciIoFlush;
  PciIo->GetLocation = PciIoGetLocation;
  PciIo->Attributes = PciIoAttributes;
  PciIo->GetBarAttributes = PciIoGetBarAttributes;
  PciIo->SetBarAttributes = PciIoSetBarAttributes;
  // The location must be stored before CurrentAttributes runs below, since that builds its
  // configuration address from these three fields.
  Device->Bus = Bus;
  Device->Device = DeviceNumber;
  Device->Function = Function;
  // What decodes already (a bridge's legacy ranges decode without a BAR) can be set back as it was.
  Device->Supports = EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE |
                     (CurrentAttributes(Device) & PCI_IO_ATTRIBUTE_DECODES);
  // Only what the assignment placed is reachable: an unplaced BAR decodes nowhere.
  for (UINT32 Index = 0; Index < Map->Count; Index++) {
    const PCI_RESOURCE *Resource = &Map->Resources[Index];
    // The map covers all functions on all buses, so entries of other functions are passed over.
    // Bridge windows are left out too, as they forward addresses and are not registers of the
    // function.
    if (Resource->Bus != Bus || Resource->Device != DeviceNumber || Resource->Function != Function ||
        Resource->Register == PCI_REGISTER_WINDOW || !Resource->Placed || Resource->Size == 0) {
      continue;
    }
    // BAR registers lie 4 bytes apart from 0x10, so register 0x18 gives (0x18 - 0x10) / 4 = 2. A
    // register beyond the BARs lands outside the table and is skipped.
    UINT32 BarIndex = (Resource->Register - PCI_BAR0) / 4;
    if (BarIndex >= PCI_DEVICE_BARS) continue;
    PCI_IO_BAR *Bar = &Device->Bars[BarIndex];
    // Prefetchable and plain memory share one kind, so the memory calls accept both; the
    // difference survives only in the flag that GetBarAttributes reports.
    Bar->Kind = Resource->Kind == PciResourceIo ? PciBarIo : PciBarMemory;
    Bar->Prefetchable = Resource->Kind == PciResourcePrefetchable;
    Bar->Base = Resource->Base;
    Bar->Size = Resource->Size;
    // A decode can be enabled once at least one BAR of its kind has been placed, even if it was
    // off when the record was built.
    Device->Supports |= Bar->Kind == PciBarIo ? EFI_PCI_IO_ATTRIBUTE_IO : EFI_PCI_IO_ATTRIBUTE_MEMORY;
  }
}
