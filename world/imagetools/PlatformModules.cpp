// The dependency sections and module lists that follow from the platform's module table.
#include "PlatformModules.h"

#include <Pi/PiDependency.h>

#include <cstring>
#include <stdexcept>

#include "imagetools/FirmwareVolume.h"

namespace hearth::platform {

namespace {
// Copies the structure as it lies in memory, so the integer fields keep the host's byte order and
// only the trailing eight bytes read as written in the table.
void appendGuid(std::vector<uint8_t> &bytes, const EFI_GUID &guid) {
  const auto *at = reinterpret_cast<const uint8_t *>(&guid);
  bytes.insert(bytes.end(), at, at + sizeof guid);
}
}  // namespace

// The result points into the function-local static table, so it stays valid after the call and
// must not be freed.
const Module *findModule(const std::string &name) {
  for (const Module &module : modules()) {
    if (name == module.name) return &module;
  }
  return nullptr;
}

std::vector<std::string> machineModules() {
  std::vector<std::string> names;
  for (const Module &module : modules()) {
    std::string name = module.name;
    // The exclusions go by name, not by position in the table; the PEI core drops out through its
    // file type.
    if (module.phase == Phase::Pei && module.fileType == EFI_FV_FILETYPE_PEIM && name != kTokenVault &&
        name != kPlatformModule && name != kReportModule) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> machineModulesFor(bool q35) {
  std::vector<std::string> names;
  for (const std::string &name : machineModules()) {
    bool meets = true;
    // The dereference needs no null check because machineModules takes its names from the same
    // table findModule searches.
    for (const Dependency &term : findModule(name)->depex) {
      // Interfaces are matched by address: a term pointing to another Interface with the same GUID
      // would not count as the Q35 condition.
      if (term.kind == Dependency::Kind::RequiresOnPlatform && term.interface == &kQ35PlatformPpi && !q35)
        meets = false;
    }
    if (meets) names.push_back(name);
  }
  return names;
}

std::vector<std::string> dxeDrivers() {
  std::vector<std::string> names;
  for (const Module &module : modules()) {
    if (module.fileType == EFI_FV_FILETYPE_DRIVER) names.push_back(module.name);
  }
  return names;
}

pcd::Guid fileName(const std::string &name) {
  const Module *module = findModule(name);
  if (module == nullptr) return fv::derivedFileName(name);
  pcd::Guid guid;
  std::memcpy(guid.data(), &module->fileName, guid.size());
  return guid;
}

// A name outside the table gets the PEI type.
uint8_t depexSectionType(const std::string &name) {
  const Module *module = findModule(name);
  return module != nullptr && module->phase == Phase::Dxe ? EFI_SECTION_DXE_DEPEX : EFI_SECTION_PEI_DEPEX;
}

std::vector<uint8_t> depexSection(const std::string &name, bool platformConditions) {
  const Module *module = findModule(name);
  std::vector<uint8_t> bytes;
  if (module == nullptr || module->depex.empty()) return bytes;
  bool onRequest = false;
  size_t pushed = 0;
  std::vector<uint8_t> body;
  for (const Dependency &term : module->depex) {
    switch (term.kind) {
      // The first such term returns at once, dropping whatever earlier terms put in body or
      // onRequest; bytes is still empty here.
      case Dependency::Kind::Before:
      case Dependency::Kind::After: {
        const Module *target = findModule(term.module);
        if (target == nullptr) throw std::logic_error(name + " is scheduled next to " + term.module + ", no module");
        bytes.push_back(term.kind == Dependency::Kind::Before ? EFI_DEP_BEFORE : EFI_DEP_AFTER);
        appendGuid(bytes, target->fileName);
        bytes.push_back(EFI_DEP_END);
        return bytes;
      }
      case Dependency::Kind::OnRequest:
        onRequest = true;
        break;
      case Dependency::Kind::RequiresOnPlatform:
        if (!platformConditions) break;
        [[fallthrough]];
      case Dependency::Kind::Requires:
        body.push_back(EFI_DEP_PUSH);
        appendGuid(body, term.interface->guid);
        // Postfix order: three operands become A, B, AND, C, AND. SmramGate with platform
        // conditions takes 17 + 17 + 1 bytes plus the END, 36 in all; without them, 18.
        if (++pushed > 1) body.push_back(EFI_DEP_AND);
        break;
    }
  }
  // SOR has to be the first opcode, hence the separate body.
  if (onRequest) bytes.push_back(EFI_DEP_SOR);
  // With no operand pushed, as when the sole term is OnRequest, TRUE gives the expression a value
  // to end on.
  if (pushed == 0) body.push_back(EFI_DEP_TRUE);
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.push_back(EFI_DEP_END);
  return bytes;
}

}  // namespace hearth::platform
