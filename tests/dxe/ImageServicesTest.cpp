// LoadImage of PE32+ bytes (from a buffer, from a volume's file and through a load-file device) with their memory types
// and loaded-image protocols, StartImage and Exit with exit data from inside an image, UnloadImage's rules,
// ExitBootServices with a stale and a fresh map key and the variables it leaves, and SetVirtualAddressMap with
// ConvertPointer in its notification. The images' code cannot run on the host: a host routine stands in for each entry
// point.
#include <Guid/EventGroup.h>
#include <Guid/FileInfo.h>
#include <Guid/RtPropertiesTable.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadFile.h>
#include <Protocol/SimpleFileSystem.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MachineFixture.h"
#include "PeImageRecipe.h"
#include "dxe/DxeFoundation.h"

#ifndef EFI_MEMORY_RUNTIME
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL
#endif

namespace hearth::test {
namespace {

const EFI_GUID kLoadedImageDevicePath = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kLoadFile2 = EFI_LOAD_FILE2_PROTOCOL_GUID;
const EFI_GUID kSimpleFileSystem = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
const EFI_GUID kExitGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
const EFI_GUID kVendor = {0x1D3A5F00, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};

EFI_GUID *guid(const EFI_GUID &value) { return const_cast<EFI_GUID *>(&value); }

// What the image's stand-in entry does, set by each test.
std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE *)> gEntry;
EFI_STATUS EFIAPI standInEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system) { return gEntry(image, system); }
EFI_STATUS EFIAPI parentEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

// A vendor hardware node, then (optionally) a media file-path node, then the end.
std::vector<uint8_t> devicePath(bool withFile) {
  std::vector<uint8_t> path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  path.insert(path.end(), reinterpret_cast<const uint8_t *>(&kVendor),
              reinterpret_cast<const uint8_t *>(&kVendor) + 16);
  if (withFile) {
    const char16_t name[] = u"a.efi";
    path.insert(path.end(), {0x04, 0x04, static_cast<uint8_t>(4 + sizeof(name)), 0});
    path.insert(path.end(), reinterpret_cast<const uint8_t *>(name),
                reinterpret_cast<const uint8_t *>(name) + sizeof(name));
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

EFI_DEVICE_PATH_PROTOCOL *asPath(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

std::vector<uint8_t> imageOf(uint16_t subsystem) {
  ImageRecipe recipe(true);
  recipe.subsystem = subsystem;
  return recipe.build();
}

class ImageServicesTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    foundation = std::make_unique<DxeFoundation>(machine, store);
    foundation->setImageEntryStandIn([](const void *, uint64_t, uintptr_t) { return &standInEntry; });
    bs = foundation->bootServices();
    rt = foundation->runtimeServices();
    DXE_CORE_IMAGE_INFO info{};
    info.Name = "parent";
    info.EntryPoint = parentEntry;
    ASSERT_EQ(DxeCoreInstallImage(foundation->core(), &info, &parent), EFI_SUCCESS);
  }
  void TearDown() override { gEntry = nullptr; }

  EFI_HANDLE load(uint16_t subsystem, EFI_DEVICE_PATH_PROTOCOL *path = nullptr) {
    std::vector<uint8_t> file = imageOf(subsystem);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs->LoadImage(FALSE, parent, path, file.data(), file.size(), &handle), EFI_SUCCESS);
    return handle;
  }
  // The runs of pages AllocatePages handed out, as the core's memory map records them.
  std::vector<DXE_CORE_MEMORY_ENTRY> pageRuns() const {
    const DXE_CORE_INSTANCE *core = foundation->core();
    std::vector<DXE_CORE_MEMORY_ENTRY> runs;
    for (UINTN i = 0; i < core->MemoryEntryCount; ++i) {
      if ((core->MemoryMap[i].Flags & DXE_CORE_MEMORY_PAGES) != 0) runs.push_back(core->MemoryMap[i]);
    }
    return runs;
  }
  bool pagesOf(EFI_MEMORY_TYPE type, const void *base) const {
    for (const DXE_CORE_MEMORY_ENTRY &run : pageRuns()) {
      if (run.Type == type && run.Base == reinterpret_cast<uintptr_t>(base)) return true;
    }
    return false;
  }
  bool carries(EFI_HANDLE handle, const EFI_GUID &protocol) const {
    for (const EFI_GUID &g : foundation->protocolsOn(handle)) {
      if (guidEqual(g, protocol)) return true;
    }
    return false;
  }

  FlashVariableStore store;
  std::unique_ptr<DxeFoundation> foundation;
  EFI_BOOT_SERVICES *bs = nullptr;
  EFI_RUNTIME_SERVICES *rt = nullptr;
  EFI_HANDLE parent = nullptr;
};

