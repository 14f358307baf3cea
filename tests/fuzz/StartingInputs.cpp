// Writes the starting inputs of the fuzz targets from what the tree itself makes: the shipped description, database
// images the image builder makes (the shipped platform, the TokenVault tests' boot image, one of every token kind),
// SetupPanel's package list and configuration strings as a boot gives them, volumes in the flash's shapes, variable
// stores the store library writes. `fuzz-inputs DIR [IMAGE_DIR]`: DIR/<target>/made-*; IMAGE_DIR holds the firmware's
// flash images, which are the image loader's inputs and go into the volumes.
#include <Platform/HearthMemoryMap.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "BootImages.h"
#include "HandDisks.h"
#include "PeImageRecipe.h"
#include "SetupPanelRig.h"
#include "imagetools/FirmwareVolume.h"
#include "imagetools/PlatformModules.h"
#include "TableLoader.h"
#include "machine/FlashVariableImage.h"
#include "pei/PeiBoot.h"

namespace {

namespace fs = std::filesystem;
using namespace hearth;
using Bytes = std::vector<uint8_t>;

fs::path gRoot;

void input(const std::string &target, const std::string &name, const Bytes &bytes) {
  fs::create_directories(gRoot / target);
  std::ofstream(gRoot / target / ("made-" + name), std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
void put(Bytes &out, T value) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}
void piece(Bytes &out, const Bytes &bytes) {
  put<uint16_t>(out, static_cast<uint16_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void op(Bytes &out, uint8_t selector, uint16_t token, uint64_t value) {
  put(out, selector);
  put(out, token);
  put(out, value);
}

// Every token read, written back and queried, every SKU selected, the enumerations, then the end of PEI.
Bytes operations(const pcd::BuiltImage &built) {
  Bytes out;
  for (uint16_t index = 0; index < built.tokens.size(); ++index) {
    op(out, 0, index, 0);
    op(out, 1, index, 0x0400 + index);
    op(out, 2, index, 0);
    op(out, 7, index, 0);
    op(out, 1, index, 0x0800 + index);
    op(out, 9, index, 0);
    op(out, 10, index, 0);
  }
  for (uint16_t sku = 0; sku < 4; ++sku) op(out, 4, sku, 0);
  op(out, 5, 0, 0);
  op(out, 6, 0, 0);
  op(out, 11, 0, 0);
  return out;
}

// Every storage kind, the variable-backed one included.
pcd::Description kindsDescription() {
  using namespace hearth::test;
  pcd::Description d = everyKindDescription();
  d.tokens.insert(d.tokens.begin() + 9, variable(token(10, pcd::Datum::Uint16, 7), u"Var", 2));
  return withCore(d);
}

void databaseInputs() {
  struct Named {
    std::string name;
    pcd::BuiltImage built;
  } images[] = {
      {"platform", pcd::buildImage(pcd::loadDescription(hearthPlatformDescription()))},
      {"boot", pcd::buildImage(test::bootDescription())},
      {"kinds", pcd::buildImage(kindsDescription())},
  };
  for (const Named &image : images) {
    Bytes inspector;
    piece(inspector, image.built.vpd);
    inspector.insert(inspector.end(), image.built.image.begin(), image.built.image.end());
    input("inspector", image.name, inspector);
    Bytes live;
    piece(live, {});
    Bytes database = image.built.liveDatabase();
    live.insert(live.end(), database.begin(), database.end());
    input("inspector", image.name + "-live", live);

    Bytes vault;
    piece(vault, image.built.image);
    piece(vault, image.built.vpd);
    Bytes ops = operations(image.built);
    vault.insert(vault.end(), ops.begin(), ops.end());
    input("tokenvault", image.name, vault);
  }

  // The platform's variable-backed tokens over stored variables: Timeout, BoardName and PlatformConfig.
  pcd::BuiltImage platform = images[0].built;
  Bytes variables;
  put<uint8_t>(variables, 3);
  for (uint8_t which = 0; which < 3; ++which) {
    put<uint8_t>(variables, which);
    put<uint8_t>(variables, which);
    put<uint8_t>(variables, 7);
    piece(variables, which == 1 ? Bytes{'Q', 0, '3', 0, '5', 0, 0, 0} : Bytes{0x20, 0x03, 0x58, 0x02, 0, 0, 0, 0});
  }
  put<uint8_t>(variables, 3);
  for (uint8_t which = 0; which < 3; ++which) {
    put<uint8_t>(variables, which);
    put<uint8_t>(variables, which);
    put<uint8_t>(variables, 8);
  }
  put<uint8_t>(variables, 4);
  Bytes ops = operations(platform);
  variables.insert(variables.end(), ops.begin(), ops.end());
  input("variables", "platform", variables);
}

// The description reader's input: the shipped platform description.
void descriptionInputs() {
  std::ifstream in(hearthPlatformDescription(), std::ios::binary);
  input("description", "platform", Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

void volumeInputs(const fs::path &imageDir) {
  pcd::BuiltImage platform = pcd::buildImage(pcd::loadDescription(hearthPlatformDescription()));
  auto pe32 = [&](const std::string &name) {
    std::ifstream in(imageDir / (name + ".efi"), std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.empty() ? Bytes{'M', 'Z', 0, 0} : bytes;
  };
  // Each file as the flash image holds it: its image, its dependency section from the module table, its name.
  auto peim = [&](const std::string &name, uint8_t type = fv::kFileTypePeim) {
    fv::File file{platform::fileName(name), type, {{fv::kSectionPe32, pe32(name)}}};
    for (fv::Section &section : dependencySections(name, true)) file.sections.push_back(std::move(section));
    file.sections.push_back(fv::userInterfaceSection(name));
    return file;
  };
  // The loader's own inputs: PE32 images of PEI and PE32+ images of DXE, as the flash holds them.
  for (const char *name : {"TokenVault", "HearthPlatform", "HearthPeiCore", "SetupPanel", "BochsDisplayDxe"}) {
    Bytes image = pe32(name);
    if (image.size() > 4) input("peimage", name, image);
  }
  // The layout systemd-boot has: a section alignment below a page, and a small section packed after another.
  hearth::test::ImageRecipe packed(true);
  packed.sectionAlignment = packed.fileAlignment = 0x200;
  packed.sections.back().address = packed.relocationRva = 0x2140;
  input("peimage", "packed-sections", packed.build());
  fv::File vault = peim("TokenVault");
  vault.sections.insert(vault.sections.begin() + 1, fv::Section{fv::kSectionRaw, platform.image});
  std::vector<fv::File> boot = {vault};
  for (const std::string &name : platform::machineModules()) boot.push_back(peim(name));
  boot.push_back(peim(platform::kReportModule));
  boot.push_back(peim(platform::kPeiCore, fv::kFileTypePeiCore));
  Bytes sealed{1};
  Bytes volume = fv::buildVolume(boot);
  sealed.insert(sealed.end(), volume.begin(), volume.end());
  input("volume", "boot", sealed);
  Bytes small{1};
  volume = fv::buildVolume({vault, {fv::derivedFileName("Raw"), fv::kFileTypeRaw, {{fv::kSectionRaw, {1, 2, 3}}}}});
  small.insert(small.end(), volume.begin(), volume.end());
  input("volume", "small", small);
  Bytes raw{0};
  volume = fv::buildVolume({{fv::derivedFileName("One"), fv::kFileTypePeim, {fv::userInterfaceSection("One")}}});
  raw.insert(raw.end(), volume.begin(), volume.end());
  input("volume", "one", raw);
}

// The dependency sections of the platform's modules, with and without their platform conditions, in the phase
// each belongs to (the harness's first byte: bit 0 for DXE; the second: every GUID of the harness present).
void depexInputs() {
  for (const platform::Module &module : platform::modules()) {
    for (bool conditions : {true, false}) {
      Bytes section = platform::depexSection(module.name, conditions);
      if (section.empty() || (!conditions && section == platform::depexSection(module.name, true))) continue;
      Bytes harness = {static_cast<uint8_t>(module.phase == platform::Phase::Dxe ? 1 : 0), 0xFF};
      harness.insert(harness.end(), section.begin(), section.end());
      input("depex", std::string(module.name) + (conditions ? "" : "-listed"), harness);
    }
  }
}

// Bank 0 as the store library writes it, sealed by the harness again; bank 1 erased; then a change.
void flashInputs() {
  VariableStore store;
  store.set(u"PlatformConfig", pcd::parseGuid("7235C51C-0C80-4CAB-87AC-3B084A6304B1"), 7,
            {0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0});
  store.set(u"Timeout", pcd::parseGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C"), 7, {5, 0});
  Bytes image = flashVariableImage(store);
  uint32_t sequence, length;
  std::memcpy(&sequence, &image[12], 4);
  std::memcpy(&length, &image[16], 4);
  Bytes out;
  put<uint8_t>(out, 1);
  put(out, sequence);
  piece(out, Bytes(image.begin() + 32, image.begin() + 32 + length));
  put<uint8_t>(out, 0);
  put<uint32_t>(out, 0);
  piece(out, {});
  put<uint8_t>(out, 8);
  for (char c : std::string("Timeout")) put<uint16_t>(out, static_cast<uint16_t>(c));
  Bytes vendor = Bytes(image.begin() + 40, image.begin() + 56);  // the first record's vendor
  out.insert(out.end(), vendor.begin(), vendor.end());
  put<uint16_t>(out, 9);
  input("flashvariable", "two", out);
}

void panelInputs() {
  fuzz::SetupPanelRig rig;
  rig.store.set(u"PlatformConfig", guidBytes(&test::kPanelFormSetGuid), 7, test::record(1024, 768));
  if (EFI_ERROR(rig.boot({{640, 480}, {800, 600}, {1024, 768}}))) throw std::runtime_error("SetupPanel did not start");
  test::PanelBoot &panel = *rig.panel;
  std::u16string header = panel.configHeader();
  auto text = [](uint8_t mode, const std::u16string &body) {
    Bytes out{mode};
    for (char16_t c : body) put<uint16_t>(out, c);
    return out;
  };
  std::u16string request = header;
  std::u16string offsets = header + u"&OFFSET=0&WIDTH=20&OFFSET=20&WIDTH=4";
  std::u16string config = header + u"&OFFSET=20&WIDTH=4&VALUE=00000002";
  test::PanelBoot::Extracted state = panel.extract();
  input("config", "route", text(0x10, config));
  input("config", "extract", text(0x11, request));
  input("config", "extract-offsets", text(0x11, offsets));
  input("config", "panel-route", text(0x12, config));
  input("config", "panel-extract", text(0x13, offsets));
  input("config", "to-block", text(0xF4, state.results));
  input("config", "to-config", text(0x15, offsets));
  input("config", "body", text(0x1A, u"&OFFSET=20&WIDTH=4&VALUE=00000001"));

  Bytes platformConfig{7};
  piece(platformConfig, test::record(800, 600));
  put<uint8_t>(platformConfig, 3);
  for (auto [w, h] : test::Modes{{640, 480}, {800, 600}, {1024, 768}}) {
    put<uint16_t>(platformConfig, static_cast<uint16_t>(w));
    put<uint16_t>(platformConfig, static_cast<uint16_t>(h));
  }
  put<uint32_t>(platformConfig, 2);
  input("platformconfig", "three-modes", platformConfig);

  std::vector<uint8_t> list = panel.foundation.hii().exported(panel.formHandle());
  Bytes hii{0};
  hii.insert(hii.end(), list.begin(), list.end());
  input("hii", "setuppanel", hii);

  // A boot option as a Boot#### variable holds it: active, "Disk", a file path node and the end, optional data.
  Bytes option;
  put<uint32_t>(option, 1);
  put<uint16_t>(option, 12);
  for (char16_t c : std::u16string(u"Disk")) put<uint16_t>(option, c);
  put<uint16_t>(option, 0);
  option.insert(option.end(), {0x04, 0x04, 0x08, 0x00, 'a', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00, 'x', 'y'});
  input("loadoption", "disk", option);
}

// QEMU's shape: the tables and the RSDP allocated, the RSDT pointer patched, both checksums set, and an address
// written back to a device's file.
void tableLoaderInputs() {
  auto command = [](Bytes &out, UINT32 kind, auto fill) {
    TABLE_LOADER_COMMAND c{};
    c.Command = kind;
    fill(c);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&c);
    out.insert(out.end(), bytes, bytes + sizeof c);
  };
  auto name = [](CHAR8 *field, const char *text) { std::strncpy(field, text, TABLE_LOADER_FILE_NAME_SIZE - 1); };
  Bytes tables(0x100, 0);
  std::memcpy(tables.data() + 0x40, "RSDT", 4);
  tables[0x44] = 0x24;
  Bytes rsdp(20, 0);
  std::memcpy(rsdp.data(), "RSD PTR ", 8);
  rsdp[16] = 0x40;
  Bytes out = {3};
  for (const Bytes &file : {tables, rsdp, Bytes(8, 0), Bytes(0x100, 0)}) piece(out, file);
  command(out, TABLE_LOADER_ALLOCATE, [&](TABLE_LOADER_COMMAND &c) {
    name(c.Allocate.File, "etc/acpi/tables");
    c.Allocate.Alignment = 64;
    c.Allocate.Zone = TABLE_LOADER_ZONE_HIGH;
  });
  command(out, TABLE_LOADER_ALLOCATE, [&](TABLE_LOADER_COMMAND &c) {
    name(c.Allocate.File, "etc/acpi/rsdp");
    c.Allocate.Alignment = 16;
    c.Allocate.Zone = TABLE_LOADER_ZONE_FSEG;
  });
  command(out, TABLE_LOADER_ADD_POINTER, [&](TABLE_LOADER_COMMAND &c) {
    name(c.AddPointer.DestinationFile, "etc/acpi/rsdp");
    name(c.AddPointer.SourceFile, "etc/acpi/tables");
    c.AddPointer.Offset = 16;
    c.AddPointer.Size = 4;
  });
  command(out, TABLE_LOADER_ADD_CHECKSUM, [&](TABLE_LOADER_COMMAND &c) {
    name(c.AddChecksum.File, "etc/acpi/tables");
    c.AddChecksum.ResultOffset = 0x49;
    c.AddChecksum.Start = 0x40;
    c.AddChecksum.Length = 0x24;
  });
  command(out, TABLE_LOADER_ADD_CHECKSUM, [&](TABLE_LOADER_COMMAND &c) {
    name(c.AddChecksum.File, "etc/acpi/rsdp");
    c.AddChecksum.ResultOffset = 8;
    c.AddChecksum.Length = 20;
  });
  command(out, TABLE_LOADER_WRITE_POINTER, [&](TABLE_LOADER_COMMAND &c) {
    name(c.WritePointer.DestinationFile, "etc/vmgenid_addr");
    name(c.WritePointer.SourceFile, "etc/acpi/tables");
    c.WritePointer.SourceOffset = 0x40;
    c.WritePointer.Size = 8;
  });
  input("tableloader", "qemu", out);
}

// Hand-built disks: GPTs of both block sizes behind the partition target's header (block size, a read's offset and
// size), and a FAT12 volume with a long name.
void diskInputs() {
  for (uint32_t blockSize : {512u, 4096u}) {
    Bytes out;
    put<uint8_t>(out, blockSize == 4096);
    put<uint16_t>(out, 500);
    put<uint16_t>(out, 1000);
    Bytes disk = disk::handGptDisk(blockSize, blockSize == 512 ? 24 : 12, 4);
    out.insert(out.end(), disk.begin(), disk.end());
    input("partition", "gpt-" + std::to_string(blockSize), out);
  }
  input("fat", "fat12", disk::handFat12Volume());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::cerr << "usage: fuzz-inputs DIR [IMAGE_DIR]\n";
    return 1;
  }
  gRoot = argv[1];
  descriptionInputs();
  databaseInputs();
  volumeInputs(argc > 2 ? argv[2] : "");
  flashInputs();
  depexInputs();
  panelInputs();
  tableLoaderInputs();
  diskInputs();
  return 0;
}
