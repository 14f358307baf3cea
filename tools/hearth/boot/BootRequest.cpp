// The boot request's JSON form.
#include "BootRequest.h"

#include "hearth/format/HexText.h"
#include "hearth/format/MachineNames.h"
#include "hearth/report/Trace.h"

namespace hearth::cli {

// The keys and number forms must match bootRequestFromJson, which reads this text in the IA32
// runner. The display fields that DxePhase sets on its own copy of the machine are not carried.
Json toJson(const BootRequest &request) {
  const MachineConfig &m = request.machine;
  Json json = {{"machine",
                {{"type", machineTypeName(m.type)},
                 {"memoryBytes", m.memoryBytes},
                 {"tpm", tpmOptionName(m.tpm, m.tpmGrant)},
                 {"tpmGrantAfterPolls", m.tpmGrant.afterPolls},
                 {"debugConsole", m.debugConsole},
                 {"sev", static_cast<int>(m.sev)},
                 {"bootMode", m.bootMode},
                 {"tsegMegabytes", m.tsegMegabytes},
                 {"peiModules", m.peiModules ? Json(*m.peiModules) : Json(nullptr)}}},
               {"platformFile", request.platformFile},
               {"pcdImageFile", request.pcdImageFile},
               {"variableImage", hex(request.variableImage)}};
  // Null marks an option that was not given, which differs from a given value of 0.
  json["sku"] = request.sku ? Json(*request.sku) : Json(nullptr);
  json["defaultStore"] = request.defaultStore ? Json(*request.defaultStore) : Json(nullptr);
  json["trace"] = request.trace ? traceFilterJson(*request.trace) : Json(nullptr);
  return json;
}

BootRequest bootRequestFromJson(const Json &json) {
  BootRequest request;
  const Json &m = json.at("machine");
  request.machine.type =
      m.at("type").get<std::string>() == machineTypeName(MachineType::Pc) ? MachineType::Pc : MachineType::Q35;
  request.machine.memoryBytes = m.at("memoryBytes").get<uint64_t>();
  // The name lookup may fill in the grant through the pointer, so the exact poll count is read
  // after it and has the last word.
  request.machine.tpm = tpmModelFromName(m.at("tpm").get<std::string>(), &request.machine.tpmGrant);
  request.machine.tpmGrant.afterPolls = m.at("tpmGrantAfterPolls").get<uint32_t>();
  request.machine.debugConsole = m.at("debugConsole").get<bool>();
  // The enum travels as its number, so both programs must be built with the same SevState
  // numbering.
  request.machine.sev = static_cast<SevState>(m.at("sev").get<int>());
  request.machine.bootMode = m.at("bootMode").get<uint32_t>();
  request.machine.tsegMegabytes = m.at("tsegMegabytes").get<uint16_t>();
  // Null leaves the list unset, while an empty array sets an empty list; the two mean different
  // things to the machine.
  if (!m.at("peiModules").is_null()) request.machine.peiModules = m.at("peiModules").get<std::vector<std::string>>();
  request.platformFile = json.at("platformFile").get<std::string>();
  request.pcdImageFile = json.at("pcdImageFile").get<std::string>();
  if (!json.at("sku").is_null()) request.sku = json.at("sku").get<uint64_t>();
  if (!json.at("defaultStore").is_null()) request.defaultStore = json.at("defaultStore").get<uint16_t>();
  // JSON has no byte type, so the flash image travels as hex text, two digits to a byte.
  request.variableImage = unhex(json.at("variableImage").get<std::string>());
  // The trace is the one key that may be absent as well as null; both leave the accesses
  // unrecorded.
  if (json.contains("trace") && !json["trace"].is_null()) request.trace = traceFilterFromJson(json["trace"]);
  return request;
}

}  // namespace hearth::cli