TEST_F(ImageServicesTest, LoadImagePlacesEachKindInPagesOfItsTypeAndDescribesIt) {
  struct Kind {
    uint16_t subsystem;
    EFI_MEMORY_TYPE code, data;
  };
  const Kind kinds[] = {{10, EfiLoaderCode, EfiLoaderData},
                        {11, EfiBootServicesCode, EfiBootServicesData},
                        {12, EfiRuntimeServicesCode, EfiRuntimeServicesData}};
  std::vector<uint8_t> path = devicePath(true);
  EFI_HANDLE device = nullptr;
  std::vector<uint8_t> devicePart = devicePath(false);
  ASSERT_EQ(foundation->installProtocol(&device, kDevicePath, devicePart.data()), EFI_SUCCESS);
  for (const Kind &kind : kinds) {
    SCOPED_TRACE(kind.subsystem);
    EFI_HANDLE handle = load(kind.subsystem, asPath(path));
    EFI_LOADED_IMAGE_PROTOCOL *loaded = foundation->loadedImage(handle);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->ParentHandle, parent);
    EXPECT_EQ(loaded->SystemTable, foundation->systemTable());
    EXPECT_EQ(loaded->ImageCodeType, kind.code);
    EXPECT_EQ(loaded->ImageDataType, kind.data);
    EXPECT_EQ(loaded->ImageSize, 0x4000u);
    EXPECT_TRUE(pagesOf(kind.code, loaded->ImageBase));
    // Relocated for where it lies: the first word of .text holds an address inside .text.
    uint64_t word;
    std::memcpy(&word, static_cast<uint8_t *>(loaded->ImageBase) + 0x1000, 8);
    EXPECT_EQ(word, reinterpret_cast<uintptr_t>(loaded->ImageBase) + 0x1010);
    // The device is the handle with the longest start of the path; the file path is what follows.
    EXPECT_EQ(loaded->DeviceHandle, device);
    ASSERT_NE(loaded->FilePath, nullptr);
    EXPECT_EQ(devicePathSize(loaded->FilePath), path.size() - 20);
    EXPECT_EQ(std::memcmp(loaded->FilePath, path.data() + 20, path.size() - 20), 0);
    auto *whole = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(foundation->handleProtocol(handle, kLoadedImageDevicePath));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::memcmp(whole, path.data(), path.size()), 0);
    // Options are the caller's to set before it starts the image.
    EXPECT_EQ(loaded->LoadOptions, nullptr);
  }
  // From a buffer alone: no device, no file path, and the loaded-image device path with no path.
  EFI_HANDLE bare = load(11);
  EXPECT_EQ(foundation->loadedImage(bare)->DeviceHandle, nullptr);
  EXPECT_EQ(foundation->loadedImage(bare)->FilePath, nullptr);
  EXPECT_TRUE(carries(bare, kLoadedImageDevicePath));
  EXPECT_EQ(foundation->handleProtocol(bare, kLoadedImageDevicePath), nullptr);
}

TEST_F(ImageServicesTest, LoadImageRefusesWhatItCannotRunAndKeepsNoPagesForIt) {
  std::vector<uint8_t> console = imageOf(3);
  std::vector<uint8_t> ia32 = ImageRecipe(false).build();
  std::vector<uint8_t> junk(512, 0x5A);
  std::vector<uint8_t> driver = imageOf(11);
  struct Refusal {
    const char *name;
    std::vector<uint8_t> *file;
    EFI_HANDLE parent;
    bool standIn;
    EFI_STATUS status;
  };
  const Refusal refusals[] = {
      {"an image for another subsystem", &console, parent, true, EFI_UNSUPPORTED},
      {"an IA32 image", &ia32, parent, true, EFI_UNSUPPORTED},
      {"bytes that are no image", &junk, parent, true, EFI_LOAD_ERROR},
      {"a parent that is no image", &driver, foundation->core()->PcdHandle, true, EFI_INVALID_PARAMETER},
      {"code the binding cannot run", &driver, parent, false, EFI_UNSUPPORTED},
  };
  size_t runs = pageRuns().size();
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    if (!refusal.standIn) foundation->setImageEntryStandIn(nullptr);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs->LoadImage(FALSE, refusal.parent, nullptr, refusal.file->data(), refusal.file->size(), &handle),
              refusal.status);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(pageRuns().size(), runs);
  }
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs->LoadImage(FALSE, parent, nullptr, nullptr, 0, &handle), EFI_NOT_FOUND);
}

// A device that hands out one file through EFI_LOAD_FILE2.
struct FileDevice {
  EFI_LOAD_FILE2_PROTOCOL protocol{&FileDevice::loadFile};
  std::vector<uint8_t> file;
  std::vector<uint8_t> asked;  // the file path it was asked for
  static EFI_STATUS EFIAPI loadFile(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN policy,
                                    UINTN *size, VOID *buffer) {
    FileDevice *device = reinterpret_cast<FileDevice *>(self);
    if (policy) return EFI_INVALID_PARAMETER;
    device->asked.assign(reinterpret_cast<uint8_t *>(path), reinterpret_cast<uint8_t *>(path) + devicePathSize(path));
    if (buffer == nullptr || *size < device->file.size()) {
      *size = device->file.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, device->file.data(), device->file.size());
    return EFI_SUCCESS;
  }
};

