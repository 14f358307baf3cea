// The kernel QEMU was given: fw_cfg's kernel, initrd and command line items into memory, the initrd served
// through LoadFile2 on the device path that Linux's EFI stub asks for, and the kernel loaded from its buffer.
#include "QemuKernel.h"

#include <Library/FwCfgLib.h>
#include <Protocol/LoadFile.h>

// 5568E427-68FC-4F3D-AC74-CA555231CC68: the vendor media node that names the initrd to Linux's EFI stub.
#define LINUX_INITRD_MEDIA_GUID                                                    \
  {                                                                                \
    0x5568E427, 0x68FC, 0x4F3D, { 0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68 } \
  }

// Not a Boot#### variable: BootCurrent says so with a number no option has.
#define QEMU_KERNEL_OPTION_NUMBER 0xFFFF
// The longest command line taken; QEMU's own limit for a bzImage is far below it.
#define QEMU_CMDLINE_MAX_BYTES 0x10000
#define PAGE_BYTES 4096

static const EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
static const EFI_GUID mLoadFile2Guid = EFI_LOAD_FILE2_PROTOCOL_GUID;

#pragma pack(push, 1)
typedef struct {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
} INITRD_DEVICE_PATH;
#pragma pack(pop)

static INITRD_DEVICE_PATH mInitrdPath = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, LINUX_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

static EFI_BOOT_SERVICES *mBootServices;
static const UINT8 *mInitrd;
static UINT32 mInitrdSize;

// The initrd is the whole of what the handle serves: only the empty remaining path (its end node) names it.
static EFI_STATUS EFIAPI LoadInitrd(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                    BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  (VOID) This;
  if (BufferSize == nullptr || FilePath == nullptr) return EFI_INVALID_PARAMETER;
  if (BootPolicy) return EFI_UNSUPPORTED;
  if (FilePath->Type != END_DEVICE_PATH_TYPE) return EFI_NOT_FOUND;
  if (Buffer == nullptr || *BufferSize < mInitrdSize) {
    *BufferSize = mInitrdSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  mBootServices->CopyMem(Buffer, (VOID *)mInitrd, mInitrdSize);
  *BufferSize = mInitrdSize;
  return EFI_SUCCESS;
}

static EFI_LOAD_FILE2_PROTOCOL mInitrdLoadFile = {LoadInitrd};

static VOID *AllocateBytes(EFI_BOOT_SERVICES *Bs, UINTN Size) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(Bs->AllocatePages(AllocateAnyPages, EfiLoaderData, (Size + PAGE_BYTES - 1) / PAGE_BYTES, &Address)))
    return nullptr;
  return (VOID *)(UINTN)Address;
}

static VOID FreeBytes(EFI_BOOT_SERVICES *Bs, VOID *Buffer, UINTN Size) {
  if (Buffer != nullptr)
    (VOID) Bs->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, (Size + PAGE_BYTES - 1) / PAGE_BYTES);
}

