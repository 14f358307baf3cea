// The platform's modules, described once: each module's name, phase, file type, file name and dependency
// expression, in the order the boot volume holds them. The flash image (tools/flash) and the host world's PEI
// volume (world/pei) are laid out from this table, and the machine types' default module lists follow from it.
//
// A module is added here, in one entry; TokenVault and HearthPlatform lead the PEIMs, HearthReport ends them, the
// PEI core and the DXE core are found by their file types.
#pragma once

#include <Guid/TokenDatabase.h>
#include <Pi/PiFirmwareFile.h>
#include <Ppi/HearthQ35Platform.h>
#include <Ppi/PcdAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imagetools/Format.h"

namespace hearth::platform {

// A PPI or protocol a dependency expression names.
struct Interface {
  const char *name;
  EFI_GUID guid;
};

inline constexpr Interface kPcdAccessPpi{"PCD_ACCESS_PPI", PCD_ACCESS_PPI_GUID};
inline constexpr Interface kQ35PlatformPpi{"HEARTH_Q35_PLATFORM_PPI", HEARTH_Q35_PLATFORM_PPI_GUID};
inline constexpr Interface kHiiDatabaseProtocol{"EFI_HII_DATABASE_PROTOCOL", EFI_HII_DATABASE_PROTOCOL_GUID};
inline constexpr Interface kHiiConfigRoutingProtocol{"EFI_HII_CONFIG_ROUTING_PROTOCOL",
                                                     EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID};
inline constexpr Interface kSimpleTextOutputProtocol{"EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL",
                                                     EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID};
inline constexpr Interface kSimpleTextInputExProtocol{"EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL",
                                                      EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID};

// One term of an expression. The Requires terms are ANDed; Before and After (DXE) stand alone and name another
// module of the table; OnRequest (DXE) holds the driver until it is scheduled.
struct Dependency {
  enum class Kind { Requires, RequiresOnPlatform, Before, After, OnRequest };
  Kind kind;
  const Interface *interface = nullptr;  // Requires, RequiresOnPlatform
  const char *module = nullptr;          // Before, After
};

enum class Phase { Pei, Dxe };

struct Module {
  const char *name;
  Phase phase;
  EFI_FV_FILETYPE fileType;
  EFI_GUID fileName;
  // Empty: the file carries no dependency section.
  std::vector<Dependency> depex;
  // A driver for what only the machine has, which the host world's DXE volume leaves out: COM1 as the front end
  // (the host's setup screen is the terminal's, and a host boot leaves COM1 alone), QEMU's ACPI and SMBIOS files
  // (the host's fw_cfg carries none) and the PCI resources of QEMU's devices.
  bool machineOnly = false;
};

// RequiresOnPlatform is a condition on the machine: the volume built for an explicit module list leaves it out, so
// a module asked for by name is dispatched there whatever the chipset (and meets its own wrong-platform stop).
inline const std::vector<Module> &modules() {
  using K = Dependency::Kind;
  static const std::vector<Module> table = {
      {"TokenVault", Phase::Pei, EFI_FV_FILETYPE_PEIM, TOKEN_VAULT_FILE_GUID, {}},
      {"HearthPlatform",
       Phase::Pei,
       EFI_FV_FILETYPE_PEIM,
       {0x38361996, 0x28B2, 0x520D, {0x8D, 0x89, 0x30, 0xD5, 0xF4, 0xBF, 0xC2, 0x0F}},
       {{K::Requires, &kPcdAccessPpi}}},
      {"SmramGate",
       Phase::Pei,
       EFI_FV_FILETYPE_PEIM,
       {0xF5209CCC, 0x8E26, 0x5C52, {0x9F, 0xE4, 0x8F, 0x55, 0x26, 0xB0, 0x49, 0x0F}},
       {{K::Requires, &kPcdAccessPpi}, {K::RequiresOnPlatform, &kQ35PlatformPpi}}},
      {"TpmScout",
       Phase::Pei,
       EFI_FV_FILETYPE_PEIM,
       {0x28B5771E, 0xB8EA, 0x51CB, {0x85, 0xF0, 0xB0, 0xF0, 0x38, 0xDF, 0x30, 0x19}},
       {{K::Requires, &kPcdAccessPpi}}},
      {"HearthReport",
       Phase::Pei,
       EFI_FV_FILETYPE_PEIM,
       {0x8F3B229F, 0x032A, 0x5985, {0x99, 0xD1, 0x9B, 0xC6, 0x75, 0x59, 0x4C, 0x01}},
       {{K::Requires, &kPcdAccessPpi}}},
      {"HearthDxeCore",
       Phase::Dxe,
       EFI_FV_FILETYPE_DXE_CORE,
       {0x26A1565F, 0xABF0, 0x5426, {0xB5, 0x4D, 0x6E, 0x07, 0xCB, 0xAC, 0xCC, 0xFE}},
       {}},
      // PCI resources, ACPI and SMBIOS come first: the drivers after it meet the devices where it placed them.
      {"HearthPlatformDxe",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0xCDCC5BBD, 0xAF09, 0x585E, {0x85, 0xEB, 0x6B, 0xE3, 0x4F, 0xAF, 0x3F, 0x37}},
       {},
       true},
      // The setup form asks for the HII database and configuration routing, which the DXE core installs itself.
      {"SetupPanel",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0x69365DC4, 0x5005, 0x5C53, {0xA1, 0x57, 0x7F, 0x6D, 0x31, 0x7B, 0xC1, 0x3E}},
       {{K::Requires, &kHiiDatabaseProtocol}, {K::Requires, &kHiiConfigRoutingProtocol}}},
      // The display comes right after the form, which then meets the graphics output by its notification.
      {"BochsDisplayDxe",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0xB72D1F4B, 0x56BF, 0x52C3, {0x99, 0xDE, 0xAE, 0x79, 0x05, 0x4A, 0x3D, 0x4A}},
       {{K::After, nullptr, "SetupPanel"}}},
      // COM1 as the system console: it needs nothing, and comes after the display as the flash has always held it.
      {"SerialConsoleDxe",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0xF3218415, 0xCF51, 0x5A92, {0x85, 0x9B, 0xA9, 0x72, 0xA7, 0xA0, 0xDD, 0xF2}},
       {},
       true},
      // The serial setup browser draws on ConOut and reads ConIn(Ex), which the console driver provides.
      {"HearthSetup",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0x89FBE3C2, 0x6711, 0x51C2, {0xA7, 0xF1, 0xFB, 0xA0, 0x93, 0x87, 0x79, 0x91}},
       {{K::Requires, &kHiiDatabaseProtocol},
        {K::Requires, &kSimpleTextOutputProtocol},
        {K::Requires, &kSimpleTextInputExProtocol}},
       true},
      // The MM access protocol over the Q35's SMRAM controls, for the boot manager to lock them.
      {"SmramAccessDxe",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0x57006374, 0xEDD6, 0x4394, {0xBE, 0x55, 0x69, 0x41, 0xBE, 0x64, 0x4C, 0x05}},
       {}},
      // The disk drivers bind the PCI functions HearthPlatformDxe made handles, when the boot manager connects them.
      {"VirtioBlockDxe",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0x342CD996, 0x68D8, 0x5C10, {0x85, 0x5E, 0x52, 0x98, 0x7D, 0x5D, 0xC6, 0xA7}},
       {},
       true},
      {"AhciDxe",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0xE0F1414F, 0xAC46, 0x5D73, {0xA1, 0x0D, 0x91, 0x18, 0x5C, 0x68, 0x11, 0xD9}},
       {},
       true},
      // Partitions and FAT volumes on the disks' Block I/O, bound by ConnectController; the host world, which has
      // no disks, loads them all the same and they find nothing.
      {"PartitionDxe",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0xF7229DC8, 0x5624, 0x5BAC, {0xA5, 0x54, 0xF0, 0x22, 0xA4, 0xA2, 0x0B, 0x92}},
       {}},
      {"FatDxe",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0x2D0E5DC7, 0x403D, 0x5245, {0xAD, 0x08, 0x39, 0xF3, 0x32, 0xD6, 0x9B, 0xC8}},
       {}},
      // The boot manager's driver installs the BDS protocol, whose entry the DXE core calls after every driver: it
      // ends DXE and locks SMRAM before it tries a boot option. The report follows it, finds the protocol and so
      // writes at ready to boot, with SMRAM as the boot manager left it.
      {"HearthBootManager",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0x73EF8CD9, 0xD091, 0x4B8C, {0x9F, 0x53, 0xED, 0xDA, 0x71, 0xC5, 0xCD, 0x2A}},
       {}},
      {"HearthDxeReport",
       Phase::Dxe,
       EFI_FV_FILETYPE_DRIVER,
       {0xFF55A34A, 0xEF88, 0x50F3, {0xBF, 0x7C, 0xD6, 0x03, 0x73, 0x35, 0xFB, 0x32}},
       {{K::Requires, &kHiiDatabaseProtocol}}},
      {"HearthPeiCore",
       Phase::Pei,
       EFI_FV_FILETYPE_PEI_CORE,
       {0xF4DA310A, 0x4F05, 0x5597, {0x9F, 0x78, 0x86, 0x2E, 0xDE, 0xD0, 0x93, 0xD0}},
       {}},
  };
  return table;
}