TEST_F(ImageServicesTest, LoadImageReadsTheFileOfADevicePathThroughLoadFile2) {
  FileDevice device;
  device.file = imageOf(10);
  std::vector<uint8_t> devicePart = devicePath(false);
  EFI_HANDLE deviceHandle = nullptr;
  ASSERT_EQ(foundation->installProtocol(&deviceHandle, kDevicePath, devicePart.data()), EFI_SUCCESS);
  ASSERT_EQ(foundation->installProtocol(&deviceHandle, kLoadFile2, &device.protocol), EFI_SUCCESS);
  std::vector<uint8_t> path = devicePath(true);
  size_t pool = foundation->livePool().size();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->LoadImage(TRUE, parent, asPath(path), nullptr, 0, &handle), EFI_SUCCESS);
  EXPECT_EQ(device.asked, std::vector<uint8_t>(path.begin() + 20, path.end()));
  EXPECT_EQ(foundation->loadedImage(handle)->DeviceHandle, deviceHandle);
  EXPECT_EQ(foundation->loadedImage(handle)->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(foundation->livePool().size(), pool) << "the file's bytes are freed once placed";
  std::vector<uint8_t> elsewhere = devicePath(true);
  elsewhere[4] ^= 1;  // another vendor: no device leads there
  EXPECT_EQ(bs->LoadImage(FALSE, parent, asPath(elsewhere), nullptr, 0, &handle), EFI_NOT_FOUND);
}

// A volume of named files through Simple File System: its root opens a file by its whole name, which reads once.
struct Volume {
  struct File {
    EFI_FILE_PROTOCOL protocol;
    Volume *volume;
    const std::vector<uint8_t> *bytes;  // null for the root
    bool directory;
  };
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, &Volume::openVolume};
  std::map<std::u16string, std::vector<uint8_t>> files;
  std::vector<std::u16string> opened;
  std::vector<std::unique_ptr<File>> handles;
  int open = 0;

  File *newFile(const std::vector<uint8_t> *bytes, bool directory) {
    handles.push_back(std::make_unique<File>());
    File *file = handles.back().get();
    file->protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
    file->protocol.Open = &Volume::openFile;
    file->protocol.Close = &Volume::close;
    file->protocol.Read = &Volume::read;
    file->protocol.GetInfo = &Volume::getInfo;
    file->volume = this;
    file->bytes = bytes;
    file->directory = directory;
    ++open;
    return file;
  }
  static EFI_STATUS EFIAPI openVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
    *root = &reinterpret_cast<Volume *>(self)->newFile(nullptr, true)->protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI openFile(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, CHAR16 *name, UINT64 mode,
                                    UINT64) {
    Volume *volume = reinterpret_cast<File *>(self)->volume;
    std::u16string text(reinterpret_cast<const char16_t *>(name));
    volume->opened.push_back(text);
    if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
    if (text == u"\\EFI") {
      *out = &volume->newFile(nullptr, true)->protocol;
      return EFI_SUCCESS;
    }
    auto found = volume->files.find(text);
    if (found == volume->files.end()) return EFI_NOT_FOUND;
    *out = &volume->newFile(&found->second, false)->protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *self) {
    --reinterpret_cast<File *>(self)->volume->open;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
    File *file = reinterpret_cast<File *>(self);
    if (file->bytes == nullptr) return EFI_UNSUPPORTED;
    *size = std::min<UINTN>(*size, file->bytes->size());
    std::memcpy(buffer, file->bytes->data(), *size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI getInfo(EFI_FILE_PROTOCOL *self, EFI_GUID *type, UINTN *size, VOID *buffer) {
    const EFI_GUID fileInfo = EFI_FILE_INFO_ID;
    File *file = reinterpret_cast<File *>(self);
    if (!guidEqual(*type, fileInfo)) return EFI_UNSUPPORTED;
    if (*size < SIZE_OF_EFI_FILE_INFO + 2) {
      *size = SIZE_OF_EFI_FILE_INFO + 2;
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO info{};
    info.Size = SIZE_OF_EFI_FILE_INFO + 2;
    info.FileSize = file->bytes == nullptr ? 0 : file->bytes->size();
    info.Attribute = file->directory ? EFI_FILE_DIRECTORY : 0;
    std::memcpy(buffer, &info, SIZE_OF_EFI_FILE_INFO + 2);
    return EFI_SUCCESS;
  }
};

// The vendor node, then file nodes, then the end.
std::vector<uint8_t> filePath(const std::vector<std::u16string> &parts) {
  std::vector<uint8_t> path = devicePath(false);
  path.resize(path.size() - 4);
  for (const std::u16string &part : parts) {
    size_t bytes = 4 + 2 * (part.size() + 1);
    path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(bytes), 0});
    for (char16_t c : part) path.insert(path.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    path.insert(path.end(), {0, 0});
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

// The volume's handle is the image's device, the file nodes its file path; a name in parts is joined with one
// backslash between them, and every file the core opened is closed again.
TEST_F(ImageServicesTest, LoadImageReadsAFileFromTheVolumeItsPathLeadsTo) {
  Volume volume;
  volume.files[u"\\EFI\\BOOT\\BOOTX64.EFI"] = imageOf(10);
  volume.files[u"\\empty"] = {};
  std::vector<uint8_t> devicePart = devicePath(false);
  EFI_HANDLE volumeHandle = nullptr;
  ASSERT_EQ(foundation->installProtocol(&volumeHandle, kDevicePath, devicePart.data()), EFI_SUCCESS);
  ASSERT_EQ(foundation->installProtocol(&volumeHandle, kSimpleFileSystem, &volume.protocol), EFI_SUCCESS);
  size_t pool = foundation->livePool().size();
  const struct {
    std::vector<std::u16string> parts;
    std::u16string opened;
    EFI_STATUS status;
  } cases[] = {
      {{u"\\EFI\\BOOT\\BOOTX64.EFI"}, u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_SUCCESS},
      {{u"\\EFI", u"BOOT\\", u"BOOTX64.EFI"}, u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_SUCCESS},
      {{u"\\EFI\\none.efi"}, u"\\EFI\\none.efi", EFI_NOT_FOUND},
      {{u"\\EFI"}, u"\\EFI", EFI_LOAD_ERROR},      // a directory
      {{u"\\empty"}, u"\\empty", EFI_LOAD_ERROR},  // no bytes to place
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.opened.begin(), c.opened.end()));
    volume.opened.clear();
    std::vector<uint8_t> path = filePath(c.parts);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs->LoadImage(TRUE, parent, asPath(path), nullptr, 0, &handle), c.status);
    EXPECT_EQ(volume.opened, std::vector<std::u16string>{c.opened});
    EXPECT_EQ(volume.open, 0) << "the root and the file are closed";
    if (c.status != EFI_SUCCESS) continue;
    EFI_LOADED_IMAGE_PROTOCOL *loaded = foundation->loadedImage(handle);
    EXPECT_EQ(loaded->DeviceHandle, volumeHandle);
    const uint8_t *file = reinterpret_cast<const uint8_t *>(loaded->FilePath);
    EXPECT_EQ(std::vector<uint8_t>(file, file + devicePathSize(loaded->FilePath)),
              std::vector<uint8_t>(path.begin() + 20, path.end()));
    EXPECT_EQ(bs->UnloadImage(handle), EFI_SUCCESS);
  }
  EXPECT_EQ(foundation->livePool().size(), pool) << "the files' bytes are freed";
}