// The setup sectors then the rest, as the file was before QEMU split it.
static EFI_STATUS ReadKernel(EFI_BOOT_SERVICES *Bs, UINT8 **Kernel, UINTN *KernelSize) {
  UINT32 SetupSize = FwCfgReadUint32(FW_CFG_SETUP_SIZE);
  UINT32 RestSize = FwCfgReadUint32(FW_CFG_KERNEL_SIZE);
  *KernelSize = (UINTN)SetupSize + RestSize;
  *Kernel = (UINT8 *)AllocateBytes(Bs, *KernelSize);
  if (*Kernel == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = SetupSize == 0 ? EFI_SUCCESS : FwCfgReadItem(FW_CFG_SETUP_DATA, 0, *Kernel, SetupSize);
  if (!EFI_ERROR(Status)) Status = FwCfgReadItem(FW_CFG_KERNEL_DATA, 0, *Kernel + SetupSize, RestSize);
  return Status;
}

// The command line as LoadOptions: UCS-2 with its NUL, from QEMU's bytes (ended by a NUL of their own).
static CHAR16 *ReadCommandLine(EFI_BOOT_SERVICES *Bs, UINT32 *Bytes) {
  UINT32 Size = FwCfgReadUint32(FW_CFG_CMDLINE_SIZE);
  if (Size > QEMU_CMDLINE_MAX_BYTES) Size = 0;
  CHAR8 *Text = nullptr;
  CHAR16 *Wide = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size + 1, (VOID **)&Text)) ||
      EFI_ERROR(Bs->AllocatePool(EfiLoaderData, (Size + 1) * sizeof(CHAR16), (VOID **)&Wide))) {
    if (Text != nullptr) (VOID) Bs->FreePool(Text);
    return nullptr;
  }
  if (Size == 0 || EFI_ERROR(FwCfgReadItem(FW_CFG_CMDLINE_DATA, 0, Text, Size))) Size = 0;
  Text[Size] = '\0';
  UINT32 Length = 0;
  while (Length < Size && Text[Length] != '\0') {
    Wide[Length] = (CHAR16)(UINT8)Text[Length];
    Length++;
  }
  Wide[Length] = 0;
  (VOID) Bs->FreePool(Text);
  *Bytes = (Length + 1) * sizeof(CHAR16);
  return Wide;
}

BOOLEAN QemuKernelPresent(VOID) { return FwCfgReadUint32(FW_CFG_KERNEL_SIZE) != 0; }

BOOLEAN QemuKernelBoot(const BOOT_OPTIONS *Boot, QEMU_KERNEL_REPORT Report) {
  EFI_BOOT_SERVICES *Bs = Boot->BootServices;
  if (!QemuKernelPresent()) return FALSE;
  mBootServices = Bs;

  UINT8 *Kernel = nullptr;
  UINTN KernelSize = 0;
  EFI_STATUS Status = ReadKernel(Bs, &Kernel, &KernelSize);
  EFI_HANDLE Image = nullptr;
  if (!EFI_ERROR(Status)) Status = Bs->LoadImage(FALSE, Boot->ParentImage, nullptr, Kernel, KernelSize, &Image);
  // LoadImage keeps a copy of its own.
  FreeBytes(Bs, Kernel, KernelSize);
  if (EFI_ERROR(Status)) {
    Report("load", Status);
    return TRUE;
  }

  EFI_HANDLE InitrdHandle = nullptr;
  UINT32 InitrdSize = FwCfgReadUint32(FW_CFG_INITRD_SIZE);
  UINT8 *Initrd = InitrdSize == 0 ? nullptr : (UINT8 *)AllocateBytes(Bs, InitrdSize);
  if (Initrd != nullptr && !EFI_ERROR(FwCfgReadItem(FW_CFG_INITRD_DATA, 0, Initrd, InitrdSize))) {
    mInitrd = Initrd;
    mInitrdSize = InitrdSize;
    if (EFI_ERROR(Bs->InstallMultipleProtocolInterfaces(&InitrdHandle, (EFI_GUID *)&mDevicePathGuid, &mInitrdPath,
                                                        (EFI_GUID *)&mLoadFile2Guid, &mInitrdLoadFile, nullptr)))
      InitrdHandle = nullptr;
  }

  UINT32 OptionsSize = 0;
  CHAR16 *Options = ReadCommandLine(Bs, &OptionsSize);
  Status = BootOptionStart(Boot, Image, QEMU_KERNEL_OPTION_NUMBER, Options, Options != nullptr ? OptionsSize : 0);
  Report("start", Status);

  // The kernel came back: what it was handed goes, and the options after it follow.
  if (InitrdHandle != nullptr)
    (VOID) Bs->UninstallMultipleProtocolInterfaces(InitrdHandle, (EFI_GUID *)&mDevicePathGuid, &mInitrdPath,
                                                   (EFI_GUID *)&mLoadFile2Guid, &mInitrdLoadFile, nullptr);
  FreeBytes(Bs, Initrd, InitrdSize);
  if (Options != nullptr) (VOID) Bs->FreePool(Options);
  return TRUE;
}
