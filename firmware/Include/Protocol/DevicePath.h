// Device path nodes, and the device-path protocol that names a handle's device or storage.
#pragma once

#include "../Base.h"

// 09576E91-6D3F-11D2-8E39-00A0C969723B
#define EFI_DEVICE_PATH_PROTOCOL_GUID                                              \
  {                                                                                \
    0x09576E91, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }

#pragma pack(push, 1)
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Node length in bytes, header included, little-endian and unaligned.
  UINT8 Length[2];
};
typedef struct EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH_PROTOCOL;
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "a device path node header is 4 bytes");

#define HARDWARE_DEVICE_PATH 0x01
#define HW_PCI_DP 0x01
#define HW_VENDOR_DP 0x04
#define ACPI_DEVICE_PATH 0x02
#define ACPI_DP 0x01
#define MESSAGING_DEVICE_PATH 0x03
#define MSG_SATA_DP 0x12
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_VENDOR_DP 0x03
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} VENDOR_DEVICE_PATH;
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "a vendor node is 20 bytes");

// PciRoot(UID) is the ACPI node of the PCI host bridge, _HID PNP0A03 in the compressed EISA form.
#define EFI_PNP_ID(Id) ((UINT32)(((Id) << 16) | 0x41D0))
#define PCI_ROOT_ACPI_HID EFI_PNP_ID(0x0A03)
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
} ACPI_HID_DEVICE_PATH;
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12, "an ACPI node is 12 bytes");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
} PCI_DEVICE_PATH;
static_assert(sizeof(PCI_DEVICE_PATH) == 6, "a PCI node is 6 bytes");

// A port multiplier port of 0xFFFF: the device is attached to the HBA port directly.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
} SATA_DEVICE_PATH;
static_assert(sizeof(SATA_DEVICE_PATH) == 10, "a SATA node is 10 bytes");

// A partition of a disk (MEDIA_DEVICE_PATH): its number, start and size in blocks, and the signature that finds it
// again (MBRType 1 or 2; SignatureType 1: the MBR's disk signature, 2: the GPT entry's unique GUID).
#define MEDIA_HARDDRIVE_DP 0x01
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} HARDDRIVE_DEVICE_PATH;
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42, "a hard drive node is 42 bytes");

// A file on a volume (MEDIA_DEVICE_PATH): its path, NUL-ended CHAR16 text filling the node. Successive file nodes
// name one path, each a part of it.
#define MEDIA_FILEPATH_DP 0x04
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;
#define SIZE_OF_FILEPATH_DEVICE_PATH OFFSET_OF(FILEPATH_DEVICE_PATH, PathName)
#pragma pack(pop)