// Exit from a depth of calls inside the image.
[[noreturn]] void leaveFrom(EFI_SYSTEM_TABLE *system, EFI_HANDLE image, EFI_STATUS status, const char16_t *text) {
  CHAR16 *data = nullptr;
  UINTN size = text == nullptr ? 0 : (std::char_traits<char16_t>::length(text) + 1) * 2;
  if (size != 0) {
    EXPECT_EQ(system->BootServices->AllocatePool(EfiBootServicesData, size, reinterpret_cast<void **>(&data)),
              EFI_SUCCESS);
    std::memcpy(data, text, size);
  }
  system->BootServices->Exit(image, status, size, data);
  ADD_FAILURE() << "Exit returned";
  std::abort();
}

TEST_F(ImageServicesTest, ExitEndsTheRunningImageWithItsDataAndOnlyThatOne) {
  EFI_HANDLE app = load(10);
  void *appBase = foundation->loadedImage(app)->ImageBase;
  EFI_HANDLE inner = load(11);
  bool pastInner = false;
  gEntry = [&](EFI_HANDLE image, EFI_SYSTEM_TABLE *system) -> EFI_STATUS {
    if (image == inner) {
      // The outer image is started but does not run now: it cannot be ended from here.
      EXPECT_EQ(system->BootServices->Exit(app, EFI_ABORTED, 0, nullptr), EFI_INVALID_PARAMETER);
      return EFI_SUCCESS;
    }
    EXPECT_EQ(system->BootServices->StartImage(inner, nullptr, nullptr), EFI_SUCCESS);
    pastInner = true;
    EFI_TPL old = system->BootServices->RaiseTPL(TPL_CALLBACK);
    (void)old;
    leaveFrom(system, image, EFI_NOT_READY, u"no disk");
  };
  UINTN size = 0;
  CHAR16 *data = nullptr;
  EXPECT_EQ(bs->StartImage(app, &size, &data), EFI_NOT_READY);
  EXPECT_TRUE(pastInner);
  ASSERT_EQ(size, 16u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(data)), u"no disk");
  EXPECT_EQ(bs->FreePool(data), EFI_SUCCESS);
  EXPECT_EQ(foundation->tpl(), TPL_APPLICATION) << "StartImage's caller goes on at its own TPL";
  // An application is gone once it is done, its pages with it; the driver it started stays.
  EXPECT_EQ(foundation->loadedImage(app), nullptr);
  EXPECT_FALSE(pagesOf(EfiLoaderCode, appBase));
  ASSERT_NE(foundation->loadedImage(inner), nullptr);
  // A second Exit, for a driver whose entry has returned, and a second start.
  EXPECT_EQ(bs->Exit(inner, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->StartImage(inner, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->Exit(app, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);

  // A driver that leaves through Exit with an error is unloaded as one that returned it.
  EFI_HANDLE failing = load(11);
  gEntry = [&](EFI_HANDLE image, EFI_SYSTEM_TABLE *system) -> EFI_STATUS {
    leaveFrom(system, image, EFI_DEVICE_ERROR, nullptr);
  };
  EXPECT_EQ(bs->StartImage(failing, &size, &data), EFI_DEVICE_ERROR);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(foundation->loadedImage(failing), nullptr);
  // Exit of an image never started unloads it.
  EFI_HANDLE idle = load(11);
  EXPECT_EQ(bs->Exit(idle, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(foundation->loadedImage(idle), nullptr);
}

EFI_STATUS gUnloadStatus = EFI_SUCCESS;
EFI_STATUS EFIAPI unloadWith(EFI_HANDLE) { return gUnloadStatus; }

TEST_F(ImageServicesTest, UnloadImageFreesAnUnstartedImageAndAsksAStartedDriver) {
  gEntry = [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; };
  EFI_HANDLE unstarted = load(11);
  void *base = foundation->loadedImage(unstarted)->ImageBase;
  EXPECT_EQ(bs->UnloadImage(unstarted), EFI_SUCCESS);
  EXPECT_EQ(foundation->loadedImage(unstarted), nullptr);
  EXPECT_FALSE(pagesOf(EfiBootServicesCode, base));
  EXPECT_EQ(bs->UnloadImage(unstarted), EFI_INVALID_PARAMETER);

  EFI_HANDLE driver = load(11);
  ASSERT_EQ(bs->StartImage(driver, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->UnloadImage(driver), EFI_UNSUPPORTED) << "a driver without Unload stays";
  foundation->loadedImage(driver)->Unload = unloadWith;
  gUnloadStatus = EFI_ACCESS_DENIED;
  EXPECT_EQ(bs->UnloadImage(driver), EFI_ACCESS_DENIED);
  ASSERT_NE(foundation->loadedImage(driver), nullptr);
  gUnloadStatus = EFI_SUCCESS;
  base = foundation->loadedImage(driver)->ImageBase;
  EXPECT_EQ(bs->UnloadImage(driver), EFI_SUCCESS);
  EXPECT_EQ(foundation->loadedImage(driver), nullptr);
  EXPECT_FALSE(pagesOf(EfiBootServicesCode, base));
}

struct Counter {
  int calls = 0;
  static VOID EFIAPI notify(EFI_EVENT, VOID *context) { static_cast<Counter *>(context)->calls++; }
};

TEST_F(ImageServicesTest, ExitBootServicesRefusesAStaleKeyThenSignalsItsGroupAndEndsTheBootServices) {
  Counter byType, byGroup;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Counter::notify, &byType, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counter::notify, &byGroup, &kExitGroup, &event),
            EFI_SUCCESS);
  ASSERT_EQ(bs->SetWatchdogTimer(300, 0x10000, 0, nullptr), EFI_SUCCESS);
  // A volatile variable the OS may read, as BootCurrent is.
  CHAR16 booted[] = u"Booted";
  UINT16 number = 3;
  ASSERT_EQ(rt->SetVariable(booted, guid(kVendor), EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                            sizeof number, &number),
            EFI_SUCCESS);
  UINTN key = foundation->core()->MemoryMapKey;
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &page), EFI_SUCCESS);
  EXPECT_EQ(bs->ExitBootServices(parent, key), EFI_INVALID_PARAMETER) << "the map changed since the key";
  EXPECT_EQ(byType.calls + byGroup.calls, 0);
  EXPECT_NE(foundation->systemTable()->BootServices, nullptr);

  EXPECT_EQ(bs->ExitBootServices(parent, foundation->core()->MemoryMapKey), EFI_SUCCESS);
  EXPECT_EQ(byType.calls, 1);
  EXPECT_EQ(byGroup.calls, 1);
  EFI_SYSTEM_TABLE *st = foundation->systemTable();
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->ConIn, nullptr);
  EXPECT_EQ(st->StdErr, nullptr);
  EXPECT_EQ(st->ConsoleOutHandle, nullptr);
  UINT32 crc = st->Hdr.CRC32;
  st->Hdr.CRC32 = 0;
  EXPECT_EQ(DxeCoreCrc32(st, st->Hdr.HeaderSize), crc);
  st->Hdr.CRC32 = crc;
  EXPECT_EQ(foundation->core()->WatchdogDeadline, 0u);
  EXPECT_EQ(bs->ExitBootServices(parent, foundation->core()->MemoryMapKey), EFI_INVALID_PARAMETER);

  // A volatile variable is not made at runtime (the runtime rules have a test of their own).
  CHAR16 name[] = u"Runtime";
  UINT8 value = 7;
  EXPECT_EQ(
      rt->SetVariable(name, guid(kVendor), EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &value),
      EFI_INVALID_PARAMETER);
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(name, guid(kVendor), nullptr, &size, nullptr), EFI_NOT_FOUND);
  // The volatile variables are walked at runtime: they lie in runtime data, which the OS leaves alone.
  UINT16 read = 0;
  size = sizeof read;
  EXPECT_EQ(rt->GetVariable(booted, guid(kVendor), nullptr, &size, &read), EFI_SUCCESS);
  EXPECT_EQ(read, number);
  const DXE_CORE_INSTANCE *core = foundation->core();
  uintptr_t record = reinterpret_cast<uintptr_t>(core->VolatileVariables);
  UINT32 type = EfiMaxMemoryType;
  for (UINTN i = 0; i < core->MemoryEntryCount; ++i) {
    const DXE_CORE_MEMORY_ENTRY &entry = core->MemoryMap[i];
    if (entry.Base <= record && record < entry.Base + entry.Pages * 4096) type = entry.Type;
  }
  EXPECT_EQ(type, static_cast<UINT32>(EfiRuntimeServicesData));
}