inline constexpr const char *kTokenVault = "TokenVault";
inline constexpr const char *kPlatformModule = "HearthPlatform";
inline constexpr const char *kReportModule = "HearthReport";
inline constexpr const char *kPeiCore = "HearthPeiCore";
inline constexpr const char *kDxeCore = "HearthDxeCore";

// The module of that name, or nullptr.
const Module *findModule(const std::string &name);
// The PEIMs between the platform module and the report module, in volume order.
std::vector<std::string> machineModules();
// Those of them a machine runs: the ones whose platform conditions it meets (q35: HEARTH_Q35_PLATFORM_PPI).
std::vector<std::string> machineModulesFor(bool q35);
// The DXE drivers, in volume order.
std::vector<std::string> dxeDrivers();

// The module's file name; a module outside the table gets one derived from its name.
pcd::Guid fileName(const std::string &name);
// The bytes of the module's dependency section (EFI_SECTION_PEI_DEPEX or EFI_SECTION_DXE_DEPEX), with or without
// its platform conditions; nothing for a module without an expression or outside the table. Throws
// std::logic_error for a BEFORE or AFTER that names no module of the table.
std::vector<uint8_t> depexSection(const std::string &name, bool platformConditions);
// The section type of the module's dependency section.
uint8_t depexSectionType(const std::string &name);

}  // namespace hearth::platform
