// Runs the PEI phase for the hearth command and reports what it left behind.
#include "PeiReport.h"

#include <Guid/SmramReservedPageHob.h>
#include <Library/PrintLib.h>
#include <Guid/TokenDatabase.h>
#include <Guid/TpmInstance.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MmAccess.h>
#include <Ppi/PcdAccess.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/TpmNotice.h>

#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "image/Builder.h"
#include "image/Format.h"
#include "image/Description.h"
#include "image/Inspector.h"

// Builds a boot configuration from the request, runs the PEI phase on an emulated machine and
// turns the result into one JSON document. Part of the report comes from the boot result (modules,
// HOBs, PPIs, database) and part from the machine afterwards, so the board and the boot object
// must stay alive until the report is complete. The helpers each render one section, and
// runPeiPhase fixes the order in which they run.
extern const char kEmbeddedPlatform[];

namespace hearth::cli {

namespace {

// guidBytes wants a pointer, and a GUID macro is a brace list without an address. Binding it to
// the reference makes a temporary that lasts for the call.
GuidBytes bytesOf(const EFI_GUID &guid) { return guidBytes(&guid); }

// Built once, on the first call, and shared afterwards, so references and iterators into it stay
// valid for the whole run.
const std::map<GuidBytes, std::string> &knownGuids() {
  static const std::map<GuidBytes, std::string> names = [] {
    std::map<GuidBytes, std::string> m;
    auto add = [&m](EFI_GUID guid, const char *name) { m[bytesOf(guid)] = name; };
    add(PCD_ACCESS_PPI_GUID, "PCD_ACCESS_PPI");
    add(EFI_PEI_PCD_PPI_GUID, "EFI_PEI_PCD_PPI");
    add(PCD_INFO_ACCESS_PPI_GUID, "PCD_INFO_ACCESS_PPI");
    add(EFI_GET_PCD_INFO_PPI_GUID, "EFI_GET_PCD_INFO_PPI");
    add(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, "EFI_PEI_READ_ONLY_VARIABLE2_PPI");
    add(EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, "EFI_PEI_END_OF_PEI_PHASE_PPI");
    add(EFI_PEI_MM_ACCESS_PPI_GUID, "EFI_PEI_MM_ACCESS_PPI");
    add(TPM_SELECTION_NOTICE_PPI_GUID, "TPM_SELECTION_NOTICE_PPI");
    add(TPM_SETUP_FINISHED_PPI_GUID, "TPM_SETUP_FINISHED_PPI");
    add(TOKEN_DATABASE_HOB_GUID, "TOKEN_DATABASE_HOB");
    add(TOKEN_VAULT_FILE_GUID, "SET_CALLBACK_TABLE");
    add(SMRAM_RESERVED_PAGE_HOB_GUID, "SMRAM_RESERVED_PAGE_HOB");
    add(DISCRETE_TPM2_DEVICE_GUID, "DISCRETE_TPM2_DEVICE");
    return m;
  }();
  return names;
}

// The first source that is given wins: a ready database image, then a platform description, then
// the description built into the program. With both files named, the platform file is not read.
PeiBootConfig baseConfig(const BootRequest &request) {
  if (!request.pcdImageFile.empty()) {
    PeiBootConfig config;
    config.databaseImage = readFile(request.pcdImageFile);
    // An image built by `hearth pcd build` keeps its VPD region beside it.
    std::ifstream vpd(request.pcdImageFile + ".vpd", std::ios::binary);
    // The region's file name is the image's with .vpd appended: db.raw goes with db.raw.vpd.
    // Without that file the region stays empty and the boot goes on.
    if (vpd) config.vpdRegion.assign(std::istreambuf_iterator<char>(vpd), std::istreambuf_iterator<char>());
    return config;
  }
  if (!request.platformFile.empty()) return platformBootConfig(request.platformFile);
  pcd::BuiltImage built = pcd::buildImage(pcd::parseDescription(kEmbeddedPlatform, "Hearth.toml (built in)"));
  PeiBootConfig config;
  config.databaseImage = std::move(built.image);
  config.vpdRegion = std::move(built.vpd);
  return config;
}

// The status names as the modules print them: the firmware formatter's own table.
std::string statusText(EFI_STATUS status) {
  CHAR8 text[PRINT_VALUE_BUFFER_CHARS];
  PrintAscii(text, sizeof text, "%r", status);
  return text;
}

// A halted module never returned, so its entry carries the assertion and no status.
Json moduleJson(const ModuleRun &run) {
  Json json = {{"name", run.name}};
  if (run.halt) {
    json["result"] = "halted";
    json["assertion"] = {{"unit", run.halt->file}, {"line", run.halt->line}, {"expression", run.halt->expression}};
  } else {
    // EFI_ERROR looks at the top bit only, so a module that ends with a warning status counts as
    // returned; the status text still shows the warning.
    json["result"] = EFI_ERROR(run.status) ? "failed" : "returned";
    json["status"] = statusText(run.status);
  }
  return json;
}

Json tokensJson(const pcd::Listing &listing) {
  Json tokens = Json::array();
  for (const pcd::TokenListing &t : listing.tokens) {
    Json token = {{"number", t.localNumber}, {"name", t.name}, {"space", t.spaceName}, {"kind", t.kind},
                  {"type", t.type},          {"size", t.size}};
    if (t.spaceNumber) token["spaceNumber"] = *t.spaceNumber;
    // A token without a value is written as null, which keeps it apart from a token whose value is
    // 0.
    if (!t.value) {
      token["value"] = nullptr;
    } else if (t.type == "POINTER") {
      token["value"] = hex(*t.value);
    } else {
      uint64_t number = 0;
      // Values are stored little-endian, so the loop goes from the last byte down: the bytes 34 12
      // give 0x12, then 0x12 << 8 | 0x34 = 0x1234. The result holds eight bytes at most.
      for (size_t i = t.value->size(); i-- > 0;) number = number << 8 | (*t.value)[i];
      token["value"] = number;
    }
    tokens.push_back(token);
  }
  return tokens;
}

// The SMRAM map as a later module reads it: through the MM access PPI that SmramGate installed.
Json smramMapJson(MachineBoot &boot) {
  auto *access = static_cast<EFI_PEI_MM_ACCESS_PPI *>(boot.pei().foundation().locatePpi(bytesOf(EFI_PEI_MM_ACCESS_PPI_GUID)));
  // Null in the report means that no module installed the PPI, or that it halted when called; a
  // failed status gives an object with an empty descriptor list instead.
  if (access == nullptr) return nullptr;
  EFI_SMRAM_DESCRIPTOR map[4] = {};
  // In and out: the call is told the room in bytes and leaves the bytes it used, from which the
  // loop below gets the number of descriptors.
  UINTN size = sizeof map;
  auto **services = const_cast<EFI_PEI_SERVICES **>(boot.pei().foundation().services());
  EFI_STATUS status = EFI_SUCCESS;
  try {
    status = access->GetCapabilities(services, access, &size, map);
  } catch (const ModuleHalted &) {
    // An assertion inside the module arrives here as an exception. Catching it costs only this
    // section and keeps the rest of the report.
    return nullptr;
  }
  Json json = {{"lockState", access->LockState != 0}, {"openState", access->OpenState != 0}, {"descriptors", Json::array()}};
  if (EFI_ERROR(status)) return json;
  // The count comes from the module, so it is also held to the four entries the array has.
  for (size_t i = 0; i < size / sizeof map[0] && i < 4; ++i) {
    json["descriptors"].push_back({{"physicalStart", map[i].PhysicalStart}, {"cpuStart", map[i].CpuStart},
                                   {"physicalSize", map[i].PhysicalSize}, {"regionState", map[i].RegionState}});
  }
  return json;
}

Json chipsetJson(EmulatedMachine &board) {
  Json registers = Json::object();
  char name[8];
  // Reads one register in its own width and files it under its offset, such as "0x9D". The name
  // buffer is reused from call to call; the JSON object keeps its own copy of the key.
  auto reg = [&](PciFunction &function, uint8_t offset, unsigned width) {
    uint32_t value = width == 1 ? function.peek8(offset) : width == 2 ? function.peek16(offset) : function.peek32(offset);
    std::snprintf(name, sizeof name, "0x%02X", offset);
    registers[name] = value;
  };
  Json json = {{"machine", machineTypeName(board.config().type)}};
  PciFunction &host = board.hostBridge();
  reg(host, 0x02, 2);
  // The registers below belong to the Q35 host bridge. On the other machine the report has only
  // the register at 0x02 and no smram member.
  if (board.q35() != nullptr) {
    for (auto [offset, width] : {std::pair{0x52, 2}, {0x9D, 1}, {0x9E, 1}, {0xA4, 4}, {0xA8, 4}, {0xAC, 4}, {0xB0, 2}}) {
      reg(host, static_cast<uint8_t>(offset), static_cast<unsigned>(width));
    }
    uint8_t smram = host.peek8(0x9D), esmramc = host.peek8(0x9E);
    // The flags are single bits of the two bytes: an smram value of 0x1A has 0x10 set and 0x40
    // clear, so it reads as locked and not open.
    json["smram"] = {{"open", (smram & 0x40) != 0}, {"locked", (smram & 0x10) != 0}, {"tsegEnabled", (esmramc & 0x01) != 0},
                     {"tsegBase", host.peek32(0xAC)}};
  }
  json["hostBridge"] = registers;
  return json;
}

}  // namespace

std::string guidName(const GuidBytes &guid) {
  auto it = knownGuids().find(guid);
  return it == knownGuids().end() ? std::string() : it->second;
}

// Types without a name here are written in decimal: 0x0010 becomes TYPE_16.
std::string hobTypeName(uint16_t type) {
  switch (type) {
    case 0x0001: return "HANDOFF";
    case 0x0002: return "MEMORY_ALLOCATION";
    case 0x0003: return "RESOURCE_DESCRIPTOR";
    case 0x0004: return "GUID_EXTENSION";
    case 0x0005: return "FV";
    case 0x0006: return "CPU";
    case 0x0007: return "MEMORY_POOL";
    case 0xFFFE: return "UNUSED";
    case 0xFFFF: return "END_OF_HOB_LIST";
  }
  return "TYPE_" + std::to_string(type);
}

Json runPeiPhase(const BootRequest &request) {
  PeiBootConfig base = baseConfig(request);
  // Only a choice the request makes replaces the configuration's own; an explicit SKU of 0 is such
  // a choice.
  if (request.sku) base.sku = *request.sku;
  if (request.defaultStore) base.defaultStore = *request.defaultStore;
  base.variables = request.variables;
  // A report shows addresses, so they are the machine's own and the same on every run.
  base.physicalPlacement = true;
  // Copies, because base is moved into the boot below and both are needed after it, to list the
  // tokens as they were before.
  const std::vector<uint8_t> image = base.databaseImage;
  const std::vector<uint8_t> vpd = base.vpdRegion;

  EmulatedMachine board(request.machine);
  board.makeCurrent();
  // A report needs the machine's state, not the record of every access: 25000 TPM polls with their timer
  // reads would make that record millions of entries long.
  board.machine().setRecording(false);
  MachineBoot boot(board, std::move(base));
  MachineBootResult result = boot.run();
  // A reference into result, which therefore has to outlive every use of pei below.
  const PeiBootResult &pei = result.pei;

  Json modules = Json::array();
  for (const ModuleRun &run : pei.steps) modules.push_back(moduleJson(run));
  Json hobs = Json::array();
  for (const HobEntry &hob : pei.hobs) {
    Json entry = {{"offset", hob.offset}, {"type", hobTypeName(hob.type)}, {"length", hob.length}};
    if (hob.name) {
      entry["guid"] = pcd::formatGuid(*hob.name);
      entry["name"] = guidName(*hob.name);
      entry["data"] = hex(hob.data());
    } else {
      // A HOB without a GUID is shown without its 8-byte generic header: 48 bytes leave 40 of
      // data. The minimum keeps the range valid for an entry shorter than the header, which then
      // gives an empty string.
      entry["data"] = hex(std::vector<uint8_t>(hob.bytes.begin() + std::min<size_t>(8, hob.bytes.size()), hob.bytes.end()));
    }
    hobs.push_back(entry);
  }
  Json ppis = Json::array();
  for (const GuidBytes &ppi : pei.ppis) ppis.push_back({{"guid", pcd::formatGuid(ppi)}, {"name", guidName(ppi)}});

  pcd::InspectOptions options;
  // The database before and after the boot is listed with the same VPD region, so a difference
  // between the lists comes from the database itself.
  options.vpd = vpd;
  pcd::Listing listing = pcd::inspect(pei.database, options);
  Json tokens = tokensJson(listing);
  // What the boot changed: the image's own defaults against the live database at the end of PEI.
  Json before = tokensJson(pcd::inspect(image, options));
  Json changed = Json::array();
  for (const Json &token : tokens) {
    for (const Json &original : before) {
      // Tokens are paired by their local number, not by position. One that is in only one of the
      // lists is not reported as changed.
      if (original["number"] == token["number"] && original["value"] != token["value"]) {
        changed.push_back({{"number", token["number"]}, {"name", token["name"]}, {"before", original["value"]},
                           {"after", token["value"]}});
      }
    }
  }

  // The members of a braced list are evaluated in order, so the chipset registers are read before
  // smramMapJson calls into a module again. The time was taken when the boot ended and does not
  // include that call.
  Json report = {{"completed", pei.completed()},
                 {"console", pei.console},
                 {"modules", modules},
                 {"hobs", hobs},
                 {"hobList", hex(pei.hobList)},
                 {"ppis", ppis},
                 {"database", hex(pei.database)},
                 {"tokens", tokens},
                 {"changedTokens", changed},
                 {"chipset", chipsetJson(board)},
                 {"smramMap", smramMapJson(boot)},
                 {"virtualNanoseconds", result.virtualPicoseconds / 1000}};
  return report;
}

}  // namespace hearth::cli