// After ExitBootServices a variable without runtime access is not there for GetVariable or GetNextVariableName,
// stored or volatile; QueryVariableInfo answers for what can still be written.
TEST_F(ImageServicesTest, AfterExitBootServicesOnlyRuntimeVariablesExist) {
  constexpr UINT32 kBoot = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  constexpr UINT32 kBootRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  struct Case {
    const char16_t *name;
    UINT32 attributes;
  } cases[] = {
      {u"StoredRuntime", EFI_VARIABLE_NON_VOLATILE | kBootRuntime},
      {u"StoredBoot", EFI_VARIABLE_NON_VOLATILE | kBoot},
      {u"VolatileRuntime", kBootRuntime},
      {u"VolatileBoot", kBoot},
  };
  // QueryVariableInfo while the boot services last: the store's room shrinks by what is stored.
  constexpr UINT32 kStored = EFI_VARIABLE_NON_VOLATILE | kBootRuntime;
  UINT64 total = 0, before = 0, after = 0, largest = 0;
  ASSERT_EQ(rt->QueryVariableInfo(kStored, &total, &before, &largest), EFI_SUCCESS);
  EXPECT_LE(before, total);
  EXPECT_LT(largest, before);
  UINT8 value = 0x5A;
  for (const Case &c : cases)
    ASSERT_EQ(rt->SetVariable(const_cast<CHAR16 *>(c.name), guid(kVendor), c.attributes, 1, &value), EFI_SUCCESS);
  ASSERT_EQ(rt->QueryVariableInfo(kStored, &total, &after, &largest), EFI_SUCCESS);
  EXPECT_LT(after, before);
  const UINT64 storeRemaining = after;
  EXPECT_EQ(rt->QueryVariableInfo(kBootRuntime, &total, &after, &largest), EFI_SUCCESS);
  EXPECT_GT(largest, 0u) << "volatile variables take pool";
  const std::pair<UINT32, EFI_STATUS> refused[] = {
      {0, EFI_INVALID_PARAMETER},
      {EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER},
      {kStored | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
  };
  for (const auto &[attributes, status] : refused)
    EXPECT_EQ(rt->QueryVariableInfo(attributes, &total, &after, &largest), status) << attributes;
  ASSERT_EQ(bs->ExitBootServices(parent, foundation->core()->MemoryMapKey), EFI_SUCCESS);
  UINT64 runtimeRemaining = 0;
  EXPECT_EQ(rt->QueryVariableInfo(kStored, &total, &runtimeRemaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(runtimeRemaining, storeRemaining) << "the store's own room";
  EXPECT_EQ(rt->QueryVariableInfo(EFI_VARIABLE_NON_VOLATILE | kBoot, &total, &after, &largest), EFI_INVALID_PARAMETER)
      << "no runtime access: nothing the OS can write";
  ASSERT_EQ(rt->QueryVariableInfo(kBootRuntime, &total, &after, &largest), EFI_SUCCESS);
  EXPECT_EQ(after, 0u) << "volatile variables are read-only at runtime";
  EXPECT_EQ(largest, 0u);

  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    bool runtime = (c.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
    UINT8 data = 0;
    UINTN size = sizeof(data);
    UINT32 attributes = 0;
    EXPECT_EQ(rt->GetVariable(const_cast<CHAR16 *>(c.name), guid(kVendor), &attributes, &size, &data),
              runtime ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (runtime) EXPECT_EQ(attributes, c.attributes);
    // A name that is not there for the caller does not continue an enumeration either.
    CHAR16 name[32] = {};
    std::char_traits<char16_t>::copy(reinterpret_cast<char16_t *>(name), c.name,
                                     std::char_traits<char16_t>::length(c.name) + 1);
    EFI_GUID vendor = kVendor;
    UINTN nameSize = sizeof(name);
    EFI_STATUS next = rt->GetNextVariableName(&nameSize, name, &vendor);
    if (!runtime) EXPECT_EQ(next, EFI_INVALID_PARAMETER);
  }
  std::vector<std::u16string> listed;
  CHAR16 name[64] = {};
  EFI_GUID vendor{};
  for (;;) {
    UINTN nameSize = sizeof(name);
    EFI_STATUS status = rt->GetNextVariableName(&nameSize, name, &vendor);
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      break;
    }
    if (guidEqual(vendor, kVendor)) listed.emplace_back(reinterpret_cast<const char16_t *>(name));
  }
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"StoredRuntime", u"VolatileRuntime"}));
}

