// The command line's names for the machine's choices.
#include "MachineNames.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace hearth::cli {

namespace {

// Values must stay unique, because bootModeName() searches this table backwards and returns the
// first name that matches.
const std::map<std::string, uint32_t> kBootModes = {
    {"full", 0x00},     {"minimal", 0x01}, {"no-changes", 0x02},   {"diagnostics", 0x03},
    {"defaults", 0x04}, {"s4", 0x05},      {"s5", 0x06},           {"manufacturing", 0x07},
    {"s2", 0x10},       {"s3", 0x11},      {"flash-update", 0x12}, {"recovery", 0x20},
};

// "none" means a hypervisor without SEV; running without a hypervisor is "bare-metal".
const std::map<std::string, SevState> kSevStates = {{"bare-metal", SevState::NoHypervisor},
                                                    {"none", SevState::Hypervisor},
                                                    {"sev", SevState::Sev},
                                                    {"sev-es", SevState::SevEs}};

}  // namespace

// The grant must not be null. It is reset before the name is looked at, so an earlier "no-grant"
// does not linger, even when the name is refused.
TpmModel tpmModelFromName(const std::string &name, TpmGrant *grant) {
  grant->afterPolls = 0;
  if (name == "none") return TpmModel::None;
  if (name == "floating") return TpmModel::Floating;
  if (name == "tis") return TpmModel::Tis13;
  if (name == "fifo") return TpmModel::Fifo;
  if (name == "crb") return TpmModel::Crb;
  if (name == "crb-idle-bypass") return TpmModel::CrbIdleBypass;
  // Not a model of its own: the FIFO model with a grant that never comes. tpmOptionName() needs
  // both values to find this name again.
  if (name == "no-grant") {
    grant->afterPolls = TpmGrant::kNever;
    return TpmModel::Fifo;
  }
  throw std::invalid_argument("unknown TPM model '" + name +
                              "' (none, floating, tis, fifo, crb, crb-idle-bypass, no-grant)");
}

std::string tpmOptionName(TpmModel model, const TpmGrant &grant) {
  switch (model) {
    case TpmModel::None:
      return "none";
    case TpmModel::Floating:
      return "floating";
    case TpmModel::Tis13:
      return "tis";
    case TpmModel::Fifo:
      // Any other poll count reads as plain "fifo", so the count itself is not kept in the name.
      return grant.afterPolls == TpmGrant::kNever ? "no-grant" : "fifo";
    case TpmModel::Crb:
      return "crb";
    case TpmModel::CrbIdleBypass:
      return "crb-idle-bypass";
  }
  return "none";
}

SevState sevStateFromName(const std::string &name) {
  auto it = kSevStates.find(name);
  if (it == kSevStates.end())
    throw std::invalid_argument("unknown SEV state '" + name + "' (none, sev, sev-es, bare-metal)");
  return it->second;
}

// Names are tried first, then a number up to 0xFF.
uint32_t bootModeFromName(const std::string &name) {
  auto it = kBootModes.find(name);
  if (it != kBootModes.end()) return it->second;
  try {
    size_t used = 0;
    // Base 0 lets the prefix choose: "0x12" is 18, "12" is 12 and "010" is 8. Comparing used with
    // the length refuses trailing characters, as in "12abc".
    unsigned long value = std::stoul(name, &used, 0);
    if (used == name.size() && value <= 0xFF) return static_cast<uint32_t>(value);
  } catch (const std::exception &) {
  }
  throw std::invalid_argument("unknown boot mode '" + name +
                              "' (full, minimal, no-changes, diagnostics, defaults, s4, s5, "
                              "manufacturing, s2, s3, flash-update, recovery, or a number)");
}

// Mode 0x11 gives "s3"; a mode without a name, such as 0x13, gives "0x13", which
// bootModeFromName() reads back.
std::string bootModeName(uint32_t mode) {
  for (const auto &[name, value] : kBootModes) {
    if (value == mode) return name;
  }
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", mode);
  return text;
}

}  // namespace hearth::cli