// SetVariable at runtime, step by step on one store, each step's status and then what GetVariable finds. The rules
// are UEFI's: after ExitBootServices only variables with non-volatile, boot-service and runtime access can be set;
// volatile ones with runtime access are read-only data (EFI_WRITE_PROTECTED); runtime access without boot-service
// access, or a rewrite with other attributes, is an invalid combination (EFI_INVALID_PARAMETER); data size 0 or
// attributes 0 deletes, and deleting what the caller cannot find is EFI_NOT_FOUND; append write adds to the data
// (appending nothing succeeds); authenticated writes stay unsupported. A variable without runtime access does not
// exist for the OS: it finds nothing to delete, and its name is not the OS's to take (EFI_WRITE_PROTECTED).
TEST_F(ImageServicesTest, AtRuntimeOnlyNonVolatileRuntimeVariablesAreWrittenAsUefiRules) {
  constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE;
  constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  constexpr UINT32 kRt = EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 kAll = kNv | kBs | kRt;
  constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
  using Bytes = std::vector<UINT8>;
  UINT8 one = 0x11;
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16 *>(u"Os"), guid(kVendor), kAll, 1, &one), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16 *>(u"BootOnly"), guid(kVendor), kNv | kBs, 1, &one), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16 *>(u"Volatile"), guid(kVendor), kBs | kRt, 1, &one), EFI_SUCCESS);
  ASSERT_EQ(bs->ExitBootServices(parent, foundation->core()->MemoryMapKey), EFI_SUCCESS);

  const Bytes absent;
  const Bytes tooBig(0x11000, 0xA5);
  struct Step {
    const char *what;
    const char16_t *name;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS status;
    Bytes after;  // what GetVariable reads then (empty: not found)
  } steps[] = {
      {"rewrite", u"Os", kAll, {1, 2}, EFI_SUCCESS, {1, 2}},
      {"append", u"Os", kAll | kAppend, {3}, EFI_SUCCESS, {1, 2, 3}},
      {"append nothing", u"Os", kAll | kAppend, {}, EFI_SUCCESS, {1, 2, 3}},
      {"as volatile", u"Os", kBs | kRt, {9}, EFI_INVALID_PARAMETER, {1, 2, 3}},
      {"without boot access", u"Os", kNv | kRt, {9}, EFI_INVALID_PARAMETER, {1, 2, 3}},
      {"without runtime access", u"Os", kNv | kBs, {9}, EFI_INVALID_PARAMETER, {1, 2, 3}},
      {"authenticated",
       u"Os",
       kAll | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
       {9},
       EFI_UNSUPPORTED,
       {1, 2, 3}},
      {"more than the store holds", u"Os", kAll, tooBig, EFI_OUT_OF_RESOURCES, {1, 2, 3}},
      {"append past the store", u"Os", kAll | kAppend, tooBig, EFI_OUT_OF_RESOURCES, {1, 2, 3}},
      {"delete by size 0", u"Os", kAll, {}, EFI_SUCCESS, absent},
      {"delete it again", u"Os", kAll, {}, EFI_NOT_FOUND, absent},
      {"create", u"New", kAll, {7, 7}, EFI_SUCCESS, {7, 7}},
      {"delete by attributes 0", u"New", 0, {7}, EFI_SUCCESS, absent},
      {"create by append", u"Appended", kAll | kAppend, {5}, EFI_SUCCESS, {5}},
      {"create volatile", u"Fresh", kBs | kRt, {1}, EFI_INVALID_PARAMETER, absent},
      {"create without runtime access", u"Fresh", kNv | kBs, {1}, EFI_INVALID_PARAMETER, absent},
      {"write a volatile one", u"Volatile", kBs | kRt, {2}, EFI_WRITE_PROTECTED, {0x11}},
      {"delete a volatile one", u"Volatile", kBs | kRt, {}, EFI_WRITE_PROTECTED, {0x11}},
      {"take a boot-only name", u"BootOnly", kAll, {2}, EFI_WRITE_PROTECTED, absent},
      {"delete a boot-only one", u"BootOnly", 0, {}, EFI_NOT_FOUND, absent},
      {"write a boot-only one as it is", u"BootOnly", kNv | kBs, {2}, EFI_INVALID_PARAMETER, absent},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    CHAR16 *name = const_cast<CHAR16 *>(step.name);
    Bytes data = step.data;
    EXPECT_EQ(rt->SetVariable(name, guid(kVendor), step.attributes, data.size(), data.empty() ? nullptr : data.data()),
              step.status);
    UINT8 read[16] = {};
    UINTN size = sizeof(read);
    UINT32 attributes = 0;
    EFI_STATUS found = rt->GetVariable(name, guid(kVendor), &attributes, &size, read);
    EXPECT_EQ(found, step.after.empty() ? EFI_NOT_FOUND : EFI_SUCCESS);
    if (found == EFI_SUCCESS) EXPECT_EQ(Bytes(read, read + size), step.after);
  }
  // The boot-only variable is still there for the next boot.
  const auto &store = foundation->core()->Binding.Variables;
  DXE_CORE_VARIABLE_INFO info;
  ASSERT_EQ(store->Find(store->Context, u"BootOnly", &kVendor, &info), EFI_SUCCESS);
  EXPECT_EQ(info.Attributes, kNv | kBs);
  // The runtime properties table offers what answers now.
  const EFI_RT_PROPERTIES_TABLE *properties = &foundation->core()->RuntimeProperties;
  EXPECT_NE(properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VARIABLE, 0u);
  EXPECT_NE(properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO, 0u);
}

constexpr uint64_t kVirtualOffset = 0xFFFF800000000000ull;

struct AddressChange {
  EFI_RUNTIME_SERVICES *rt;
  void *inside;   // converted in the notification
  void *outside;  // no runtime range holds it
  EFI_STATUS outsideStatus = EFI_SUCCESS;
  EFI_STATUS nullStatus = EFI_SUCCESS;
  int calls = 0;
  static VOID EFIAPI notify(EFI_EVENT, VOID *context) {
    auto *self = static_cast<AddressChange *>(context);
    self->calls++;
    EXPECT_EQ(self->rt->ConvertPointer(0, &self->inside), EFI_SUCCESS);
    self->outsideStatus = self->rt->ConvertPointer(0, &self->outside);
    void *none = nullptr;
    self->nullStatus = self->rt->ConvertPointer(EFI_OPTIONAL_PTR, &none);
  }
};

TEST_F(ImageServicesTest, SetVirtualAddressMapMovesRuntimeImagesAndConvertsPointersInItsNotification) {
  EFI_HANDLE driver = load(12);
  EFI_LOADED_IMAGE_PROTOCOL *loaded = foundation->loadedImage(driver);
  auto physical = reinterpret_cast<uintptr_t>(loaded->ImageBase);
  int local = 0;
  AddressChange change{rt, static_cast<uint8_t *>(loaded->ImageBase) + 0x2000, &local};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, AddressChange::notify, &change, &event),
            EFI_SUCCESS);
  EFI_MEMORY_DESCRIPTOR map[2] = {};
  map[0] = {EfiRuntimeServicesCode, physical, physical + kVirtualOffset, loaded->ImageSize / 0x1000,
            EFI_MEMORY_RUNTIME};
  map[1] = {EfiConventionalMemory, 0x100000, 0, 16, 0};
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), sizeof(map[0]), 1, map), EFI_UNSUPPORTED) << "before the OS owns it";
  void *pointer = &local;
  EXPECT_EQ(rt->ConvertPointer(0, &pointer), EFI_UNSUPPORTED);
  ASSERT_EQ(bs->ExitBootServices(parent, foundation->core()->MemoryMapKey), EFI_SUCCESS);

  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), sizeof(map[0]), 2, map), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map) - sizeof(map[0]), sizeof(map[0]), 1, map + 1), EFI_NO_MAPPING)
      << "the runtime image has no virtual address";
  EXPECT_EQ(change.calls, 0);

  ASSERT_EQ(rt->SetVirtualAddressMap(sizeof(map), sizeof(map[0]), 1, map), EFI_SUCCESS);
  EXPECT_EQ(change.calls, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(change.inside), physical + 0x2000 + kVirtualOffset);
  EXPECT_EQ(change.outsideStatus, EFI_NOT_FOUND);
  EXPECT_EQ(change.outside, &local);
  EXPECT_EQ(change.nullStatus, EFI_SUCCESS);
  // The image now runs at its virtual address: its absolute addresses moved with it.
  uint64_t word;
  std::memcpy(&word, reinterpret_cast<uint8_t *>(physical) + 0x1000, 8);
  EXPECT_EQ(word, physical + 0x1010 + kVirtualOffset);
  std::memcpy(&word, reinterpret_cast<uint8_t *>(physical) + 0x1008, 8);
  EXPECT_EQ(word, physical + 0x2000 + kVirtualOffset);
  // Once only, and converting ends with it.
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), sizeof(map[0]), 1, map), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->ConvertPointer(0, &pointer), EFI_UNSUPPORTED);
  UINT32 crc = rt->Hdr.CRC32;
  rt->Hdr.CRC32 = 0;
  EXPECT_EQ(DxeCoreCrc32(rt, rt->Hdr.HeaderSize), crc);
  rt->Hdr.CRC32 = crc;
}

}  // namespace
}  // namespace hearth::test
